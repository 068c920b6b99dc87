#include "event_stream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

int eventFd = -1;
bool eventStreamFailed = false;

// Puts what the console writes to standard output on the descriptor `to`.
int RedirectConsole(int to, const char** reason) {
    if (dup2(to, STDOUT_FILENO) < 0) {
        *reason = std::strerror(errno);
        return 0;
    }
    return 1;
}

int OpenNull(const char** reason) {
    const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        *reason = std::strerror(errno);
    }
    return fd;
}

} // namespace

int OpenEventStream(bool quiet, const char** reason) {
    const int events = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (events < 0) {
        *reason = std::strerror(errno);
        return 0;
    }
    const int human = quiet ? OpenNull(reason) : STDERR_FILENO;
    if (human < 0 || !RedirectConsole(human, reason)) {
        close(events);
        if (quiet && human >= 0) {
            close(human);
        }
        return 0;
    }
    if (quiet) {
        close(human);
    }
    eventFd = events;
    return 1;
}

int SilenceConsole(const char** reason) {
    const int null = OpenNull(reason);
    if (null < 0) {
        return 0;
    }
    const int done = RedirectConsole(null, reason);
    close(null);
    return done;
}

int WriteEventLine(const char* line, size_t length) {
    if (eventFd < 0 || eventStreamFailed) {
        return 0;
    }
    size_t done = 0;
    while (done < length) {
        const ssize_t written = write(eventFd, line + done, length - done);
        if (written > 0) {
            done += static_cast<size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A description that someone made non-blocking: wait for room.
            pollfd room = {eventFd, POLLOUT, 0};
            poll(&room, 1, -1);
            continue;
        }
        eventStreamFailed = true;
        return 0;
    }
    return 1;
}
