#include <gtest/gtest.h>

#include <initializer_list>
#include <cstring>
#include <string>
#include <vector>

#include "telnet_codec.h"

namespace {

constexpr int IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr int NOP = 241, DM = 242, GA = 249;
constexpr int BINARY = 0, ECHO_OPTION = 1, SGA = 3, TERMINAL_TYPE = 24, NAWS = 31, COM_PORT = 44;

// Bytes written as numbers, for tables.
std::string Bytes(std::initializer_list<int> values) {
    std::string bytes;
    for (int value : values) {
        bytes.push_back(static_cast<char>(value));
    }
    return bytes;
}

struct Decoded {
    std::string data;
    std::string reply;
};

// Feeds the chunks one after another, as separate reads would bring them.
Decoded Decode(TelnetCodec* codec, const std::vector<std::string>& chunks) {
    Decoded decoded;
    for (const std::string& chunk : chunks) {
        uint8_t data[512];
        uint8_t reply[512];
        TelnetOutput out = {data, sizeof data, 0, reply, sizeof reply, 0};
        const auto* input = reinterpret_cast<const uint8_t*>(chunk.data());
        EXPECT_EQ(TelnetDecode(codec, input, chunk.size(), &out), chunk.size());
        decoded.data.append(reinterpret_cast<char*>(data), out.dataLength);
        decoded.reply.append(reinterpret_cast<char*>(reply), out.replyLength);
    }
    return decoded;
}

std::string Start(TelnetCodec* codec) {
    uint8_t reply[64];
    TelnetOutput out = {nullptr, 0, 0, reply, sizeof reply, 0};
    TelnetStart(codec, &out);
    return std::string(reinterpret_cast<char*>(reply), out.replyLength);
}

TEST(TelnetCodecTest, StartOffersBinarySgaAndComPort) {
    TelnetCodec codec;
    EXPECT_EQ(Start(&codec), Bytes({IAC, WILL, BINARY, IAC, WILL, SGA, IAC, WILL, COM_PORT, IAC, DO,
                                    BINARY, IAC, DO, SGA}));
    EXPECT_FALSE(TelnetOurOptionOn(&codec, COM_PORT));
    EXPECT_FALSE(TelnetOurOptionRefused(&codec, COM_PORT));
}

// Streams from the server, split into reads as given: the device's data
// that comes out and the replies that go back.
TEST(TelnetCodecTest, StreamsGiveDataAndReplies) {
    struct Case {
        const char* what;
        bool started; // after TelnetStart's offers, else on a fresh codec
        std::vector<std::string> chunks;
        std::string data;
        std::string reply;
    };
    const std::string ser2netGreeting =
        Bytes({IAC,         WILL, SGA, IAC,    DO,  SGA,  IAC,    WILL, ECHO_OPTION, IAC,     DONT,
               ECHO_OPTION, IAC,  DO,  BINARY, IAC, WILL, BINARY, IAC,  DO,          COM_PORT});
    const Case cases[] = {
        {"data passes as it is, CR and NUL included",
         true,
         {std::string("ab\r\n\r\0c\r", 8)},
         std::string("ab\r\n\r\0c\r", 8),
         ""},
        {"a doubled IAC is one 0xFF",
         true,
         {Bytes({IAC, IAC, 'A', IAC, IAC})},
         "\xFF"
         "A\xFF",
         ""},
        {"an IAC pair split across two reads",
         true,
         {Bytes({'A', IAC}), Bytes({IAC, 'B'})},
         "A\xFF"
         "B",
         ""},
        {"a request split into three reads",
         true,
         {Bytes({'x', IAC}), Bytes({WILL}), Bytes({ECHO_OPTION, 'y'})},
         "xy",
         Bytes({IAC, DONT, ECHO_OPTION})},
        // ser2net's greeting crosses our offers: every offer of ours is
        // taken as an answer, so only ECHO gets a reply.
        {"ser2net's greeting after our offers",
         true,
         {ser2netGreeting},
         "",
         Bytes({IAC, DONT, ECHO_OPTION})},
        {"requests on a fresh codec, each answered once",
         false,
         {Bytes({IAC,         DO,       BINARY, IAC,           WILL,     SGA, IAC,
                 DO,          COM_PORT, IAC,    WILL,          COM_PORT, IAC, DO,
                 ECHO_OPTION, IAC,      WILL,   TERMINAL_TYPE, IAC,      DO,  NAWS}),
          Bytes({IAC, DO, BINARY, IAC, WILL, SGA, IAC, DO, COM_PORT, IAC, WILL, COM_PORT, IAC, DONT,
                 ECHO_OPTION, IAC, WONT, TERMINAL_TYPE})},
         "",
         Bytes({IAC,      WILL,          BINARY, IAC,      DO,  SGA,  IAC,         WILL,
                COM_PORT, IAC,           DO,     COM_PORT, IAC, WONT, ECHO_OPTION, IAC,
                DONT,     TERMINAL_TYPE, IAC,    WONT,     NAWS})},
        {"an option turned off is agreed to once",
         true,
         {ser2netGreeting, Bytes({IAC, WONT, BINARY, IAC, WONT, BINARY, IAC, DONT, SGA})},
         "",
         Bytes({IAC, DONT, ECHO_OPTION, IAC, DONT, BINARY, IAC, WONT, SGA})},
        {"a refused offer is not made again",
         true,
         {Bytes({IAC, DONT, COM_PORT, IAC, WONT, SGA, IAC, DONT, COM_PORT})},
         "",
         ""},
        {"commands without meaning here are skipped",
         true,
         {Bytes({'a', IAC, NOP, 'b', IAC, GA, IAC, DM, IAC, SE, IAC, 17, 'c'})},
         "abc",
         ""},
        {"subnegotiations are no data",
         true,
         {Bytes({'a', IAC, SB, COM_PORT, 107, 0x30, IAC, SE, 'b', IAC, SB, TERMINAL_TYPE, 1, IAC,
                 SE, 'c'})},
         "abc",
         ""},
        {"a command ends a subnegotiation left open",
         true,
         {Bytes({IAC, SB, COM_PORT, 101, 0, IAC, WILL, ECHO_OPTION, 'd'})},
         "d",
         Bytes({IAC, DONT, ECHO_OPTION})},
    };
    for (const Case& c : cases) {
        TelnetCodec codec;
        if (c.started) {
            Start(&codec);
        } else {
            std::memset(&codec, 0, sizeof codec);
        }
        Decoded decoded = Decode(&codec, c.chunks);
        EXPECT_EQ(decoded.data, c.data) << c.what;
        EXPECT_EQ(decoded.reply, c.reply) << c.what;
    }
}

TEST(TelnetCodecTest, OptionsAgreedOnBothSides) {
    TelnetCodec codec;
    Start(&codec);
    Decode(&codec, {Bytes({IAC, DO, BINARY, IAC, WILL, BINARY, IAC, DO, SGA, IAC, DO, COM_PORT, IAC,
                           WILL, ECHO_OPTION})});
    EXPECT_TRUE(TelnetOurOptionOn(&codec, BINARY));
    EXPECT_TRUE(TelnetServerOptionOn(&codec, BINARY));
    EXPECT_TRUE(TelnetOurOptionOn(&codec, SGA));
    EXPECT_FALSE(TelnetServerOptionOn(&codec, SGA)); // asked for, not answered yet
    EXPECT_TRUE(TelnetOurOptionOn(&codec, COM_PORT));
    EXPECT_FALSE(TelnetServerOptionOn(&codec, ECHO_OPTION));

    TelnetCodec refused;
    Start(&refused);
    Decode(&refused, {Bytes({IAC, DONT, COM_PORT})});
    EXPECT_TRUE(TelnetOurOptionRefused(&refused, COM_PORT));
    EXPECT_FALSE(TelnetOurOptionOn(&refused, COM_PORT));
}

// The server's COM-PORT answers, kept by command: their values (0xFF
// undoubled), notifications counted, and subnegotiations that are cut,
// short or too long.
TEST(TelnetCodecTest, ComPortAnswersAndNotifications) {
    struct Case {
        const char* what;
        std::vector<std::string> chunks;
        int command; // the answer looked at (the server's command - 100)
        bool arrived;
        int length;        // the value's length
        std::string value; // its first 4 bytes, zero-filled
        uint32_t notifications;
        std::string data;
    };
    const Case cases[] = {
        {"a baud rate, 4 bytes big-endian",
         {Bytes({IAC, SB, COM_PORT, 101, 0x00, 0x0E, 0x10, 0x00, IAC, SE})},
         1,
         true,
         4,
         Bytes({0x00, 0x0E, 0x10, 0x00}),
         0,
         ""},
        {"a value with 0xFF in it",
         {Bytes({IAC, SB, COM_PORT, 101, 0x00, 0x01, IAC, IAC, 0x00, IAC, SE})},
         1,
         true,
         4,
         Bytes({0x00, 0x01, 0xFF, 0x00}),
         0,
         ""},
        {"cut across reads",
         {Bytes({IAC, SB, COM_PORT, 101, 0x00}), Bytes({0x01, IAC}), Bytes({IAC, 0x00, IAC}),
          Bytes({SE, 'k'})},
         1,
         true,
         4,
         Bytes({0x00, 0x01, 0xFF, 0x00}),
         0,
         "k"},
        {"a one-byte answer",
         {Bytes({IAC, SB, COM_PORT, 102, 8, IAC, SE})},
         2,
         true,
         1,
         Bytes({8, 0, 0, 0}),
         0,
         ""},
        {"a short baud rate is kept with its length",
         {Bytes({IAC, SB, COM_PORT, 101, 5, IAC, SE})},
         1,
         true,
         1,
         Bytes({5, 0, 0, 0}),
         0,
         ""},
        {"a purge's answer",
         {Bytes({IAC, SB, COM_PORT, 112, 3, IAC, SE})},
         12,
         true,
         1,
         Bytes({3, 0, 0, 0}),
         0,
         ""},
        {"notifications are counted, not data",
         {Bytes(
             {IAC, SB, COM_PORT, 107, 0x30, IAC, SE, 'a', IAC, SB, COM_PORT, 106, 0x60, IAC, SE})},
         7,
         true,
         1,
         Bytes({0x30, 0, 0, 0}),
         2,
         "a"},
        {"a subnegotiation left unfinished is no answer",
         {Bytes({IAC, SB, COM_PORT, 101, 0x00, 0x0E})},
         1,
         false,
         0,
         Bytes({0, 0, 0, 0}),
         0,
         ""},
        {"a client's command from the server is no answer",
         {Bytes({IAC, SB, COM_PORT, 1, 0, 0, 0, 9, IAC, SE})},
         1,
         false,
         0,
         Bytes({0, 0, 0, 0}),
         0,
         ""},
        {"another option's subnegotiation is no answer",
         {Bytes({IAC, SB, TERMINAL_TYPE, 101, 0, 0, 0, 9, IAC, SE})},
         1,
         false,
         0,
         Bytes({0, 0, 0, 0}),
         0,
         ""},
    };
    for (const Case& c : cases) {
        TelnetCodec codec;
        Start(&codec);
        Decoded decoded = Decode(&codec, c.chunks);
        const ComPortAnswer& answer = codec.answers[c.command];
        EXPECT_EQ(answer.arrived, c.arrived) << c.what;
        if (c.arrived) {
            EXPECT_EQ(answer.length, c.length) << c.what;
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(answer.value), 4), c.value)
                << c.what;
        }
        EXPECT_EQ(codec.notifications, c.notifications) << c.what;
        EXPECT_EQ(decoded.data, c.data) << c.what;
        EXPECT_EQ(decoded.reply, "") << c.what;
    }
}

// A subnegotiation longer than 64 bytes is skipped up to its IAC SE, 0xFF
// pairs in it included, and what follows is read as usual.
TEST(TelnetCodecTest, OverlongSubnegotiationIsSkipped) {
    for (int valueLength : {63, 64, 500}) {
        TelnetCodec codec;
        Start(&codec);
        std::string stream = Bytes({IAC, SB, COM_PORT, 101});
        for (int i = 0; i < valueLength; ++i) {
            stream += i % 10 == 0 ? Bytes({IAC, IAC}) : Bytes({0x41});
        }
        stream += Bytes({IAC, SE, 'Z', IAC, SB, COM_PORT, 102, 8, IAC, SE});
        Decoded decoded = Decode(&codec, {stream});
        // 63 value bytes and the command fill the 64 bytes kept.
        EXPECT_EQ(codec.answers[1].arrived, valueLength < 64) << valueLength;
        EXPECT_TRUE(codec.answers[2].arrived) << valueLength;
        EXPECT_EQ(decoded.data, "Z") << valueLength;
    }
}

TEST(TelnetCodecTest, ForgottenAnswerWaitsForTheNextOne) {
    TelnetCodec codec;
    Start(&codec);
    Decode(&codec, {Bytes({IAC, SB, COM_PORT, 112, 3, IAC, SE})});
    TelnetForgetAnswer(&codec, COM_PORT_PURGE_DATA);
    EXPECT_FALSE(codec.answers[12].arrived);
    Decode(&codec, {Bytes({IAC, SB, COM_PORT, 112, 3, IAC, SE})});
    EXPECT_TRUE(codec.answers[12].arrived);
}

// Decoding stops before a byte whose output would not fit.
TEST(TelnetCodecTest, DecodingStopsWhereTheOutputIsFull) {
    TelnetCodec codec;
    Start(&codec);
    const std::string input = Bytes({'a', 'b', IAC, WILL, ECHO_OPTION, 'c'});
    const auto* bytes = reinterpret_cast<const uint8_t*>(input.data());
    uint8_t data[2];
    uint8_t reply[3];
    TelnetOutput out = {data, sizeof data, 0, reply, sizeof reply, 0};
    EXPECT_EQ(TelnetDecode(&codec, bytes, input.size(), &out), 2u); // data full
    out.dataLength = 0;
    EXPECT_EQ(TelnetDecode(&codec, bytes + 2, input.size() - 2, &out), 3u); // reply full
    EXPECT_EQ(out.replyLength, 3u);
    out.dataLength = 0;
    out.replyLength = 0;
    EXPECT_EQ(TelnetDecode(&codec, bytes + 5, 1, &out), 1u);
    EXPECT_EQ(data[0], 'c');
}

TEST(TelnetCodecTest, EveryFfGoingOutIsDoubled) {
    const std::string data = Bytes({'A', 0xFF, 'B', 0xFF, 0xFF, '\r', 0});
    uint8_t out[32];
    size_t taken = 0;
    size_t written = TelnetEscape(reinterpret_cast<const uint8_t*>(data.data()), data.size(), out,
                                  sizeof out, &taken);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), written),
              Bytes({'A', 0xFF, 0xFF, 'B', 0xFF, 0xFF, 0xFF, 0xFF, '\r', 0}));
    EXPECT_EQ(taken, data.size());
    // A byte whose pair does not fit stays for the next call.
    written =
        TelnetEscape(reinterpret_cast<const uint8_t*>(data.data()), data.size(), out, 2, &taken);
    EXPECT_EQ(written, 1u);
    EXPECT_EQ(taken, 1u);

    const uint8_t rate[4] = {0x00, 0x01, 0xFF, 0x00};
    written = TelnetComPortCommand(COM_PORT_SET_BAUDRATE, rate, 4, out, sizeof out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), written),
              Bytes({IAC, SB, COM_PORT, 1, 0x00, 0x01, IAC, IAC, 0x00, IAC, SE}));
    EXPECT_EQ(TelnetComPortCommand(COM_PORT_SET_BAUDRATE, rate, 4, out, 10), 0u);
}

} // namespace
