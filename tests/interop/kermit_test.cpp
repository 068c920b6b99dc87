// ysend --protocol kermit against real Kermit receivers, black boxes:
// gkermit -r on pipes behind linerelay (the cable, with noise where a case
// asks for it), and C-Kermit, which wants a terminal, behind socat's
// pseudo-terminal. A Kermit receiver waits for the sender's Send-Init, so
// the receiver may start first.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "test_support.h"

namespace {

using namespace ysend_test;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

constexpr milliseconds TRANSFER_TIMEOUT(90000);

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

struct SentFile {
    std::string name;
    std::string image;
};

// One run: ysend in send/ with the files, the receiver in receive/.
struct KermitRun {
    fs::path folder;
    std::vector<SentFile> files;
    Process receiver;
    Process ysend;

    fs::path SendFolder() const { return folder / "send"; }
    fs::path ReceiveFolder() const { return folder / "receive"; }
};

// Writes the files and starts the receiver and ysend on its port; extra
// goes to ysend after the port.
void Start(KermitRun& run, const std::vector<std::string>& receiverArgv, bool onPipes,
           const std::vector<std::string>& cable = {}) {
    fs::create_directories(run.SendFolder());
    fs::create_directories(run.ReceiveFolder());
    std::vector<std::string> arguments;
    for (const SentFile& file : run.files) {
        ASSERT_TRUE(WriteWholeFile(run.SendFolder() / file.name, file.image));
    }
    std::string port;
    if (onPipes) {
        std::vector<std::string> relayArguments = cable;
        relayArguments.push_back("--");
        relayArguments.insert(relayArguments.end(), receiverArgv.begin(), receiverArgv.end());
        // linerelay runs the receiver in its own folder.
        ProcessOptions relay;
        relay.argv = {LinerelayBinary()};
        relay.argv.insert(relay.argv.end(), relayArguments.begin(), relayArguments.end());
        relay.workingDirectory = run.ReceiveFolder();
        ASSERT_TRUE(StartProcess(run.receiver, relay));
        ASSERT_TRUE(WaitForOutput(run.receiver, "linerelay: port ", milliseconds(5000)));
        const size_t at = run.receiver.output.find("linerelay: port ") + 16;
        port = run.receiver.output.substr(at, run.receiver.output.find('\n', at) - at);
    } else {
        port = (run.folder / "port").string();
        std::string command;
        for (const std::string& word : receiverArgv) {
            command += (command.empty() ? "" : " ") + word;
        }
        ProcessOptions receiver;
        receiver.argv = {"socat", "PTY,link=" + port + ",raw,echo=0",
                         "EXEC:" + command + ",pty,setsid,ctty,raw,echo=0"};
        receiver.workingDirectory = run.ReceiveFolder();
        ASSERT_TRUE(StartProcess(run.receiver, receiver));
        for (int i = 0; i < 500 && !FileExists(port); ++i) {
            std::this_thread::sleep_for(milliseconds(10));
        }
        ASSERT_TRUE(FileExists(port)) << run.receiver.output;
    }
    std::vector<std::string> ysendArguments = {"-p",         port,     "-b", "115200",
                                               "--protocol", "kermit", "-m", "0"};
    for (const SentFile& file : run.files) {
        ysendArguments.push_back(file.name);
    }
    ASSERT_TRUE(StartProcess(run.ysend, YsendOptions(run.SendFolder(), ysendArguments)));
}

// Every file arrived byte for byte, and ysend said so.
void CheckArrived(KermitRun& run, const char* name) {
    SCOPED_TRACE(name);
    EXPECT_EQ(WaitExit(run.ysend, TRANSFER_TIMEOUT), 0) << run.ysend.output;
    for (const SentFile& file : run.files) {
        const fs::path received = run.ReceiveFolder() / file.name;
        ASSERT_TRUE(FileExists(received)) << file.name << "\n" << run.ysend.output;
        EXPECT_TRUE(ReadWholeFile(received) == file.image)
            << file.name << ": received " << fs::file_size(received) << " of " << file.image.size()
            << " bytes";
    }
}

// Around the packet sizes (94 for a normal packet, 9024 for a long one),
// the empty file, and a file of many long packets, each run on its own
// receiver; and a batch of three.
TEST(KermitInterop, GkermitReceivesEveryFileWhole) {
    if (!OnPath("gkermit")) {
        GTEST_SKIP() << "needs gkermit";
    }
    TempDir dir;
    const size_t sizes[] = {0, 1, 90, 95, 4000, 9020, 9100, 65543, 300 * 1024};
    std::vector<std::unique_ptr<KermitRun>> runs;
    unsigned seed = 40;
    for (size_t size : sizes) {
        auto run = std::make_unique<KermitRun>();
        run->folder = dir.path / std::to_string(seed);
        run->files = {{"fw.bin", RandomBytes(size, seed++)}};
        Start(*run, {"gkermit", "-r", "-i", "-q"}, true);
        runs.push_back(std::move(run));
        ASSERT_FALSE(HasFatalFailure());
    }
    auto batch = std::make_unique<KermitRun>();
    batch->folder = dir.path / "batch";
    batch->files = {{"a.bin", RandomBytes(20000, 1)},
                    {"b.bin", std::string(5000, '\0')},
                    {"c.txt", "line one\r\nline two\n"}};
    Start(*batch, {"gkermit", "-r", "-i", "-q"}, true);
    ASSERT_FALSE(HasFatalFailure());
    for (size_t i = 0; i < runs.size(); ++i) {
        CheckArrived(*runs[i], std::to_string(sizes[i]).c_str());
    }
    CheckArrived(*batch, "batch");
}

TEST(KermitInterop, CKermitReceivesABatchWhole) {
    if (!OnPath("kermit") || !OnPath("socat")) {
        GTEST_SKIP() << "needs C-Kermit (kermit) and socat";
    }
    TempDir dir;
    KermitRun run;
    run.folder = dir.path / "ckermit";
    run.files = {{"image.bin", RandomBytes(200 * 1024, 3)},
                 {"empty.bin", ""},
                 {"runs.bin", std::string(3000, '~') + std::string(3000, '#')}};
    Start(run, {"kermit", "-i", "-r"}, false);
    ASSERT_FALSE(HasFatalFailure());
    CheckArrived(run, "C-Kermit");
}

// Bits flipped at 1e-5 in both directions: ysend may fail, but it never
// reports a file as sent that did not arrive whole.
TEST(KermitInterop, NoisyLineToGkermitNeverAFalseSuccess) {
    if (!OnPath("gkermit")) {
        GTEST_SKIP() << "needs gkermit";
    }
    TempDir dir;
    std::vector<std::unique_ptr<KermitRun>> runs;
    for (int seed = 1; seed <= 4; ++seed) {
        auto run = std::make_unique<KermitRun>();
        run->folder = dir.path / std::to_string(seed);
        run->files = {{"noisy.bin", RandomBytes(256 * 1024, 100 + seed)}};
        Start(*run, {"gkermit", "-r", "-i", "-q"}, true,
              {"--ber", "1e-5", "--seed", std::to_string(seed)});
        runs.push_back(std::move(run));
        ASSERT_FALSE(HasFatalFailure());
    }
    int sent = 0;
    for (auto& run : runs) {
        const int status = WaitExit(run->ysend, TRANSFER_TIMEOUT);
        ASSERT_NE(status, kWaitTimedOut) << run->ysend.output;
        if (status == 0) {
            ++sent;
            const fs::path received = run->ReceiveFolder() / "noisy.bin";
            EXPECT_TRUE(ReadWholeFile(received) == run->files[0].image)
                << "ysend reported success, but the file differs\n"
                << run->ysend.output;
        }
        WaitExit(run->receiver, milliseconds(10000));
        EXPECT_NE(run->receiver.output.find("flipped"), std::string::npos) << run->receiver.output;
    }
    // The line is bad, not hopeless: most runs get through.
    EXPECT_GE(sent, 3);
}

} // namespace
