// Helpers for end-to-end tests: temporary folders, child processes with
// piped input and output, whole-file access, and starting devsim.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace ysend_test {

using std::chrono::milliseconds;

// Paths of the programs under test, set by the build.
const char* YsendBinary();
const char* DevsimBinary();
const char* LinerelayBinary();

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it at
// the end of its scope. When the running test has failed and the environment
// variable YSEND_KEEP_TEST_DIRS is set (to anything but "0"), the folder is
// kept and its path printed.
struct TempDir {
    std::filesystem::path path;

    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

struct ProcessOptions {
    std::vector<std::string> argv;          // argv[0]: a path, or a name looked up in PATH
    std::filesystem::path workingDirectory; // empty: the test's own
    std::vector<std::string> environment;   // "NAME=value", added to (or replacing in) ours
    bool mergeStderr = true;                // stderr goes into `output` too
    // Standard input, output and error are a new pseudo-terminal of 80
    // columns, the child's controlling terminal in a session of its own, as
    // when a user runs the program in a terminal window. inputFd is then the
    // terminal's master side: WriteInput types, and tcgetattr on it reads
    // the terminal's modes, also after the child has gone.
    bool onTerminal = false;
};

// A child process. Its standard input is a pipe (write with WriteInput, end
// it with CloseInput); its output is read into `output` (and `errorOutput`
// when stderr is kept apart) whenever one of the functions below waits.
// Destroying it stops the child (StopProcess).
struct Process {
    pid_t pid = -1;
    int inputFd = -1;
    int outputFd = -1;
    int errorFd = -1;
    std::string output;
    std::string errorOutput;
    bool exited = false;
    int exitStatus = -1; // valid once exited: the exit code, or 128 + signal

    Process() = default;
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
};

// Starts the child in a process group of its own; false (with the reason
// printed) when it could not be started, e.g. exec failed. When the
// environment variable YSEND_WRAPPER holds a command (words separated by
// blanks), it is put in front of every argv element that is YsendBinary().
bool StartProcess(Process& process, const ProcessOptions& options);

// Whether a signal sent to ysend acts on it as on the program alone. Not so
// for a few under a checker in YSEND_WRAPPER: valgrind keeps SIGTRAP,
// SIGSYS, SIGSTKFLT and SIGRTMAX for itself (its traps, its system-call
// checks and its threads) or dies of them, and does not stop when a handler
// raises SIGTSTP again with its default action.
bool SignalActsAsWithoutAChecker(int signalNumber);

// ysend with these arguments, run in workingDirectory under LC_ALL=C, so
// that its texts compare byte for byte.
ProcessOptions YsendOptions(const std::filesystem::path& workingDirectory,
                            const std::vector<std::string>& arguments = {});

// Writes all of text to the child's standard input; false when the pipe is
// closed or the child stopped reading.
bool WriteInput(Process& process, std::string_view text);
void CloseInput(Process& process);

// Reads whatever output is available, waiting up to `wait` for the first
// bytes. Returns the number of bytes added.
size_t PumpOutput(Process& process, milliseconds wait);

// True once `output`, from offset `from` on, contains text; false after the
// timeout or when the child's output ended without it.
bool WaitForOutput(Process& process, std::string_view text, milliseconds timeout, size_t from = 0);

// The child's exit status (exit code, or 128 + signal number), or
// kWaitTimedOut when it is still running after the timeout. Keeps reading
// its output meanwhile so that it never blocks on a full pipe.
constexpr int kWaitTimedOut = -1;
int WaitExit(Process& process, milliseconds timeout);

// Sends SIGTERM to the child's process group, then SIGKILL if it has not
// ended within a second, and reaps it. Safe to call more than once.
void StopProcess(Process& process);

// size bytes of pseudo-random data, the same for the same seed: an image in
// which every byte value occurs, the protocol's control bytes included.
std::string RandomBytes(size_t size, unsigned seed);

// The CRC-32 of data as zlib and U-Boot's crc32 compute it, in the form
// ysend shows it: 8 lowercase hex digits.
std::string Crc32Hex(std::string_view data);

// Whole files, binary. ReadWholeFile returns "" for a missing file;
// FileExists tells the two apart.
std::string ReadWholeFile(const std::filesystem::path& path);
bool WriteWholeFile(const std::filesystem::path& path, std::string_view content);
bool FileExists(const std::filesystem::path& path);

// Starts devsim with the given arguments (stdout and stderr merged into
// device.output) and returns the port's path, or "" when devsim's "devsim:
// port <path>" line did not come within the timeout. Without a --link among
// the arguments, devsim gets one of its own and the path is that link,
// which goes with the device; else it is the pseudo-terminal's path. With
// --rfc2217 it is the address devsim serves (rfc2217://127.0.0.1:N).
std::string StartDevsim(Process& device, const std::vector<std::string>& arguments,
                        milliseconds timeout = milliseconds(5000));

// Starts linerelay with the given arguments and returns the sender's port
// from its "linerelay: port <path>" line, or "" when it did not come.
std::string StartLinerelay(Process& relay, const std::vector<std::string>& arguments,
                           milliseconds timeout = milliseconds(5000));

} // namespace ysend_test
