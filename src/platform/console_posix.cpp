#include "console.h"

#include <csignal>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The GBK bytes read right only on a terminal whose locale uses GBK or a
// character set of its family. Any other locale gets UTF-8: the C locale of
// containers and CI images usually sits in front of a UTF-8 terminal, where
// GBK would be garbage. Decided once, from the environment.
bool LocaleShowsGbk() {
    static int showsGbk = -1;
    if (showsGbk < 0) {
        // Look at the environment's locale, then put the C library's back, so
        // that nothing else in the program changes behaviour.
        char previous[64] = "C";
        if (const char* current = std::setlocale(LC_CTYPE, nullptr)) {
            std::snprintf(previous, sizeof previous, "%s", current);
        }
        showsGbk = std::setlocale(LC_CTYPE, "") != nullptr && CodesetIsGbk(nl_langinfo(CODESET));
        std::setlocale(LC_CTYPE, previous);
    }
    return showsGbk == 1;
}

// How standard output is written without waiting. Its descriptor is shared
// with the shell and the other programs of a pipeline, so it must stay
// blocking: a pipe or a terminal gets a description of its own, opened
// anew with O_NONBLOCK; a socket takes MSG_DONTWAIT; files never keep a
// writer waiting. Where the description cannot be opened anew, a look with
// poll() before each small write stands in.
struct OutputTarget {
    bool known;
    dev_t device; // of standard output when the target was chosen
    ino_t inode;
    int descriptor;
    bool ownDescriptor;
    bool socket;
    bool pollFirst;
};

OutputTarget target;

// Writes after poll() said yes, in pieces that a pipe always takes at once.
constexpr size_t POLLED_WRITE_SIZE = 512;

void ForgetTarget() {
    if (target.ownDescriptor) {
        close(target.descriptor);
    }
    target = OutputTarget{};
}

// The descriptor to write to, chosen again whenever standard output has
// changed (tests redirect it); -1 when standard output is closed.
int OutputDescriptor() {
    struct stat status;
    if (fstat(STDOUT_FILENO, &status) != 0) {
        ForgetTarget();
        return -1;
    }
    if (target.known && target.device == status.st_dev && target.inode == status.st_ino) {
        return target.descriptor;
    }
    ForgetTarget();
    target.known = true;
    target.device = status.st_dev;
    target.inode = status.st_ino;
    target.descriptor = STDOUT_FILENO;
    if (S_ISSOCK(status.st_mode)) {
        target.socket = true;
    } else if (S_ISFIFO(status.st_mode) || isatty(STDOUT_FILENO)) {
        const int own = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (own >= 0) {
            target.descriptor = own;
            target.ownDescriptor = true;
        } else {
            target.pollFirst = true;
        }
    }
    return target.descriptor;
}

} // namespace

namespace console_platform {

long Write(const void* bytes, size_t length, bool /*exactBytes*/, const char** reason) {
    const int descriptor = OutputDescriptor();
    if (descriptor < 0) {
        *reason = std::strerror(errno);
        return -1;
    }
    size_t count = length;
    if (target.pollFirst) {
        pollfd ready = {descriptor, POLLOUT, 0};
        if (poll(&ready, 1, 0) <= 0) {
            return 0;
        }
        count = count < POLLED_WRITE_SIZE ? count : POLLED_WRITE_SIZE;
    }
    const ssize_t written = target.socket ? send(descriptor, bytes, count, MSG_DONTWAIT)
                                          : write(descriptor, bytes, count);
    if (written >= 0) {
        return static_cast<long>(written);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        return 0;
    }
    *reason = std::strerror(errno);
    return -1;
}

bool WaitWritable(int waitMs) {
    const int descriptor = OutputDescriptor();
    if (descriptor < 0) {
        return true; // the write will say what is wrong
    }
    pollfd ready = {descriptor, POLLOUT, 0};
    const int result = poll(&ready, 1, waitMs < 0 ? -1 : waitMs);
    return result != 0; // an interrupted wait returns to the caller
}

const char* ChineseBytes(const char* utf8, const char* gbk) {
    return LocaleShowsGbk() ? gbk : utf8;
}

bool WideConsole() {
    return false;
}

bool WriteToWideConsole(const char* /*utf8*/) {
    return false;
}

FILE* OpenLogFile(const char* path, const char** reason) {
    // Without O_NONBLOCK the open of a FIFO waits for its reader, for ever
    // if none comes; with it, it fails at once with ENXIO.
    const int descriptor =
        open(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (descriptor < 0) {
        *reason = errno == ENXIO ? "it is a FIFO that no program reads; start its reader first"
                                 : std::strerror(errno);
        return nullptr;
    }
    // The writes wait as they always did: a reader of a FIFO is slow at times.
    fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
    FILE* file = fdopen(descriptor, "a");
    if (file == nullptr) {
        *reason = std::strerror(errno);
        close(descriptor);
    }
    return file;
}

} // namespace console_platform

void ConsoleOutlivesItsReaders() {
    signal(SIGPIPE, SIG_IGN);
}

int ConsoleIsTerminal() {
    return isatty(STDOUT_FILENO) ? 1 : 0;
}

int ConsoleColumns() {
    struct winsize size = {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) {
        return 0;
    }
    return size.ws_col;
}
