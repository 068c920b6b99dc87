// devsim: a simulated bootloader on a pseudo-terminal that receives a batch
// of files with YMODEM (CRC-16), or one file with XMODEM, and then prints a
// boot log. Shared records of its three parts: options (main.cpp), the line
// (line.cpp) and the receiver (receiver.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// Exit codes, also listed by --help.
constexpr int EXIT_TRANSFER_OK = 0;
constexpr int EXIT_TRANSFER_FAILED = 1; // incomplete, cancelled, timed out, faults on purpose
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_CONTENT_MISMATCH = 3; // batch complete but the file differs from --expect
constexpr int EXIT_SYSTEM_ERROR = 4;     // pty, link or output file could not be set up

struct NakFault {
    uint32_t block;     // running data block count, from 1
    uint32_t remaining; // NAKs still to give
};

struct DevsimOptions {
    std::string outputFile;
    std::string outputDir;
    std::vector<std::string> expectFiles; // the k-th file must equal the k-th
    std::string linkPath;
    std::string bootLog;  // escapes already expanded
    std::string abortLog; // the same, written after a transfer that did not complete
    std::string logFile;
    bool verbose = false;
    long lingerMs = -1; // -1: until SIGINT/SIGTERM
    long timeoutMs = 60000;
    long cIntervalMs = 1000;
    bool cIntervalGiven = false;
    long baud = 0; // 0: no throttling
    std::vector<NakFault> nakFaults;
    std::vector<uint32_t> badCrcBlocks; // each entry used once
    uint32_t cancelAtBlock = 0;         // 0: off
    uint32_t silentAfterBlock = 0;
    uint32_t hangupAfterBlock = 0;
    long reappearAfterMs = -1; // -1: a port that vanished stays away
    bool noC = false;
    bool ackFirstEot = false;
    bool likeUboot = false;  // U-Boot's loady: see --help
    bool nakStorm = false;   // a rejected packet gets three NAKs over 100 ms
    double bitErrorRate = 0; // --ber: bits flipped on the line, both directions
    uint64_t noiseSeed = 1;
    std::string chatter;  // written each time the header is asked for (escapes expanded)
    bool menu = false;    // a bootloader menu before and after the transfer: see --help
    std::string menuText; // escapes already expanded
    // --uboot: a board whose console behaves like U-Boot's (uboot.cpp)
    bool uboot = false;
    long bootDelayMs = 0;        // from the port's publication to power-on
    long autobootMs = 3000;      // the countdown; -1: none, the prompt at once
    bool wrongCrc = false;       // crc32 prints another value
    std::vector<long> baudTable; // the rates loady and loadx switch to; empty: any
    bool xmodem = false;         // receive XMODEM instead of a YMODEM batch
    bool checksum = false;       // XMODEM with the arithmetic checksum, asked with NAK
    bool nakFirstEot = false;
    bool doubleAck = false;        // two ACKs for every data block, the first EOT NAKed
    long nakBurst = 1;             // NAKs in a row for a rejected packet
    long clearAfterRequestMs = -1; // -1: off; else discard the input this long after a data 'C'
    bool refuseEndHeader = false;  // NAK every end-of-batch header
    bool deafAfterSwitch = false;  // --uboot: no input at all after a switch of rate
    // --zmodem: a ZMODEM receiver (zmodem.cpp)
    bool zmodem = false;
    long zmodemBuffer = 0; // ZRINIT's buffer size, without CANOVIO; 0: streaming
    long zrposStorm = 0;   // ZRPOS in a row for a subpacket taken as damaged
    long zskipFile = 0;    // the file (from 1) answered with ZSKIP
    bool noZfin = false;   // the sender's ZFIN gets no answer
    // --kermit: a Kermit receiver (kermit.cpp)
    bool kermit = false;
    long kermitWindow = 1;              // the window it offers; 1: none
    long kermitLong = 9024;             // the longest long packet it takes; 0: none
    long kermitCheck = 3;               // the block check it asks for
    bool kermitSevenBit = false;        // asks for 8th-bit prefixing
    std::vector<uint32_t> ignoreBlocks; // data packets whose first copy gets no answer
    // --rfc2217: the board behind an RFC 2217 server (rfc2217.cpp)
    long rfc2217Port = -1;         // -1: the pseudo-terminal; 0: any free port
    std::string resetLine = "dtr"; // the line whose pulse resets the board
    long linkDelayMs = 0;          // --link appears this long after the port
};

extern DevsimOptions gOptions;

// ---- trace.cpp: the trace, on standard error (--verbose) and in --log

void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
int OpenTrace();            // 1 on success
void CloseTrace();          // at exit
double SecondsSinceStart(); // since devsim started

// ---- line.cpp: the pseudo-terminal, throttled reads and writes, signals

constexpr int LINE_TIMEOUT = 0;
constexpr int LINE_STOP = -1; // SIGINT or SIGTERM arrived
constexpr int LINE_GONE = -2; // the pty failed or was hung up

int OpenDeviceLine();    // 1 on success; prints the reason otherwise
int PublishDeviceLine(); // creates --link, prints "devsim: port <path>"; 1 on success
int ReadLine(uint8_t* buffer, size_t capacity, Deadline deadline); // count or LINE_*
void PurgeLine(long quietMs); // discards input until the line was quiet for quietMs
int WriteLine(const uint8_t* data, size_t length); // 1 when handed to the pty
void SilenceLine();                                // from now on every write is dropped
void HangUpLine();                                 // closes every pty fd and removes the link
int ReappearDeviceLine(); // after HangUpLine: a new pty at --link, "devsim: port back <path>"
void CloseDeviceLine();   // at exit
int StopRequested();
void ReportLineNoise();             // traces how many bits the noise flipped
void SleepUntil(Deadline deadline); // returns early on SIGINT/SIGTERM
// --uboot: the board's UART runs at a rate of its own (the throttle's), and
// a byte crosses the line intact only while the host's port is set to that
// rate too (within 2%); otherwise it arrives as garbage, in either direction.
void SetBoardRate(long baud);
long BoardRate();

// ---- rfc2217.cpp: --rfc2217, the host's connection in place of the pty

int Rfc2217Listen();          // 1, or 0 after the reason
const char* Rfc2217Address(); // "rfc2217://127.0.0.1:PORT"
int Rfc2217ListenFd();
int Rfc2217AcceptHost(); // after the listening socket polled readable; 1 or 0
int Rfc2217HostFd();     // -1 before the host came
// What the host sent, decoded: the data bytes into data (0 when none came
// or only telnet did), the settings answered; LINE_GONE once it left.
int Rfc2217Receive(uint8_t* data, size_t capacity);
int Rfc2217Send(const uint8_t* data, size_t length); // IAC doubled; 1 or 0
uint32_t Rfc2217HostRate();                          // the host's last SET-BAUDRATE
// A pulse of the reset line (--uboot): every read fails as stopped until
// the board takes it and powers on again.
bool BoardResetPending();
int TakeBoardReset(); // 1 once for each pulse
void Rfc2217Close();

// ---- receiver.cpp: the YMODEM and XMODEM receiver

enum ReceiveProtocol { RECEIVE_YMODEM, RECEIVE_XMODEM_CRC, RECEIVE_XMODEM_CHECKSUM };

int RunDevice(); // receives, writes the boot log, lingers; returns the exit code

// What one reception left behind, for the code that drives the device:
// RunDevice, and --uboot's commands, which start one transfer at a time.
struct TransferReport {
    int exitCode = EXIT_TRANSFER_FAILED;
    bool cancelled = false; // by either side
    bool timedOut = false;
    bool stopped = false; // a signal, or the line failed
    bool hungUp = false;  // --hangup-after-block closed the line
    Deadline hungUpAt;
    uint64_t storedBytes = 0; // of the last file (XMODEM: padding included)
    std::string path;         // where the last file was stored; empty when none was begun
    std::string reason;       // the last result line's
};
// A fresh reception on the line as it is (no purge): a YMODEM batch or an
// XMODEM transfer, from the first request to its end or a failure. The files
// are stored and checked as the options say, the result lines printed.
void ReceiveOneTransfer(ReceiveProtocol protocol, TransferReport* report);
// The result line for a device that never received: failed, with reason.
void ReportNoTransfer(const char* reason);

// ---- zmodem.cpp: the ZMODEM receiver

int RunZmodem(); // receives a batch, writes the boot log, lingers; returns the exit code
// ---- kermit.cpp: the Kermit receiver

int RunKermitDevice(); // receives one session, writes the boot log, lingers; the exit code

// ---- uboot.cpp: the U-Boot-like board

int RunUboot(); // power-on, countdown, prompt and commands; returns the exit code
