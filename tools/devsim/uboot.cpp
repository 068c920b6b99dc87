// devsim --uboot: a board whose console behaves like U-Boot 2023.01's, as
// seen from its serial line. At power-on a banner and the autoboot
// countdown; a key stops it and gives the `=> ` prompt, otherwise "the OS"
// boots and the console never takes a command again. At the prompt: loady
// and loadx (with the rate switch for the transfer), crc32 over what
// arrived, bootm.
// The file goes through the one receiver; its bytes also land in a sparse
// memory image at the command's address, where crc32 reads them.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "devsim.h"

namespace {

// U-Boot's timing around a rate switch: it waits this long after the line
// that asks for the key, switches its UART, and waits again.
constexpr long kSwitchSettleMs = 50;
// loady's address when the command names none (U-Boot's loadaddr).
constexpr uint64_t kDefaultLoadAddress = 0x02000000;
// Longest command line; keys beyond it are dropped.
constexpr size_t kCommandCapacity = 256;
// Rates above this are refused: the throttle's byte time would round to 0.
constexpr long kFastestRate = 100000000;
constexpr uint64_t kPageSize = 4096;

constexpr uint8_t CTRL_C = 0x03;
constexpr uint8_t BACKSPACE = 0x08;
constexpr uint8_t ESC = 0x1B;
constexpr uint8_t DEL = 0x7F;

const char kPrompt[] = "=> ";

const char kBanner[] = "\r\n\r\nU-Boot 2023.01 (devsim)\r\n\r\n"
                       "CPU:   devsim\r\n"
                       "DRAM:  256 MiB\r\n"
                       "Core:  3 devices, 3 uclasses\r\n"
                       "In:    serial\r\n"
                       "Out:   serial\r\n"
                       "Err:   serial\r\n"
                       "Net:   No ethernet found.\r\n";

const char kOsBoot[] = "Starting kernel ...\r\n\r\n"
                       "[    0.000000] Booting Linux on physical CPU 0x0\r\n"
                       "[    0.000000] Linux version 6.1.0-devsim\r\n"
                       "[    0.000000] Machine model: devsim board\r\n"
                       "[    0.081920] Serial: 8250/16550 driver, 4 ports, IRQ sharing enabled\r\n"
                       "[    1.204800] Run /sbin/init as init process\r\n";

const char kCrc32Usage[] = "crc32 - checksum calculation\r\n\r\n"
                           "Usage:\r\n"
                           "crc32 address count [addr]\r\n"
                           "    - compute CRC32 checksum [save at addr]\r\n";

const char kHelp[] = "bootm     - boot application image from memory\r\n"
                     "crc32     - checksum calculation\r\n"
                     "help      - print command description/usage\r\n"
                     "loadx     - load binary file over serial line (xmodem mode)\r\n"
                     "loady     - load binary file over serial line (ymodem mode)\r\n";

// How a wait for the host ended.
enum KeyResult {
    KEY_TIMEOUT = 0,
    KEY_READ = 1,
    BOARD_OFF = -1, // a signal, the line failed, or --linger-ms of quiet
};

struct Board {
    // The memory image: page number to kPageSize bytes. Bytes never
    // written read as 0.
    std::map<uint64_t, std::vector<uint8_t>> pages;
    bool received = false; // a transfer has run
    int exitCode = EXIT_TRANSFER_FAILED;
    // --linger-ms counts the host's silence once a transfer ended or the OS
    // booted.
    bool idleExitArmed = false;
    Deadline lastHeard;
};

Board gBoard;

constexpr std::array<uint32_t, 256> MakeCrc32Table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t index = 0; index < 256; ++index) {
        uint32_t value = index;
        for (int bit = 0; bit < 8; ++bit) {
            value = (value & 1) ? (value >> 1) ^ 0xEDB88320u : value >> 1;
        }
        table[index] = value;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kCrc32Table = MakeCrc32Table();

// CRC-32 as zlib computes it, continued over another piece: start with
// 0xFFFFFFFF, end with the complement.
uint32_t UpdateCrc32(uint32_t crc, const uint8_t* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        crc = (crc >> 8) ^ kCrc32Table[(crc ^ data[i]) & 0xFF];
    }
    return crc;
}

void WriteMemory(uint64_t address, const uint8_t* data, size_t length) {
    while (length > 0) {
        const uint64_t offset = address % kPageSize;
        std::vector<uint8_t>& page = gBoard.pages[address / kPageSize];
        if (page.empty()) {
            page.assign(kPageSize, 0);
        }
        const size_t take = static_cast<size_t>(std::min<uint64_t>(length, kPageSize - offset));
        memcpy(page.data() + offset, data, take);
        address += take;
        data += take;
        length -= take;
    }
}

uint32_t MemoryCrc32(uint64_t address, uint64_t size) {
    static const std::vector<uint8_t> kUnwritten(kPageSize, 0);
    uint32_t crc = 0xFFFFFFFFu;
    while (size > 0) {
        const uint64_t offset = address % kPageSize;
        const auto found = gBoard.pages.find(address / kPageSize);
        const std::vector<uint8_t>& page = found != gBoard.pages.end() ? found->second : kUnwritten;
        const size_t take = static_cast<size_t>(std::min<uint64_t>(size, kPageSize - offset));
        crc = UpdateCrc32(crc, page.data() + offset, take);
        address += take; // wraps past the top, as an address register does
        size -= take;
    }
    return ~crc;
}

// Copies the stored file into the memory image at address; 1 on success.
int LoadIntoMemory(const TransferReport& report, uint64_t address) {
    FILE* file = fopen(report.path.c_str(), "rb");
    if (file == nullptr) {
        Trace("cannot read back %s: %s", report.path.c_str(), strerror(errno));
        return 0;
    }
    uint8_t buffer[65536];
    uint64_t loaded = 0;
    while (loaded < report.storedBytes) {
        const size_t want =
            static_cast<size_t>(std::min<uint64_t>(sizeof buffer, report.storedBytes - loaded));
        const size_t got = fread(buffer, 1, want, file);
        if (got == 0) {
            break;
        }
        WriteMemory(address + loaded, buffer, got);
        loaded += got;
    }
    fclose(file);
    Trace("%llu bytes in memory at 0x%llx", static_cast<unsigned long long>(loaded),
          static_cast<unsigned long long>(address));
    return loaded == report.storedBytes ? 1 : 0;
}

void WriteText(const char* text) {
    WriteLine(reinterpret_cast<const uint8_t*>(text), strlen(text));
}

void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));

void Print(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    WriteText(text);
}

void Pause(long ms) {
    SleepUntil(Clock::now() + std::chrono::milliseconds(ms));
}

void ArmIdleExit() {
    gBoard.idleExitArmed = true;
    gBoard.lastHeard = Clock::now();
}

// One key from the host before the deadline.
KeyResult ReadKey(uint8_t* key, Deadline deadline) {
    for (;;) {
        Deadline wakeAt = deadline;
        bool idleLimit = false;
        if (gBoard.idleExitArmed && gOptions.lingerMs >= 0) {
            const Deadline idleEnd =
                gBoard.lastHeard + std::chrono::milliseconds(gOptions.lingerMs);
            if (idleEnd <= deadline) {
                wakeAt = idleEnd;
                idleLimit = true;
            }
        }
        const int count = ReadLine(key, 1, wakeAt);
        if (count == 1) {
            gBoard.lastHeard = Clock::now();
            return KEY_READ;
        }
        if (count != LINE_TIMEOUT) {
            return BOARD_OFF;
        }
        if (idleLimit && Clock::now() >= wakeAt) {
            Trace("nothing from the host for %ld ms: switched off", gOptions.lingerMs);
            return BOARD_OFF;
        }
        if (Clock::now() >= deadline) {
            return KEY_TIMEOUT;
        }
    }
}

// Reads until the one key that U-Boot waits for after a rate switch; every
// other byte (garbage from a host at the old rate among them) is dropped.
KeyResult WaitForKey(uint8_t wanted) {
    for (;;) {
        uint8_t key = 0;
        if (ReadKey(&key, Deadline::max()) != KEY_READ) {
            return BOARD_OFF;
        }
        if (key == wanted) {
            return KEY_READ;
        }
        Trace("waiting for 0x%02X: 0x%02X dropped", wanted, key);
    }
}

// What came before power-on never reached the board's UART.
void PowerOn() {
    if (gOptions.bootDelayMs > 0) {
        Trace("switched off for %ld ms", gOptions.bootDelayMs);
        Pause(gOptions.bootDelayMs);
    }
    PurgeLine(0);
    Trace("power on");
    WriteText(kBanner);
}

// The countdown, one digit a second, each rewritten over the last; 1 when
// a key stopped it, 0 when it ran out, BOARD_OFF.
int Countdown() {
    long shown = (gOptions.autobootMs + 999) / 1000;
    const Deadline end = Clock::now() + std::chrono::milliseconds(gOptions.autobootMs);
    Print("Hit any key to stop autoboot: %2ld ", shown);
    uint8_t key = 0;
    const KeyResult early = ReadKey(&key, Clock::now());
    if (early != KEY_TIMEOUT) {
        // A key that came during the banner: U-Boot ends the line without
        // the blank it writes after a digit.
        Trace("autoboot stopped at once by 0x%02X", key);
        WriteText("\b\b\b 0\r\n");
        return early == KEY_READ ? 1 : BOARD_OFF;
    }
    for (;;) {
        // The digit drops when that many whole seconds remain; at 0 the
        // board only looks whether a key is waiting.
        const Deadline nextDigit = shown > 0 ? end - std::chrono::seconds(shown - 1) : Clock::now();
        const KeyResult result = ReadKey(&key, nextDigit);
        if (result == BOARD_OFF) {
            return BOARD_OFF;
        }
        if (result == KEY_READ) {
            Trace("autoboot stopped by 0x%02X", key);
            WriteText("\b\b\b 0 \r\n");
            return 1;
        }
        if (shown == 0) {
            WriteText("\r\n");
            return 0;
        }
        --shown;
        Print("\b\b\b%2ld ", shown);
    }
}

// The OS takes the console: it never gives a prompt and ignores input.
void BootOs() {
    Trace("booting the OS");
    WriteText(kOsBoot);
    ArmIdleExit();
    size_t ignored = 0;
    uint8_t key = 0;
    while (ReadKey(&key, Deadline::max()) == KEY_READ) {
        ++ignored;
    }
    Trace("the OS ignored %zu bytes", ignored);
}

uint64_t ParseHex(const std::string& text) {
    // Like U-Boot's own: an optional 0x, then hex digits up to the first
    // other character.
    return strtoull(text.c_str(), nullptr, 16);
}

enum LineEnd { LINE_ENTERED, LINE_INTERRUPTED, LINE_OFF };

// The console's line editor: printable keys are echoed, backspace and DEL
// erase, CR or LF ends the line (echoed as CR LF), Ctrl-C drops it.
LineEnd ReadCommandLine(std::string* line) {
    line->clear();
    for (;;) {
        uint8_t key = 0;
        if (ReadKey(&key, Deadline::max()) != KEY_READ) {
            return LINE_OFF;
        }
        switch (key) {
        case '\r':
        case '\n':
            WriteText("\r\n");
            return LINE_ENTERED;
        case CTRL_C:
            WriteText("<INTERRUPT>\r\n");
            return LINE_INTERRUPTED;
        case BACKSPACE:
        case DEL:
            if (!line->empty()) {
                line->pop_back();
                WriteText("\b \b");
            }
            break;
        default:
            if (key >= 0x20 && line->size() < kCommandCapacity) {
                line->push_back(static_cast<char>(key));
                WriteLine(&key, 1);
            }
            break;
        }
    }
}

std::vector<std::string> SplitWords(const std::string& line) {
    std::vector<std::string> words;
    size_t at = 0;
    for (;;) {
        at = line.find_first_not_of(" \t", at);
        if (at == std::string::npos) {
            return words;
        }
        const size_t end = line.find_first_of(" \t", at);
        words.push_back(line.substr(at, end == std::string::npos ? end : end - at));
        at = end;
    }
}

// XMODEM carries no size: the receiver keeps the padding of the last block,
// and U-Boot counts a trailing run of three or more 0x1A bytes as padding.
uint64_t SizeWithoutPadding(uint64_t address, uint64_t size) {
    constexpr uint8_t kPadding = 0x1A;
    constexpr uint64_t kShortestPadding = 3;
    uint64_t run = 0;
    while (run < size) {
        const uint64_t at = address + size - run - 1;
        const auto page = gBoard.pages.find(at / kPageSize);
        if (page == gBoard.pages.end() || page->second[at % kPageSize] != kPadding) {
            break;
        }
        ++run;
    }
    return run >= kShortestPadding ? size - run : size;
}

// --baud-table: the board's table of rates (U-Boot's
// CONFIG_SYS_BAUDRATE_TABLE); without it every rate is in it.
bool InBaudTable(long rate) {
    const std::vector<long>& table = gOptions.baudTable;
    return table.empty() || std::find(table.begin(), table.end(), rate) != table.end();
}

// loady and loadx [ADDR [RATE]]. With a RATE other than the console's, the
// transfer runs at RATE: ENTER at RATE before, ESC at the console's rate
// after.
KeyResult Load(const std::vector<std::string>& words, ReceiveProtocol protocol) {
    const char* name = protocol == RECEIVE_YMODEM ? "ymodem" : "xmodem";
    const uint64_t address = words.size() > 1 ? ParseHex(words[1]) : kDefaultLoadAddress;
    const long consoleRate = BoardRate();
    const long rate = words.size() > 2 ? strtol(words[2].c_str(), nullptr, 10) : 0;
    if (rate > kFastestRate || (rate > 0 && !InBaudTable(rate))) {
        Print("## Baudrate %ld bps not supported\r\n", rate);
        return KEY_READ;
    }
    const bool switching = rate > 0 && rate != consoleRate;
    if (switching) {
        Print("## Switch baudrate to %ld bps and press ENTER ...\r\n", rate);
        Pause(kSwitchSettleMs);
        SetBoardRate(rate);
        Pause(kSwitchSettleMs);
        while (gOptions.deafAfterSwitch) {
            uint8_t key = 0;
            if (ReadKey(&key, Deadline::max()) != KEY_READ) {
                return BOARD_OFF;
            }
            Trace("deaf after the switch: 0x%02X dropped", key);
        }
        if (WaitForKey('\r') == BOARD_OFF) {
            return BOARD_OFF;
        }
    }
    Print("## Ready for binary (%s) download to 0x%08llX at %ld bps...\r\n", name,
          static_cast<unsigned long long>(address), BoardRate());

    TransferReport report;
    ReceiveOneTransfer(protocol, &report);
    gBoard.received = true;
    gBoard.exitCode = report.exitCode;
    ArmIdleExit();
    if (report.stopped) {
        return BOARD_OFF;
    }
    if (report.exitCode == EXIT_TRANSFER_OK || report.exitCode == EXIT_CONTENT_MISMATCH) {
        LoadIntoMemory(report, address);
        const uint64_t size = protocol == RECEIVE_YMODEM
                                  ? report.storedBytes
                                  : SizeWithoutPadding(address, report.storedBytes);
        Print("## Total Size      = 0x%08llx = %llu Bytes\r\n",
              static_cast<unsigned long long>(size), static_cast<unsigned long long>(size));
        Print("## Start Addr      = 0x%08llX\r\n", static_cast<unsigned long long>(address));
    } else {
        const char* why = report.cancelled  ? "Cancelled"
                          : report.timedOut ? "Timed out"
                                            : report.reason.c_str();
        Print("\r\n%s\r\n## Binary (%s) download aborted\r\n", why, name);
    }

    if (switching) {
        Print("## Switch baudrate to %ld bps and press ESC ...\r\n", consoleRate);
        Pause(kSwitchSettleMs);
        SetBoardRate(consoleRate);
        if (WaitForKey(ESC) == BOARD_OFF) {
            return BOARD_OFF;
        }
    }
    return KEY_READ;
}

void Crc32Command(const std::vector<std::string>& words) {
    if (words.size() < 3) {
        WriteText(kCrc32Usage);
        return;
    }
    const uint64_t address = ParseHex(words[1]);
    const uint64_t size = ParseHex(words[2]);
    uint32_t crc = MemoryCrc32(address, size);
    if (gOptions.wrongCrc) {
        crc ^= 1; // --wrong-crc: as though a byte had changed in memory
    }
    Print("crc32 for %08llx ... %08llx ==> %08x\r\n", static_cast<unsigned long long>(address),
          static_cast<unsigned long long>(address + size - 1), crc);
}

// Runs one command line; BOARD_OFF when the console is gone for good.
KeyResult Execute(const std::string& line) {
    const std::vector<std::string> words = SplitWords(line);
    if (words.empty()) {
        return KEY_READ;
    }
    Trace("command: %s", line.c_str());
    const std::string& name = words[0];
    if (name == "loady") {
        return Load(words, RECEIVE_YMODEM);
    }
    if (name == "loadx") {
        return Load(words, RECEIVE_XMODEM_CRC);
    }
    if (name == "crc32") {
        Crc32Command(words);
        return KEY_READ;
    }
    if (name == "bootm") {
        const uint64_t address = words.size() > 1 ? ParseHex(words[1]) : kDefaultLoadAddress;
        Print("## Booting kernel from Legacy Image at %08llx ...\r\n",
              static_cast<unsigned long long>(address));
        BootOs();
        return BOARD_OFF;
    }
    if (name == "help" || name == "?") {
        WriteText(kHelp);
        return KEY_READ;
    }
    Print("Unknown command '%s' - try 'help'\r\n", name.c_str());
    return KEY_READ;
}

void RunPrompt() {
    for (;;) {
        WriteText(kPrompt);
        std::string line;
        const LineEnd end = ReadCommandLine(&line);
        if (end == LINE_OFF) {
            return;
        }
        if (end == LINE_ENTERED && Execute(line) == BOARD_OFF) {
            return;
        }
    }
}

} // namespace

int RunUboot() {
    // A pulse of the reset line (--rfc2217) ends the board's life where it
    // is, and it powers on again.
    do {
        PowerOn();
        if (StopRequested()) {
            break;
        }
        // With autoboot off (bootdelay -1) the prompt follows the banner.
        const int stopped = gOptions.autobootMs < 0 ? 1 : Countdown();
        if (stopped == 1) {
            RunPrompt();
        } else if (stopped == 0) {
            BootOs();
        }
    } while (TakeBoardReset());
    if (!gBoard.received) {
        ReportNoTransfer("the board received no file");
    }
    return gBoard.exitCode;
}
