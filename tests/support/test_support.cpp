#include "test_support.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <gtest/gtest.h>
#include <iterator>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

extern char** environ;

namespace ysend_test {

namespace {

using Clock = std::chrono::steady_clock;

void SetFlag(int fd, int flag) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | flag);
}

void CloseFd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

int RemainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(left, 0));
}

// The program to exec: argv[0] itself when it holds a '/', else the first
// executable of that name on PATH.
std::string ResolveProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char* path = getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= folders.size()) {
        const size_t end = std::min(folders.find(':', start), folders.size());
        const std::string candidate =
            (end > start ? folders.substr(start, end - start) : std::string(".")) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return name;
}

std::vector<std::string> MergedEnvironment(const std::vector<std::string>& additions) {
    std::vector<std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('=') + 1);
        const bool replaced =
            std::any_of(additions.begin(), additions.end(),
                        [&](const std::string& a) { return a.rfind(name, 0) == 0; });
        if (!replaced) {
            merged.push_back(text);
        }
    }
    merged.insert(merged.end(), additions.begin(), additions.end());
    return merged;
}

std::vector<char*> PointerArray(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// With YSEND_WRAPPER set (say "valgrind -q --log-file=vg.%p"), its words go
// in front of ysend wherever ysend appears in argv, also behind a shell or
// prlimit, so that a whole suite can run the program under a checker.
std::vector<std::string> WithWrapper(const std::vector<std::string>& argv) {
    const char* wrapper = getenv("YSEND_WRAPPER");
    std::vector<std::string> words;
    for (const char* p = wrapper != nullptr ? wrapper : ""; *p != '\0';) {
        const size_t length = strcspn(p, " \t\n");
        if (length > 0) {
            words.emplace_back(p, length);
        }
        p += length + (p[length] != '\0');
    }
    std::vector<std::string> result;
    for (const std::string& argument : argv) {
        if (argument == YsendBinary()) {
            result.insert(result.end(), words.begin(), words.end());
        }
        result.push_back(argument);
    }
    return result;
}

// In the child between fork and exec: only async-signal-safe calls. Reports
// errno through the status pipe when something fails.
[[noreturn]] void RunChild(int inputRead, int outputWrite, int errorWrite, int statusWrite,
                           const char* directory, const char* program, char** argv, char** envp,
                           const char* terminalPath) {
    if (terminalPath != nullptr) {
        // The first terminal a session leader opens becomes its own.
        setsid();
        const int terminal = open(terminalPath, O_RDWR);
        inputRead = outputWrite = errorWrite = terminal;
    } else {
        setpgid(0, 0);
    }
#ifdef __linux__
    // Dies with the test binary, even when that one is killed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    signal(SIGPIPE, SIG_DFL);
    if (dup2(inputRead, 0) < 0 || dup2(outputWrite, 1) < 0 || dup2(errorWrite, 2) < 0 ||
        (directory[0] != '\0' && chdir(directory) != 0)) {
        const int error = errno;
        ssize_t ignored = write(statusWrite, &error, sizeof error);
        (void)ignored;
        _exit(127);
    }
    execve(program, argv, envp);
    const int error = errno;
    ssize_t ignored = write(statusWrite, &error, sizeof error);
    (void)ignored;
    _exit(127);
}

// Reads what one fd has into text; closes the fd at end of file.
size_t Drain(int& fd, std::string& text) {
    size_t added = 0;
    char buffer[4096];
    while (fd >= 0) {
        const ssize_t count = read(fd, buffer, sizeof buffer);
        if (count > 0) {
            text.append(buffer, static_cast<size_t>(count));
            added += static_cast<size_t>(count);
        } else if (count < 0 && errno == EINTR) {
            continue;
        } else if (count < 0 && errno == EAGAIN) {
            break;
        } else {
            CloseFd(fd);
        }
    }
    return added;
}

bool Reap(Process& process, int options) {
    if (process.exited || process.pid <= 0) {
        return process.exited;
    }
    int status = 0;
    pid_t result;
    do {
        result = waitpid(process.pid, &status, options);
    } while (result < 0 && errno == EINTR);
    if (result != process.pid) {
        return false;
    }
    process.exited = true;
    process.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

} // namespace

const char* YsendBinary() {
    return YSEND_BINARY_PATH;
}
const char* DevsimBinary() {
    return DEVSIM_BINARY_PATH;
}
const char* LinerelayBinary() {
    return LINERELAY_BINARY_PATH;
}

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/ysend-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp " << pattern << ": " << strerror(errno);
        return;
    }
    path = pattern;
}

TempDir::~TempDir() {
    if (path.empty()) {
        return;
    }
    const char* keep = getenv("YSEND_KEEP_TEST_DIRS");
    if (::testing::Test::HasFailure() && keep != nullptr && strcmp(keep, "0") != 0) {
        printf("kept test folder %s\n", path.c_str());
        return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

Process::~Process() {
    StopProcess(*this);
}

ProcessOptions YsendOptions(const std::filesystem::path& workingDirectory,
                            const std::vector<std::string>& arguments) {
    ProcessOptions options;
    options.argv = {YsendBinary()};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.workingDirectory = workingDirectory;
    options.environment = {"LC_ALL=C"};
    return options;
}

bool StartProcess(Process& process, const ProcessOptions& options) {
    if (options.argv.empty()) {
        ADD_FAILURE() << "StartProcess: empty argv";
        return false;
    }
    std::vector<std::string> argvTexts = WithWrapper(options.argv);
    std::vector<std::string> envTexts = MergedEnvironment(options.environment);
    std::vector<char*> argv = PointerArray(argvTexts);
    std::vector<char*> envp = PointerArray(envTexts);
    const std::string program = ResolveProgram(argvTexts[0]);
    const std::string directory = options.workingDirectory.string();

    int input[2], output[2], error[2] = {-1, -1}, status[2];
    std::string terminalPath;
    if (options.onTerminal) {
        // One master for both directions; the child opens the slave.
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
            ADD_FAILURE() << "StartProcess: pseudo-terminal: " << strerror(errno);
            return false;
        }
        terminalPath = ptsname(master);
        const winsize size = {24, 80, 0, 0};
        ioctl(master, TIOCSWINSZ, &size);
        input[1] = master;
        output[0] = fcntl(master, F_DUPFD_CLOEXEC, 0);
        input[0] = output[1] = -1;
        if (pipe2(status, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "StartProcess: pipe: " << strerror(errno);
            return false;
        }
    } else if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0 ||
               (!options.mergeStderr && pipe2(error, O_CLOEXEC) != 0) ||
               pipe2(status, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "StartProcess: pipe: " << strerror(errno);
        return false;
    }
    fflush(nullptr); // the child must not write our buffered output again
    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "StartProcess: fork: " << strerror(errno);
        return false;
    }
    if (pid == 0) {
        RunChild(input[0], output[1], options.mergeStderr ? output[1] : error[1], status[1],
                 directory.c_str(), program.c_str(), argv.data(), envp.data(),
                 options.onTerminal ? terminalPath.c_str() : nullptr);
    }
    // Also in the parent, so that a kill right after StartProcess reaches it
    // (a child with a terminal has a session, and so a group, of its own).
    if (!options.onTerminal) {
        setpgid(pid, pid);
        close(input[0]);
        close(output[1]);
    }
    if (error[1] >= 0) {
        close(error[1]);
    }
    close(status[1]);
    process.pid = pid;
    process.inputFd = input[1];
    process.outputFd = output[0];
    process.errorFd = error[0];
    SetFlag(process.outputFd, O_NONBLOCK);
    if (process.errorFd >= 0) {
        SetFlag(process.errorFd, O_NONBLOCK);
    }
    int childErrno = 0;
    ssize_t count;
    do {
        count = read(status[0], &childErrno, sizeof childErrno);
    } while (count < 0 && errno == EINTR);
    close(status[0]);
    if (count > 0) {
        ADD_FAILURE() << "StartProcess: cannot run " << program << " in '" << directory
                      << "': " << strerror(childErrno);
        Reap(process, 0);
        return false;
    }
    return true;
}

bool WriteInput(Process& process, std::string_view text) {
    // A child that is gone must fail the write, not kill the test.
    signal(SIGPIPE, SIG_IGN);
    size_t done = 0;
    while (done < text.size()) {
        if (process.inputFd < 0) {
            return false;
        }
        const ssize_t count = write(process.inputFd, text.data() + done, text.size() - done);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0 && errno == EAGAIN) {
            // A terminal's master is non-blocking for reading, and so for
            // writing too: wait for room.
            pollfd room = {process.inputFd, POLLOUT, 0};
            if (poll(&room, 1, 5000) <= 0) {
                return false;
            }
            continue;
        }
        if (count <= 0) {
            return false;
        }
        done += static_cast<size_t>(count);
    }
    return true;
}

void CloseInput(Process& process) {
    CloseFd(process.inputFd);
}

size_t PumpOutput(Process& process, milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
        pollfd fds[2] = {{process.outputFd, POLLIN, 0}, {process.errorFd, POLLIN, 0}};
        if (process.outputFd < 0 && process.errorFd < 0) {
            return 0;
        }
        const int ready = poll(fds, 2, RemainingMs(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return 0;
        }
        size_t added = 0;
        if (fds[0].revents != 0) {
            added += Drain(process.outputFd, process.output);
        }
        if (fds[1].revents != 0) {
            added += Drain(process.errorFd, process.errorOutput);
        }
        if (added > 0 || Clock::now() >= deadline) {
            return added;
        }
    }
}

bool WaitForOutput(Process& process, std::string_view text, milliseconds timeout, size_t from) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (process.output.size() >= from && process.output.find(text, from) != std::string::npos) {
            return true;
        }
        if (process.outputFd < 0 || Clock::now() >= deadline) {
            return false;
        }
        PumpOutput(process, milliseconds(RemainingMs(deadline)));
    }
}

int WaitExit(Process& process, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!Reap(process, WNOHANG)) {
        if (process.pid <= 0 || Clock::now() >= deadline) {
            return process.pid <= 0 ? process.exitStatus : kWaitTimedOut;
        }
        // Output keeps coming until the exit; short slices catch the exit soon.
        const int slice = std::min(RemainingMs(deadline), 20);
        if (process.outputFd < 0 && process.errorFd < 0) {
            poll(nullptr, 0, slice); // nothing to read: just pause
        } else {
            PumpOutput(process, milliseconds(slice));
        }
    }
    // Take what is still in the pipes. A grandchild may hold them open, so
    // only what is there now.
    while (PumpOutput(process, milliseconds(0)) > 0) {
    }
    return process.exitStatus;
}

void StopProcess(Process& process) {
    if (process.pid > 0 && !process.exited) {
        kill(-process.pid, SIGTERM);
        if (WaitExit(process, milliseconds(1000)) == kWaitTimedOut) {
            kill(-process.pid, SIGKILL);
            Reap(process, 0);
        }
    }
    // Helpers the child left in its group (a shell's children, say).
    if (process.pid > 0) {
        kill(-process.pid, SIGKILL);
    }
    CloseFd(process.inputFd);
    CloseFd(process.outputFd);
    CloseFd(process.errorFd);
}

std::string RandomBytes(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string data(size, '\0');
    for (char& byte : data) {
        byte = static_cast<char>(generator() & 0xFF);
    }
    return data;
}

// A bit at a time, apart from ysend's table, so that the two check each
// other.
std::string Crc32Hex(std::string_view data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    char text[9];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(~crc));
    return text;
}

std::string ReadWholeFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool WriteWholeFile(const std::filesystem::path& path, std::string_view content) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    return static_cast<bool>(file.flush());
}

bool SignalActsAsWithoutAChecker(int signalNumber) {
    const char* wrapper = getenv("YSEND_WRAPPER");
    if (wrapper == nullptr || strstr(wrapper, "valgrind") == nullptr) {
        return true;
    }
    return signalNumber != SIGTRAP && signalNumber != SIGSYS && signalNumber != SIGSTKFLT &&
           signalNumber != SIGRTMAX && signalNumber != SIGTSTP && signalNumber != SIGSEGV;
}

bool FileExists(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

namespace {

// The path in a tool's "<tool>: port <path>" line, or "" when the line did
// not come in time.
std::string PublishedPort(Process& tool, const std::string& marker, milliseconds timeout) {
    if (!WaitForOutput(tool, marker, timeout)) {
        return "";
    }
    const size_t start = tool.output.find(marker) + marker.size();
    if (!WaitForOutput(tool, "\n", timeout, start)) {
        return "";
    }
    return tool.output.substr(start, tool.output.find('\n', start) - start);
}

} // namespace

std::string StartDevsim(Process& device, const std::vector<std::string>& arguments,
                        milliseconds timeout) {
    ProcessOptions options;
    options.argv.push_back(DevsimBinary());
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    // A port named by a link of its own vanishes with the device. ysend
    // keeps trying a vanished port's name; a bare /dev/pts/N would soon
    // belong to another test's device.
    std::string link;
    const bool served = std::find(arguments.begin(), arguments.end(), "--rfc2217") !=
                        arguments.end(); // on the network: no pseudo-terminal, no link
    if (!served && std::find(arguments.begin(), arguments.end(), "--link") == arguments.end()) {
        static int devicesStarted = 0;
        const char* base = getenv("TMPDIR");
        link = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/ysend-port-" +
               std::to_string(getpid()) + "-" + std::to_string(++devicesStarted);
        options.argv.insert(options.argv.end(), {"--link", link});
    }
    if (!StartProcess(device, options)) {
        return "";
    }
    const std::string port = PublishedPort(device, "devsim: port ", timeout);
    return port.empty() || link.empty() ? port : link;
}

std::string StartLinerelay(Process& relay, const std::vector<std::string>& arguments,
                           milliseconds timeout) {
    ProcessOptions options;
    options.argv.push_back(LinerelayBinary());
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    if (!StartProcess(relay, options)) {
        return "";
    }
    return PublishedPort(relay, "linerelay: port ", timeout);
}

} // namespace ysend_test
