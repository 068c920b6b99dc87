// A board farm's network ports end to end: DTR and RTS set through
// pyserial's RFC 2217 server (Debian's python3-serial, run as a black box
// in front of its loop:// port), in their order and with their times as the
// server logs them, and --port-wait on a ser2net that starts 2 s late.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ser2net.h"
#include "test_support.h"

namespace {

using namespace ysend_test;
using std::chrono::milliseconds;

constexpr milliseconds EXIT_TIMEOUT(30000);

// Debian's python3-serial ships its RFC 2217 server as an example.
const char PYSERIAL_SERVER[] = "/usr/share/doc/python3-serial/examples/rfc2217_server.py";
const char DEBIAN_PYTHON[] = "/usr/bin/python3";

// A line of the server's log as it arrived, with the moment it came.
struct LoggedLine {
    std::string text;
    std::chrono::steady_clock::time_point at;
};

// Reads a child's output as it comes and notes when each line of interest
// arrived: the server writes each as it sets the line, and its log has no
// times of its own.
struct LineClock {
    Process& process;
    std::regex interesting;
    std::vector<LoggedLine> lines;
    std::atomic<bool> stop{false};
    std::thread reader;

    LineClock(Process& watched, const char* pattern)
        : process(watched), interesting(pattern), reader([this] { Read(); }) {}
    ~LineClock() { Stop(); }

    void Stop() {
        stop = true;
        if (reader.joinable()) {
            reader.join();
        }
    }

    void Read() {
        size_t scanned = 0;
        while (!stop) {
            PumpOutput(process, milliseconds(2));
            const auto now = std::chrono::steady_clock::now();
            size_t end;
            while ((end = process.output.find('\n', scanned)) != std::string::npos) {
                const std::string line = process.output.substr(scanned, end - scanned);
                std::smatch match;
                if (std::regex_search(line, match, interesting)) {
                    lines.push_back({match[0].str(), now});
                }
                scanned = end + 1;
            }
        }
    }
};

// --reset dtr-rts through pyserial's server: each SET-CONTROL is answered,
// applied in its order, RTS held 100 ms before DTR comes on, DTR released
// 50 ms after RTS.
TEST(PyserialServer, SetsTheLinesInTheirOrderAndTimes) {
    if (!FileExists(PYSERIAL_SERVER) || !FileExists(DEBIAN_PYTHON)) {
        GTEST_SKIP() << "python3-serial is not installed";
    }
    TempDir dir;
    ASSERT_TRUE(WriteWholeFile(dir.path / "app.bin", "x"));
    const uint16_t port = FreeTcpPort();
    Process server;
    ProcessOptions serverOptions;
    serverOptions.argv = {DEBIAN_PYTHON, "-u", PYSERIAL_SERVER, "-p", std::to_string(port), "-v",
                          "-v",          "-v", "loop://"};
    ASSERT_TRUE(StartProcess(server, serverOptions));
    // It says which port it serves as it starts to listen there (on every
    // address, so ysend's --port-wait covers the moment in between).
    ASSERT_TRUE(WaitForOutput(server, "TCP/IP port: " + std::to_string(port), milliseconds(10000)))
        << server.output;

    std::vector<LoggedLine> lines;
    {
        LineClock clock(server, "changed (DTR|RTS) to (active|inactive)");
        Process ysend;
        // loop:// asks for no file: a wait that times out ends the run
        // after the steps.
        ASSERT_TRUE(StartProcess(
            ysend, YsendOptions(dir.path, {"-p", "rfc2217://127.0.0.1:" + std::to_string(port),
                                           "-b", "115200", "--port-wait", "5", "--reset", "dtr-rts",
                                           "--wait", "never", "--wait-timeout", "1", "app.bin"})));
        CloseInput(ysend);
        EXPECT_EQ(WaitExit(ysend, EXIT_TIMEOUT), 6) << ysend.output;
        std::this_thread::sleep_for(milliseconds(100));
        clock.Stop();
        lines = clock.lines;
    }
    std::string order;
    for (const LoggedLine& line : lines) {
        order += (order.empty() ? "" : ", ") + line.text;
    }
    ASSERT_EQ(order, "changed DTR to inactive, changed RTS to active, changed DTR to active, "
                     "changed RTS to inactive, changed DTR to inactive")
        << server.output;
    const auto held = [&](size_t from, size_t to) {
        return std::chrono::duration<double>(lines[to].at - lines[from].at).count();
    };
    EXPECT_NEAR(held(1, 2), 0.100, 0.020) << server.output;
    EXPECT_NEAR(held(3, 4), 0.050, 0.020) << server.output;
}

// A ser2net that starts 2 s after ysend: the refused connection is tried
// again until it is there, and the transfer goes through it.
TEST(PortWait, AServerThatStartsLate) {
    TempDir dir;
    const std::string image = RandomBytes(4000, 42);
    ASSERT_TRUE(WriteWholeFile(dir.path / "app.bin", image));
    Process device;
    const std::string devicePath = (dir.path / "port").string();
    ASSERT_FALSE(
        StartDevsim(device, {"--output", (dir.path / "received.bin").string(), "--link", devicePath,
                             "--c-interval-ms", "300", "--expect", (dir.path / "app.bin").string()})
            .empty());
    std::vector<Ser2netConnection> connections = {
        {"telnet(rfc2217)", devicePath, {"chardelay: false"}, FreeTcpPort()}};
    const std::string name = "rfc2217://127.0.0.1:" + std::to_string(connections[0].port);

    Process ysend;
    ASSERT_TRUE(
        StartProcess(ysend, YsendOptions(dir.path, {"-p", name, "-b", "115200", "--port-wait", "10",
                                                    "-m", "0", "app.bin"})));
    CloseInput(ysend);
    ASSERT_TRUE(WaitForOutput(ysend, "Waiting up to 10.0 s for " + name + " to appear...\r\n",
                              milliseconds(5000)))
        << ysend.output;
    std::this_thread::sleep_for(milliseconds(2000));
    Process server;
    ASSERT_TRUE(StartSer2net(server, dir.path, connections)) << server.output;
    EXPECT_EQ(WaitExit(ysend, EXIT_TIMEOUT), 0) << ysend.output << device.output;
    EXPECT_TRUE(WaitForOutput(device, "devsim: result ok", milliseconds(10000))) << device.output;
}

} // namespace
