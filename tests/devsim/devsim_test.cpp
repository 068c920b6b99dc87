// devsim driven by a scripted sender: the test writes crafted packets to the
// published port and checks each answer, the stored file and the exit status.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "test_support.h"

namespace {

using namespace ysend_test;
using std::chrono::milliseconds;

const std::string kAck = "\x06";
const std::string kNak = "\x15";
const std::string kAckC = "\x06"
                          "C";
const std::string kEot = "\x04";

uint16_t Crc16(const std::string& data) {
    uint16_t crc = 0;
    for (unsigned char byte : data) {
        crc ^= static_cast<uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc;
}

// A packet of 128 data bytes (SOH) when the data fit, else 1024 (STX).
std::string Packet(unsigned block, std::string data, char fill = '\x1A') {
    const size_t size = data.size() <= 128 ? 128 : 1024;
    data.resize(size, fill);
    const uint16_t crc = Crc16(data);
    std::string packet;
    packet += size == 128 ? '\x01' : '\x02';
    packet += static_cast<char>(block & 0xFF);
    packet += static_cast<char>(~block & 0xFF);
    packet += data;
    packet += static_cast<char>(crc >> 8);
    packet += static_cast<char>(crc & 0xFF);
    return packet;
}

std::string Header(const std::string& name, size_t size) {
    std::string data = name;
    if (!name.empty()) {
        data += '\0' + std::to_string(size) + '\0';
    }
    return Packet(0, data, '\0');
}

std::string Damaged(std::string packet, size_t offset) {
    packet[offset] = static_cast<char>(packet[offset] ^ 0x40);
    return packet;
}

// Control bytes by name, so that a failed comparison reads well.
std::string Show(const std::string& bytes) {
    std::string text;
    for (unsigned char byte : bytes) {
        text += text.empty() ? "" : " ";
        switch (byte) {
        case 0x06:
            text += "ACK";
            break;
        case 0x15:
            text += "NAK";
            break;
        case 0x18:
            text += "CAN";
            break;
        default:
            text += byte >= 0x20 && byte < 0x7F ? std::string(1, static_cast<char>(byte))
                                                : "0x" + std::to_string(byte);
        }
    }
    return text;
}

std::string TestContent(size_t size) {
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        content[i] = static_cast<char>((i * 131 + i / 256) & 0xFF);
    }
    return content;
}

// The sending end of the line, as the test scripts it.
struct PortPeer {
    int fd = -1;
    bool gone = false; // a read saw the device vanish

    ~PortPeer() {
        if (fd >= 0) {
            close(fd);
        }
    }

    bool Open(const std::string& path) {
        fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        return fd >= 0;
    }

    void Send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t count = write(fd, bytes.data() + done, bytes.size() - done);
            if (count > 0) {
                done += static_cast<size_t>(count);
            } else if (count < 0 && errno == EAGAIN) {
                pollfd room = {fd, POLLOUT, 0};
                poll(&room, 1, 100);
            } else if (!(count < 0 && errno == EINTR)) {
                ADD_FAILURE() << "write to the device: " << strerror(errno);
                return;
            }
        }
    }

    // Up to `count` bytes, or what came before the timeout.
    std::string Read(size_t count, milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string bytes;
        while (bytes.size() < count && !gone) {
            const auto left = std::chrono::duration_cast<milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready = {fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            char buffer[256];
            const ssize_t got = read(fd, buffer, std::min(sizeof buffer, count - bytes.size()));
            if (got > 0) {
                bytes.append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                gone = true;
            }
        }
        return bytes;
    }

    // Sends and returns the answer, expected to be `answerLength` bytes.
    std::string Exchange(const std::string& bytes, size_t answerLength) {
        Send(bytes);
        return Show(Read(answerLength, milliseconds(3000)));
    }
};

// Sends the blocks of content as ysend does: 1024-byte blocks while at least
// 1024 bytes remain, then 128-byte blocks, the last one padded.
void SendDataBlocks(PortPeer& peer, const std::string& content) {
    unsigned block = 1;
    for (size_t offset = 0; offset < content.size(); ++block) {
        const size_t take = content.size() - offset >= 1024 ? 1024 : 128;
        const std::string packet = Packet(block, content.substr(offset, take));
        ASSERT_EQ(peer.Exchange(packet, 1), Show(kAck)) << "data block " << block;
        offset += take;
    }
}

void SendEndOfFileAndBatch(PortPeer& peer) {
    EXPECT_EQ(peer.Exchange(kEot, 1), Show(kNak));
    EXPECT_EQ(peer.Exchange(kEot, 2), Show(kAckC));
    EXPECT_EQ(peer.Exchange(Header("", 0), 1), Show(kAck));
}

// Starts devsim with the arguments and --link <dir>/port, opens the port
// through the link and, unless told otherwise, takes the first 'C' and drops
// any other. Use under ASSERT_NO_FATAL_FAILURE.
void StartDevice(const TempDir& dir, Process& device, PortPeer& peer,
                 std::vector<std::string> arguments, bool waitForC = true) {
    const std::string link = (dir.path / "port").string();
    arguments.insert(arguments.end(), {"--link", link, "--linger-ms", "100"});
    ASSERT_NE(StartDevsim(device, arguments), "") << device.output;
    ASSERT_TRUE(peer.Open(link)) << strerror(errno);
    if (waitForC) {
        ASSERT_EQ(peer.Read(1, milliseconds(3000)), "C");
        tcflush(peer.fd, TCIFLUSH);
    }
}

void ExpectExit(const TempDir& dir, Process& device, int status) {
    EXPECT_EQ(WaitExit(device, milliseconds(8000)), status) << device.output;
    EXPECT_FALSE(FileExists(dir.path / "port")) << "the link outlived devsim";
}

TEST(Devsim, ReceivesFilesOfEveryShapeIntact) {
    struct Case {
        const char* what;
        size_t size;
    };
    const Case cases[] = {
        {"empty file", 0},
        {"1K and 128-byte blocks, padded tail", 1300},
        {"block numbers wrap past 255", 300 * 128 + 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Process device;
        PortPeer peer;
        const std::string content = TestContent(c.size);
        const std::string expect = (dir.path / "expect.bin").string();
        ASSERT_TRUE(WriteWholeFile(expect, content));
        ASSERT_NO_FATAL_FAILURE(StartDevice(dir, device, peer,
                                            {"--output-dir", dir.path.string(), "--expect", expect,
                                             "--boot-log", "boot\\r\\nok\\x21"}));

        ASSERT_EQ(peer.Exchange(Header("fw.bin", c.size), 2), Show(kAckC));
        SendDataBlocks(peer, content);
        SendEndOfFileAndBatch(peer);
        EXPECT_EQ(peer.Read(9, milliseconds(3000)), "boot\r\nok!");

        ExpectExit(dir, device, 0);
        EXPECT_EQ(ReadWholeFile(dir.path / "fw.bin"), content);
        EXPECT_NE(device.output.find("devsim: result ok"), std::string::npos);
    }
}

TEST(Devsim, RejectsDamagedPacketsAndStoresARepeatOnce) {
    TempDir dir;
    Process device;
    PortPeer peer;
    const std::string content = TestContent(1024 + 100);
    const std::string expect = (dir.path / "expect.bin").string();
    ASSERT_TRUE(WriteWholeFile(expect, content));
    ASSERT_NO_FATAL_FAILURE(StartDevice(
        dir, device, peer, {"--output", (dir.path / "out.bin").string(), "--expect", expect}));
    const std::string block1 = Packet(1, content.substr(0, 1024));
    const std::string block2 = Packet(2, content.substr(1024));

    struct Step {
        const char* what;
        std::string send;
        std::string answer;
    };
    const Step steps[] = {
        {"header", Header("fw.bin", content.size()), kAckC},
        {"bad CRC", Damaged(block1, 500), kNak},
        {"bad complement", Damaged(block1, 2), kNak},
        {"block number ahead", block2, kNak},
        {"block 1", block1, kAck},
        {"block 1 repeated", block1, kAck},
        {"packet cut short", block2.substr(0, 60), kNak}, // after ~1 s of silence
        {"block 2", block2, kAck},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(peer.Exchange(step.send, step.answer.size()), Show(step.answer)) << step.what;
    }
    SendEndOfFileAndBatch(peer);
    ExpectExit(dir, device, 0); // --expect: the repeat was not stored twice
}

// Each fault option on a file of three blocks (1024, 128, 128 padded).
TEST(Devsim, FaultOptionsActAsDocumented) {
    const std::string content = TestContent(1024 + 128 + 60);
    const std::string header = Header("fw.bin", content.size());
    const std::string blocks[] = {Packet(1, content.substr(0, 1024)),
                                  Packet(2, content.substr(1024, 128)),
                                  Packet(3, content.substr(1152))};
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        int exitStatus;
        std::function<void(PortPeer&)> script; // runs after the header was ACKed
    };
    const Case cases[] = {
        {"NAK block 2 three times",
         {"--nak-block", "2:3"},
         0,
         [&](PortPeer& p) {
             EXPECT_EQ(p.Exchange(blocks[0], 1), Show(kAck));
             for (int i = 0; i < 3; ++i) {
                 EXPECT_EQ(p.Exchange(blocks[1], 1), Show(kNak)) << "refusal " << i + 1;
             }
             EXPECT_EQ(p.Exchange(blocks[1], 1), Show(kAck));
             EXPECT_EQ(p.Exchange(blocks[2], 1), Show(kAck));
             SendEndOfFileAndBatch(p);
         }},
        {"bad CRC on block 1 once",
         {"--bad-crc-block", "1"},
         0,
         [&](PortPeer& p) {
             EXPECT_EQ(p.Exchange(blocks[0], 1), Show(kNak));
             SendDataBlocks(p, content);
             SendEndOfFileAndBatch(p);
         }},
        {"ACK the first EOT",
         {"--ack-first-eot"},
         0,
         [&](PortPeer& p) {
             SendDataBlocks(p, content);
             EXPECT_EQ(p.Exchange(kEot, 2), Show(kAckC));
             EXPECT_EQ(p.Exchange(Header("", 0), 1), Show(kAck));
         }},
        {"cancel at block 2",
         {"--cancel-at-block", "2"},
         1,
         [&](PortPeer& p) {
             EXPECT_EQ(p.Exchange(blocks[0], 1), Show(kAck));
             EXPECT_EQ(p.Exchange(blocks[1], 2), Show("\x18\x18"));
         }},
        {"silent after block 1",
         {"--silent-after-block", "1"},
         1,
         [&](PortPeer& p) {
             EXPECT_EQ(p.Exchange(blocks[0], 1), Show(kAck));
             p.Send(blocks[1]);
             EXPECT_EQ(Show(p.Read(1, milliseconds(500))), "");
         }},
        {"hang up after block 1",
         {"--hangup-after-block", "1"},
         1,
         [&](PortPeer& p) {
             EXPECT_EQ(p.Exchange(blocks[0], 1), Show(kAck));
             p.Read(1, milliseconds(3000));
             EXPECT_TRUE(p.gone) << "the device did not vanish";
         }},
        {"abort log after a cancel",
         {"--cancel-at-block", "1", "--abort-log", "aborted\\r\\n"},
         1,
         [&](PortPeer& p) {
             EXPECT_EQ(p.Exchange(blocks[0], 14), Show("\x18\x18\x18\x18\x18"
                                                       "aborted\r\n"));
         }},
        // rb sends more NAKs while it resynchronises: three over 100 ms.
        {"NAK storm for a bad block",
         {"--nak-storm", "--bad-crc-block", "1"},
         0,
         [&](PortPeer& p) {
             const auto start = std::chrono::steady_clock::now();
             EXPECT_EQ(p.Exchange(blocks[0], 3), Show(kNak + kNak + kNak));
             EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(95));
             SendDataBlocks(p, content);
             SendEndOfFileAndBatch(p);
         }},
        // 1029 bytes at 19200 baud take 536 ms on the line.
        {"throttled to 19200 baud",
         {"--baud", "19200"},
         0,
         [&](PortPeer& p) {
             const auto start = std::chrono::steady_clock::now();
             EXPECT_EQ(p.Exchange(blocks[0], 1), Show(kAck));
             EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(500));
             EXPECT_EQ(p.Exchange(blocks[1], 1), Show(kAck));
             EXPECT_EQ(p.Exchange(blocks[2], 1), Show(kAck));
             SendEndOfFileAndBatch(p);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Process device;
        PortPeer peer;
        std::vector<std::string> arguments = {"--output", (dir.path / "out.bin").string(),
                                              "--timeout-ms", "3000"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        ASSERT_NO_FATAL_FAILURE(StartDevice(dir, device, peer, arguments));
        ASSERT_EQ(peer.Exchange(header, 2), Show(kAckC));
        c.script(peer);
        ExpectExit(dir, device, c.exitStatus);
        if (c.exitStatus == 0) {
            EXPECT_EQ(ReadWholeFile(dir.path / "out.bin"), content);
        }
    }
}

// The sender's cancel sequence ends the transfer, and the summary counts
// every byte of it, wherever it comes.
TEST(Devsim, CountsTheSendersCancelSequence) {
    const std::string cancel = std::string(8, '\x18') + std::string(8, '\x08');
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        bool sendHeader;
        const char* reason;
    };
    const Case cases[] = {
        {"while waiting for the header",
         {},
         false,
         "the sender cancelled while waiting for the header"},
        {"while waiting for data", {}, true, "the sender cancelled while waiting for data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Process device;
        PortPeer peer;
        std::vector<std::string> arguments = {"--output", (dir.path / "out.bin").string()};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        ASSERT_NO_FATAL_FAILURE(StartDevice(dir, device, peer, arguments));
        if (c.sendHeader) {
            ASSERT_EQ(peer.Exchange(Header("fw.bin", 100), 2), Show(kAckC));
        }
        peer.Send(cancel);
        ExpectExit(dir, device, 1);
        EXPECT_NE(device.output.find(std::string(c.reason) + "): "), std::string::npos)
            << device.output;
        EXPECT_NE(device.output.find(", CAN bytes 8, backspaces 8\n"), std::string::npos)
            << device.output;
    }
}

// --reappear-after-ms: the port vanishes and a new one appears at the link,
// where the boot log waits to be read.
TEST(Devsim, VanishedPortComesBackAtTheLink) {
    const std::string content = TestContent(1024 + 100);
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        bool wholeTransfer; // else only block 1, after which the port vanishes
    };
    const Case cases[] = {
        {"after a hang-up in the transfer", {"--hangup-after-block", "1"}, false},
        {"after the boot log of a good transfer", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Process device;
        PortPeer peer;
        std::vector<std::string> arguments = {
            "--output",     (dir.path / "out.bin").string(), "--boot-log",
            "booted\\r\\n", "--reappear-after-ms",           "300"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        ASSERT_NO_FATAL_FAILURE(StartDevice(dir, device, peer, arguments));
        ASSERT_EQ(peer.Exchange(Header("fw.bin", content.size()), 2), Show(kAckC));
        if (c.wholeTransfer) {
            SendDataBlocks(peer, content);
            SendEndOfFileAndBatch(peer);
            EXPECT_EQ(peer.Read(8, milliseconds(3000)), "booted\r\n");
        } else {
            EXPECT_EQ(peer.Exchange(Packet(1, content.substr(0, 1024)), 1), Show(kAck));
        }
        peer.Read(1, milliseconds(3000));
        ASSERT_TRUE(peer.gone) << "the device did not vanish";
        const auto vanished = std::chrono::steady_clock::now();
        close(peer.fd);
        peer.fd = -1;

        // Gone for a while, then back at the same link.
        const std::filesystem::path link = dir.path / "port";
        ASSERT_TRUE(WaitForOutput(device, "devsim: port back ", milliseconds(5000)))
            << device.output;
        EXPECT_GE(std::chrono::steady_clock::now() - vanished, milliseconds(200));
        PortPeer back;
        ASSERT_TRUE(back.Open(link.string())) << strerror(errno);
        EXPECT_EQ(back.Read(8, milliseconds(3000)), "booted\r\n");
        EXPECT_EQ(WaitExit(device, milliseconds(300)), kWaitTimedOut) << "stays until a signal";
    }
}

TEST(Devsim, ReappearingNeedsALink) {
    TempDir dir;
    Process device;
    ProcessOptions options;
    options.argv = {DevsimBinary(), "--output", (dir.path / "out.bin").string(),
                    "--reappear-after-ms", "100"};
    ASSERT_TRUE(StartProcess(device, options));
    EXPECT_EQ(WaitExit(device, milliseconds(5000)), 2);
    EXPECT_NE(device.output.find("--reappear-after-ms needs --link"), std::string::npos);
}

// U-Boot's loady as measured: silent after the header's ACK, though it takes
// block 1 at once; a 'C' now and then while a data block is due, and for a
// bad block; ACK, ACK, 'C' for the first EOT.
TEST(Devsim, LikeUbootAnswersAsLoadyDoes) {
    TempDir dir;
    Process device;
    PortPeer peer;
    const std::string content = TestContent(1024 + 128 + 60);
    const std::string expect = (dir.path / "expect.bin").string();
    ASSERT_TRUE(WriteWholeFile(expect, content));
    ASSERT_NO_FATAL_FAILURE(StartDevice(dir, device, peer,
                                        {"--output", (dir.path / "out.bin").string(), "--expect",
                                         expect, "--like-uboot", "--c-interval-ms", "1500"}));

    EXPECT_EQ(peer.Exchange(Header("fw.bin", content.size()), 1), Show(kAck));
    EXPECT_EQ(Show(peer.Read(1, milliseconds(800))), "") << "no 'C' after the header's ACK";
    EXPECT_EQ(peer.Exchange(Packet(1, content.substr(0, 1024)), 1), Show(kAck))
        << "block 1 unasked";
    const auto acked = std::chrono::steady_clock::now();
    EXPECT_EQ(Show(peer.Read(1, milliseconds(3000))), "C") << "a request while block 2 is due";
    EXPECT_GE(std::chrono::steady_clock::now() - acked, milliseconds(1400));
    EXPECT_EQ(peer.Exchange(Damaged(Packet(2, content.substr(1024, 128)), 40), 1), Show("C"))
        << "a bad block asked for again with 'C'";
    EXPECT_EQ(peer.Exchange(Packet(2, content.substr(1024, 128)), 1), Show(kAck));
    EXPECT_EQ(peer.Exchange(Packet(3, content.substr(1152)), 1), Show(kAck));
    EXPECT_EQ(peer.Exchange(kEot, 3), Show(kAck + kAckC));
    EXPECT_EQ(peer.Exchange(Header("", 0), 1), Show(kAck));
    ExpectExit(dir, device, 0);
}

TEST(Devsim, LikeUbootCancelsWithFourCansAndBackspaces) {
    TempDir dir;
    Process device;
    PortPeer peer;
    const std::string content = TestContent(2048);
    ASSERT_NO_FATAL_FAILURE(StartDevice(
        dir, device, peer,
        {"--output", (dir.path / "out.bin").string(), "--like-uboot", "--cancel-at-block", "2"}));
    EXPECT_EQ(peer.Exchange(Header("fw.bin", content.size()), 1), Show(kAck));
    EXPECT_EQ(peer.Exchange(Packet(1, content.substr(0, 1024)), 1), Show(kAck));
    EXPECT_EQ(peer.Exchange(Packet(2, content.substr(1024)), 8),
              Show(std::string(4, '\x18') + std::string(4, '\x08')));
    ExpectExit(dir, device, 1);
}

// --ber flips bits of what crosses the line, here the requests for the
// file: the same seed damages the same bytes, another seed others.
TEST(Devsim, NoiseIsRepeatableBySeed) {
    std::string requests[3];
    const char* seeds[] = {"5", "5", "6"};
    for (int run = 0; run < 3; ++run) {
        TempDir dir;
        Process device;
        PortPeer peer;
        ASSERT_NO_FATAL_FAILURE(StartDevice(dir, device, peer,
                                            {"--output", (dir.path / "out.bin").string(),
                                             "--c-interval-ms", "5", "--ber", "0.02", "--seed",
                                             seeds[run]},
                                            false));
        requests[run] = peer.Read(200, milliseconds(5000));
        ASSERT_EQ(requests[run].size(), 200u);
    }
    EXPECT_NE(requests[0], std::string(200, 'C')) << "no byte was damaged";
    EXPECT_EQ(requests[0], requests[1]);
    EXPECT_NE(requests[0], requests[2]);
}

TEST(Devsim, NoCKeepsTheLineQuiet) {
    TempDir dir;
    Process device;
    PortPeer peer;
    ASSERT_NO_FATAL_FAILURE(StartDevice(
        dir, device, peer,
        {"--output", (dir.path / "out.bin").string(), "--no-c", "--c-interval-ms", "100"}, false));
    EXPECT_EQ(Show(peer.Read(1, milliseconds(600))), "");
    EXPECT_EQ(peer.Exchange(Header("fw.bin", 0), 1), Show(kAck)) << "the header is still taken";
    EXPECT_EQ(Show(peer.Read(1, milliseconds(300))), "") << "no 'C' after the header either";
}

} // namespace
