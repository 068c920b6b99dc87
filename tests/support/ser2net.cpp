#include "ser2net.h"

#include <arpa/inet.h>
#include <cstdio>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace ysend_test {

uint16_t FreeTcpPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

bool ListensOnLoopback(uint16_t port) {
    // Lines such as "0: 0100007F:1B59 00000000:0000 0A ...": local address
    // and port in hex, then the remote one, then the state (0A: listening).
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, localAddress, remoteAddress, state;
        fields >> slot >> localAddress >> remoteAddress >> state;
        if (localAddress == local && state == "0A") {
            return true;
        }
    }
    return false;
}

bool StartSer2net(Process& server, const std::filesystem::path& folder,
                  std::vector<Ser2netConnection>& connections) {
    std::string configuration = "%YAML 1.1\n---\n";
    int number = 0;
    for (Ser2netConnection& connection : connections) {
        if (connection.port == 0) {
            connection.port = FreeTcpPort();
        }
        configuration += "connection: &port" + std::to_string(++number) + "\n";
        configuration += "  accepter: " + connection.accepter +
                         (connection.accepter.empty() ? "" : ",") + "tcp,127.0.0.1," +
                         std::to_string(connection.port) + "\n";
        // No UUCP lock file: one left by a ser2net that a test killed would
        // keep the device from the next.
        configuration +=
            "  connector: serialdev(nouucplock=true)," + connection.device + ",115200n81,local\n";
        if (!connection.options.empty()) {
            configuration += "  options:\n";
            for (const std::string& option : connection.options) {
                configuration += "    " + option + "\n";
            }
        }
    }
    const std::filesystem::path file = folder / "ser2net.yaml";
    if (!WriteWholeFile(file, configuration)) {
        return false;
    }
    ProcessOptions options;
    options.argv = {SER2NET_PROGRAM_PATH, "-n", "-c", file.string()};
    if (!StartProcess(server, options)) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        bool allListen = true;
        for (const Ser2netConnection& connection : connections) {
            allListen = allListen && ListensOnLoopback(connection.port);
        }
        if (allListen) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline ||
            WaitExit(server, milliseconds(20)) != kWaitTimedOut) {
            return false;
        }
    }
}

} // namespace ysend_test
