// The device's serial line: the master side of a pseudo-terminal whose slave
// side is published as the port that ysend opens. Reads and writes can be
// throttled to a baud rate so that timing looks like a real UART.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "devsim.h"
#include "line_noise.h"
#include "line_rate.h"
#include "pseudo_terminal.h"

namespace {

struct DeviceLine {
    PseudoTerminal pty;
    bool linkCreated = false;
    bool silenced = false;
    // Bytes read from the master and not yet handed out, with the time the
    // chunk was read (used by the receive throttle).
    uint8_t chunk[4096] = {};
    size_t chunkStart = 0;
    size_t chunkEnd = 0;
    Deadline chunkTime;
    // Throttling: the moment the line is free again in each direction.
    Deadline rxFreeAt;
    Deadline txFreeAt;
    // The rate the device's UART runs at (--baud, changed by --uboot's
    // commands); 0: no throttle.
    long boardRate = 0;
    // --uboot: the chunk was sent at a rate other than the board's.
    bool chunkGarbled = false;
    // The last state traced for each direction, so that the trace says when
    // garbage starts and ends instead of naming every byte.
    bool inGarbledTraced = false;
    bool outGarbledTraced = false;
};

DeviceLine gLine;
// --ber: what the sender writes is damaged on its way in, what the device
// writes on its way out.
LineNoise gNoiseIn;
LineNoise gNoiseOut;
int gSignalPipe[2] = {-1, -1};
volatile sig_atomic_t gStopRequested = 0;

void OnStopSignal(int) {
    gStopRequested = 1;
    const char wake = 1;
    // Wakes any poll() that waits on the pipe; a full pipe is fine.
    ssize_t ignored = write(gSignalPipe[1], &wake, 1);
    (void)ignored;
}

void SetCloseOnExec(int fd) {
    fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

void SetNonBlocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Milliseconds until the deadline for poll(), rounded up so that a wake-up
// never comes before the deadline; -1 waits without limit.
int PollTimeoutMs(Deadline deadline) {
    if (deadline == Deadline::max()) {
        return -1;
    }
    const auto remaining = deadline - Clock::now();
    if (remaining <= Clock::duration::zero()) {
        return 0;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
    return static_cast<int>(std::min<long long>(ms, 24LL * 3600 * 1000));
}

Clock::duration ByteTime() {
    // 10 bits a byte: start bit, 8 data bits, stop bit.
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(10000000000LL) /
                                                       gLine.boardRate);
}

bool Rfc2217() {
    return gOptions.rfc2217Port >= 0;
}

// Where the host's bytes come from and go to: the pty's master side, or
// the host's connection.
int HostFd() {
    return Rfc2217() ? Rfc2217HostFd() : gLine.pty.masterFd;
}

// The rate the host's port is set to: on the pty read on the master side
// at each use, since the host may change it at any moment; through RFC 2217
// its last SET-BAUDRATE.
int HostRate(uint32_t* rate) {
    if (Rfc2217()) {
        *rate = Rfc2217HostRate();
        return 1;
    }
    return GetLineRate(gLine.pty.masterFd, rate);
}

// --uboot: whether the host's port is set to a rate more than 2% away from
// the board's.
bool RatesDisagree() {
    if (!gOptions.uboot || gLine.boardRate <= 0) {
        return false;
    }
    uint32_t hostRate = 0;
    if (!HostRate(&hostRate)) {
        return false;
    }
    const long difference = labs(static_cast<long>(hostRate) - gLine.boardRate);
    return difference * 50 > gLine.boardRate;
}

// What a UART makes of bytes sent at another rate: garbage, here a fixed
// one so that runs repeat. The map has no fixed point, and applied twice
// (the echo of a garbled key) it has none either.
void Garble(uint8_t* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        data[i] = static_cast<uint8_t>(data[i] * 167 + 13);
    }
}

void TraceGarbage(bool garbled, bool* traced, const char* direction) {
    if (garbled == *traced) {
        return;
    }
    *traced = garbled;
    uint32_t hostRate = 0;
    HostRate(&hostRate);
    Trace("%s: the host's port is at %u baud, the board at %ld: %s", direction, hostRate,
          gLine.boardRate, garbled ? "garbage from now on" : "bytes intact again");
}

// Waits until the master is readable (1), the deadline passed (0), a stop
// signal arrived (LINE_STOP) or the pty failed (LINE_GONE).
int WaitReadable(Deadline deadline) {
    for (;;) {
        if (gStopRequested || BoardResetPending()) {
            return LINE_STOP;
        }
        pollfd fds[2] = {{HostFd(), POLLIN, 0}, {gSignalPipe[0], POLLIN, 0}};
        const int ready = poll(fds, 2, PollTimeoutMs(deadline));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return LINE_GONE;
        }
        if (ready == 0) {
            if (Clock::now() >= deadline) {
                return 0;
            }
            continue;
        }
        if (fds[0].revents & POLLIN) {
            return 1;
        }
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            return LINE_GONE;
        }
    }
}

// Reads what the master has into the chunk buffer; 1, or LINE_GONE.
int FillChunk() {
    for (;;) {
        const ssize_t count = Rfc2217() ? Rfc2217Receive(gLine.chunk, sizeof gLine.chunk)
                                        : read(gLine.pty.masterFd, gLine.chunk, sizeof gLine.chunk);
        if (Rfc2217() && count == 0) {
            return 0; // telnet only, or nothing yet
        }
        if (Rfc2217() && count < 0) {
            return LINE_GONE;
        }
        if (count > 0) {
            gLine.chunkStart = 0;
            gLine.chunkEnd = static_cast<size_t>(count);
            gLine.chunkTime = Clock::now();
            gLine.chunkGarbled = RatesDisagree();
            TraceGarbage(gLine.chunkGarbled, &gLine.inGarbledTraced, "in");
            return 1;
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0 && errno == EAGAIN) {
            return 0;
        }
        // 0 bytes or EIO: the slave side is gone.
        return LINE_GONE;
    }
}

} // namespace

int StopRequested() {
    return gStopRequested ? 1 : 0;
}

void SleepUntil(Deadline deadline) {
    for (;;) {
        if (gStopRequested) {
            return;
        }
        const auto remaining = deadline - Clock::now();
        if (remaining <= Clock::duration::zero()) {
            return;
        }
        if (remaining > std::chrono::milliseconds(2)) {
            // poll() wakes at once when a stop signal writes to the pipe.
            pollfd wake = {gSignalPipe[0], POLLIN, 0};
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(remaining) -
                            std::chrono::milliseconds(1);
            poll(&wake, 1, static_cast<int>(std::min<long long>(ms.count(), 1000000)));
        } else {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(remaining).count();
            timespec pause = {0, static_cast<long>(ns)};
            nanosleep(&pause, nullptr);
        }
    }
}

namespace {

// A new pseudo-terminal whose slave side is the device's port, raw, with
// devsim's own slave fd held open.
int CreatePseudoTerminal() {
    if (!OpenPseudoTerminal(&gLine.pty, "devsim")) {
        return 0;
    }
    gLine.rxFreeAt = gLine.txFreeAt = Clock::now();
    // A board's console port is found at the console's rate, as the last
    // program left it; the host sets its own rate anyway.
    if (gOptions.uboot && !SetLineRate(gLine.pty.slaveFd, static_cast<uint32_t>(gLine.boardRate))) {
        fprintf(stderr, "devsim: cannot set the pseudo-terminal to %ld baud\n", gLine.boardRate);
        return 0;
    }
    return 1;
}

} // namespace

int OpenDeviceLine() {
    if (pipe(gSignalPipe) != 0) {
        perror("devsim: pipe");
        return 0;
    }
    for (int fd : gSignalPipe) {
        SetCloseOnExec(fd);
        SetNonBlocking(fd);
    }
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    gLine.boardRate = gOptions.baud;
    StartLineNoise(&gNoiseIn, gOptions.bitErrorRate, gOptions.noiseSeed, 1);
    StartLineNoise(&gNoiseOut, gOptions.bitErrorRate, gOptions.noiseSeed, 2);
    if (Rfc2217()) {
        gLine.rxFreeAt = gLine.txFreeAt = Clock::now();
        return Rfc2217Listen();
    }
    return CreatePseudoTerminal();
}

namespace {

// Points --link at the current slave side; 1 on success (or without --link).
int CreateLink() {
    if (gOptions.linkPath.empty()) {
        return 1;
    }
    const char* link = gOptions.linkPath.c_str();
    struct stat existing {};
    if (lstat(link, &existing) == 0) {
        if (!S_ISLNK(existing.st_mode)) {
            fprintf(stderr, "devsim: %s exists and is not a symbolic link\n", link);
            return 0;
        }
        unlink(link);
    }
    if (symlink(gLine.pty.slavePath, link) != 0) {
        fprintf(stderr, "devsim: cannot create the link %s: %s\n", link, strerror(errno));
        return 0;
    }
    gLine.linkCreated = true;
    return 1;
}

} // namespace

namespace {

// The board powers on once the host is there, as a board in a farm is
// switched on once its console is watched. 1, or 0 on a stop signal.
int WaitForHost() {
    for (;;) {
        pollfd fds[2] = {{Rfc2217ListenFd(), POLLIN, 0}, {gSignalPipe[0], POLLIN, 0}};
        if (gStopRequested) {
            return 0;
        }
        if (poll(fds, 2, -1) > 0 && (fds[0].revents & POLLIN) && Rfc2217AcceptHost()) {
            return 1;
        }
    }
}

} // namespace

int PublishDeviceLine() {
    if (Rfc2217()) {
        printf("devsim: port %s\n", Rfc2217Address());
        fflush(stdout);
        Trace("listening at %s", Rfc2217Address());
        return WaitForHost();
    }
    if (gOptions.linkDelayMs > 0) {
        // A device node that appears late: the port is there, its name
        // not yet.
        printf("devsim: port %s\n", gLine.pty.slavePath);
        fflush(stdout);
        SleepUntil(Clock::now() + std::chrono::milliseconds(gOptions.linkDelayMs));
        if (!CreateLink()) {
            return 0;
        }
        printf("devsim: link %s\n", gOptions.linkPath.c_str());
        fflush(stdout);
        Trace("link %s after %ld ms", gOptions.linkPath.c_str(), gOptions.linkDelayMs);
        return 1;
    }
    if (!CreateLink()) {
        return 0;
    }
    // The link exists before this line, so a reader may use either at once.
    printf("devsim: port %s\n", gLine.pty.slavePath);
    fflush(stdout);
    Trace("port %s%s%s", gLine.pty.slavePath, gLine.linkCreated ? ", link " : "",
          gOptions.linkPath.c_str());
    return 1;
}

int ReadLine(uint8_t* buffer, size_t capacity, Deadline deadline) {
    if (HostFd() < 0) {
        return LINE_GONE;
    }
    while (gLine.chunkStart == gLine.chunkEnd) {
        const int readable = WaitReadable(deadline);
        if (readable != 1) {
            return readable;
        }
        const int filled = FillChunk();
        if (filled == LINE_GONE) {
            return LINE_GONE;
        }
    }
    const size_t count = std::min(capacity, gLine.chunkEnd - gLine.chunkStart);
    memcpy(buffer, gLine.chunk + gLine.chunkStart, count);
    gLine.chunkStart += count;
    if (gLine.boardRate > 0) {
        // A byte counts as arrived only when the line could have carried it:
        // the bytes of a burst come one byte time after another, starting
        // when they were read or when the previous byte had arrived.
        const Deadline start = std::max(gLine.chunkTime, gLine.rxFreeAt);
        gLine.rxFreeAt = start + ByteTime() * static_cast<long>(count);
        SleepUntil(gLine.rxFreeAt);
    }
    AddLineNoise(&gNoiseIn, buffer, count);
    if (gLine.chunkGarbled) {
        Garble(buffer, count);
    }
    return static_cast<int>(count);
}

void PurgeLine(long quietMs) {
    gLine.chunkStart = gLine.chunkEnd = 0;
    size_t discarded = 0;
    for (;;) {
        const int readable = WaitReadable(Clock::now() + std::chrono::milliseconds(quietMs));
        if (readable != 1 || FillChunk() != 1) {
            break;
        }
        discarded += gLine.chunkEnd;
        gLine.chunkStart = gLine.chunkEnd = 0;
    }
    gLine.rxFreeAt = Clock::now();
    if (discarded > 0) {
        Trace("purged %zu bytes", discarded);
    }
}

int WriteLine(const uint8_t* data, size_t length) {
    if (gLine.silenced || HostFd() < 0) {
        Trace("(%zu bytes not sent: the line is %s)", length, gLine.silenced ? "silent" : "gone");
        return 0;
    }
    size_t done = 0;
    uint8_t noisy[4096];
    while (done < length) {
        size_t piece = std::min(length - done, sizeof noisy);
        if (gLine.boardRate > 0) {
            // One byte at a time, handed over when its last bit would have
            // reached the far end.
            piece = 1;
            gLine.txFreeAt = std::max(gLine.txFreeAt, Clock::now()) + ByteTime();
            SleepUntil(gLine.txFreeAt);
        }
        memcpy(noisy, data + done, piece);
        AddLineNoise(&gNoiseOut, noisy, piece);
        const bool garbled = RatesDisagree();
        TraceGarbage(garbled, &gLine.outGarbledTraced, "out");
        if (garbled) {
            Garble(noisy, piece);
        }
        if (Rfc2217()) {
            if (!Rfc2217Send(noisy, piece)) {
                Trace("write failed after %zu of %zu bytes: the host left", done, length);
                return 0;
            }
            done += piece;
            continue;
        }
        const ssize_t written = write(gLine.pty.masterFd, noisy, piece);
        if (written > 0) {
            done += static_cast<size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && errno == EAGAIN) {
            // Nobody drains the slave's input queue: wait a while for room.
            pollfd room = {gLine.pty.masterFd, POLLOUT, 0};
            if (poll(&room, 1, 2000) > 0 && (room.revents & POLLOUT)) {
                continue;
            }
        }
        Trace("write failed after %zu of %zu bytes: %s", done, length,
              written < 0 ? strerror(errno) : "no room");
        return 0;
    }
    return 1;
}

void ReportLineNoise() {
    if (gOptions.bitErrorRate > 0) {
        Trace("noise flipped %llu bits on the way in, %llu on the way out",
              static_cast<unsigned long long>(gNoiseIn.flippedBits),
              static_cast<unsigned long long>(gNoiseOut.flippedBits));
    }
}

void SetBoardRate(long baud) {
    Trace("the board's UART now at %ld baud", baud);
    gLine.boardRate = baud;
}

long BoardRate() {
    return gLine.boardRate;
}

void SilenceLine() {
    gLine.silenced = true;
}

namespace {

void CloseLineFds() {
    // The link goes first: once the pty is closed its number is free for
    // the next one, which the link must never lead to.
    if (gLine.linkCreated) {
        unlink(gOptions.linkPath.c_str());
        gLine.linkCreated = false;
    }
    ClosePseudoTerminal(&gLine.pty);
    Rfc2217Close();
}

} // namespace

void HangUpLine() {
    // With the master and our slave fd closed, the kernel hangs the slave up:
    // ysend's next read or write fails, and the device node disappears, so
    // reopening the port fails as with an unplugged USB adapter.
    CloseLineFds();
    Trace("hung up: the device is gone");
}

int ReappearDeviceLine() {
    gLine.chunkStart = gLine.chunkEnd = 0;
    if (!CreatePseudoTerminal() || !CreateLink()) {
        return 0;
    }
    printf("devsim: port back %s\n", gLine.pty.slavePath);
    fflush(stdout);
    Trace("back as %s%s%s", gLine.pty.slavePath, gLine.linkCreated ? ", link " : "",
          gOptions.linkPath.c_str());
    return 1;
}

void CloseDeviceLine() {
    CloseLineFds();
    CloseTrace();
}
