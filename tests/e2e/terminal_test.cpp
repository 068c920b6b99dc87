// ysend in a terminal: the real program on a pseudo-terminal of its own, as
// a user runs it in a terminal window, against devsim. The progress line
// rewritten in place, and terminal mode (-t): keys to the device, Ctrl-T
// commands, transfers started by key and by the device's request.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using namespace ysend_test;
using std::chrono::milliseconds;

constexpr milliseconds EXIT_TIMEOUT(30000);

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// ysend on a terminal of its own and devsim, in a folder with fw.bin.
struct TerminalRun {
    TempDir dir;
    Process device;
    Process ysend;
    std::string port;

    std::filesystem::path PathOf(const std::string& name) const { return dir.path / name; }

    bool StartDevice(const std::string& image, const std::vector<std::string>& extra) {
        if (!WriteWholeFile(PathOf("fw.bin"), image) ||
            !WriteWholeFile(PathOf("expected.bin"), image)) {
            return false;
        }
        std::vector<std::string> arguments = {"--output", PathOf("received.bin").string(),
                                              "--expect", PathOf("expected.bin").string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        port = StartDevsim(device, arguments);
        return !port.empty();
    }

    bool StartYsend(const std::vector<std::string>& arguments) {
        ProcessOptions options;
        options.argv = {YsendBinary()};
        options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
        options.workingDirectory = dir.path;
        options.environment = {"LC_ALL=C"};
        options.onTerminal = true;
        return StartProcess(ysend, options);
    }

    std::string Report() const {
        return "ysend's terminal:\n" + ysend.output + "\ndevsim:\n" + device.output;
    }
};

// On a terminal the progress is one line rewritten in place, with the rate
// and the time left, and the final amount replaces it: a transcript ends as
// it does without a terminal.
TEST(ProgressOnATerminal, OneLineRewrittenInPlaceThenTheFinalAmount) {
    TerminalRun run;
    // About 2 s on the line, so that the rate is known for a while.
    const std::string image = RandomBytes(96 * 1024, 19);
    ASSERT_TRUE(run.StartDevice(image, {"--baud", "460800", "--boot-log", ""}));
    ASSERT_TRUE(run.StartYsend({"-p", run.port, "-b", "460800", "-m", "0", "fw.bin"}));
    ASSERT_EQ(WaitExit(run.ysend, EXIT_TIMEOUT), 0) << run.Report();
    const std::string& output = run.ysend.output;
    EXPECT_TRUE(Contains(output, "\rfw.bin  [")) << run.Report();
    EXPECT_TRUE(Contains(output, "KB/s  0:0")) << run.Report();
    EXPECT_TRUE(Contains(output, " left")) << run.Report();
    // The last line shown is erased, and the final amount is the only one
    // of its kind.
    const size_t final = output.find("The amount of data sent: 96 KB (100%)\r\n");
    ASSERT_NE(final, std::string::npos) << run.Report();
    const size_t lastStatus = output.rfind("\rfw.bin  [");
    ASSERT_LT(lastStatus, final);
    const std::string erased = output.substr(lastStatus + 1, final - lastStatus - 1);
    const size_t lineEnd = erased.find('\r');
    ASSERT_NE(lineEnd, std::string::npos);
    EXPECT_EQ(erased.substr(lineEnd), "\r" + std::string(lineEnd, ' ') + "\r") << run.Report();
    EXPECT_EQ(Count(output, "The amount of data sent"), 1u) << run.Report();
    EXPECT_TRUE(WaitForOutput(run.device, "devsim: result ok", milliseconds(5000))) << run.Report();
}

} // namespace
