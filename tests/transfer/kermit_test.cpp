// The Kermit sender against a receiver played by the test behind fake
// ReadUART and WriteUART: it reads the sender's packets with the codec
// (tested on its own against fixed bytes), answers as a receiver with the
// Send-Init it is given would, keeps the files it got, and lets a case
// damage, drop or refuse packets.
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kermit.h"
#include "serial_port.h"

SerialPort serialPort;

namespace {

using namespace kermit;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t READ_TIMEOUT_MS = 60;

// What the receiver does with one packet: answer as it should, or what the
// case says.
enum class Reaction { Cooperate, Drop, Nak, Answer };

struct Receiver {
    SendInit init = DefaultSendInit();
    Agreement agreed{};
    bool agreedYet = false;
    PacketReader reader{};
    // What the sender reads, each byte from its time on: an answer comes
    // once the packet has crossed the line at 115200 baud.
    struct Arriving {
        uint64_t at;
        uint8_t byte;
        bool endsDataAnswer;
    };
    std::deque<Arriving> incoming;
    uint64_t answerAt = 0; // for the packet being answered
    bool answeringData = false;
    uint64_t nowMs = 1000;
    std::vector<Packet> packets;        // every good packet, resends too
    std::map<std::string, Bytes> files; // by name, what was stored
    std::vector<std::string> names;     // in order
    std::string current;
    std::map<uint32_t, Bytes> early; // data packets ahead of a missing one
    uint32_t expected = 0;           // next data sequence to store
    uint32_t mostInFlight = 0;       // most data packets written before an answer
    uint32_t inFlight = 0;
    std::map<std::pair<uint8_t, uint32_t>, int> copies;
    // A case's say on a packet: copy counts from 1.
    std::function<Reaction(const Packet&, int copy, std::string* answer)> react;
    bool silent = false;
    std::string lastWrite;
};

Receiver receiver;

std::string Frame(uint8_t type, uint32_t sequence, const Bytes& data, uint32_t checkType) {
    uint8_t packet[PACKET_BYTES_MAX];
    const uint32_t length = FramePacket(type, sequence, data.data(),
                                        static_cast<uint32_t>(data.size()), checkType, CR, packet);
    return std::string(packet, packet + length);
}

uint32_t CheckType() {
    return receiver.agreedYet ? receiver.agreed.checkType : 1;
}

void Say(const std::string& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        receiver.incoming.push_back({receiver.answerAt, static_cast<uint8_t>(bytes[i]),
                                     receiver.answeringData && i + 1 == bytes.size()});
    }
}

void Cooperate(const Packet& packet) {
    Receiver& r = receiver;
    Bytes answerData;
    switch (packet.type) {
    case 'S': {
        const SendInit offer = DecodeSendInit(packet.data, packet.length);
        r.agreed = Agree(offer, r.init);
        uint8_t data[16];
        const uint32_t length = EncodeSendInit(r.init, data);
        Say(Frame('Y', packet.sequence, Bytes(data, data + length), 1));
        r.agreedYet = true;
        r.reader.checkType = r.agreed.checkType;
        return;
    }
    case 'F': {
        uint8_t name[PACKET_DATA_MAX];
        const int32_t length =
            DecodeData(r.agreed.encoding, packet.data, packet.length, name, sizeof name);
        if (r.current.empty() || r.files.count(std::string(name, name + length)) == 0) {
            r.current = std::string(name, name + length);
            r.names.push_back(r.current);
            r.files[r.current];
        }
        break;
    }
    case 'D': {
        uint8_t data[PACKET_DATA_MAX];
        const int32_t length =
            DecodeData(r.agreed.encoding, packet.data, packet.length, data, sizeof data);
        EXPECT_GE(length, 0);
        const uint32_t ahead = (packet.sequence + 64 - r.expected) % 64;
        if (ahead < 32) {
            r.early[packet.sequence] = Bytes(data, data + length);
            while (r.early.count(r.expected) != 0) {
                Bytes& file = r.files[r.current];
                file.insert(file.end(), r.early[r.expected].begin(), r.early[r.expected].end());
                r.early.erase(r.expected);
                r.expected = (r.expected + 1) % 64;
            }
        }
        break;
    }
    default:
        break;
    }
    Say(Frame('Y', packet.sequence, answerData, CheckType()));
}

void TakePacket(const Packet& packet) {
    Receiver& r = receiver;
    r.packets.push_back(packet);
    if (packet.type == 'F' || packet.type == 'A' || packet.type == 'Z') {
        // The data of the next file starts with the sequence after these.
        r.expected = (packet.sequence + 1) % 64;
    }
    const int copy = ++r.copies[{packet.type, packet.sequence}];
    if (r.silent) {
        return;
    }
    std::string answer;
    const Reaction reaction = r.react ? r.react(packet, copy, &answer) : Reaction::Cooperate;
    switch (reaction) {
    case Reaction::Cooperate:
        Cooperate(packet);
        break;
    case Reaction::Drop:
        break;
    case Reaction::Nak:
        Say(Frame('N', packet.sequence, {}, CheckType()));
        break;
    case Reaction::Answer:
        Say(answer);
        break;
    }
}

// The packets of a type, in the order they were written.
std::vector<Packet> PacketsOf(uint8_t type) {
    std::vector<Packet> result;
    for (const Packet& packet : receiver.packets) {
        if (packet.type == type) {
            result.push_back(packet);
        }
    }
    return result;
}

Bytes FileOf(size_t size, uint32_t seed = 7) {
    Bytes data(size);
    for (uint8_t& byte : data) {
        seed = seed * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(seed >> 16);
    }
    return data;
}

SendInit Capable() {
    SendInit init = DefaultSendInit();
    init.maxLength = 94;
    init.timeoutSeconds = 5;
    init.checkType = '3';
    init.repeatPrefix = '~';
    init.longPackets = true;
    init.slidingWindows = true;
    init.attributes = true;
    init.windowSize = 8;
    init.longMaxLength = 2000;
    return init;
}

// U-Boot's loadb's answer, as it sends it.
SendInit Loadb() {
    const std::string fields = "~! @-#N1N\" ~~";
    return DecodeSendInit(reinterpret_cast<const uint8_t*>(fields.data()),
                          static_cast<uint32_t>(fields.size()));
}

class KermitSender : public testing::Test {
  protected:
    void SetUp() override {
        receiver.~Receiver();
        new (&receiver) Receiver();
        StartPacketReader(&receiver.reader, 1);
        serialPort = SerialPort{};
        serialPort.baudRate = 115200;
        kermitTransfer = KermitTransfer{};
        transferRunning = false;
    }

    // Steps the transfer of the files to its end; the number of steps.
    int Run(const std::vector<std::pair<const char*, const Bytes*>>& files, int maxSteps = 200000) {
        EXPECT_EQ(KermitStart(PROTOCOL_KERMIT, files[0].first, files[0].second->data(),
                              static_cast<uint32_t>(files[0].second->size()), facts),
                  1);
        for (size_t i = 1; i < files.size(); ++i) {
            EXPECT_EQ(KermitAddFile(files[i].first, files[i].second->data(),
                                    static_cast<uint32_t>(files[i].second->size()), nullptr),
                      1);
        }
        StartUpOptions options{};
        options.deviceOutput = deviceOutput;
        KermitStartUp(&options);
        int steps = 0;
        while (transferRunning && steps < maxSteps) {
            KermitStep();
            ++steps;
        }
        return steps;
    }

    static void (*deviceOutput)(uint8_t);
    const FileFacts* facts = nullptr; // what the first file's A packet may tell
};

void (*KermitSender::deviceOutput)(uint8_t) = nullptr;

} // namespace

uint64_t GetTickCount64() {
    return receiver.nowMs;
}

uint32_t ReadUART(uint8_t* buffer) {
    return ReadUARTWithin(buffer, READ_TIMEOUT_MS);
}

uint32_t ReadUARTWithin(uint8_t* buffer, uint32_t waitMs) {
    Receiver& r = receiver;
    const uint64_t until = r.nowMs + (waitMs < READ_TIMEOUT_MS ? waitMs : READ_TIMEOUT_MS);
    if (r.incoming.empty() || r.incoming.front().at > until) {
        r.nowMs = until;
        return 0;
    }
    r.nowMs = r.incoming.front().at > r.nowMs ? r.incoming.front().at : r.nowMs;
    *buffer = r.incoming.front().byte;
    if (r.incoming.front().endsDataAnswer && r.inFlight > 0) {
        r.inFlight -= 1;
    }
    r.incoming.pop_front();
    return 1;
}

uint32_t WriteUART(const uint8_t* buffer, uint32_t length) {
    receiver.lastWrite.assign(buffer, buffer + length);
    // The line is busy with what was written before; 10 bits a byte.
    static uint64_t lineFreeAt = 0;
    if (receiver.packets.empty()) {
        lineFreeAt = 0;
    }
    lineFreeAt = (lineFreeAt > receiver.nowMs ? lineFreeAt : receiver.nowMs) +
                 (length * 10 * 1000 + 115199) / 115200;
    for (uint32_t i = 0; i < length; ++i) {
        if (ReaderTake(&receiver.reader, buffer[i]) == READER_PACKET) {
            receiver.answerAt = lineFreeAt + 2;
            receiver.answeringData = receiver.reader.packet.type == 'D';
            if (receiver.reader.packet.type == 'D') {
                receiver.inFlight += 1;
                receiver.mostInFlight = receiver.inFlight > receiver.mostInFlight
                                            ? receiver.inFlight
                                            : receiver.mostInFlight;
            }
            TakePacket(receiver.reader.packet);
        }
    }
    return length;
}

namespace {

TEST_F(KermitSender, ToLoadbOneLongPacketAtATimeWithTheSimpleCheck) {
    receiver.init = Loadb();
    const Bytes file = FileOf(20000);
    Run({{"dir/image.bin", &file}});
    EXPECT_EQ(kermitTransfer.status, TRANSFER_DONE);
    EXPECT_EQ(receiver.files["image.bin"], file);
    EXPECT_EQ(receiver.agreed.checkType, 1u);
    EXPECT_EQ(receiver.mostInFlight, 1u);
    EXPECT_TRUE(PacketsOf('A').empty()) << "loadb announces no attributes";
    for (const Packet& packet : PacketsOf('D')) {
        EXPECT_LE(packet.length + 6 + 1, 9024u);
    }
    EXPECT_GT(PacketsOf('D')[0].length, 94u) << "long packets, as loadb offers";
    EXPECT_EQ(PacketsOf('B').size(), 1u);
}

TEST_F(KermitSender, CapableReceiverGetsTheWindowTheCrcRepeatsAndAttributes) {
    receiver.init = Capable();
    Bytes file = FileOf(150000);
    std::fill(file.begin() + 1000, file.begin() + 3000, 0); // runs to compress
    Run({{"big.bin", &file}});
    EXPECT_EQ(kermitTransfer.status, TRANSFER_DONE);
    EXPECT_EQ(receiver.files["big.bin"], file);
    EXPECT_EQ(receiver.agreed.checkType, 3u);
    EXPECT_EQ(receiver.mostInFlight, 8u);
    ASSERT_EQ(PacketsOf('A').size(), 1u);
    const Packet a = PacketsOf('A')[0];
    EXPECT_EQ(std::string(a.data, a.data + a.length), "\"\"B81&150000");
    // More data packets than sequence numbers: they wrap around.
    EXPECT_GT(PacketsOf('D').size(), 64u);
}

TEST_F(KermitSender, TheAttributesCarryTheFilesDateWhereItIsTold) {
    receiver.init = Capable();
    const FileFacts told = {1700000000, 0100644}; // 2023-11-14 22:13:20 UTC
    const std::time_t seconds = 1700000000;
    char date[32];
    std::strftime(date, sizeof date, "%Y%m%d %H:%M:%S", std::localtime(&seconds));
    const Bytes data = {'d', 'a', 't', 'e', 'd'};
    facts = &told;
    Run({{"dated.bin", &data}});
    ASSERT_EQ(PacketsOf('A').size(), 1u);
    const Packet a = PacketsOf('A')[0];
    EXPECT_EQ(std::string(a.data, a.data + a.length),
              std::string("\"\"B81!5#") + char(ToChar(17)) + date);
    // Without facts (a run without arguments), the size alone.
    SetUp();
    receiver.init = Capable();
    facts = nullptr;
    Run({{"dated.bin", &data}});
    const Packet plain = PacketsOf('A')[0];
    EXPECT_EQ(std::string(plain.data, plain.data + plain.length), "\"\"B81!5");
}

TEST_F(KermitSender, SevenBitLineGetsThe8thBitPrefixed) {
    receiver.init = Capable();
    receiver.init.eighthBit = '&';
    const Bytes file = FileOf(5000);
    Run({{"x.bin", &file}});
    EXPECT_EQ(receiver.files["x.bin"], file);
    for (const Packet& packet : PacketsOf('D')) {
        for (uint32_t i = 0; i < packet.length; ++i) {
            ASSERT_LT(packet.data[i], 0x80);
        }
    }
}

TEST_F(KermitSender, EmptyFileAndABatch) {
    receiver.init = Capable();
    const Bytes empty;
    const Bytes one = FileOf(3000, 1);
    const Bytes two = FileOf(70, 2);
    Run({{"empty", &empty}, {"one", &one}, {"two", &two}});
    EXPECT_EQ(kermitTransfer.status, TRANSFER_DONE);
    EXPECT_EQ(receiver.names, (std::vector<std::string>{"empty", "one", "two"}));
    EXPECT_EQ(receiver.files["empty"], empty);
    EXPECT_EQ(receiver.files["one"], one);
    EXPECT_EQ(receiver.files["two"], two);
    EXPECT_EQ(PacketsOf('Z').size(), 3u);
    EXPECT_EQ(PacketsOf('B').size(), 1u);
    EXPECT_EQ(KermitView().filesStored, 3u);
}

TEST_F(KermitSender, NaksAndLostPacketsAreSentAgain) {
    const struct {
        const char* name;
        SendInit init;
        Reaction reaction;
    } cases[] = {
        {"NAK, one at a time", Loadb(), Reaction::Nak},
        {"lost, one at a time", Loadb(), Reaction::Drop},
        {"NAK in a window", Capable(), Reaction::Nak},
        {"lost in a window", Capable(), Reaction::Drop},
    };
    for (const auto& c : cases) {
        SetUp();
        receiver.init = c.init;
        const Bytes file = FileOf(30000);
        int bad = 0;
        receiver.react = [&](const Packet& packet, int copy, std::string*) {
            // The second data packet fails twice, the F packet once.
            if ((packet.type == 'D' && packet.sequence == 3 && copy <= 2) ||
                (packet.type == 'F' && copy == 1)) {
                ++bad;
                return c.reaction;
            }
            return Reaction::Cooperate;
        };
        Run({{"f", &file}});
        EXPECT_EQ(kermitTransfer.status, TRANSFER_DONE) << c.name;
        EXPECT_EQ(bad, 3) << c.name;
        EXPECT_EQ(receiver.files["f"], file) << c.name;
    }
}

TEST_F(KermitSender, ADamagedAnswerBringsThePacketAgainAtOnce) {
    receiver.init = Loadb();
    const Bytes file = FileOf(3000);
    uint64_t damagedAt = 0;
    uint64_t resentAt = 0;
    receiver.react = [&](const Packet& packet, int copy, std::string* answer) {
        if (packet.type == 'D' && copy == 1) {
            *answer = Frame('Y', packet.sequence, {}, 1);
            (*answer)[3] = 'N'; // an ACK damaged into a bad check
            damagedAt = receiver.nowMs;
            return Reaction::Answer;
        }
        if (packet.type == 'D' && copy == 2) {
            resentAt = receiver.nowMs;
        }
        return Reaction::Cooperate;
    };
    Run({{"f", &file}});
    EXPECT_EQ(receiver.files["f"], file);
    ASSERT_GT(resentAt, 0u);
    // Far sooner than loadb's time-out of a second.
    EXPECT_LT(resentAt - damagedAt, 500u);
}

TEST_F(KermitSender, AnAckOfThePreviousPacketBringsTheOneInFlightAgainAtOnce) {
    // gkermit answers a damaged packet by acknowledging the one before.
    receiver.init = Loadb();
    const Bytes file = FileOf(30000);
    uint64_t answeredAt = 0;
    uint64_t resentAt = 0;
    receiver.react = [&](const Packet& packet, int copy, std::string* answer) {
        if (packet.type == 'D' && packet.sequence == 4 && copy == 1) {
            *answer = Frame('Y', 3, {}, 1);
            answeredAt = receiver.answerAt;
            return Reaction::Answer;
        }
        if (packet.type == 'D' && packet.sequence == 4 && copy == 2) {
            resentAt = receiver.nowMs;
        }
        return Reaction::Cooperate;
    };
    Run({{"f", &file}});
    EXPECT_EQ(receiver.files["f"], file);
    ASSERT_GT(resentAt, 0u);
    EXPECT_LT(resentAt - answeredAt, 100u);
}

TEST_F(KermitSender, GivesUpAfterTenCopiesAndTellsTheReceiver) {
    const struct {
        Reaction reaction;
        FailReason reason;
    } cases[] = {{Reaction::Nak, FAILED_RETRIES}, {Reaction::Drop, FAILED_NO_ANSWER}};
    for (const auto& c : cases) {
        SetUp();
        receiver.init = Loadb();
        const Bytes file = FileOf(30000);
        receiver.react = [&](const Packet& packet, int, std::string*) {
            return packet.type == 'D' && packet.sequence == 3 ? c.reaction : Reaction::Cooperate;
        };
        Run({{"f", &file}});
        EXPECT_EQ(kermitTransfer.status, TRANSFER_FAILED);
        EXPECT_EQ(KermitView().failReason, c.reason);
        EXPECT_EQ((receiver.copies[{'D', 3}]), 10);
        EXPECT_EQ(PacketsOf('E').size(), 1u);
        EXPECT_EQ(receiver.packets.back().type, 'E');
    }
}

TEST_F(KermitSender, SilentReceiverGetsTheSendInitAgainThenNothing) {
    receiver.silent = true;
    const Bytes file = FileOf(100);
    const uint64_t started = receiver.nowMs;
    Run({{"f", &file}});
    EXPECT_EQ(kermitTransfer.status, TRANSFER_FAILED);
    EXPECT_EQ(KermitView().failReason, FAILED_NO_FIRST_REQUEST);
    EXPECT_GE(receiver.nowMs - started, 25000u);
    EXPECT_LT(receiver.nowMs - started, 27000u);
    // Every two seconds, and no error packet for a device that never listened.
    EXPECT_GE(PacketsOf('S').size(), 12u);
    EXPECT_LE(PacketsOf('S').size(), 14u);
    EXPECT_TRUE(PacketsOf('E').empty());
}

TEST_F(KermitSender, ReceiverErrorPacketCancelsWithItsText) {
    receiver.init = Loadb();
    const Bytes file = FileOf(30000);
    receiver.react = [&](const Packet& packet, int, std::string* answer) {
        if (packet.type == 'D' && packet.sequence == 4) {
            *answer = Frame('E', packet.sequence, {'D', 'i', 's', 'k', ' ', 'f', 'u', 'l', 'l'}, 1);
            return Reaction::Answer;
        }
        return Reaction::Cooperate;
    };
    Run({{"f", &file}});
    EXPECT_EQ(kermitTransfer.status, TRANSFER_CANCELLED);
    EXPECT_STREQ(KermitView().receiverMessage, "Disk full");
}

TEST_F(KermitSender, ReceiverStopsTheFileInAnAck) {
    receiver.init = Loadb();
    const Bytes file = FileOf(40000);
    receiver.react = [&](const Packet& packet, int, std::string* answer) {
        if (packet.type == 'D' && packet.sequence == 4) {
            *answer = Frame('Y', packet.sequence, {'X'}, 1);
            return Reaction::Answer;
        }
        return Reaction::Cooperate;
    };
    Run({{"f", &file}});
    EXPECT_EQ(kermitTransfer.status, TRANSFER_CANCELLED);
    ASSERT_EQ(PacketsOf('Z').size(), 1u);
    EXPECT_EQ(PacketsOf('Z')[0].length, 1u);
    EXPECT_EQ(PacketsOf('Z')[0].data[0], 'D'); // discard what arrived
    EXPECT_EQ(PacketsOf('B').size(), 1u);
}

TEST_F(KermitSender, ANakForTheNextPacketAcknowledgesTheLastOne) {
    receiver.init = Loadb();
    const Bytes file = FileOf(100);
    receiver.react = [&](const Packet& packet, int, std::string* answer) {
        if (packet.type == 'F') {
            *answer = Frame('N', (packet.sequence + 1) % 64, {}, 1);
            return Reaction::Answer;
        }
        return Reaction::Cooperate;
    };
    Run({{"f", &file}});
    EXPECT_EQ(kermitTransfer.status, TRANSFER_DONE);
    EXPECT_EQ(PacketsOf('F').size(), 1u);
}

std::string shownOutput;

TEST_F(KermitSender, DeviceOutputBeforeTheAnswerIsShownAndAnInterruptAfterItTellsTheReceiver) {
    shownOutput.clear();
    deviceOutput = [](uint8_t byte) { shownOutput += static_cast<char>(byte); };
    receiver.init = Loadb();
    Say("## Ready for binary (kermit) download\r\n");
    const Bytes file = FileOf(30000);
    EXPECT_EQ(KermitStart(PROTOCOL_KERMIT, "f", file.data(), 30000, nullptr), 1);
    StartUpOptions options{};
    options.deviceOutput = deviceOutput;
    KermitStartUp(&options);
    for (int i = 0; i < 6; ++i) {
        KermitStep();
    }
    EXPECT_EQ(shownOutput, "## Ready for binary (kermit) download\r\n");
    ASSERT_TRUE(KermitView().receiverAsked);
    KermitInterrupt();
    EXPECT_EQ(kermitTransfer.status, TRANSFER_FAILED);
    EXPECT_EQ(KermitView().failReason, FAILED_INTERRUPTED);
    EXPECT_EQ(receiver.packets.back().type, 'E');
    // A Ctrl-C after it, for U-Boot's loadb, which ignores the packet.
    EXPECT_EQ(receiver.lastWrite.back(), '\x03');
    deviceOutput = nullptr;
}

TEST_F(KermitSender, InterruptBeforeTheAnswerWritesNothingMore) {
    const Bytes file = FileOf(100);
    receiver.silent = true;
    EXPECT_EQ(KermitStart(PROTOCOL_KERMIT, "f", file.data(), 100, nullptr), 1);
    KermitStep();
    KermitStep();
    const size_t written = receiver.packets.size();
    KermitInterrupt();
    EXPECT_EQ(receiver.packets.size(), written);
    EXPECT_FALSE(transferRunning);
}

} // namespace
