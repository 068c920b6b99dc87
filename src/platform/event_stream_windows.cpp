#include "event_stream.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <io.h>

#include "platform.h"

namespace {

int eventFd = -1;
bool eventStreamFailed = false;

// Puts what the console writes to standard output on the descriptor `to`:
// the C runtime's descriptor 1 and the process's standard output handle,
// which the console code asks for too.
int RedirectConsole(int to, const char** reason) {
    std::fflush(stdout);
    if (_dup2(to, _fileno(stdout)) != 0) {
        *reason = std::strerror(errno);
        return 0;
    }
    SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdout))));
    return 1;
}

int OpenNull(const char** reason) {
    const int fd = _open("NUL", _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        *reason = std::strerror(errno);
    }
    return fd;
}

} // namespace

int OpenEventStream(bool quiet, const char** reason) {
    std::fflush(stdout);
    const int events = _dup(_fileno(stdout));
    if (events < 0) {
        *reason = std::strerror(errno);
        return 0;
    }
    // One line feed a line, as JSON Lines has it.
    _setmode(events, _O_BINARY);
    const int human = quiet ? OpenNull(reason) : _fileno(stderr);
    if (human < 0 || !RedirectConsole(human, reason)) {
        _close(events);
        if (quiet && human >= 0) {
            _close(human);
        }
        return 0;
    }
    if (quiet) {
        _close(human);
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
    _close(null);
    return done;
}

int WriteEventLine(const char* line, size_t length) {
    if (eventFd < 0 || eventStreamFailed) {
        return 0;
    }
    size_t done = 0;
    while (done < length) {
        const int written = _write(eventFd, line + done, static_cast<unsigned>(length - done));
        if (written <= 0) {
            eventStreamFailed = true;
            return 0;
        }
        done += static_cast<size_t>(written);
    }
    return 1;
}
