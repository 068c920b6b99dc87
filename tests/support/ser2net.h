// ser2net, the serial-to-network server, started by a test in front of a
// device on 127.0.0.1, so that ysend can reach the device over TCP.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace ysend_test {

// One of ser2net's connections: a TCP port served on 127.0.0.1 in front of
// one serial device.
struct Ser2netConnection {
    std::string accepter;             // "" for raw TCP, or "telnet(rfc2217)"
    std::string device;               // the device's path
    std::vector<std::string> options; // YAML lines under options:, e.g. "chardelay: false"
    uint16_t port = 0;                // 0: a free port is chosen and set here
};

// A TCP port on 127.0.0.1 that nothing listens on right now.
uint16_t FreeTcpPort();

// True while something listens on 127.0.0.1:port (from /proc/net/tcp, so
// that asking makes no connection).
bool ListensOnLoopback(uint16_t port);

// Writes a configuration for the connections into folder and starts
// ser2net in the foreground; returns once it listens on every port, false
// (with its output in server.output) when it did not within 5 s.
// Connections whose port is 0 get a free one. Started again with the same
// connections, it serves the same ports.
bool StartSer2net(Process& server, const std::filesystem::path& folder,
                  std::vector<Ser2netConnection>& connections);

} // namespace ysend_test
