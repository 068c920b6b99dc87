// Ports on the network end to end: the real ysend reaches devsim through
// ser2net on 127.0.0.1. Each test starts and stops its own ser2net and
// devsim.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "hint_lines.h"
#include "ser2net.h"
#include "status_lines.h"
#include "test_support.h"

namespace {

using namespace ysend_test;
using std::chrono::milliseconds;

constexpr milliseconds EXIT_TIMEOUT(30000);
constexpr milliseconds OUTPUT_TIMEOUT(10000);

// Mostly 0xFF, telnet's command byte, which a raw port must pass unchanged,
// with a byte of every other value now and then.
std::string MostlyFf(size_t size, unsigned seed) {
    std::string bytes(size, '\xFF');
    const std::string others = RandomBytes(size / 16 + 1, seed);
    for (size_t i = 0; i < size; i += 16) {
        bytes[i] = others[i / 16];
    }
    return bytes;
}

// devsim behind ser2net, and ysend reaching it by a network name.
struct NetworkRun {
    TempDir dir;
    Process device;
    Process server;
    Process ysend;
    std::vector<Ser2netConnection> connections;

    std::filesystem::path PathOf(const std::string& name) const { return dir.path / name; }
    std::string DevicePath() const { return PathOf("port").string(); }
    std::string PortName(const char* scheme) const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(connections[0].port);
    }

    // devsim on the link that ser2net serves, storing what it receives.
    bool StartDevice(Process& device, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> arguments = {"--output",        PathOf("received.bin").string(),
                                              "--link",          DevicePath(),
                                              "--c-interval-ms", "300"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return !StartDevsim(device, arguments).empty();
    }

    bool StartServer(const std::string& accepter, const std::vector<std::string>& options) {
        connections = {{accepter, DevicePath(), options, 0}};
        return StartSer2net(server, dir.path, connections);
    }

    bool StartYsend(Process& ysend, const std::vector<std::string>& arguments) {
        ProcessOptions options = YsendOptions(dir.path, arguments);
        options.mergeStderr = false;
        if (!StartProcess(ysend, options)) {
            return false;
        }
        CloseInput(ysend);
        return true;
    }

    std::string Report() const { return Report(ysend, device); }
    std::string Report(const Process& ysend, const Process& device) const {
        return "ysend stdout:\n" + ysend.output + "\nysend stderr:\n" + ysend.errorOutput +
               "\ndevsim:\n" + device.output + "\nser2net:\n" + server.output;
    }
};

// Raw TCP: every byte as it is, 0xFF included, in files of several sizes,
// at the line settings of the server.
TEST(RawTcp, FilesMostlyOfFfArriveIntact) {
    NetworkRun run;
    ASSERT_TRUE(run.StartServer("", {"chardelay: false"})) << run.Report();
    for (size_t size : {size_t{1}, size_t{1024}, size_t{5000}, size_t{131073}}) {
        SCOPED_TRACE(size);
        const std::string image = MostlyFf(size, static_cast<unsigned>(size));
        ASSERT_TRUE(WriteWholeFile(run.PathOf("fw.bin"), image));
        ASSERT_TRUE(WriteWholeFile(run.PathOf("expected.bin"), image));
        Process device;
        Process ysend;
        ASSERT_TRUE(run.StartDevice(
            device, {"--expect", run.PathOf("expected.bin").string(), "--linger-ms", "200"}));
        ASSERT_TRUE(
            run.StartYsend(ysend, {"-p", run.PortName("tcp"), "-b", "9600", "-m", "0", "fw.bin"}));

        EXPECT_EQ(WaitExit(ysend, EXIT_TIMEOUT), 0) << run.Report(ysend, device);
        EXPECT_NE(ysend.output.find(" on " + run.PortName("tcp") + " (line set by the server)\r\n"),
                  std::string::npos)
            << run.Report(ysend, device);
        EXPECT_NE(ysend.output.find(DONE_LINE), std::string::npos) << run.Report(ysend, device);
        EXPECT_EQ(WaitExit(device, EXIT_TIMEOUT), 0) << run.Report(ysend, device);
        EXPECT_TRUE(ReadWholeFile(run.PathOf("received.bin")) == image)
            << run.Report(ysend, device);
    }
}

// A raw port needs no baud rate: neither -b nor a Baud key, under either
// name of the scheme.
TEST(RawTcp, NeedsNoBaudRate) {
    NetworkRun run;
    ASSERT_TRUE(run.StartServer("", {"chardelay: false"})) << run.Report();
    const std::string image = RandomBytes(3000, 41);
    ASSERT_TRUE(WriteWholeFile(run.PathOf("fw.bin"), image));
    ASSERT_TRUE(WriteWholeFile(run.PathOf("Config.ini"), "[Com]\r\nPort=COM9\r\n"));
    for (const char* scheme : {"tcp", "socket"}) {
        SCOPED_TRACE(scheme);
        Process device;
        Process ysend;
        ASSERT_TRUE(run.StartDevice(device, {"--linger-ms", "200"}));
        ASSERT_TRUE(run.StartYsend(ysend, {"-p", run.PortName(scheme), "-m", "0", "fw.bin"}));
        EXPECT_EQ(WaitExit(ysend, EXIT_TIMEOUT), 0) << run.Report(ysend, device);
        EXPECT_EQ(ysend.errorOutput, "") << run.Report(ysend, device);
        EXPECT_EQ(WaitExit(device, EXIT_TIMEOUT), 0) << run.Report(ysend, device);
        EXPECT_TRUE(ReadWholeFile(run.PathOf("received.bin")) == image)
            << run.Report(ysend, device);
    }
}

// A port that nothing serves and a host that does not exist: the open
// failure with the system's error code and a hint, exit 4.
TEST(RawTcp, RefusedConnectionAndUnknownHostAreOpenFailures) {
    struct Case {
        std::string port;
        std::string firstLine; // its start: the error code differs between systems
        const char* hint;
    };
    const std::string refused = "tcp://127.0.0.1:" + std::to_string(FreeTcpPort());
    const Case cases[] = {
        {refused, "InitUART: Fail to open target port " + refused + " with error code (111)\r\n",
         HINT_CONNECTION_REFUSED},
        {"tcp://ysend-test.invalid:7000",
         "InitUART: Fail to open target port tcp://ysend-test.invalid:7000 with error code (",
         HINT_HOST_UNKNOWN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        NetworkRun run;
        ASSERT_TRUE(WriteWholeFile(run.PathOf("fw.bin"), "firmware"));
        ASSERT_TRUE(run.StartYsend(run.ysend, {"-p", c.port, "-b", "115200", "fw.bin"}));
        EXPECT_EQ(WaitExit(run.ysend, EXIT_TIMEOUT), 4) << run.Report();
        EXPECT_EQ(run.ysend.output.rfind(c.firstLine, 0), 0u) << run.Report();
        const size_t hint = run.ysend.output.find("\r\n") + 2;
        EXPECT_EQ(run.ysend.output.substr(hint), c.hint) << run.Report();
    }
}

// ser2net with room for one client refuses a second in band, with text.
TEST(RawTcp, BusyPortShowsWhatTheServerSaid) {
    NetworkRun run;
    ASSERT_TRUE(run.StartDevice(run.device));
    ASSERT_TRUE(run.StartServer("", {"chardelay: false", "max-connections: 1"})) << run.Report();
    // The first client, which keeps the port.
    const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(run.connections[0].port);
    ASSERT_EQ(connect(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    ASSERT_TRUE(WriteWholeFile(run.PathOf("fw.bin"), "firmware"));
    ASSERT_TRUE(run.StartYsend(run.ysend, {"-p", run.PortName("tcp"), "-b", "115200", "fw.bin"}));
    EXPECT_EQ(WaitExit(run.ysend, EXIT_TIMEOUT), 4) << run.Report();
    EXPECT_EQ(run.ysend.output, "InitUART: Fail to open target port " + run.PortName("tcp") +
                                    ", the server said: Port already in use\r\n" +
                                    HINT_SERVER_CLOSED)
        << run.Report();
    close(holder);
}

// A server that goes away while ysend monitors is a lost port: ysend waits,
// and goes on when the server is back.
TEST(RawTcp, RestartedServerIsWaitedForAndBack) {
    NetworkRun run;
    ASSERT_TRUE(WriteWholeFile(run.PathOf("fw.bin"), MostlyFf(3000, 3)));
    ASSERT_TRUE(run.StartDevice(run.device, {"--boot-log", "booted\\r\\n"}));
    ASSERT_TRUE(run.StartServer("", {"chardelay: false"})) << run.Report();
    ASSERT_TRUE(run.StartYsend(run.ysend, {"-p", run.PortName("tcp"), "-b", "115200", "fw.bin"}));
    ASSERT_TRUE(WaitForOutput(run.ysend, "booted\r\n", OUTPUT_TIMEOUT)) << run.Report();

    kill(run.server.pid, SIGKILL);
    StopProcess(run.server);
    const std::string waiting =
        "Waiting for " + run.PortName("tcp") + " to come back (Ctrl-C ends)...\r\n";
    ASSERT_TRUE(WaitForOutput(run.ysend, waiting, OUTPUT_TIMEOUT)) << run.Report();
    const size_t waitShown = run.ysend.output.find(waiting);

    Process restarted;
    ASSERT_TRUE(StartSer2net(restarted, run.dir.path, run.connections)) << restarted.output;
    EXPECT_TRUE(
        WaitForOutput(run.ysend, run.PortName("tcp") + " is back\r\n", OUTPUT_TIMEOUT, waitShown))
        << run.Report();
    // Back for good: the monitor goes on until SIGTERM ends it.
    EXPECT_EQ(WaitExit(run.ysend, milliseconds(300)), kWaitTimedOut);
    kill(run.ysend.pid, SIGTERM);
    EXPECT_EQ(WaitExit(run.ysend, EXIT_TIMEOUT), 143) << run.Report();
}

// RFC 2217 through ser2net's telnet accepter: ysend sets the line, 0xFF is
// doubled both ways, and the files arrive whole.
TEST(Rfc2217, FilesMostlyOfFfArriveIntact) {
    NetworkRun run;
    ASSERT_TRUE(run.StartServer("telnet(rfc2217)", {"chardelay: false"})) << run.Report();
    for (size_t size : {size_t{1024}, size_t{70001}}) {
        SCOPED_TRACE(size);
        const std::string image = MostlyFf(size, static_cast<unsigned>(size));
        ASSERT_TRUE(WriteWholeFile(run.PathOf("fw.bin"), image));
        ASSERT_TRUE(WriteWholeFile(run.PathOf("expected.bin"), image));
        Process device;
        Process ysend;
        ASSERT_TRUE(run.StartDevice(
            device, {"--expect", run.PathOf("expected.bin").string(), "--linger-ms", "200"}));
        ASSERT_TRUE(run.StartYsend(
            ysend, {"-p", run.PortName("rfc2217"), "-b", "115200", "-m", "0", "fw.bin"}));

        EXPECT_EQ(WaitExit(ysend, EXIT_TIMEOUT), 0) << run.Report(ysend, device);
        EXPECT_NE(ysend.output.find(" on " + run.PortName("rfc2217") + " at 115200 baud\r\n"),
                  std::string::npos)
            << run.Report(ysend, device);
        EXPECT_EQ(WaitExit(device, EXIT_TIMEOUT), 0) << run.Report(ysend, device);
        EXPECT_TRUE(ReadWholeFile(run.PathOf("received.bin")) == image)
            << run.Report(ysend, device);
    }
}

// The rate that ysend asks for is the one the server sets on the device
// while ysend is connected.
TEST(Rfc2217, TheDeviceRunsAtTheRateAsked) {
    NetworkRun run;
    ASSERT_TRUE(WriteWholeFile(run.PathOf("fw.bin"), MostlyFf(2000, 5)));
    ASSERT_TRUE(run.StartDevice(run.device, {"--boot-log", "booted\\r\\n"}));
    ASSERT_TRUE(run.StartServer("telnet(rfc2217)", {"chardelay: false"})) << run.Report();
    ASSERT_TRUE(
        run.StartYsend(run.ysend, {"-p", run.PortName("rfc2217"), "-b", "230400", "fw.bin"}));
    ASSERT_TRUE(WaitForOutput(run.ysend, "booted\r\n", OUTPUT_TIMEOUT)) << run.Report();

    Process stty;
    ProcessOptions options;
    options.argv = {"stty", "-F", run.DevicePath(), "speed"};
    ASSERT_TRUE(StartProcess(stty, options));
    EXPECT_EQ(WaitExit(stty, OUTPUT_TIMEOUT), 0) << stty.output;
    EXPECT_EQ(stty.output, "230400\n");
}

// What stty says of the device's rate while ysend is connected.
std::string DeviceSpeed(const std::string& device) {
    Process stty;
    ProcessOptions options;
    options.argv = {"stty", "-F", device, "speed"};
    if (!StartProcess(stty, options) || WaitExit(stty, OUTPUT_TIMEOUT) != 0) {
        return "stty failed: " + stty.output;
    }
    return stty.output;
}

// The documentation's second example through ser2net (with a shorter -m): a
// U-Boot board at its prompt, the transfer at 1500000 baud, which ser2net
// sets on the device during the transfer, 115200 again for the board's
// crc32, then the user's bootm.
TEST(Rfc2217, UbootRecipeSwitchesTheDevicesRateAndBack) {
    NetworkRun run;
    // Long enough at 1500000 baud for stty to look during the transfer.
    const std::string image = RandomBytes(128 * 1024, 2217);
    ASSERT_TRUE(WriteWholeFile(run.PathOf("image.itb"), image));
    ASSERT_FALSE(
        StartDevsim(run.device, {"--uboot", "--autoboot-ms", "-1", "--baud", "115200", "--output",
                                 run.PathOf("received.bin").string(), "--link", run.DevicePath()})
            .empty());
    ASSERT_TRUE(run.StartServer("telnet(rfc2217)", {"chardelay: false"})) << run.Report();
    ASSERT_TRUE(run.StartYsend(run.ysend, {"-p", run.PortName("rfc2217"), "-b", "115200", "--uboot",
                                           "0x82000000", "--uboot-baud", "1500000", "image.itb",
                                           "--after-send", "bootm 0x82000000\\r", "-m", "3"}));
    ASSERT_TRUE(WaitForOutput(run.ysend, "## Ready for binary (ymodem) download", OUTPUT_TIMEOUT))
        << run.Report();
    EXPECT_EQ(DeviceSpeed(run.DevicePath()), "1500000\n");
    const std::string match =
        "ysend: the board's crc32 at 0x82000000 matches the file (" + Crc32Hex(image) + ")\r\n";
    ASSERT_TRUE(WaitForOutput(run.ysend, match, EXIT_TIMEOUT)) << run.Report();
    EXPECT_EQ(DeviceSpeed(run.DevicePath()), "115200\n");
    EXPECT_EQ(WaitExit(run.ysend, EXIT_TIMEOUT), 0) << run.Report();
    EXPECT_TRUE(
        WaitForOutput(run.ysend, "Starting kernel", milliseconds(0), run.ysend.output.find(match)))
        << run.Report();
    EXPECT_TRUE(ReadWholeFile(run.PathOf("received.bin")) == image) << run.Report();
}

// A server that takes another rate than the one asked: the configuration
// failure, with both rates in the hint. A few lines of telnet play it.
TEST(Rfc2217, ServerAnsweringAnotherRateIsTheConfigurationFailure) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string name = "rfc2217://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    // Agrees to COM-PORT, and answers the rate with 9600 and the rest as asked.
    std::thread server([listener] {
        const int client = accept(listener, nullptr, nullptr);
        if (client < 0) {
            return;
        }
        static const char greeting[] = "\xFF\xFD\x2C\xFF\xFB\x03\xFF\xFB\x00";
        static const char answers[] = "\xFF\xFA\x2C\x65\x00\x00\x25\x80\xFF\xF0"
                                      "\xFF\xFA\x2C\x66\x08\xFF\xF0\xFF\xFA\x2C\x67\x01\xFF\xF0"
                                      "\xFF\xFA\x2C\x68\x01\xFF\xF0\xFF\xFA\x2C\x69\x01\xFF\xF0";
        send(client, greeting, sizeof greeting - 1, MSG_NOSIGNAL);
        std::string heard;
        char buffer[256];
        ssize_t count;
        while (heard.find("\xFF\xFA\x2C\x01") == std::string::npos &&
               (count = recv(client, buffer, sizeof buffer, 0)) > 0) {
            heard.append(buffer, static_cast<size_t>(count));
        }
        send(client, answers, sizeof answers - 1, MSG_NOSIGNAL);
        while (recv(client, buffer, sizeof buffer, 0) > 0) {
        }
        close(client);
    });

    NetworkRun run;
    ASSERT_TRUE(WriteWholeFile(run.PathOf("fw.bin"), "firmware"));
    ASSERT_TRUE(run.StartYsend(run.ysend, {"-p", name, "-b", "115200", "fw.bin"}));
    EXPECT_EQ(WaitExit(run.ysend, EXIT_TIMEOUT), 4) << run.Report();
    EXPECT_EQ(run.ysend.output, "InitUART: Fail to config serial port\r\n"
                                "hint: asked for 115200 baud, the port runs at 9600\r\n");
    server.join();
    close(listener);
}

// A server that speaks RFC 2217 at the open (it agrees to COM-PORT, answers
// the line settings with the rate asked, and a purge) and then leaves every
// later request unanswered. A few lines of telnet play it.
struct ServerSilentAfterTheOpen {
    int listener = -1;
    std::string name; // rfc2217://127.0.0.1:PORT
    std::atomic<bool> requestUnanswered{false};
    std::thread thread;

    bool Start() {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 ||
            bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return false;
        }
        name = "rfc2217://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
        thread = std::thread([this] { Serve(); });
        return true;
    }

    void Serve() {
        const int client = accept(listener, nullptr, nullptr);
        if (client < 0) {
            return;
        }
        static const char greeting[] = "\xFF\xFD\x2C\xFF\xFB\x03\xFF\xFB\x00";
        static const char lineAnswers[] =
            "\xFF\xFA\x2C\x65\x00\x01\xC2\x00\xFF\xF0"
            "\xFF\xFA\x2C\x66\x08\xFF\xF0\xFF\xFA\x2C\x67\x01\xFF\xF0"
            "\xFF\xFA\x2C\x68\x01\xFF\xF0\xFF\xFA\x2C\x69\x01\xFF\xF0";
        static const char purgeAnswer[] = "\xFF\xFA\x2C\x70\x03\xFF\xF0";
        const std::string setRate("\xFF\xFA\x2C\x01", 4);
        const std::string purge("\xFF\xFA\x2C\x0C", 4);
        send(client, greeting, sizeof greeting - 1, MSG_NOSIGNAL);
        std::string heard;
        bool lineAnswered = false;
        bool purgeAnswered = false;
        char buffer[256];
        ssize_t count;
        while ((count = recv(client, buffer, sizeof buffer, 0)) > 0) {
            heard.append(buffer, static_cast<size_t>(count));
            if (!lineAnswered && heard.find(setRate) != std::string::npos) {
                lineAnswered = true;
                send(client, lineAnswers, sizeof lineAnswers - 1, MSG_NOSIGNAL);
            }
            if (!purgeAnswered && heard.find(purge) != std::string::npos) {
                purgeAnswered = true;
                send(client, purgeAnswer, sizeof purgeAnswer - 1, MSG_NOSIGNAL);
            }
            // The rate asked again after the open's (a command-line run
            // keeps what the device wrote, and purges nothing at the open).
            const size_t opened = heard.find(setRate);
            if (lineAnswered && heard.find(setRate, opened + setRate.size()) != std::string::npos) {
                requestUnanswered = true;
            }
        }
        close(client);
    }

    ~ServerSilentAfterTheOpen() {
        if (thread.joinable()) {
            thread.join();
        }
        if (listener >= 0) {
            close(listener);
        }
    }
};

// A signal while ysend waits for such a server's answer to a --set-baud
// ends the run with the signal's code and says so, not with the port error
// that the wait's time-out would bring.
TEST(Rfc2217, AnInterruptEndsTheWaitForAServersAnswer) {
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signalNumber));
        ServerSilentAfterTheOpen server;
        ASSERT_TRUE(server.Start());
        NetworkRun run;
        ASSERT_TRUE(WriteWholeFile(run.PathOf("fw.bin"), "firmware"));
        ASSERT_TRUE(run.StartYsend(
            run.ysend, {"-p", server.name, "-b", "115200", "--set-baud", "921600", "fw.bin"}));
        for (int i = 0; i < 200 && !server.requestUnanswered; ++i) {
            std::this_thread::sleep_for(milliseconds(10));
        }
        ASSERT_TRUE(server.requestUnanswered) << run.Report();
        kill(run.ysend.pid, signalNumber);
        EXPECT_EQ(WaitExit(run.ysend, EXIT_TIMEOUT), 128 + signalNumber) << run.Report();
        EXPECT_EQ(
            run.ysend.output.substr(run.ysend.output.rfind('\n', run.ysend.output.size() - 2) + 1),
            "ysend: interrupted\r\n")
            << run.Report();
        EXPECT_EQ(run.ysend.output.find("SetUARTBaudRate"), std::string::npos) << run.Report();
    }
}

} // namespace
