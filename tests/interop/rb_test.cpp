// ysend against real receivers from lrzsz: `rb --ymodem` (and `rx` for
// XMODEM, at the end), joined to ysend through a pseudo-terminal that socat
// creates. rb runs behind pipes, so that the terminal calls it makes as it
// exits cannot flush its last ACK out of the pty. Every transfer gets fresh
// folders, as rb never overwrites.
//
// rb asks with 'C' when it starts and then only every ~10 s, and ysend drains
// the port before it waits, so rb must start after ysend is waiting: socat
// runs rb behind a shell that first waits for a line on a FIFO, and the test
// writes that line once ysend has the port open and has had time to drain.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "status_lines.h"
#include "test_support.h"

namespace {

using namespace ysend_test;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

// ysend opens the port, loads the file and drains the port twice with 60 ms
// reads before it waits for 'C'. A 'C' that still comes too early is only
// drained: rb asks again after ~10 s, well within ysend's ~25 s wait.
constexpr milliseconds DRAIN_ALLOWANCE(400);
constexpr milliseconds TRANSFER_TIMEOUT(60000);

bool OnPath(const char* program) {
    const char* path = getenv("PATH");
    std::string folders = path != nullptr ? path : "";
    size_t start = 0;
    while (start <= folders.size()) {
        const size_t end = std::min(folders.find(':', start), folders.size());
        if (access((folders.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// True when the process holds an open file descriptor on target.
bool HoldsOpen(pid_t pid, const fs::path& target) {
    std::error_code error;
    for (const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code ignored;
        if (fs::read_symlink(entry.path(), ignored) == target) {
            return true;
        }
    }
    return false;
}

template <typename Condition> bool WaitUntil(Condition condition, milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
}

// Writes one line into the FIFO once its reader is there.
bool OpenGate(const fs::path& fifo) {
    int fd = -1;
    WaitUntil(
        [&] {
            fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return fd >= 0 || errno != ENXIO;
        },
        milliseconds(5000));
    if (fd < 0) {
        return false;
    }
    const bool written = write(fd, "go\n", 3) == 3;
    close(fd);
    return written;
}

struct InteropCase {
    const char* name;
    size_t size;
    const char* sentPath; // as written in Config.ini, relative to ysend's folder
};

// Around the block sizes (128, 1024, their sums), the empty file, an odd
// size over 64 KiB, and 300 blocks so that the block number wraps past 255.
const InteropCase kCases[] = {
    {"empty", 0, "fw.bin"},
    {"one byte", 1, "fw.bin"},
    {"127 bytes", 127, "fw.bin"},
    {"128 bytes", 128, "fw.bin"},
    {"129 bytes", 129, "fw.bin"},
    {"1023 bytes", 1023, "fw.bin"},
    {"1024 bytes", 1024, "fw.bin"},
    {"1025 bytes", 1025, "fw.bin"},
    {"1300 bytes", 1300, "fw.bin"},
    {"65543 bytes", 65543, "fw.bin"},
    {"300 KiB", 300 * 1024, "fw.bin"},
    {"path with folders", 3000, "sub/dir/image.bin"},
};

// One transfer: ysend in send/, rb in receive/, the pty link and the FIFO
// beside them.
struct Transfer {
    const InteropCase* what = nullptr;
    fs::path folder;
    std::string image;
    Process receiver; // socat, with the shell and rb behind it
    Process ysend;

    fs::path SendFolder() const { return folder / "send"; }
    fs::path ReceiveFolder() const { return folder / "receive"; }
    fs::path Port() const { return folder / "port"; }
    fs::path Gate() const { return folder / "go"; }
    fs::path StatusFile() const { return folder / "rb-status"; }
    fs::path Received() const { return ReceiveFolder() / fs::path(what->sentPath).filename(); }
};

// Starts socat (rb waiting behind the gate) and ysend on its pty, then opens
// the gate. Failures are recorded in the running test.
void StartTransfer(Transfer& transfer) {
    SCOPED_TRACE(transfer.what->name);
    const fs::path sentFile = transfer.SendFolder() / transfer.what->sentPath;
    fs::create_directories(sentFile.parent_path());
    fs::create_directories(transfer.ReceiveFolder());
    ASSERT_TRUE(WriteWholeFile(sentFile, transfer.image));
    ASSERT_EQ(mkfifo(transfer.Gate().c_str(), 0600), 0) << strerror(errno);

    ProcessOptions receiver;
    receiver.argv = {"socat", "PTY,link=" + transfer.Port().string() + ",raw,echo=0",
                     "SYSTEM:read go < ../go; rb --ymodem; echo $? > ../rb-status,pipes"};
    receiver.workingDirectory = transfer.ReceiveFolder();
    ASSERT_TRUE(StartProcess(transfer.receiver, receiver));
    ASSERT_TRUE(WaitUntil([&] { return FileExists(transfer.Port()); }, milliseconds(5000)))
        << transfer.receiver.output;

    ASSERT_TRUE(WriteWholeFile(
        transfer.SendFolder() / "Config.ini",
        "[Com]\r\nPort=" + transfer.Port().string() +
            "\r\nBaud=115200\r\n[FileName]\r\nfileName=" + transfer.what->sentPath + "\r\n"));
    ProcessOptions ysend;
    ysend.argv = {YsendBinary()};
    ysend.workingDirectory = transfer.SendFolder();
    ysend.environment = {"LC_ALL=C"};
    ASSERT_TRUE(StartProcess(transfer.ysend, ysend));
    const fs::path pty = fs::read_symlink(transfer.Port());
    ASSERT_TRUE(WaitUntil([&] { return HoldsOpen(transfer.ysend.pid, pty); }, milliseconds(5000)))
        << transfer.ysend.output;
}

void CheckTransfer(Transfer& transfer, std::chrono::steady_clock::time_point deadline) {
    SCOPED_TRACE(transfer.what->name);
    const auto left = [&] {
        return std::chrono::duration_cast<milliseconds>(deadline -
                                                        std::chrono::steady_clock::now());
    };
    ASSERT_TRUE(WaitForOutput(transfer.ysend, DONE_LINE, left())) << transfer.ysend.output;
    const size_t size = transfer.what->size;
    const std::string finalProgress =
        size < 1024 ? std::to_string(size) + " B" : std::to_string(size >> 10) + " KB";
    EXPECT_NE(transfer.ysend.output.find("The amount of data sent: " + finalProgress + " (100%)\n" +
                                         DONE_LINE),
              std::string::npos)
        << transfer.ysend.output;

    // rb exits when the batch has ended, and socat with it.
    EXPECT_EQ(WaitExit(transfer.receiver, left()), 0) << transfer.receiver.output;
    EXPECT_EQ(ReadWholeFile(transfer.StatusFile()), "0\n") << transfer.receiver.output;
    ASSERT_TRUE(FileExists(transfer.Received())) << transfer.receiver.output;
    EXPECT_TRUE(ReadWholeFile(transfer.Received()) == transfer.image)
        << "received " << fs::file_size(transfer.Received()) << " bytes";
    // Only the base name travels: nothing else appears in rb's folder.
    EXPECT_EQ(
        std::distance(fs::directory_iterator(transfer.ReceiveFolder()), fs::directory_iterator()),
        1);
}

// All transfers run at once: each spends most of its time in rb's pauses
// (about two seconds at the end of every file), not on the CPU.
TEST(RbInterop, FilesArriveWholeUnderTheirBaseName) {
    if (!OnPath("rb") || !OnPath("socat")) {
        GTEST_SKIP() << "needs rb (lrzsz) and socat";
    }
    TempDir dir;
    std::vector<std::unique_ptr<Transfer>> transfers;
    unsigned seed = 1;
    for (const InteropCase& c : kCases) {
        auto transfer = std::make_unique<Transfer>();
        transfer->what = &c;
        transfer->folder = dir.path / std::to_string(seed);
        transfer->image = RandomBytes(c.size, seed++);
        StartTransfer(*transfer);
        transfers.push_back(std::move(transfer));
        ASSERT_FALSE(HasFatalFailure());
    }
    std::this_thread::sleep_for(DRAIN_ALLOWANCE);
    for (auto& transfer : transfers) {
        EXPECT_TRUE(OpenGate(transfer->Gate())) << transfer->what->name;
    }
    const auto deadline = std::chrono::steady_clock::now() + TRANSFER_TIMEOUT;
    for (auto& transfer : transfers) {
        CheckTransfer(*transfer, deadline);
    }
}

// A run from the command line against a receiver started by a script behind
// the gate: rx for XMODEM, or a Linux board's shell that starts rb when it
// is told to.
struct ScriptedTransfer {
    fs::path folder;
    Process receiver;
    Process ysend;

    fs::path SendFolder() const { return folder / "send"; }
    fs::path ReceiveFolder() const { return folder / "receive"; }
    fs::path Port() const { return folder / "port"; }
    fs::path Gate() const { return folder / "go"; }
    fs::path StatusFile() const { return folder / "status"; }
};

// script runs in receive/ once the gate opens; files go into send/, where
// ysend runs with arguments (the port as "-p PORT" in front). The Baud
// comes from Config.ini there, as the examples in the README expect.
// A file to send with the date and the mode it is to arrive with.
struct Stamp {
    const char* name;
    time_t modifiedAt;
    mode_t mode;
};

void StartScriptedTransfer(ScriptedTransfer& transfer, const std::string& script,
                           const std::vector<std::pair<std::string, std::string>>& files,
                           const std::vector<std::string>& arguments,
                           const std::vector<Stamp>& stamps = {}) {
    fs::create_directories(transfer.SendFolder());
    fs::create_directories(transfer.ReceiveFolder());
    for (const auto& file : files) {
        ASSERT_TRUE(WriteWholeFile(transfer.SendFolder() / file.first, file.second));
    }
    for (const Stamp& stamp : stamps) {
        const std::string path = (transfer.SendFolder() / stamp.name).string();
        const timeval times[2] = {{stamp.modifiedAt, 0}, {stamp.modifiedAt, 0}};
        ASSERT_EQ(chmod(path.c_str(), stamp.mode), 0) << strerror(errno);
        ASSERT_EQ(utimes(path.c_str(), times), 0) << strerror(errno);
    }
    ASSERT_TRUE(WriteWholeFile(transfer.SendFolder() / "Config.ini", "[Com]\r\nBaud=115200\r\n"));
    ASSERT_TRUE(WriteWholeFile(transfer.folder / "receiver.sh",
                               "read go < ../go\n" + script + "\necho $? > ../status\n"));
    ASSERT_EQ(mkfifo(transfer.Gate().c_str(), 0600), 0) << strerror(errno);
    ProcessOptions receiver;
    receiver.argv = {"socat", "PTY,link=" + transfer.Port().string() + ",raw,echo=0",
                     "SYSTEM:bash ../receiver.sh,pipes"};
    receiver.workingDirectory = transfer.ReceiveFolder();
    ASSERT_TRUE(StartProcess(transfer.receiver, receiver));
    ASSERT_TRUE(WaitUntil([&] { return FileExists(transfer.Port()); }, milliseconds(5000)))
        << transfer.receiver.output;

    std::vector<std::string> ysendArguments = {"-p", transfer.Port().string()};
    ysendArguments.insert(ysendArguments.end(), arguments.begin(), arguments.end());
    ASSERT_TRUE(StartProcess(transfer.ysend, YsendOptions(transfer.SendFolder(), ysendArguments)));
    const fs::path pty = fs::read_symlink(transfer.Port());
    ASSERT_TRUE(WaitUntil([&] { return HoldsOpen(transfer.ysend.pid, pty); }, milliseconds(5000)))
        << transfer.ysend.output;
}

// XMODEM to lrzsz's rx: with the CRC and 1024-byte blocks (rx -c asks with
// 'C'), and with the checksum (rx asks with NAK), which brings 128-byte
// blocks also for XMODEM-1K. rx keeps the padding of the last block.
TEST(RxInterop, XmodemArrivesWholeWithTheCrcAndWithTheChecksum) {
    if (!OnPath("rx") || !OnPath("socat")) {
        GTEST_SKIP() << "needs rx (lrzsz) and socat";
    }
    const struct {
        const char* name;
        const char* receive;
        const char* protocol;
        size_t size;
        const char* settings;
    } cases[] = {
        {"CRC, 1K", "rx -c fw.bin", "xmodem-1k", 65543, " with XMODEM-1K on "},
        {"checksum", "rx fw.bin", "xmodem", 5000, " with XMODEM (checksum) on "},
        {"checksum, asked with 1K", "rx fw.bin", "xmodem-1k", 3000,
         " with XMODEM-1K (checksum) on "},
    };
    TempDir dir;
    std::vector<std::unique_ptr<ScriptedTransfer>> transfers;
    unsigned seed = 50;
    for (const auto& c : cases) {
        auto transfer = std::make_unique<ScriptedTransfer>();
        transfer->folder = dir.path / std::to_string(seed);
        StartScriptedTransfer(*transfer, c.receive, {{"fw.bin", RandomBytes(c.size, seed++)}},
                              {"--protocol", c.protocol, "fw.bin", "-m", "0"});
        ASSERT_FALSE(HasFatalFailure()) << c.name;
        transfers.push_back(std::move(transfer));
    }
    std::this_thread::sleep_for(DRAIN_ALLOWANCE);
    for (auto& transfer : transfers) {
        EXPECT_TRUE(OpenGate(transfer->Gate()));
    }
    for (size_t i = 0; i < transfers.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ScriptedTransfer& transfer = *transfers[i];
        EXPECT_EQ(WaitExit(transfer.ysend, TRANSFER_TIMEOUT), 0) << transfer.ysend.output;
        EXPECT_NE(transfer.ysend.output.find(cases[i].settings), std::string::npos)
            << transfer.ysend.output;
        EXPECT_EQ(WaitExit(transfer.receiver, TRANSFER_TIMEOUT), 0) << transfer.receiver.output;
        EXPECT_EQ(ReadWholeFile(transfer.StatusFile()), "0\n") << transfer.receiver.output;
        const std::string image = ReadWholeFile(transfer.SendFolder() / "fw.bin");
        std::string padded = image;
        padded.append((128 - image.size() % 128) % 128, '\x1A');
        EXPECT_TRUE(ReadWholeFile(transfer.ReceiveFolder() / "fw.bin") == padded)
            << "received " << ReadWholeFile(transfer.ReceiveFolder() / "fw.bin").size() << " bytes";
    }
}

// The README's example: a batch of files to rb on a Linux board's shell,
// which ysend tells to start rb. Each arrives under its name, with its date
// and mode; the empty one in the middle too, whose EOT follows rb's request
// for its data at once.
TEST(RbInterop, ABatchWithAnEmptyFileArrivesFromTheShell) {
    if (!OnPath("rb") || !OnPath("socat")) {
        GTEST_SKIP() << "needs rb (lrzsz) and socat";
    }
    TempDir dir;
    ScriptedTransfer transfer;
    transfer.folder = dir.path;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a.bin", RandomBytes(5000, 61)},
        {"b.bin", RandomBytes(1024, 62)},
        {"empty.bin", ""},
        {"c.cfg", "console=ttyS0,115200\n"}};
    const std::vector<Stamp> stamps = {{"a.bin", 1588748889, 0640}, {"c.cfg", 1262304000, 0755}};
    // The shell's prompt, then a line ended by CR, as a terminal sends it.
    StartScriptedTransfer(
        transfer,
        "printf '$ '; IFS= read -r -d $'\\r' line; [ \"$line\" = rb ] || "
        "exit 9; rb --ymodem",
        files,
        {"--wait", "$ ", "--send", "rb\\r", "a.bin", "b.bin", "empty.bin", "c.cfg", "-m", "0"},
        stamps);
    ASSERT_FALSE(HasFatalFailure());
    std::this_thread::sleep_for(DRAIN_ALLOWANCE);
    EXPECT_TRUE(OpenGate(transfer.Gate()));
    EXPECT_EQ(WaitExit(transfer.ysend, TRANSFER_TIMEOUT), 0) << transfer.ysend.output;
    EXPECT_EQ(WaitExit(transfer.receiver, TRANSFER_TIMEOUT), 0) << transfer.receiver.output;
    EXPECT_EQ(ReadWholeFile(transfer.StatusFile()), "0\n") << transfer.receiver.output;
    for (const auto& file : files) {
        EXPECT_TRUE(ReadWholeFile(transfer.ReceiveFolder() / file.first) == file.second)
            << file.first;
        EXPECT_NE(transfer.ysend.output.find("ysend: sent " + file.first + ", " +
                                             std::to_string(file.second.size()) + " bytes in "),
                  std::string::npos)
            << transfer.ysend.output;
    }
    EXPECT_NE(transfer.ysend.output.find("ysend: sent 4 files, 6045 bytes in "), std::string::npos)
        << transfer.ysend.output;
    for (const Stamp& stamp : stamps) {
        struct stat received = {};
        ASSERT_EQ(stat((transfer.ReceiveFolder() / stamp.name).c_str(), &received), 0);
        EXPECT_EQ(received.st_mtime, stamp.modifiedAt) << stamp.name;
        EXPECT_EQ(received.st_mode & 0777, stamp.mode) << stamp.name;
    }
    EXPECT_EQ(
        std::distance(fs::directory_iterator(transfer.ReceiveFolder()), fs::directory_iterator()),
        4);
}

// The README's two-stage example: a ROM takes the first stage by XMODEM-1K,
// and that stage asks for the second by YMODEM at once; two runs, the
// second started as soon as the first has ended (rx, then rb, on one line).
TEST(RxInterop, TwoStagesXmodemThenYmodem) {
    if (!OnPath("rx") || !OnPath("rb") || !OnPath("socat")) {
        GTEST_SKIP() << "needs rx and rb (lrzsz) and socat";
    }
    TempDir dir;
    ScriptedTransfer transfer;
    transfer.folder = dir.path;
    const std::string stage1 = RandomBytes(7000, 71);
    const std::string stage2 = RandomBytes(9000, 72);
    StartScriptedTransfer(transfer, "rx -c stage1.bin && rb --ymodem",
                          {{"stage1.bin", stage1}, {"stage2.img", stage2}},
                          {"--protocol", "xmodem-1k", "-m", "0", "stage1.bin"});
    ASSERT_FALSE(HasFatalFailure());
    std::this_thread::sleep_for(DRAIN_ALLOWANCE);
    EXPECT_TRUE(OpenGate(transfer.Gate()));
    ASSERT_EQ(WaitExit(transfer.ysend, TRANSFER_TIMEOUT), 0) << transfer.ysend.output;
    Process second;
    ASSERT_TRUE(
        StartProcess(second, YsendOptions(transfer.SendFolder(), {"-p", transfer.Port().string(),
                                                                  "-m", "0", "stage2.img"})));
    EXPECT_EQ(WaitExit(second, TRANSFER_TIMEOUT), 0) << second.output;
    EXPECT_EQ(WaitExit(transfer.receiver, TRANSFER_TIMEOUT), 0) << transfer.receiver.output;
    EXPECT_EQ(ReadWholeFile(transfer.StatusFile()), "0\n") << transfer.receiver.output;
    const std::string first = ReadWholeFile(transfer.ReceiveFolder() / "stage1.bin");
    EXPECT_TRUE(first.substr(0, stage1.size()) == stage1) << first.size() << " bytes";
    EXPECT_TRUE(ReadWholeFile(transfer.ReceiveFolder() / "stage2.img") == stage2);
}

} // namespace
