// The Win32 serial calls on top of POSIX termios and poll(). A port opened
// here behaves like a Windows COM port: opened exclusively, every byte passes
// unchanged in both directions, reads and writes end by the COMMTIMEOUTS
// rules, and a vanished device makes ReadFile and WriteFile fail instead of
// returning nothing for ever.
#include "win32_subset.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <new>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "modem_lines_posix.h"
#include "port_holder_posix.h"
#include "process_end_posix.h"
#include "serial_low_latency.h"
#include "termios2_baud.h"

namespace {

// What a HANDLE points to.
struct PortRecord {
    int fd;
    COMMTIMEOUTS timeouts;
    // The settings last applied. termios holds the line itself; this keeps
    // what it cannot hold (the DTR and RTS modes, the flow-control
    // characters) so that GetCommState reports them back.
    DCB lineSettings;
};

thread_local DWORD lastErrorCode = 0;

constexpr char XON_CHARACTER = 0x11;
constexpr char XOFF_CHARACTER = 0x13;

// Waits longer than this (about 35 years) count as no time-out at all; the
// cap keeps deadline arithmetic inside 64 bits.
constexpr uint64_t LONGEST_WAIT_MS = uint64_t{1} << 40;

struct SpeedCode {
    DWORD baudRate;
    speed_t code;
};

// The rates that termios names with a speed code. Others go through
// SetArbitraryBaudRate.
constexpr SpeedCode SPEED_CODES[] = {
    {50, B50},           {75, B75},     {110, B110},   {134, B134},     {150, B150},
    {200, B200},         {300, B300},   {600, B600},   {1200, B1200},   {1800, B1800},
    {2400, B2400},       {4800, B4800}, {9600, B9600}, {19200, B19200}, {38400, B38400},
#ifdef B57600
    {57600, B57600},
#endif
#ifdef B115200
    {115200, B115200},
#endif
#ifdef B230400
    {230400, B230400},
#endif
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B500000
    {500000, B500000},
#endif
#ifdef B576000
    {576000, B576000},
#endif
#ifdef B921600
    {921600, B921600},
#endif
#ifdef B1000000
    {1000000, B1000000},
#endif
#ifdef B1152000
    {1152000, B1152000},
#endif
#ifdef B1500000
    {1500000, B1500000},
#endif
#ifdef B2000000
    {2000000, B2000000},
#endif
#ifdef B2500000
    {2500000, B2500000},
#endif
#ifdef B3000000
    {3000000, B3000000},
#endif
#ifdef B3500000
    {3500000, B3500000},
#endif
#ifdef B4000000
    {4000000, B4000000},
#endif
};

BOOL Fail(int errorCode) {
    lastErrorCode = static_cast<DWORD>(errorCode);
    return FALSE;
}

PortRecord* PortFromHandle(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        Fail(EBADF);
        return nullptr;
    }
    return static_cast<PortRecord*>(handle);
}

int64_t MonotonicNowNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t DeadlineAfterMs(int64_t startNs, uint64_t milliseconds) {
    if (milliseconds > LONGEST_WAIT_MS) {
        milliseconds = LONGEST_WAIT_MS;
    }
    return startNs + static_cast<int64_t>(milliseconds) * 1000000;
}

// Milliseconds for poll() until deadlineNs, rounded up so that poll never
// wakes before the deadline and the caller never spins; 0 when it has passed.
int PollWaitUntil(int64_t deadlineNs) {
    int64_t remainingNs = deadlineNs - MonotonicNowNs();
    if (remainingNs <= 0) {
        return 0;
    }
    int64_t milliseconds = (remainingNs + 999999) / 1000000;
    return milliseconds > INT_MAX ? INT_MAX : static_cast<int>(milliseconds);
}

int SmallerWait(int waitMs, int otherWaitMs) {
    return waitMs < 0 || otherWaitMs < waitMs ? otherWaitMs : waitMs;
}

// What WaitForPort saw.
constexpr int PORT_READY = 1;
constexpr int PORT_TIMED_OUT = 0;
constexpr int PORT_SIGNALLED = 2; // a signal handler ran (no SA_RESTART)
constexpr int PORT_GONE = -1;

// Waits up to waitMs (-1: no limit) for the port to allow `events`.
// Returns PORT_READY when it does, PORT_TIMED_OUT when the time ran out
// (the caller works out what is left of its time), PORT_SIGNALLED when a
// signal cut the wait short, PORT_GONE when the line is gone, with the error
// kept for GetLastError.
int WaitForPort(int fd, short events, int waitMs) {
    pollfd watch = {fd, events, 0};
    int ready = poll(&watch, 1, waitMs);
    if (ready < 0) {
        if (errno == EINTR) {
            return PORT_SIGNALLED;
        }
        Fail(errno);
        return PORT_GONE;
    }
    if (ready == 0) {
        return PORT_TIMED_OUT;
    }
    if (watch.revents & POLLNVAL) {
        Fail(EBADF);
        return PORT_GONE;
    }
    // When the line is readable or writable as well as hung up, the read
    // or write goes ahead: it hands over what is still buffered, or reports
    // the failure itself.
    if (watch.revents & events) {
        return PORT_READY;
    }
    // POLLHUP or POLLERR alone: the adapter was unplugged or the far side of
    // a pseudo-terminal closed.
    Fail(EIO);
    return PORT_GONE;
}

// Sets every flag that could change a byte on its way, rather than trusting
// what the port's previous user left: no echo, no canonical lines, no CR/LF
// translation either way, no signal characters, no XON/XOFF, no parity
// marking or checking, 8 data bits, one stop bit, no RTS/CTS. HUPCL is
// cleared so that closing the port (to reopen it) does not drop DTR.
// VMIN = VTIME = 0: a read returns what is there at once; waiting is done by
// poll().
void MakeRawLine(termios* line) {
    line->c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP |
                                            INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
#ifdef IUCLC
    line->c_iflag &= ~static_cast<tcflag_t>(IUCLC);
#endif
#ifdef IMAXBEL
    line->c_iflag &= ~static_cast<tcflag_t>(IMAXBEL);
#endif
    line->c_oflag &= ~static_cast<tcflag_t>(OPOST | ONLCR | OCRNL | ONOCR | ONLRET);
#ifdef OLCUC
    line->c_oflag &= ~static_cast<tcflag_t>(OLCUC);
#endif
    line->c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN |
                                            NOFLSH | TOSTOP);
    line->c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | HUPCL);
#ifdef CRTSCTS
    line->c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
#endif
#ifdef CMSPAR
    line->c_cflag &= ~static_cast<tcflag_t>(CMSPAR);
#endif
    line->c_cflag |= CS8 | CLOCAL | CREAD;
    line->c_cc[VMIN] = 0;
    line->c_cc[VTIME] = 0;
}

int FindSpeedCode(DWORD baudRate, speed_t* code) {
    for (const SpeedCode& entry : SPEED_CODES) {
        if (entry.baudRate == baudRate) {
            *code = entry.code;
            return 1;
        }
    }
    return 0;
}

DWORD ReadBaudRate(int fd, const termios& line) {
    speed_t code = cfgetospeed(&line);
    for (const SpeedCode& entry : SPEED_CODES) {
        if (entry.code == code) {
            return entry.baudRate;
        }
    }
    uint32_t arbitraryRate = 0;
    if (GetArbitraryBaudRate(fd, &arbitraryRate)) {
        return arbitraryRate;
    }
    // Hosts whose speed codes are the rates themselves.
    return static_cast<DWORD>(code);
}

// Raises or drops a modem control line. A pseudo-terminal has no modem
// lines and refuses the request (ENOTTY, or EINVAL from some drivers); that
// is no failure, since there is no line to set. Any other error is.
int SetModemLine(int fd, int lineBit, bool raise) {
    int bits = lineBit;
    if (ioctl(fd, raise ? TIOCMBIS : TIOCMBIC, &bits) == 0) {
        return 1;
    }
    return errno == ENOTTY || errno == EINVAL ? 1 : 0;
}

// The line settings this layer can give a port; anything else is refused
// rather than silently ignored.
int IsSupportedLine(const DCB& settings) {
    return settings.ByteSize == 8 && settings.Parity == NOPARITY &&
           settings.StopBits == ONESTOPBIT && !settings.fOutxCtsFlow && !settings.fOutxDsrFlow &&
           !settings.fOutX && !settings.fInX && settings.fDtrControl <= DTR_CONTROL_ENABLE &&
           settings.fRtsControl <= RTS_CONTROL_ENABLE;
}

int ClosePortFd(int fd) {
    // Clear the exclusive flag first: on some ttys (a pseudo-terminal slave
    // whose master stays open) it outlives the close and would lock us out
    // of our own reopen, and everyone else out after we are gone.
    ReleaseExclusivePort(fd);
    return close(fd);
}

} // namespace

HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD /*shareMode*/,
                   void* /*securityAttributes*/, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE /*templateFile*/) {
    // Only what a serial port needs: an existing device, synchronous I/O.
    // Sharing is never granted, as Windows never shares a COM port. The
    // name is a path of this host already: the serial link's name rules
    // made it from what the user typed.
    int access = 0;
    if ((desiredAccess & GENERIC_READ) && (desiredAccess & GENERIC_WRITE)) {
        access = O_RDWR;
    } else if (desiredAccess & GENERIC_READ) {
        access = O_RDONLY;
    } else if (desiredAccess & GENERIC_WRITE) {
        access = O_WRONLY;
    }
    if (fileName == nullptr || access == 0 || creationDisposition != OPEN_EXISTING ||
        flagsAndAttributes != 0) {
        Fail(EINVAL);
        return INVALID_HANDLE_VALUE;
    }
    lastPortHolder.found = false;
    // Non-blocking, since every wait goes through poll(); no controlling
    // terminal, so that the port's hang-up cannot send us SIGHUP.
    int fd = open(fileName, access | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int openError = errno;
        if (openError == EBUSY) {
            FindPortHolder(fileName); // to name it
        }
        Fail(openError);
        return INVALID_HANDLE_VALUE;
    }
    int errorCode = 0;
    bool exclusive = false;
    termios line;
    if (!isatty(fd)) {
        errorCode = ENOTTY;
    } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Another program holds the port. TIOCEXCL alone would not tell us:
        // it does not stop a privileged process from opening the tty again.
        errorCode = errno == EWOULDBLOCK ? EBUSY : errno;
        if (errorCode == EBUSY) {
            FindPortHolder(fileName); // to name it
        }
    } else if (FindPortHolder(fileName)) {
        // A program that opened the port before us, without a lock, would
        // read some of the device's answers: the port is not ours to have.
        errorCode = EBUSY;
    } else if (ioctl(fd, TIOCEXCL) != 0) {
        errorCode = errno;
    } else {
        exclusive = true;
        HoldExclusivePort(fd);
        if (tcgetattr(fd, &line) != 0) {
            errorCode = errno;
        } else {
            MakeRawLine(&line);
            if (tcsetattr(fd, TCSANOW, &line) != 0) {
                errorCode = errno;
            } else {
                // Each block waits for its answer, so a byte held back by
                // the adapter delays every block. Refused where the driver
                // has no such mode; the port works all the same.
                RequestLowLatency(fd);
            }
        }
    }
    PortRecord* port = errorCode == 0 ? new (std::nothrow) PortRecord() : nullptr;
    if (errorCode == 0 && port == nullptr) {
        errorCode = ENOMEM;
    }
    if (errorCode != 0) {
        // The exclusive flag belongs to the tty, not to this descriptor:
        // clear it only when this call set it, never another holder's.
        if (exclusive) {
            ClosePortFd(fd);
        } else {
            close(fd);
        }
        Fail(errorCode);
        return INVALID_HANDLE_VALUE;
    }

    port->fd = fd;
    // Opening a tty raises DTR and RTS, so the modes start as ENABLE.
    DCB& settings = port->lineSettings;
    settings.DCBlength = sizeof(DCB);
    settings.fBinary = 1;
    settings.fDtrControl = DTR_CONTROL_ENABLE;
    settings.fRtsControl = RTS_CONTROL_ENABLE;
    settings.ByteSize = 8;
    settings.Parity = NOPARITY;
    settings.StopBits = ONESTOPBIT;
    settings.XonChar = XON_CHARACTER;
    settings.XoffChar = XOFF_CHARACTER;
    return port;
}

BOOL CloseHandle(HANDLE handle) {
    PortRecord* port = PortFromHandle(handle);
    if (port == nullptr) {
        return FALSE;
    }
    int closed = ClosePortFd(port->fd);
    int errorCode = errno;
    delete port;
    return closed == 0 ? TRUE : Fail(errorCode);
}

DWORD GetLastError() {
    return lastErrorCode;
}

BOOL SetCommTimeouts(HANDLE handle, COMMTIMEOUTS* timeouts) {
    PortRecord* port = PortFromHandle(handle);
    if (port == nullptr) {
        return FALSE;
    }
    if (timeouts == nullptr) {
        return Fail(EINVAL);
    }
    port->timeouts = *timeouts;
    return TRUE;
}

// Events are never waited for here, and the tty's own queues serve for the
// Windows queue sizes: both calls only confirm the handle.
BOOL SetCommMask(HANDLE handle, DWORD /*eventMask*/) {
    return PortFromHandle(handle) != nullptr ? TRUE : FALSE;
}

BOOL SetupComm(HANDLE handle, DWORD /*inQueueSize*/, DWORD /*outQueueSize*/) {
    return PortFromHandle(handle) != nullptr ? TRUE : FALSE;
}

BOOL GetCommState(HANDLE handle, DCB* settings) {
    PortRecord* port = PortFromHandle(handle);
    if (port == nullptr) {
        return FALSE;
    }
    if (settings == nullptr) {
        return Fail(EINVAL);
    }
    termios line;
    if (tcgetattr(port->fd, &line) != 0) {
        return Fail(errno);
    }
    DCB reported = port->lineSettings;
    reported.BaudRate = ReadBaudRate(port->fd, line);
    *settings = reported;
    return TRUE;
}

BOOL SetCommState(HANDLE handle, DCB* settings) {
    PortRecord* port = PortFromHandle(handle);
    if (port == nullptr) {
        return FALSE;
    }
    // A rate of zero, or one that is negative as a signed number (the -1 of
    // a missing setting), is refused as Windows refuses it.
    if (settings == nullptr || static_cast<int32_t>(settings->BaudRate) <= 0 ||
        !IsSupportedLine(*settings)) {
        return Fail(EINVAL);
    }
    termios line;
    if (tcgetattr(port->fd, &line) != 0) {
        return Fail(errno);
    }
    MakeRawLine(&line);
#ifdef CIBAUD
    // Input speed bits left by an earlier arbitrary rate would keep the
    // input at that rate; clear bits make it follow the output.
    line.c_cflag &= ~static_cast<tcflag_t>(CIBAUD);
#endif
    speed_t code = 0;
    int namedRate = FindSpeedCode(settings->BaudRate, &code);
    if (namedRate && (cfsetispeed(&line, code) != 0 || cfsetospeed(&line, code) != 0)) {
        return Fail(errno);
    }
    if (tcsetattr(port->fd, TCSANOW, &line) != 0) {
        return Fail(errno);
    }
    if (!namedRate && !SetArbitraryBaudRate(port->fd, settings->BaudRate)) {
        return Fail(errno);
    }
    if (!SetModemLine(port->fd, TIOCM_DTR, settings->fDtrControl == DTR_CONTROL_ENABLE) ||
        !SetModemLine(port->fd, TIOCM_RTS, settings->fRtsControl == RTS_CONTROL_ENABLE)) {
        return Fail(errno);
    }
    port->lineSettings = *settings;
    port->lineSettings.DCBlength = sizeof(DCB);
    return TRUE;
}

BOOL PurgeComm(HANDLE handle, DWORD flags) {
    PortRecord* port = PortFromHandle(handle);
    if (port == nullptr) {
        return FALSE;
    }
    constexpr DWORD TRANSMIT = PURGE_TXABORT | PURGE_TXCLEAR;
    constexpr DWORD RECEIVE = PURGE_RXABORT | PURGE_RXCLEAR;
    if (flags & ~(TRANSMIT | RECEIVE)) {
        return Fail(EINVAL);
    }
    // No transfer is ever pending in the background, so aborting one is the
    // same as clearing its queue.
    int queue = 0;
    if ((flags & TRANSMIT) && (flags & RECEIVE)) {
        queue = TCIOFLUSH;
    } else if (flags & TRANSMIT) {
        queue = TCOFLUSH;
    } else if (flags & RECEIVE) {
        queue = TCIFLUSH;
    } else {
        return TRUE;
    }
    return tcflush(port->fd, queue) == 0 ? TRUE : Fail(errno);
}

int MapEscapeFunction(DWORD function, ModemLineIoctl* ioctl) {
    switch (function) {
    case SETDTR:
        *ioctl = {TIOCMBIS, TIOCM_DTR};
        return 1;
    case CLRDTR:
        *ioctl = {TIOCMBIC, TIOCM_DTR};
        return 1;
    case SETRTS:
        *ioctl = {TIOCMBIS, TIOCM_RTS};
        return 1;
    case CLRRTS:
        *ioctl = {TIOCMBIC, TIOCM_RTS};
        return 1;
    default:
        return 0;
    }
}

// Unlike SetCommState's own use of the lines, a port without them is an
// error here: the caller asked for this line and nothing else.
BOOL EscapeCommFunction(HANDLE handle, DWORD function) {
    PortRecord* port = PortFromHandle(handle);
    if (port == nullptr) {
        return FALSE;
    }
    ModemLineIoctl line = {};
    if (!MapEscapeFunction(function, &line)) {
        return Fail(EINVAL);
    }
    int bits = line.lineBit;
    if (ioctl(port->fd, line.request, &bits) != 0) {
        // Some pseudo-terminal drivers say EINVAL where others say ENOTTY:
        // one code for "this port has no such line".
        return Fail(errno == EINVAL ? ENOTTY : errno);
    }
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE handle) {
    PortRecord* port = PortFromHandle(handle);
    if (port == nullptr) {
        return FALSE;
    }
    // tcdrain() waits for the last bit to leave the UART; a signal cuts it
    // short (EINTR), so that Ctrl-C is never stuck behind a port that does
    // not send.
    return tcdrain(port->fd) == 0 || errno == EINTR ? TRUE : Fail(errno);
}

// A read ends when the count is met, when the interval time-out passes
// between two bytes (once the first byte is in), or when multiplier * count
// + constant has passed since the call began; a time-out is success with
// fewer bytes. All-zero time-outs wait for the full count. Two special
// cases as on Windows: interval MAXDWORD with zero totals returns at once
// with whatever is there, and interval and multiplier MAXDWORD with a
// constant returns as soon as anything is there, or after the constant.
BOOL ReadFile(HANDLE handle, void* buffer, DWORD bytesToRead, DWORD* bytesRead, void* overlapped) {
    if (bytesRead != nullptr) {
        *bytesRead = 0;
    }
    PortRecord* port = PortFromHandle(handle);
    if (port == nullptr) {
        return FALSE;
    }
    if (overlapped != nullptr || (buffer == nullptr && bytesToRead > 0)) {
        return Fail(EINVAL);
    }
    const COMMTIMEOUTS& timeouts = port->timeouts;
    const bool returnAtOnce = timeouts.ReadIntervalTimeout == MAXDWORD &&
                              timeouts.ReadTotalTimeoutMultiplier == 0 &&
                              timeouts.ReadTotalTimeoutConstant == 0;
    const bool returnOnFirstBytes = timeouts.ReadIntervalTimeout == MAXDWORD &&
                                    timeouts.ReadTotalTimeoutMultiplier == MAXDWORD &&
                                    timeouts.ReadTotalTimeoutConstant != 0 &&
                                    timeouts.ReadTotalTimeoutConstant != MAXDWORD;
    const bool hasInterval =
        timeouts.ReadIntervalTimeout != 0 && !returnAtOnce && !returnOnFirstBytes;
    const bool hasTotal =
        timeouts.ReadTotalTimeoutMultiplier != 0 || timeouts.ReadTotalTimeoutConstant != 0;
    const uint64_t totalMs = returnOnFirstBytes
                                 ? timeouts.ReadTotalTimeoutConstant
                                 : uint64_t{timeouts.ReadTotalTimeoutMultiplier} * bytesToRead +
                                       timeouts.ReadTotalTimeoutConstant;

    const int64_t totalDeadline = DeadlineAfterMs(MonotonicNowNs(), totalMs);
    int64_t intervalDeadline = 0;
    auto* bytes = static_cast<unsigned char*>(buffer);
    DWORD done = 0;
    BOOL result = TRUE;
    while (done < bytesToRead) {
        int waitMs = -1;
        if (returnAtOnce) {
            waitMs = 0;
        } else {
            if (hasTotal) {
                waitMs = PollWaitUntil(totalDeadline);
                if (waitMs == 0) {
                    break;
                }
            }
            if (hasInterval && done > 0) {
                int intervalWaitMs = PollWaitUntil(intervalDeadline);
                if (intervalWaitMs == 0) {
                    break;
                }
                waitMs = SmallerWait(waitMs, intervalWaitMs);
            }
        }
        int ready = WaitForPort(port->fd, POLLIN, waitMs);
        if (ready == PORT_GONE) {
            result = FALSE;
            break;
        }
        // A signal ends the read as a time-out would, with what came so
        // far: the caller then sees the flag its handler set at once,
        // instead of after the rest of the wait, which may have no limit.
        if (ready == PORT_SIGNALLED) {
            break;
        }
        if (ready == PORT_TIMED_OUT) {
            if (returnAtOnce) {
                break;
            }
            continue; // the next pass sees whether a deadline has passed
        }
        ssize_t count = read(port->fd, bytes + done, bytesToRead - done);
        if (count > 0) {
            done += static_cast<DWORD>(count);
            if (hasInterval) {
                intervalDeadline = DeadlineAfterMs(MonotonicNowNs(), timeouts.ReadIntervalTimeout);
            }
            if (returnOnFirstBytes) {
                break;
            }
        } else if (count == 0) {
            // poll() said the line was readable, yet there is nothing: the
            // far side hung up (a pseudo-terminal slave whose master closed
            // may read 0 rather than fail).
            result = Fail(EIO);
            break;
        } else if (errno != EINTR && errno != EAGAIN) {
            result = Fail(errno);
            break;
        }
    }
    if (bytesRead != nullptr) {
        *bytesRead = done;
    }
    return result;
}

// A write ends when every byte is handed to the tty, or when multiplier *
// count + constant has passed since the call began; a time-out is success
// with fewer bytes. All-zero time-outs wait until every byte is taken.
BOOL WriteFile(HANDLE handle, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten,
               void* overlapped) {
    if (bytesWritten != nullptr) {
        *bytesWritten = 0;
    }
    PortRecord* port = PortFromHandle(handle);
    if (port == nullptr) {
        return FALSE;
    }
    if (overlapped != nullptr || (buffer == nullptr && bytesToWrite > 0)) {
        return Fail(EINVAL);
    }
    const COMMTIMEOUTS& timeouts = port->timeouts;
    const bool hasTotal =
        timeouts.WriteTotalTimeoutMultiplier != 0 || timeouts.WriteTotalTimeoutConstant != 0;
    const int64_t totalDeadline = DeadlineAfterMs(
        MonotonicNowNs(), uint64_t{timeouts.WriteTotalTimeoutMultiplier} * bytesToWrite +
                              timeouts.WriteTotalTimeoutConstant);
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    DWORD done = 0;
    BOOL result = TRUE;
    while (done < bytesToWrite) {
        ssize_t count = write(port->fd, bytes + done, bytesToWrite - done);
        if (count > 0) {
            done += static_cast<DWORD>(count);
            continue;
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count == 0 || errno != EAGAIN) {
            // A tty takes at least one byte or says EAGAIN; nothing taken
            // without an error means the device is gone.
            result = Fail(count == 0 ? EIO : errno);
            break;
        }
        // The output queue is full: wait for room, within the time left.
        int waitMs = -1;
        if (hasTotal) {
            waitMs = PollWaitUntil(totalDeadline);
            if (waitMs == 0) {
                break;
            }
        }
        // A signal does not end a write: a packet cut short would be taken
        // for noise, and the write has a limit of its own.
        if (WaitForPort(port->fd, POLLOUT, waitMs) == PORT_GONE) {
            result = FALSE;
            break;
        }
    }
    if (bytesWritten != nullptr) {
        *bytesWritten = done;
    }
    return result;
}

void Sleep(DWORD milliseconds) {
    timespec remaining;
    remaining.tv_sec = static_cast<time_t>(milliseconds / 1000);
    remaining.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000;
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

uint64_t GetTickCount64() {
    return static_cast<uint64_t>(MonotonicNowNs() / 1000000);
}

// Compares at most count bytes, letters A to Z folded to lower case as the
// C locale does; other bytes compare by their unsigned value.
int _strnicmp(const char* left, const char* right, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        int leftByte = static_cast<unsigned char>(left[i]);
        int rightByte = static_cast<unsigned char>(right[i]);
        if (leftByte >= 'A' && leftByte <= 'Z') {
            leftByte += 'a' - 'A';
        }
        if (rightByte >= 'A' && rightByte <= 'Z') {
            rightByte += 'a' - 'A';
        }
        if (leftByte != rightByte) {
            return leftByte - rightByte;
        }
        if (leftByte == 0) {
            return 0;
        }
    }
    return 0;
}
