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

#include "line_rate.h"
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

enum Check { CHECK_CRC, CHECK_SUM };

// A packet of 128 data bytes (SOH) when the data fit, else 1024 (STX),
// checked by CRC-16 or by XMODEM's arithmetic checksum.
std::string Packet(unsigned block, std::string data, char fill = '\x1A', Check check = CHECK_CRC) {
    const size_t size = data.size() <= 128 ? 128 : 1024;
    data.resize(size, fill);
    std::string packet;
    packet += size == 128 ? '\x01' : '\x02';
    packet += static_cast<char>(block & 0xFF);
    packet += static_cast<char>(~block & 0xFF);
    packet += data;
    if (check == CHECK_SUM) {
        unsigned sum = 0;
        for (unsigned char byte : data) {
            sum += byte;
        }
        packet += static_cast<char>(sum & 0xFF);
        return packet;
    }
    const uint16_t crc = Crc16(data);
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

void SendEndOfFile(PortPeer& peer) {
    EXPECT_EQ(peer.Exchange(kEot, 1), Show(kNak));
    EXPECT_EQ(peer.Exchange(kEot, 2), Show(kAckC));
}

void SendEndOfFileAndBatch(PortPeer& peer) {
    SendEndOfFile(peer);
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
        // One boot ROM answers a bad block with a long run of NAKs.
        {"NAK burst for a damaged block and a refused one",
         {"--nak-burst", "15", "--nak-block", "2:1"},
         0,
         [&](PortPeer& p) {
             const std::string burst(15, '\x15');
             EXPECT_EQ(p.Exchange(Damaged(blocks[0], 300), 15), Show(burst));
             EXPECT_EQ(p.Exchange(blocks[0], 1), Show(kAck)) << "no sixteenth NAK";
             EXPECT_EQ(p.Exchange(blocks[1], 15), Show(burst));
             EXPECT_EQ(p.Exchange(blocks[1], 1), Show(kAck));
             EXPECT_EQ(p.Exchange(blocks[2], 1), Show(kAck));
             SendEndOfFileAndBatch(p);
         }},
        // A sender that takes a stale ACK as the EOT's answer sends no
        // second EOT here.
        {"double ACK",
         {"--double-ack"},
         0,
         [&](PortPeer& p) {
             for (const std::string& block : blocks) {
                 EXPECT_EQ(p.Exchange(block, 2), Show(kAck + kAck));
             }
             EXPECT_EQ(p.Exchange(blocks[2], 2), Show(kAck + kAck)) << "a repeated block";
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
        ASSERT_NO_FATAL_FAILURE(
            StartDevice(dir, device, peer,
                        {"--output", (dir.path / "out.bin").string(), "--c-interval-ms", "5",
                         "--ber", "0.02", "--seed", seeds[run]},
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

// XMODEM: no header, blocks of both sizes in any order, every byte stored,
// and --expect satisfied only by the file followed by 0x1A padding that fits
// in the last block.
TEST(Devsim, XmodemStoresEveryByteAndChecksThePadding) {
    const std::string content = TestContent(128 + 1024 + 60);
    struct Block {
        std::string data;
        char fill;
    };
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        std::string expect; // --expect's content
        std::vector<Block> blocks;
        std::string blockAnswer;
        std::vector<std::string> eotAnswers;
        std::string resultLine; // a part of devsim's result line
        int exitStatus;
    };
    const std::vector<Block> good = {{content.substr(0, 128), '\x1A'},
                                     {content.substr(128, 1024), '\x1A'},
                                     {content.substr(1152), '\x1A'}};
    const Case cases[] = {
        {"128, 1K, then 60 bytes padded",
         {},
         content,
         good,
         kAck,
         {kAck},
         "devsim: result ok (transfer complete): XMODEM, CRC-16, stored 1280, padding 68, data "
         "blocks 3, 1K blocks 1, CAN bytes 0, backspaces 0\n",
         0},
        {"ends on a block, no padding",
         {},
         content.substr(0, 1152),
         {good[0], good[1]},
         kAck,
         {kAck},
         "devsim: result ok (transfer complete): XMODEM, CRC-16, stored 1152, padding 0, data "
         "blocks 2, 1K blocks 1,",
         0},
        {"padded with zeros",
         {},
         content,
         {good[0], good[1], {content.substr(1152), '\0'}},
         kAck,
         {kAck},
         "expect.bin is followed by bytes other than 0x1A): XMODEM, CRC-16, stored 1280, "
         "padding 68,",
         3},
        {"a whole block of padding more",
         {},
         content,
         {good[0], good[1], good[2], {"", '\x1A'}},
         kAck,
         {kAck},
         "expect.bin is followed by 196 bytes of padding, not fewer than the last block's 128): "
         "XMODEM, CRC-16, stored 1408, padding 196, data blocks 4, 1K blocks 1,",
         3},
        {"first EOT NAKed",
         {"--nak-first-eot"},
         content,
         good,
         kAck,
         {kNak, kAck},
         "devsim: result ok",
         0},
        {"double ACK",
         {"--double-ack"},
         content,
         good,
         kAck + kAck,
         {kNak, kAck},
         "devsim: result ok",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Process device;
        PortPeer peer;
        const std::string expect = (dir.path / "expect.bin").string();
        ASSERT_TRUE(WriteWholeFile(expect, c.expect));
        std::vector<std::string> arguments = {
            "--xmodem", "--output-dir", dir.path.string(), "--expect", expect, "--boot-log", ""};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        ASSERT_NO_FATAL_FAILURE(StartDevice(dir, device, peer, arguments)); // asked with 'C'

        std::string sent;
        unsigned number = 1;
        for (const Block& block : c.blocks) {
            const std::string packet = Packet(number, block.data, block.fill);
            EXPECT_EQ(peer.Exchange(packet, c.blockAnswer.size()), Show(c.blockAnswer))
                << "block " << number;
            sent += packet.substr(3, packet.size() - 5);
            ++number;
        }
        for (const std::string& answer : c.eotAnswers) {
            EXPECT_EQ(peer.Exchange(kEot, 1), Show(answer));
        }
        EXPECT_EQ(Show(peer.Read(1, milliseconds(300))), "") << "nothing after the EOT's ACK";

        ExpectExit(dir, device, c.exitStatus);
        EXPECT_EQ(ReadWholeFile(dir.path / "xmodem.bin"), sent);
        EXPECT_NE(device.output.find(c.resultLine), std::string::npos) << device.output;
    }
}

// --checksum: asked with NAK, each block checked by the sum of its bytes,
// and a 1024-byte block refused as a classic receiver does.
TEST(Devsim, XmodemChecksumAsksWithNakAndChecksTheSum) {
    TempDir dir;
    Process device;
    PortPeer peer;
    const std::string content = TestContent(200);
    const std::string expect = (dir.path / "expect.bin").string();
    ASSERT_TRUE(WriteWholeFile(expect, content));
    ASSERT_NO_FATAL_FAILURE(
        StartDevice(dir, device, peer,
                    {"--xmodem", "--checksum", "--output", (dir.path / "out.bin").string(),
                     "--expect", expect, "--boot-log", ""},
                    false));
    EXPECT_EQ(Show(peer.Read(1, milliseconds(3000))), Show(kNak)) << "the request";
    tcflush(peer.fd, TCIFLUSH);

    const std::string block1 = Packet(1, content.substr(0, 128), '\x1A', CHECK_SUM);
    const std::string block2 = Packet(2, content.substr(128), '\x1A', CHECK_SUM);
    struct Step {
        const char* what;
        std::string send;
        std::string answer;
    };
    const Step steps[] = {
        {"wrong checksum", Damaged(block1, block1.size() - 1), kNak},
        // Its second CRC byte comes after the packet as a stray byte, which
        // is asked for again once the line is quiet.
        {"a CRC-16 packet", Packet(1, content.substr(0, 128)), kNak + kNak},
        {"1024-byte block", Packet(1, TestContent(1024), '\x1A', CHECK_SUM), kNak},
        {"block 1", block1, kAck},
        {"block 2", block2, kAck},
        {"EOT", kEot, kAck},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(peer.Exchange(step.send, step.answer.size()), Show(step.answer)) << step.what;
    }
    ExpectExit(dir, device, 0);
    EXPECT_NE(device.output.find("devsim: result ok (transfer complete): XMODEM, checksum, "
                                 "stored 256, padding 56, data blocks 2, 1K blocks 0,"),
              std::string::npos)
        << device.output;
}

// A YMODEM batch: each header starts the next file, the empty header ends
// the batch; one result line a file, then one for the batch.
TEST(Devsim, ReceivesABatchFileByFile) {
    struct File {
        std::string name;
        std::string content;
    };
    const File files[] = {
        {"a.bin", TestContent(1300)}, {"empty.cfg", ""}, {"c.txt", TestContent(200)}};
    struct Case {
        const char* what;
        std::vector<std::string> arguments; // {dir} stands for the test's folder
        std::vector<int> expectOrder;       // which file each --expect holds
        bool cancelInThird;                 // --cancel-at-block 5: the third file's first
        std::vector<std::string> stored;    // where the files are, in order
        std::string lines;                  // the start of each line, in order, '|' between
        int exitStatus;
    };
    const Case cases[] = {
        {"into a folder, each as named",
         {"--output-dir", "{dir}"},
         {0, 1, 2},
         false,
         {"a.bin", "empty.cfg", "c.txt"},
         "devsim: result ok (file complete): name \"a.bin\", size 1300, stored 1300, data "
         "blocks 4,|devsim: result ok (file complete): name \"empty.cfg\", size 0, stored 0, data "
         "blocks 0,|devsim: result ok (batch complete): name \"c.txt\", size 200, stored 200, "
         "data blocks 2,|devsim: batch ok: files 3, ok 3\n",
         0},
        {"into --output and beside it, checked in order",
         {"--output", "{dir}/out"},
         {0, 2, 1},
         false,
         {"out", "out.2", "out.3"},
         "devsim: result ok (file complete): name \"a.bin\"|devsim: result mismatch (the stored "
         "file differs from |devsim: result mismatch (the stored file differs from |devsim: "
         "batch mismatch: files 3, ok 1\n",
         3},
        {"more files than --expect",
         {"--output-dir", "{dir}"},
         {0, 1},
         false,
         {"a.bin", "empty.cfg", "c.txt"},
         "devsim: result ok (file complete)|devsim: result ok (file complete)|devsim: result "
         "mismatch (no --expect for file 3)|devsim: batch mismatch: files 3, ok 2\n",
         3},
        {"cancelled in the third file",
         {"--output-dir", "{dir}"},
         {0, 1, 2},
         true,
         {"a.bin", "empty.cfg"},
         "devsim: result ok (file complete): name \"a.bin\"|devsim: result ok (file complete): "
         "name \"empty.cfg\"|devsim: result failed (cancelled at block 5 as asked): name "
         "\"c.txt\", size 200, stored 0, data blocks 0,|devsim: batch failed: files 3, ok 2\n",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Process device;
        PortPeer peer;
        std::vector<std::string> arguments = {"--timeout-ms", "3000"};
        for (const std::string& argument : c.arguments) {
            arguments.push_back(argument == "{dir}"       ? dir.path.string()
                                : argument == "{dir}/out" ? (dir.path / "out").string()
                                                          : argument);
        }
        for (size_t i = 0; i < c.expectOrder.size(); ++i) {
            const std::string expect = (dir.path / ("expect" + std::to_string(i))).string();
            ASSERT_TRUE(WriteWholeFile(expect, files[c.expectOrder[i]].content));
            arguments.insert(arguments.end(), {"--expect", expect});
        }
        if (c.cancelInThird) {
            arguments.insert(arguments.end(), {"--cancel-at-block", "5"});
        }
        ASSERT_NO_FATAL_FAILURE(StartDevice(dir, device, peer, arguments));

        for (const File& file : files) {
            ASSERT_EQ(peer.Exchange(Header(file.name, file.content.size()), 2), Show(kAckC))
                << file.name;
            if (c.cancelInThird && &file == &files[2]) {
                EXPECT_EQ(peer.Exchange(Packet(1, file.content.substr(0, 128)), 2),
                          Show("\x18\x18"));
                break;
            }
            SendDataBlocks(peer, file.content);
            SendEndOfFile(peer);
        }
        if (!c.cancelInThird) {
            EXPECT_EQ(peer.Exchange(Header("", 0), 1), Show(kAck)) << "the end of the batch";
        }

        ExpectExit(dir, device, c.exitStatus);
        for (size_t i = 0; i < c.stored.size(); ++i) {
            EXPECT_EQ(ReadWholeFile(dir.path / c.stored[i]), files[i].content) << c.stored[i];
        }
        size_t searchFrom = 0;
        for (size_t from = 0, end = 0; from <= c.lines.size(); from = end + 1) {
            end = std::min(c.lines.find('|', from), c.lines.size());
            const std::string line = "\n" + c.lines.substr(from, end - from);
            const size_t at = device.output.find(line, searchFrom);
            ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n"
                                             << device.output;
            searchFrom = at + line.size();
        }
    }
}

TEST(Devsim, RefusesOptionsThatContradict) {
    struct Case {
        std::vector<std::string> arguments;
        const char* message;
    };
    const Case cases[] = {
        {{"--checksum"}, "--checksum needs --xmodem"},
        {{"--ack-first-eot", "--double-ack"}, "NAK the first EOT"},
        {{"--like-uboot", "--nak-first-eot"}, "NAK the first EOT"},
        {{"--nak-burst", "0"}, "bad --nak-burst 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        TempDir dir;
        Process device;
        ProcessOptions options;
        options.argv = {DevsimBinary(), "--output", (dir.path / "out.bin").string()};
        options.argv.insert(options.argv.end(), c.arguments.begin(), c.arguments.end());
        ASSERT_TRUE(StartProcess(device, options));
        EXPECT_EQ(WaitExit(device, milliseconds(5000)), 2);
        EXPECT_NE(device.output.find(c.message), std::string::npos) << device.output;
    }
}

// U-Boot's loady keeps the first file of a batch: a second header is
// cancelled, and the lines say which file arrived.
TEST(Devsim, LikeUbootRefusesASecondFile) {
    TempDir dir;
    Process device;
    PortPeer peer;
    const std::string content = TestContent(300);
    ASSERT_NO_FATAL_FAILURE(
        StartDevice(dir, device, peer, {"--output-dir", dir.path.string(), "--like-uboot"}));
    EXPECT_EQ(peer.Exchange(Header("a.bin", content.size()), 1), Show(kAck));
    SendDataBlocks(peer, content);
    EXPECT_EQ(peer.Exchange(kEot, 3), Show(kAck + kAckC));
    EXPECT_EQ(peer.Exchange(Header("b.bin", 10), 8),
              Show(std::string(4, '\x18') + std::string(4, '\x08')));
    ExpectExit(dir, device, 1);
    EXPECT_EQ(ReadWholeFile(dir.path / "a.bin"), content);
    EXPECT_NE(device.output.find("devsim: result ok (file complete): name \"a.bin\", size 300, "
                                 "stored 300,"),
              std::string::npos)
        << device.output;
    EXPECT_NE(device.output.find("devsim: result failed (refused a second file, as U-Boot takes "
                                 "one): name \"b.bin\", size 10, stored 0,"),
              std::string::npos)
        << device.output;
}

// ---- --uboot: a board whose console behaves like U-Boot's

constexpr char kUbootPrompt[] = "=> ";

// CRC-32 as zlib computes it, as U-Boot's crc32 prints it.
uint32_t Crc32(const std::string& data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

std::string Hex(uint64_t value, int width) {
    char text[32];
    snprintf(text, sizeof text, "%0*llx", width, static_cast<unsigned long long>(value));
    return text;
}

// Reads until what came ends with text; returns all that came, also when
// the timeout ended the wait first.
std::string ReadUntil(PortPeer& peer, const std::string& text,
                      milliseconds timeout = milliseconds(3000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string bytes;
    while (bytes.size() < text.size() ||
           bytes.compare(bytes.size() - text.size(), text.size(), text) != 0) {
        const auto left =
            std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
        const std::string byte = left.count() > 0 ? peer.Read(1, left) : "";
        if (byte.empty()) {
            break;
        }
        bytes += byte;
    }
    return bytes;
}

bool EndsWith(const std::string& bytes, const std::string& text) {
    return bytes.size() >= text.size() &&
           bytes.compare(bytes.size() - text.size(), text.size(), text) == 0;
}

// Starts the board with --link <dir>/port and opens the port at once. The
// board lingers 500 ms after the host fell quiet (once it has received or
// booted). Use under ASSERT_NO_FATAL_FAILURE.
void StartBoard(const TempDir& dir, Process& device, PortPeer& peer,
                std::vector<std::string> arguments) {
    const std::string link = (dir.path / "port").string();
    arguments.insert(arguments.begin(), {"--uboot", "--output", (dir.path / "out.bin").string(),
                                         "--link", link, "--linger-ms", "500"});
    ASSERT_NE(StartDevsim(device, arguments), "") << device.output;
    ASSERT_TRUE(peer.Open(link)) << strerror(errno);
}

// Waits for the countdown, stops it with a key and takes the prompt.
void StopAutoboot(PortPeer& peer) {
    const std::string countdown = ReadUntil(peer, "Hit any key to stop autoboot:  3 ");
    ASSERT_TRUE(EndsWith(countdown, "autoboot:  3 ")) << Show(countdown);
    peer.Send(" ");
    // The board looks for a key once right after that line, as U-Boot does:
    // a key that lands there stops it at once, without the blank after the 0.
    const std::string stopped = ReadUntil(peer, "=> ");
    ASSERT_TRUE(stopped == "\b\b\b 0 \r\n=> " || stopped == "\b\b\b 0\r\n=> ") << Show(stopped);
}

// Types a command and checks its echo.
void Type(PortPeer& peer, const std::string& command) {
    peer.Send(command + "\r");
    ASSERT_EQ(Show(peer.Read(command.size() + 2, milliseconds(3000))), Show(command + "\r\n"));
}

// The countdown as U-Boot prints it: a digit a second, each rewritten after
// three backspaces. A key stops it, and is not part of the first command.
TEST(DevsimUboot, AKeyInTimeStopsTheCountdown) {
    TempDir dir;
    Process device;
    PortPeer peer;
    ASSERT_NO_FATAL_FAILURE(StartBoard(dir, device, peer, {"--autoboot-ms", "2000"}));
    uint32_t rate = 0;
    EXPECT_TRUE(GetLineRate(peer.fd, &rate));
    EXPECT_EQ(rate, 115200u) << "the port starts at the console's rate";

    const std::string banner = ReadUntil(peer, "Hit any key to stop autoboot:  2 ");
    ASSERT_TRUE(EndsWith(banner, "autoboot:  2 ")) << Show(banner);
    EXPECT_NE(banner.find("U-Boot 2023.01"), std::string::npos) << Show(banner);
    const auto shown = std::chrono::steady_clock::now();
    EXPECT_EQ(Show(peer.Read(6, milliseconds(3000))), Show("\b\b\b 1 "));
    EXPECT_GE(std::chrono::steady_clock::now() - shown, milliseconds(900));
    peer.Send(" ");
    EXPECT_EQ(Show(peer.Read(11, milliseconds(3000))), Show("\b\b\b 0 \r\n=> "));
    EXPECT_EQ(peer.Exchange("\r", 5), Show("\r\n=> ")) << "the key was not kept for the line";
    peer.Send("bootm\r");
    EXPECT_EQ(WaitExit(device, milliseconds(8000)), 1) << device.output;
}

// A key that came while the banner was printed stops the countdown as soon
// as it starts; U-Boot then writes no blank after the 0.
TEST(DevsimUboot, AKeyDuringTheBannerStopsTheCountdownAtOnce) {
    TempDir dir;
    Process device;
    PortPeer peer;
    // At 1200 baud the banner takes more than a second.
    ASSERT_NO_FATAL_FAILURE(StartBoard(dir, device, peer, {"--baud", "1200"}));
    ASSERT_TRUE(SetLineRate(peer.fd, 1200)) << strerror(errno);
    const std::string start = ReadUntil(peer, "U-Boot");
    ASSERT_TRUE(EndsWith(start, "U-Boot")) << Show(start);
    peer.Send("\r");
    const std::string stopped = ReadUntil(peer, "=> ", milliseconds(5000));
    EXPECT_TRUE(EndsWith(stopped, "Hit any key to stop autoboot:  3 \b\b\b 0\r\n=> "))
        << Show(stopped);
}

// Without a key in time the OS boots and never gives a prompt. A key sent
// before power-on reaches no UART.
TEST(DevsimUboot, WithoutAKeyTheOsBootsAndIgnoresInput) {
    TempDir dir;
    Process device;
    PortPeer peer;
    ASSERT_NO_FATAL_FAILURE(
        StartBoard(dir, device, peer, {"--boot-delay-ms", "300", "--autoboot-ms", "1000"}));
    peer.Send(" ");
    EXPECT_EQ(Show(peer.Read(1, milliseconds(200))), "") << "powered before --boot-delay-ms";
    const std::string booted = ReadUntil(peer, "init process\r\n");
    EXPECT_NE(booted.find("autoboot:  1 \b\b\b 0 \r\nStarting kernel ..."), std::string::npos)
        << Show(booted);
    peer.Send("\r\x03help\r");
    EXPECT_EQ(Show(peer.Read(1, milliseconds(500))), "");
    ExpectExit(dir, device, 1);
    EXPECT_NE(device.output.find("devsim: result failed (the board received no file)"),
              std::string::npos)
        << device.output;
}

TEST(DevsimUboot, TheConsoleEchoesAndEditsTheLine) {
    struct Case {
        const char* typed;
        const char* shown;
    };
    const Case cases[] = {
        {"foo bar\r", "foo bar\r\nUnknown command 'foo' - try 'help'\r\n=> "},
        {"abcd\b\bxy\r", "abcd\b \b\b \bxy\r\nUnknown command 'abxy' - try 'help'\r\n=> "},
        {"\x7f  \r", "  \r\n=> "}, // nothing to erase; blanks only
        {"ab\x03", "ab<INTERRUPT>\r\n=> "},
        {"crc32 0\r",
         "crc32 0\r\ncrc32 - checksum calculation\r\n\r\nUsage:\r\n"
         "crc32 address count [addr]\r\n    - compute CRC32 checksum [save at addr]\r\n"
         "=> "},
        // Memory nothing was loaded into reads as zeros.
        {"crc32 0x100 4\n", "crc32 0x100 4\r\ncrc32 for 00000100 ... 00000103 ==> 2144df1c\r\n=> "},
    };
    TempDir dir;
    Process device;
    PortPeer peer;
    ASSERT_NO_FATAL_FAILURE(StartBoard(dir, device, peer, {}));
    ASSERT_NO_FATAL_FAILURE(StopAutoboot(peer));
    for (const Case& c : cases) {
        EXPECT_EQ(peer.Exchange(c.typed, strlen(c.shown)), Show(c.shown)) << Show(c.typed);
    }
}

// loady stores the file in memory at its address and crc32 reads it there;
// with a rate, the transfer runs at that rate between the ENTER and the ESC.
TEST(DevsimUboot, LoadyStoresTheFileWhereCrc32FindsIt) {
    const std::string content = TestContent(1300);
    struct Case {
        const char* what;
        long rate; // 0: none given
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {"at the console's rate", 0, {}},
        {"switched to 921600", 921600, {}},
        {"switched down to 19200", 19200, {}},
        {"crc32 made to lie", 0, {"--wrong-crc"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Process device;
        PortPeer peer;
        const std::string expect = (dir.path / "expect.bin").string();
        ASSERT_TRUE(WriteWholeFile(expect, content));
        std::vector<std::string> arguments = {"--expect", expect};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        ASSERT_NO_FATAL_FAILURE(StartBoard(dir, device, peer, arguments));
        ASSERT_NO_FATAL_FAILURE(StopAutoboot(peer));

        const std::string rate = std::to_string(c.rate > 0 ? c.rate : 115200);
        ASSERT_NO_FATAL_FAILURE(
            Type(peer, "loady 0x40200000" + (c.rate > 0 ? " " + rate : std::string())));
        if (c.rate > 0) {
            const std::string enter =
                "## Switch baudrate to " + rate + " bps and press ENTER ...\r\n";
            ASSERT_EQ(Show(peer.Read(enter.size(), milliseconds(3000))), Show(enter));
            ASSERT_TRUE(SetLineRate(peer.fd, static_cast<uint32_t>(c.rate))) << strerror(errno);
            peer.Read(1, milliseconds(100));
            peer.Send("\r");
        }
        const std::string ready =
            "## Ready for binary (ymodem) download to 0x40200000 at " + rate + " bps...\r\nC";
        ASSERT_EQ(Show(peer.Read(ready.size(), milliseconds(3000))), Show(ready));

        EXPECT_EQ(peer.Exchange(Header("fw.bin", content.size()), 1), Show(kAck));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(peer.Exchange(Packet(1, content.substr(0, 1024)), 1), Show(kAck));
        if (c.rate == 19200) {
            // 1029 bytes take 536 ms at 19200 baud: the throttle follows.
            EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(500));
        }
        for (unsigned block = 2; block <= 4; ++block) {
            const std::string data = content.substr(1024 + (block - 2) * 128, 128);
            EXPECT_EQ(peer.Exchange(Packet(block, data), 1), Show(kAck)) << block;
        }
        EXPECT_EQ(peer.Exchange(kEot, 3), Show(kAck + kAckC));
        EXPECT_EQ(peer.Exchange(Header("", 0), 1), Show(kAck));
        const std::string total = "## Total Size      = 0x00000514 = 1300 Bytes\r\n"
                                  "## Start Addr      = 0x40200000\r\n";
        EXPECT_EQ(Show(peer.Read(total.size(), milliseconds(3000))), Show(total));
        if (c.rate > 0) {
            const std::string esc = "## Switch baudrate to 115200 bps and press ESC ...\r\n";
            EXPECT_EQ(Show(peer.Read(esc.size(), milliseconds(3000))), Show(esc));
            ASSERT_TRUE(SetLineRate(peer.fd, 115200)) << strerror(errno);
            peer.Read(1, milliseconds(100));
            peer.Send("\x1b");
        }
        EXPECT_EQ(Show(peer.Read(3, milliseconds(3000))), Show(kUbootPrompt));

        ASSERT_NO_FATAL_FAILURE(Type(peer, "crc32 40200000 514"));
        const uint32_t crc = Crc32(content) ^ (c.arguments.empty() ? 0 : 1);
        const std::string check = "crc32 for 40200000 ... 40200513 ==> " + Hex(crc, 8) + "\r\n=> ";
        EXPECT_EQ(Show(peer.Read(check.size(), milliseconds(3000))), Show(check));
        ExpectExit(dir, device, 0);
        EXPECT_NE(device.output.find("devsim: result ok (batch complete): name \"fw.bin\""),
                  std::string::npos)
            << device.output;
    }
}

// loadx takes XMODEM-CRC, here with the rate switch around it; the total
// leaves out the last block's padding, which XMODEM cannot tell from data.
TEST(DevsimUboot, LoadxTakesXmodemAndLeavesThePaddingOutOfTheTotal) {
    const std::string content = TestContent(1300);
    TempDir dir;
    Process device;
    PortPeer peer;
    const std::string expect = (dir.path / "expect.bin").string();
    ASSERT_TRUE(WriteWholeFile(expect, content));
    ASSERT_NO_FATAL_FAILURE(StartBoard(dir, device, peer, {"--expect", expect}));
    ASSERT_NO_FATAL_FAILURE(StopAutoboot(peer));
    ASSERT_NO_FATAL_FAILURE(Type(peer, "loadx 40200000 921600"));
    ASSERT_TRUE(EndsWith(ReadUntil(peer, "ENTER ...\r\n"), "ENTER ...\r\n"));
    ASSERT_TRUE(SetLineRate(peer.fd, 921600)) << strerror(errno);
    peer.Read(1, milliseconds(100));
    peer.Send("\r");
    const std::string ready =
        "## Ready for binary (xmodem) download to 0x40200000 at 921600 bps...\r\nC";
    ASSERT_EQ(Show(peer.Read(ready.size(), milliseconds(3000))), Show(ready));
    SendDataBlocks(peer, content); // the last block padded with 0x1A
    EXPECT_EQ(peer.Exchange(kEot, 1), Show(kAck));
    const std::string total = "## Total Size      = 0x00000514 = 1300 Bytes\r\n"
                              "## Start Addr      = 0x40200000\r\n"
                              "## Switch baudrate to 115200 bps and press ESC ...\r\n";
    EXPECT_EQ(Show(peer.Read(total.size(), milliseconds(3000))), Show(total));
    ASSERT_TRUE(SetLineRate(peer.fd, 115200)) << strerror(errno);
    peer.Read(1, milliseconds(100));
    EXPECT_EQ(peer.Exchange("\x1b", 3), Show(kUbootPrompt));
    ASSERT_NO_FATAL_FAILURE(Type(peer, "crc32 40200000 514"));
    const std::string check =
        "crc32 for 40200000 ... 40200513 ==> " + Hex(Crc32(content), 8) + "\r\n=> ";
    EXPECT_EQ(Show(peer.Read(check.size(), milliseconds(3000))), Show(check));
    ExpectExit(dir, device, 0);
    EXPECT_NE(device.output.find("devsim: result ok (transfer complete): XMODEM"),
              std::string::npos)
        << device.output;
}

// While the host's port and the board's UART are at different rates, what
// crosses the line in either direction is garbage.
TEST(DevsimUboot, BytesAtAnotherRateArriveAsGarbage) {
    TempDir dir;
    Process device;
    PortPeer peer;
    ASSERT_NO_FATAL_FAILURE(StartBoard(dir, device, peer, {"--boot-delay-ms", "300"}));
    ASSERT_TRUE(SetLineRate(peer.fd, 9600)) << strerror(errno);
    const std::string banner = peer.Read(2000, milliseconds(1000));
    EXPECT_GT(banner.size(), 100u);
    EXPECT_EQ(banner.find("autoboot"), std::string::npos) << Show(banner);
    ASSERT_TRUE(SetLineRate(peer.fd, 115200)) << strerror(errno);
    peer.Send(" ");
    ASSERT_EQ(Show(ReadUntil(peer, "=> ")), Show("\b\b\b 0 \r\n=> "));

    // A command typed at the wrong rate: its garbage is echoed (and
    // garbled again on its way back), and its CR is no CR.
    ASSERT_TRUE(SetLineRate(peer.fd, 57600)) << strerror(errno);
    peer.Send("help\r");
    const std::string echo = peer.Read(100, milliseconds(500));
    EXPECT_FALSE(echo.empty());
    EXPECT_EQ(echo.find("help"), std::string::npos) << Show(echo);
    EXPECT_EQ(echo.find_first_of("\r\n"), std::string::npos) << "the line ended: " << Show(echo);
    ASSERT_TRUE(SetLineRate(peer.fd, 115200)) << strerror(errno);
    EXPECT_EQ(peer.Exchange("\x03", 16), Show("<INTERRUPT>\r\n=> "));
}

// A host that does not follow the board's switch is not heard: the board
// waits for a real CR at the new rate, and for a real ESC at the old one.
TEST(DevsimUboot, ARateSwitchTheHostMissedStallsTheBoard) {
    TempDir dir;
    Process device;
    PortPeer peer;
    ASSERT_NO_FATAL_FAILURE(StartBoard(dir, device, peer, {}));
    ASSERT_NO_FATAL_FAILURE(StopAutoboot(peer));
    ASSERT_NO_FATAL_FAILURE(Type(peer, "loady 40200000 921600"));
    ASSERT_TRUE(EndsWith(ReadUntil(peer, "ENTER ...\r\n"), "ENTER ...\r\n"));
    peer.Read(1, milliseconds(150));
    peer.Send("\r");
    EXPECT_EQ(Show(peer.Read(1, milliseconds(500))), "") << "a CR at the old rate was taken";

    ASSERT_TRUE(SetLineRate(peer.fd, 921600)) << strerror(errno);
    peer.Send("\r");
    const std::string ready = ReadUntil(peer, "bps...\r\nC");
    EXPECT_TRUE(EndsWith(ready, "at 921600 bps...\r\nC")) << Show(ready);
    peer.Send("\x18\x18");
    const std::string aborted = "\r\nCancelled\r\n## Binary (ymodem) download aborted\r\n"
                                "## Switch baudrate to 115200 bps and press ESC ...\r\n";
    EXPECT_EQ(Show(peer.Read(aborted.size(), milliseconds(3000))), Show(aborted));
    peer.Read(1, milliseconds(150));
    peer.Send("\x1b");
    EXPECT_EQ(Show(peer.Read(1, milliseconds(500))), "") << "an ESC at the fast rate was taken";
    ASSERT_TRUE(SetLineRate(peer.fd, 115200)) << strerror(errno);
    EXPECT_EQ(peer.Exchange("\x1b", 3), Show(kUbootPrompt));
    ExpectExit(dir, device, 1);
}

} // namespace
