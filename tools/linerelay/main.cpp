// linerelay: carries bytes between the sender's port (a pseudo-terminal it
// creates) and a receiver, as a cable would: optionally at a baud rate, with
// bits flipped at random, or with one byte of one data block damaged on its
// way to the receiver.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "line_noise.h"
#include "pseudo_terminal.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kHelp[] = "Usage: linerelay [options] (--device PATH | -- COMMAND [ARGUMENT...])\n"
                     "\n"
                     "Creates a pseudo-terminal for a sender, prints\n"
                     "  linerelay: port <path>\n"
                     "and carries bytes between it and the receiver: the tty at PATH (such as\n"
                     "QEMU's console), or COMMAND started with its standard input and output on\n"
                     "pipes (such as rb --ymodem). It ends when the receiver does (then after\n"
                     "--linger-ms), or on SIGINT/SIGTERM, and prints\n"
                     "  linerelay: end: flipped N bits to the receiver, M to the sender, ...\n"
                     "\n"
                     "  --link PATH            also publish the port as a symbolic link PATH\n"
                     "  --baud B               carry 10 bits a byte at B baud in each direction\n"
                     "  --ber P                flip each bit with probability P, both directions\n"
                     "  --seed N               the noise's seed (default 1)\n"
                     "  --corrupt-block N      flip one bit in the first copy of data block N\n"
                     "                         (block number N on the wire, after the header) on\n"
                     "                         its way to the receiver\n"
                     "  --linger-ms N          after the receiver ended (default 1000)\n"
                     "  --log FILE             trace what crosses the cable, as it is delivered\n"
                     "  -h, --help             show this help\n"
                     "\n"
                     "Exit status: 0, or COMMAND's exit status when it failed; 2 usage; 4 system\n"
                     "error.\n";

// Filled once by ParseOptions and only read afterwards. Zero baud and zero bitErrorRate mean an
// ideal line, and corruptBlock -1 means no block is damaged; command, once parsed, ends with a
// null pointer as execvp needs.
struct Options {
    std::string device;
    std::vector<char*> command;
    std::string link;
    long baud = 0;
    double bitErrorRate = 0;
    long seed = 1;
    long corruptBlock = -1;
    long lingerMs = 1000;
    std::string logFile;
};

Options gOptions;
FILE* gTrace = nullptr;
// Set during static initialization, so trace times count seconds from the start of the program.
const Clock::time_point gStart = Clock::now();
volatile sig_atomic_t gStop = 0;
// OnStop writes here; the read end sits in the main poll, so a signal wakes the loop at once
// instead of after the poll timeout.
int gSignalPipe[2] = {-1, -1};

// Does only async-signal-safe work. The write end is non-blocking, so a full pipe cannot hang the
// handler, and a lost wake byte does not matter because gStop is already set.
void OnStop(int) {
    gStop = 1;
    const char wake = 1;
    ssize_t ignored = write(gSignalPipe[1], &wake, 1);
    (void)ignored;
}

// One direction of the cable: bytes wait here until the line has carried
// them.
struct Direction {
    int readFd = -1;
    int writeFd = -1;
    LineNoise noise;
    // Each byte with the time the line finishes carrying it. Times never decrease, since each is
    // freeAt after it advanced, so DeliverBytes only has to look at the front.
    std::deque<std::pair<Clock::time_point, uint8_t>> inFlight;
    // When the line is next idle: the due time of the last queued byte, or a past time when the
    // line has been idle.
    Clock::time_point freeAt;
    // Set only for the direction from the receiver, once its read reports an end; its fd then
    // leaves the poll set.
    bool readerGone = false;
};

// Follows the packets in the stream to the receiver, to name them in the
// trace and to damage the first copy of one data block.
struct PacketFramer {
    size_t packetLeft = 0; // bytes of the current packet still to come
    size_t position = 0;   // of the current byte in its packet
    uint8_t kind = 0;
    // Set by the first packet numbered 0, which is taken as the header; no block is damaged before
    // it.
    bool headerSeen = false;
    bool target = false; // the current packet is the one to damage
    // Once set it stays set, so only the first copy of the chosen block is damaged, never a
    // resend.
    bool damaged = false;
};

// Serves only the stream to the receiver; TakeBytes feeds it every byte in order, so its state
// carries across reads.
PacketFramer gFramer;

void TraceEvent(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Looks at one byte on its way to the receiver, before the noise.
void FrameByte(uint8_t* byte) {
    PacketFramer& f = gFramer;
    // Between packets, a start byte opens a new packet; any other byte is traced alone and not
    // counted.
    if (f.packetLeft == 0) {
        if (*byte == 0x01 || *byte == 0x02) {
            f.kind = *byte;
            // The length counts the start byte too: 1029 bytes after 0x02, 133 after 0x01.
            f.packetLeft = *byte == 0x02 ? 1029 : 133;
            f.position = 0;
            f.target = false;
        } else {
            TraceEvent("sender wrote 0x%02x", *byte);
            return;
        }
    } else if (f.position == 1) {
        TraceEvent("sender wrote %s block %u", f.kind == 0x02 ? "STX" : "SOH", *byte);
        // The byte after the start byte is the block number. The first block 0 is the header;
        // later numbers are matched against --corrupt-block, whose range of 1 to 255 keeps block 0
        // from ever matching.
        if (*byte == 0 && !f.headerSeen) {
            f.headerSeen = true;
        } else {
            f.target = !f.damaged && f.headerSeen && gOptions.corruptBlock >= 0 &&
                       *byte == static_cast<uint8_t>(gOptions.corruptBlock);
        }
    } else if (f.target && f.position == 3 + 7) {
        *byte ^= 0x10;
        // The byte at position 10 of the target packet gets bit 0x10 flipped, before any noise.
        f.damaged = true;
        TraceEvent("damaged a byte of data block %ld", gOptions.corruptBlock);
    }
    ++f.position;
    --f.packetLeft;
}

// Ten bits per byte: 10^10 ns divided by baud. At 9600 baud that is 1041666 ns, about 1.04 ms; at
// 115200 it is 86805 ns. Called only when baud is above zero.
Clock::duration ByteTime() {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(10000000000LL) /
                                                       gOptions.baud);
}

// Returns 1 and stores the value only if the whole text is a base-10 number within [minimum,
// maximum]. Empty text, trailing characters and overflow (ERANGE) give 0 and leave value
// untouched.
int ParseNumber(const char* text, long minimum, long maximum, long* value) {
    char* end = nullptr;
    errno = 0;
    const long parsed = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || parsed < minimum || parsed > maximum) {
        return 0;
    }
    *value = parsed;
    return 1;
}

// Always returns 0, so a parse error is reported and returned in one statement; main turns that
// into exit status 2.
int Usage(const char* what, const char* value) {
    fprintf(stderr, "linerelay: %s%s\nTry 'linerelay --help'.\n", what, value);
    return 0;
}

int ParseOptions(int argc, char** argv) {
    enum { LINK = 1000, BAUD, BER, SEED, CORRUPT, LINGER, DEVICE, LOG };
    const option options[] = {
        {"device", required_argument, nullptr, DEVICE},
        {"link", required_argument, nullptr, LINK},
        {"baud", required_argument, nullptr, BAUD},
        {"ber", required_argument, nullptr, BER},
        {"seed", required_argument, nullptr, SEED},
        {"corrupt-block", required_argument, nullptr, CORRUPT},
        {"linger-ms", required_argument, nullptr, LINGER},
        {"log", required_argument, nullptr, LOG},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    for (;;) {
        // The leading '+' stops at the first non-option, so a command's own options are left for
        // the command.
        const int id = getopt_long(argc, argv, "+h", options, nullptr);
        if (id == -1) {
            break;
        }
        switch (id) {
        case DEVICE:
            gOptions.device = optarg;
            break;
        case LINK:
            gOptions.link = optarg;
            break;
        case BAUD:
            if (!ParseNumber(optarg, 1, 100000000, &gOptions.baud)) {
                return Usage("bad --baud ", optarg);
            }
            break;
        case BER:
            if (!ParseBitErrorRate(optarg, &gOptions.bitErrorRate)) {
                return Usage("bad --ber ", optarg);
            }
            break;
        case SEED:
            if (!ParseNumber(optarg, 0, 0x7FFFFFFF, &gOptions.seed)) {
                return Usage("bad --seed ", optarg);
            }
            break;
        case CORRUPT:
            if (!ParseNumber(optarg, 1, 255, &gOptions.corruptBlock)) {
                return Usage("bad --corrupt-block ", optarg);
            }
            break;
        case LINGER:
            if (!ParseNumber(optarg, 0, 100000000, &gOptions.lingerMs)) {
                return Usage("bad --linger-ms ", optarg);
            }
            break;
        case LOG:
            gOptions.logFile = optarg;
            break;
        case 'h':
            fputs(kHelp, stdout);
            exit(0);
        default:
            return Usage("unknown option or missing value", "");
        }
    }
    for (int i = optind; i < argc; ++i) {
        gOptions.command.push_back(argv[i]);
    }
    // Both given, or neither given, is an error.
    if (gOptions.device.empty() == gOptions.command.empty()) {
        return Usage("give exactly one of --device PATH and -- COMMAND", "");
    }
    // execvp needs a null-terminated list; with --device the list holds just the null.
    gOptions.command.push_back(nullptr);
    return 1;
}

// Starts the receiver program with its standard input and output on pipes;
// sets the fds we read its output from and write its input to.
pid_t StartCommand(int* fromReceiver, int* toReceiver) {
    int input[2];
    int output[2];
    // Both pipes are close-on-exec. dup2 gives the child plain copies on 0 and 1, and the original
    // ends close at exec, so the receiver keeps no extra end that would hide end of file.
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(input[0], STDIN_FILENO);
        dup2(output[1], STDOUT_FILENO);
        execvp(gOptions.command[0], gOptions.command.data());
        fprintf(stderr, "linerelay: cannot run %s: %s\n", gOptions.command[0], strerror(errno));
        // _exit skips flushing the stdio buffers copied from the parent.
        _exit(127);
    }
    // The parent drops the child's ends; otherwise reading fromReceiver would never see end of
    // file after the child exits, and the linger would never start.
    close(input[0]);
    close(output[1]);
    *toReceiver = input[1];
    *fromReceiver = output[0];
    return pid;
}

// Reads what is there and queues it for the line; 0 when the reader has
// gone (end of file, hang-up or error).
int TakeBytes(Direction* direction, bool towardReceiver) {
    uint8_t buffer[4096];
    const ssize_t count = read(direction->readFd, buffer, sizeof buffer);
    // EAGAIN and EINTR mean nothing is readable now, not that the reader has left.
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) {
        return 1;
    }
    if (count <= 0) {
        return 0;
    }
    const auto now = Clock::now();
    // An idle line carries new bytes from now; a busy one queues them behind those already
    // waiting. At 9600 baud on an idle line, three bytes read at t fall due at about t+1.04,
    // t+2.08 and t+3.13 ms.
    direction->freeAt = std::max(direction->freeAt, now);
    for (ssize_t i = 0; i < count; ++i) {
        if (towardReceiver) {
            // Framing sees each byte before the noise, so block numbers are read as the sender
            // wrote them.
            FrameByte(&buffer[i]);
        }
        AddLineNoise(&direction->noise, &buffer[i], 1);
        // Without --baud, every byte is due at once and goes out in the same loop pass.
        if (gOptions.baud > 0) {
            direction->freeAt += ByteTime();
        }
        direction->inFlight.emplace_back(direction->freeAt, buffer[i]);
    }
    return 1;
}

void TraceEvent(const char* format, ...) {
    if (gTrace == nullptr) {
        return;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - gStart).count();
    fprintf(gTrace, "%9.3f ", seconds);
    va_list args;
    va_start(args, format);
    vfprintf(gTrace, format, args);
    va_end(args);
    fputc('\n', gTrace);
    fflush(gTrace);
}

// What reaches the sender, byte by byte: the receiver's answers.
void TraceDelivery(const uint8_t* bytes, size_t count) {
    // Checking gTrace in the condition skips the loop when no log is open.
    for (size_t i = 0; i < count && gTrace != nullptr; ++i) {
        TraceEvent("sender got 0x%02x", bytes[i]);
    }
}

// Hands over the bytes the line has carried by now.
void DeliverBytes(Direction* direction, bool towardSender) {
    const auto now = Clock::now();
    uint8_t buffer[4096];
    size_t count = 0;
    // Takes only bytes whose time has come, at most 4096 per call; the rest wait, and WaitMs wakes
    // the loop at the next due time.
    while (!direction->inFlight.empty() && direction->inFlight.front().first <= now &&
           count < sizeof buffer) {
        buffer[count++] = direction->inFlight.front().second;
        direction->inFlight.pop_front();
    }
    if (towardSender) {
        TraceDelivery(buffer, count);
    }
    size_t done = 0;
    while (done < count) {
        // Retries until every taken byte is written, waiting up to 100 ms for room after EAGAIN or
        // EINTR.
        const ssize_t written = write(direction->writeFd, buffer + done, count - done);
        if (written > 0) {
            done += static_cast<size_t>(written);
        } else if (written < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd room = {direction->writeFd, POLLOUT, 0};
            poll(&room, 1, 100);
        } else {
            return; // the other end is gone; its reader notices
        }
    }
}

// Poll timeout in ms: until the earliest due byte or the linger end, rounded up and clamped to
// 0..1000. It is -1 (no limit) when nothing is queued and no linger runs. A byte due in 2.3 ms
// gives 3; one already late gives 0.
int WaitMs(const Direction* directions, size_t count, Clock::time_point lingerEnd) {
    Clock::time_point next = lingerEnd;
    for (size_t i = 0; i < count; ++i) {
        if (!directions[i].inFlight.empty()) {
            next = std::min(next, directions[i].inFlight.front().first);
        }
    }
    if (next == Clock::time_point::max()) {
        return -1;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, 1000));
}

} // namespace

int main(int argc, char** argv) {
    if (!ParseOptions(argc, argv)) {
        return 2;
    }
    // Created before the handlers are installed, so OnStop always has a valid fd to write.
    if (pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return 4;
    }
    if (!gOptions.logFile.empty()) {
        gTrace = fopen(gOptions.logFile.c_str(), "w");
        if (gTrace == nullptr) {
            fprintf(stderr, "linerelay: cannot open %s: %s\n", gOptions.logFile.c_str(),
                    strerror(errno));
            return 4;
        }
    }
    struct sigaction action {};
    action.sa_handler = OnStop;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A write to a pipe whose reader has exited then fails with EPIPE instead of killing the
    // relay, and DeliverBytes stops on it.
    signal(SIGPIPE, SIG_IGN);

    PseudoTerminal port;
    if (!OpenPseudoTerminal(&port, "linerelay")) {
        return 4;
    }
    int fromReceiver = -1;
    int toReceiver = -1;
    pid_t child = -1;
    if (!gOptions.device.empty()) {
        // Non-blocking, so an empty read returns EAGAIN; the one fd serves both directions.
        fromReceiver = open(gOptions.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fromReceiver < 0 || !MakeTerminalRaw(fromReceiver)) {
            fprintf(stderr, "linerelay: cannot open %s: %s\n", gOptions.device.c_str(),
                    strerror(errno));
            return 4;
        }
        toReceiver = fromReceiver;
    } else {
        child = StartCommand(&fromReceiver, &toReceiver);
        if (child < 0) {
            perror("linerelay: cannot start the receiver");
            return 4;
        }
        // Only the read end is made non-blocking.
        fcntl(fromReceiver, F_SETFL, fcntl(fromReceiver, F_GETFL) | O_NONBLOCK);
    }
    if (!gOptions.link.empty()) {
        // Removes an existing path first, because symlink fails when the path exists.
        unlink(gOptions.link.c_str());
        if (symlink(port.slavePath, gOptions.link.c_str()) != 0) {
            fprintf(stderr, "linerelay: cannot create the link %s: %s\n", gOptions.link.c_str(),
                    strerror(errno));
            return 4;
        }
    }
    Direction directions[2];
    Direction& toward = directions[0]; // sender to receiver
    Direction& back = directions[1];
    toward.readFd = port.masterFd;
    toward.writeFd = toReceiver;
    back.readFd = fromReceiver;
    back.writeFd = port.masterFd;
    const auto seed = static_cast<uint64_t>(gOptions.seed);
    // Same seed with different direction numbers, so the two directions flip different bits, yet a
    // run repeats with the same --seed.
    StartLineNoise(&toward.noise, gOptions.bitErrorRate, seed, 1);
    StartLineNoise(&back.noise, gOptions.bitErrorRate, seed, 2);
    toward.freeAt = back.freeAt = Clock::now();

    // Printed only once the port, the receiver and the link exist, so whoever reads this line can
    // open the port at once.
    printf("linerelay: port %s\n", port.slavePath);
    fflush(stdout);

    // No end until the receiver's side reports end of file, hang-up or error; after that,
    // --linger-ms more lets its last answers reach the sender.
    auto lingerEnd = Clock::time_point::max();
    while (!gStop && Clock::now() < lingerEnd) {
        // A negative fd makes poll ignore that entry, so a receiver that has gone no longer wakes
        // the loop.
        pollfd fds[3] = {{toward.readFd, POLLIN, 0},
                         {back.readerGone ? -1 : back.readFd, POLLIN, 0},
                         {gSignalPipe[0], POLLIN, 0}};
        // revents start at 0, so a poll cut short by a signal leaves them clear and the pass only
        // delivers.
        poll(fds, 3, WaitMs(directions, 2, lingerEnd));
        // The sender's side never ends: our own slave fd keeps it up.
        if (fds[0].revents & POLLIN) {
            TakeBytes(&toward, true);
        }
        // Hang-up and error also count, so the receiver's end is seen even without data; TakeBytes
        // then returns 0.
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && !TakeBytes(&back, false)) {
            back.readerGone = true;
            lingerEnd = Clock::now() + std::chrono::milliseconds(gOptions.lingerMs);
        }
        DeliverBytes(&toward, false);
        DeliverBytes(&back, true);
    }

    int status = 0;
    if (child > 0) {
        // A receiver still running when a signal stopped the loop gets SIGTERM; one whose output
        // has ended is only waited for.
        if (!back.readerGone) {
            kill(child, SIGTERM);
        }
        int waitStatus = 0;
        waitpid(child, &waitStatus, 0);
        // A child killed by signal S gives 128+S; SIGTERM (15), for example, gives 143.
        status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
    }
    printf("linerelay: end: flipped %llu bits to the receiver, %llu to the sender, block %ld %s, "
           "receiver status %d\n",
           static_cast<unsigned long long>(toward.noise.flippedBits),
           static_cast<unsigned long long>(back.noise.flippedBits), gOptions.corruptBlock,
           gFramer.damaged ? "damaged" : "not damaged", status);
    fflush(stdout);
    // Removes the link so the published path does not outlive the port.
    if (!gOptions.link.empty()) {
        unlink(gOptions.link.c_str());
    }
    ClosePseudoTerminal(&port);
    // 0 with --device; otherwise the receiver's own status.
    return status;
}
