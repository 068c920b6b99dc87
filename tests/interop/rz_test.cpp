// ysend against lrzsz's rz, a black box, behind linerelay: rz runs on pipes
// (as on a board's console, but without a terminal that could flush its last
// answer away), started by a script that plays the board's side: rz at once,
// or a shell that starts rz when it is told to. linerelay also throttles the
// line or flips bits where a case asks. Every transfer gets fresh folders.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using namespace ysend_test;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

constexpr milliseconds TRANSFER_TIMEOUT(60000);

bool HaveRz() {
    return std::system("command -v rz > /dev/null 2>&1") == 0;
}

// The board's side: script runs in receive/ behind linerelay (with
// relayOptions in front), and its exit status lands in status.
struct RzTransfer {
    fs::path folder;
    Process relay;
    Process ysend;
    std::string port;

    fs::path SendFolder() const { return folder / "send"; }
    fs::path ReceiveFolder() const { return folder / "receive"; }
    fs::path StatusFile() const { return folder / "status"; }
    std::string Received(const std::string& name) const {
        return ReadWholeFile(ReceiveFolder() / name);
    }
};

void StartBoard(RzTransfer& transfer, const std::string& script,
                const std::vector<std::pair<std::string, std::string>>& files,
                std::vector<std::string> relayOptions = {}) {
    fs::create_directories(transfer.SendFolder());
    fs::create_directories(transfer.ReceiveFolder());
    for (const auto& file : files) {
        ASSERT_TRUE(WriteWholeFile(transfer.SendFolder() / file.first, file.second));
    }
    ASSERT_TRUE(WriteWholeFile(transfer.folder / "board.sh",
                               "cd " + transfer.ReceiveFolder().string() + "\n" + script +
                                   "\necho $? > ../status\n"));
    relayOptions.insert(relayOptions.end(),
                        {"--", "bash", (transfer.folder / "board.sh").string()});
    transfer.port = StartLinerelay(transfer.relay, relayOptions);
    ASSERT_FALSE(transfer.port.empty()) << transfer.relay.output;
}

void StartYsend(RzTransfer& transfer, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"-p", transfer.port, "-b", "115200", "-m", "0"});
    ASSERT_TRUE(StartProcess(transfer.ysend, YsendOptions(transfer.SendFolder(), arguments)));
}

// What a transfer that worked leaves: ysend's exit 0 and its lines, rz's
// exit 0 and the files it stored.
void ExpectDelivered(RzTransfer& transfer,
                     const std::vector<std::pair<std::string, std::string>>& files) {
    EXPECT_EQ(WaitExit(transfer.ysend, TRANSFER_TIMEOUT), 0) << transfer.ysend.output;
    EXPECT_EQ(WaitExit(transfer.relay, TRANSFER_TIMEOUT), 0) << transfer.relay.output;
    EXPECT_EQ(ReadWholeFile(transfer.StatusFile()), "0\n") << transfer.relay.output;
    for (const auto& file : files) {
        EXPECT_TRUE(transfer.Received(file.first) == file.second)
            << file.first << ": " << transfer.Received(file.first).size() << " bytes";
        EXPECT_NE(transfer.ysend.output.find("ysend: sent " + file.first + ", " +
                                             std::to_string(file.second.size()) + " bytes in "),
                  std::string::npos)
            << transfer.ysend.output;
    }
}

// A board's shell: its prompt, a line ended by CR as a terminal sends it,
// echoed; "rz" starts rz, whose status is the board's.
const char* const SHELL_STARTING_RZ =
    "printf '$ '; while IFS= read -r -d $'\\r' line; do printf '%s\\r\\n' \"$line\"; "
    "if [ \"$line\" = rz ]; then rz; echo $? > ../status; exit 0; fi; printf '$ '; done";

struct Case {
    const char* name;
    const char* script;                    // the board's side
    std::vector<std::string> relayOptions; // the line
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> arguments; // ysend's, the files after them
};

// The cases run side by side; each is a fresh rz. A shell-like board types
// its prompt, reads a line ended by CR as a terminal sends it, echoes it and
// starts rz when the line is "rz".
TEST(RzInterop, FilesArriveWhole) {
    if (!HaveRz()) {
        GTEST_SKIP() << "needs rz (lrzsz)";
    }
    const std::string shell = SHELL_STARTING_RZ;
    const Case cases[] = {
        {"one file", "rz", {}, {{"fw.bin", RandomBytes(65543, 1)}}, {"--protocol", "zmodem"}},
        {"1 MiB", "rz", {}, {{"big.bin", RandomBytes(1 << 20, 2)}}, {"--protocol", "zmodem"}},
        // Every control byte escaped, which rz -e asks for.
        {"rz -e", "rz -e", {}, {{"all.bin", RandomBytes(70000, 3)}}, {"--protocol", "zmodem"}},
        // rz takes a CRC as wrong every 20000 bytes: the sender rewinds.
        {"rz --errors",
         "rz --errors 20000",
         {},
         {{"err.bin", RandomBytes(100000, 4)}},
         {"--protocol", "zmodem"}},
        // A noisy cable at 115200 baud, both ways.
        {"noise 1e-5",
         "rz",
         {"--baud", "115200", "--ber", "1e-5", "--seed", "3"},
         {{"noisy.bin", RandomBytes(65536, 5)}},
         {"--protocol", "zmodem"}},
        // The README's example: without --protocol, the shell told to start
        // rz, which announces ZMODEM; a batch of three with an empty file.
        {"batch from the shell",
         shell.c_str(),
         {},
         {{"a.bin", RandomBytes(5000, 6)}, {"empty.bin", ""}, {"c.cfg", "console=ttyS0\n"}},
         {"--nudge", "\\r", "--wait", "$ ", "--send", "rz\\r"}},
    };
    TempDir dir;
    std::vector<std::unique_ptr<RzTransfer>> transfers;
    int index = 0;
    for (const Case& c : cases) {
        auto transfer = std::make_unique<RzTransfer>();
        transfer->folder = dir.path / std::to_string(index++);
        StartBoard(*transfer, c.script, c.files, c.relayOptions);
        ASSERT_FALSE(HasFatalFailure()) << c.name;
        std::vector<std::string> arguments = c.arguments;
        for (const auto& file : c.files) {
            arguments.push_back(file.first);
        }
        StartYsend(*transfer, arguments);
        transfers.push_back(std::move(transfer));
    }
    for (size_t i = 0; i < transfers.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ExpectDelivered(*transfers[i], cases[i].files);
    }
    const std::string& batch = transfers.back()->ysend.output;
    EXPECT_NE(batch.find("with ZMODEM on "), std::string::npos) << batch;
    EXPECT_NE(batch.find("ysend: sent 3 files, 5014 bytes in "), std::string::npos) << batch;
}

// rz -r takes a file it has in part as far as it goes and asks for the
// rest; ysend says where it resumed, and the progress starts there.
TEST(RzInterop, ResumesAPartialFile) {
    if (!HaveRz()) {
        GTEST_SKIP() << "needs rz (lrzsz)";
    }
    TempDir dir;
    RzTransfer transfer;
    transfer.folder = dir.path;
    const std::string image = RandomBytes(200000, 8);
    StartBoard(transfer, "rz -r", {{"fw.bin", image}});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(WriteWholeFile(transfer.ReceiveFolder() / "fw.bin", image.substr(0, 81920)));
    StartYsend(transfer, {"--protocol", "zmodem", "fw.bin"});
    ExpectDelivered(transfer, {{"fw.bin", image}});
    const std::string& output = transfer.ysend.output;
    EXPECT_NE(output.find("Resuming fw.bin at byte 81920 of 200000"), std::string::npos) << output;
    EXPECT_NE(output.find(", resumed at byte 81920\r\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("The amount of data sent: 0 B"), std::string::npos) << output;
}

// rz killed in the middle of a file, the board's shell still there: ysend
// never reports a file that rz did not confirm.
TEST(RzInterop, AKilledReceiverIsNoSuccess) {
    if (!HaveRz()) {
        GTEST_SKIP() << "needs rz (lrzsz)";
    }
    TempDir dir;
    RzTransfer transfer;
    transfer.folder = dir.path;
    // (A job in the background reads /dev/null unless told otherwise; the
    // shell then takes what comes, as a board's would.)
    StartBoard(transfer, "rz 0<&0 & echo $! > ../rz.pid; wait; cat > /dev/null",
               {{"fw.bin", RandomBytes(128 * 1024, 9)}}, {"--baud", "115200"});
    ASSERT_FALSE(HasFatalFailure());
    StartYsend(transfer, {"--protocol", "zmodem", "fw.bin"});
    ASSERT_TRUE(WaitForOutput(transfer.ysend, "The amount of data sent: 2", milliseconds(10000)))
        << transfer.ysend.output;
    const pid_t rz = static_cast<pid_t>(std::stol(ReadWholeFile(transfer.folder / "rz.pid")));
    ASSERT_EQ(kill(rz, SIGKILL), 0);
    EXPECT_EQ(WaitExit(transfer.ysend, TRANSFER_TIMEOUT), 1) << transfer.ysend.output;
    EXPECT_NE(transfer.ysend.output.find("ysend: failed: the device stopped answering"),
              std::string::npos)
        << transfer.ysend.output;
    EXPECT_EQ(transfer.ysend.output.find("ysend: sent"), std::string::npos)
        << transfer.ysend.output;
}

// Terminal mode: typing rz at the board's shell starts the transfer, as a
// 'C' from loady does.
TEST(RzInterop, TypingRzInTheTerminalStartsTheTransfer) {
    if (!HaveRz()) {
        GTEST_SKIP() << "needs rz (lrzsz)";
    }
    TempDir dir;
    RzTransfer transfer;
    transfer.folder = dir.path;
    const std::string image = RandomBytes(30000, 10);
    StartBoard(transfer, SHELL_STARTING_RZ, {{"fw.bin", image}});
    ASSERT_FALSE(HasFatalFailure());
    ProcessOptions options =
        YsendOptions(transfer.SendFolder(), {"-t", "-p", transfer.port, "-b", "115200", "fw.bin"});
    options.onTerminal = true;
    ASSERT_TRUE(StartProcess(transfer.ysend, options));
    ASSERT_TRUE(WaitForOutput(transfer.ysend, "Ctrl-T ? help", milliseconds(5000)))
        << transfer.ysend.output;
    ASSERT_TRUE(WriteInput(transfer.ysend, "rz\r"));
    ASSERT_TRUE(
        WaitForOutput(transfer.ysend, "ysend: sent fw.bin, 30000 bytes in ", TRANSFER_TIMEOUT))
        << transfer.ysend.output;
    EXPECT_NE(transfer.ysend.output.find(" with ZMODEM on "), std::string::npos)
        << transfer.ysend.output;
    ASSERT_TRUE(WriteInput(transfer.ysend, "\x14q"));
    EXPECT_EQ(WaitExit(transfer.ysend, milliseconds(10000)), 0) << transfer.ysend.output;
    EXPECT_EQ(WaitExit(transfer.relay, TRANSFER_TIMEOUT), 0) << transfer.relay.output;
    EXPECT_TRUE(transfer.Received("fw.bin") == image);
}

} // namespace
