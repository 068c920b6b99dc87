// The ZMODEM sender against a scripted receiver behind fake ReadUART and
// WriteUART: it decodes what the sender writes (with the codec, which has
// tables of its own), answers as rz does unless a test scripts a fault, and
// keeps the file as it would store it.
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serial_port.h"
#include "zmodem.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t READ_TIMEOUT_MS = 60;

struct StoredFile {
    std::string info; // ZFILE's subpacket, NULs as they came
    Bytes data;
    bool skipped = false;
};

// What the fake receiver does. Positions are byte offsets of a file.
struct ReceiverScript {
    uint8_t flags = CANFDX | CANOVIO | CANFC32;
    uint16_t bufferSize = 0;
    bool answerAtStart = true;           // ZRINIT at the first read, as rz starts
    std::map<size_t, uint32_t> resumeAt; // file index: ZRPOS past 0 for it
    std::map<size_t, bool> skip;         // file index: ZSKIP
    // Data subpackets (counted over the transfer, from 1) the receiver
    // takes for damaged: it asks with ZRPOS, repeated this many times.
    std::map<int, int> rejectSubpacket;
    bool rejectForEver = false;      // every subpacket from the first rejected on
    bool answerQueries = true;       // ZACK for ZCRCQ and ZCRCW
    bool answerEof = true;           // ZRINIT after ZEOF
    bool answerFin = true;           // ZFIN after ZFIN
    int garbleAnswersTo = -1;        // header type whose next answer comes garbled once
    int cancelAtSubpacket = 0;       // CANs instead of an answer after this subpacket
    int twoPositionsAtSubpacket = 0; // asks for its position and one before, at once
    bool silent = false;             // no answer at all: a device that is no receiver
};

struct FakeReceiver {
    ReceiverScript script;
    ZmodemDecoder decoder;
    // The receiver's bytes, each readable from its time on: an answer to
    // a write can come once the write has crossed the line.
    std::deque<std::pair<uint64_t, uint8_t>> incoming;
    uint64_t lineFreeAt = 0;
    bool dataHeadersCrc32 = false;
    std::vector<Bytes> writes;
    std::vector<ZmodemHeader> headers; // every header the sender wrote
    std::vector<StoredFile> files;
    uint32_t position = 0; // of the current file, as stored
    bool inSync = true;    // takes data (false after a ZRPOS until a ZDATA at position)
    int subpackets = 0;
    bool overAndOut = false;
    bool abortSeen = false;
    uint64_t nowMs = 1000;
    uint64_t lastQueryAt = 0;
    uint32_t largestUnacknowledged = 0; // data bytes taken since the last ZACK, at most
    uint32_t sinceAck = 0;
};

FakeReceiver fake;

void Say(const ZmodemHeader& header) {
    if (fake.script.silent) {
        return;
    }
    ZmodemEncoder encoder;
    StartZmodemEncoder(&encoder, false);
    uint8_t out[ZMODEM_HEADER_MAX];
    const uint32_t length = EncodeZmodemHexHeader(&encoder, header, out);
    if (!fake.headers.empty() &&
        fake.script.garbleAnswersTo == static_cast<int>(fake.headers.back().type)) {
        out[8] ^= 0x01; // one hex digit
        fake.script.garbleAnswersTo = -1;
    }
    for (uint32_t i = 0; i < length; ++i) {
        fake.incoming.emplace_back(fake.lineFreeAt, out[i]);
    }
}

void SayInit() {
    ZmodemHeader header = ZmodemFlagsHeader(ZRINIT, fake.script.flags);
    header.bytes[0] = static_cast<uint8_t>(fake.script.bufferSize);
    header.bytes[1] = static_cast<uint8_t>(fake.script.bufferSize >> 8);
    Say(header);
}

void TakeSubpacket() {
    fake.subpackets += 1;
    const bool reject = fake.script.rejectForEver
                            ? fake.subpackets >= fake.script.rejectSubpacket.begin()->first
                            : fake.script.rejectSubpacket.count(fake.subpackets) != 0;
    if (fake.script.twoPositionsAtSubpacket == fake.subpackets) {
        Say(ZmodemPositionHeader(ZRPOS, fake.position));
        Say(ZmodemPositionHeader(ZRPOS, fake.position - 1024));
        fake.position -= 1024; // it dropped the subpacket before too
        fake.files.back().data.resize(fake.position);
        fake.inSync = false;
        return;
    }
    if (fake.script.cancelAtSubpacket == fake.subpackets) {
        for (int i = 0; i < 10; ++i) {
            fake.incoming.emplace_back(fake.lineFreeAt, ZDLE);
        }
        return;
    }
    if (reject) {
        const int times =
            fake.script.rejectForEver ? 1 : fake.script.rejectSubpacket[fake.subpackets];
        for (int i = 0; i < times; ++i) {
            Say(ZmodemPositionHeader(ZRPOS, fake.position));
        }
        fake.inSync = false;
        return;
    }
    Bytes& data = fake.files.back().data;
    data.insert(data.end(), fake.decoder.data, fake.decoder.data + fake.decoder.dataLength);
    fake.position += fake.decoder.dataLength;
    fake.sinceAck += fake.decoder.dataLength;
    fake.largestUnacknowledged = std::max(fake.largestUnacknowledged, fake.sinceAck);
    const uint8_t end = fake.decoder.subpacketEnd;
    if ((end == ZCRCQ || end == ZCRCW) && fake.script.answerQueries) {
        Say(ZmodemPositionHeader(ZACK, fake.position));
        fake.sinceAck = 0;
    }
}

void TakeHeader(const ZmodemHeader& header) {
    fake.headers.push_back(header);
    switch (header.type) {
    case ZRQINIT:
        SayInit();
        break;
    case ZFILE:
        break; // answered after its subpacket
    case ZDATA:
        fake.dataHeadersCrc32 = fake.decoder.headerCrc32;
        if (ZmodemHeaderPosition(header) != fake.position) {
            Say(ZmodemPositionHeader(ZRPOS, fake.position));
            fake.inSync = false;
        } else {
            fake.inSync = true;
        }
        break;
    case ZEOF:
        if (ZmodemHeaderPosition(header) == fake.position && fake.script.answerEof) {
            SayInit();
        }
        break;
    case ZFIN:
        if (fake.script.answerFin) {
            Say(ZmodemPositionHeader(ZFIN, 0));
        }
        break;
    default:
        break;
    }
}

void TakeFileInfo() {
    const size_t index = fake.files.size();
    StoredFile file;
    file.info.assign(reinterpret_cast<const char*>(fake.decoder.data), fake.decoder.dataLength);
    fake.files.push_back(file);
    fake.position = fake.script.resumeAt.count(index) ? fake.script.resumeAt[index] : 0;
    fake.files.back().data.assign(fake.position, 0);
    if (fake.script.skip.count(index) != 0) {
        fake.files.back().skipped = true;
        Say(ZmodemPositionHeader(ZSKIP, 0));
        return;
    }
    Say(ZmodemPositionHeader(ZRPOS, fake.position));
}

} // namespace

SerialPort serialPort;

uint64_t GetTickCount64() {
    return fake.nowMs;
}

uint32_t ReadUART(uint8_t* buffer) {
    return ReadUARTWithin(buffer, READ_TIMEOUT_MS);
}

uint32_t ReadUARTWithin(uint8_t* buffer, uint32_t waitMs) {
    const uint64_t wait = waitMs < READ_TIMEOUT_MS ? waitMs : READ_TIMEOUT_MS;
    if (fake.incoming.empty() || fake.incoming.front().first > fake.nowMs + wait) {
        fake.nowMs += wait;
        return 0;
    }
    if (fake.incoming.front().first > fake.nowMs) {
        fake.nowMs = fake.incoming.front().first;
    }
    *buffer = fake.incoming.front().second;
    fake.incoming.pop_front();
    return 1;
}

uint32_t WriteUART(const uint8_t* buffer, uint32_t length) {
    fake.writes.emplace_back(buffer, buffer + length);
    // At 115200 baud, 10 bits a byte, behind what was written before.
    fake.lineFreeAt = std::max(fake.lineFreeAt, fake.nowMs) + (length * 10000 + 115199) / 115200;
    if (length >= ZMODEM_ABORT_CANS && std::all_of(buffer, buffer + ZMODEM_ABORT_CANS,
                                                   [](uint8_t byte) { return byte == ZDLE; })) {
        fake.abortSeen = true;
        return length;
    }
    if (length == 2 && buffer[0] == 'O' && buffer[1] == 'O') {
        fake.overAndOut = true;
        return length;
    }
    for (uint32_t i = 0; i < length; ++i) {
        switch (ZmodemDecodeByte(&fake.decoder, buffer[i])) {
        case ZMODEM_HEADER:
            TakeHeader(fake.decoder.header);
            break;
        case ZMODEM_BAD_HEADER:
        case ZMODEM_BAD_SUBPACKET:
            ADD_FAILURE() << "the sender wrote a frame that does not decode, write "
                          << fake.writes.size();
            break;
        case ZMODEM_SUBPACKET:
            if (fake.headers.back().type == ZFILE) {
                TakeFileInfo();
            } else if (fake.inSync) {
                TakeSubpacket();
            }
            break;
        default:
            break;
        }
    }
    return length;
}

namespace {

Bytes FileOf(size_t size, uint32_t seed) {
    Bytes data(size);
    for (uint8_t& byte : data) {
        seed = seed * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(seed >> 16);
    }
    return data;
}

template <size_t N> std::string Info(const char (&text)[N]) {
    return std::string(text, N - 1);
}

FileFacts KnownFacts(uint32_t index) {
    return FileFacts{1700000000u + index, 0100644};
}

class ZmodemTest : public testing::Test {
  protected:
    void SetUp() override {
        fake = FakeReceiver{};
        StartZmodemDecoder(&fake.decoder);
        serialPort = SerialPort{};
        serialPort.baudRate = 115200;
        zmodemTransfer = ZmodemTransfer{};
        transferRunning = false;
    }

    // Starts the batch and steps it to its end (or maxSteps).
    void Run(const std::vector<const Bytes*>& files, StartUpOptions options = {},
             int maxSteps = 200000) {
        static const char* const NAMES[] = {"dir/a.bin", "b.bin", "c.bin", "d.bin"};
        const FileFacts first = KnownFacts(0);
        ASSERT_EQ(ZmodemStart(NAMES[0], files[0]->data(), static_cast<uint32_t>(files[0]->size()),
                              &first),
                  1);
        for (size_t i = 1; i < files.size(); ++i) {
            const FileFacts facts = KnownFacts(static_cast<uint32_t>(i));
            ASSERT_EQ(ZmodemAddFile(NAMES[i], files[i]->data(),
                                    static_cast<uint32_t>(files[i]->size()), &facts),
                      1);
        }
        ZmodemStartUp(&options);
        if (fake.script.answerAtStart && !options.requestTaken) {
            SayInit();
        }
        transferRunning = true;
        for (int steps = 0; transferRunning && steps < maxSteps; ++steps) {
            ZmodemStep();
        }
    }

    // Every ZDATA header's position, in order.
    std::vector<uint32_t> DataHeaderPositions() const {
        std::vector<uint32_t> positions;
        for (const ZmodemHeader& header : fake.headers) {
            if (header.type == ZDATA) {
                positions.push_back(ZmodemHeaderPosition(header));
            }
        }
        return positions;
    }

    int HeadersOf(uint8_t type) const {
        return static_cast<int>(
            std::count_if(fake.headers.begin(), fake.headers.end(),
                          [type](const ZmodemHeader& h) { return h.type == type; }));
    }
};

TEST_F(ZmodemTest, BatchWithAnEmptyFileArrivesWhole) {
    const Bytes a = FileOf(100000, 1);
    const Bytes empty;
    const Bytes c = FileOf(1025, 3);
    Run({&a, &empty, &c});
    ASSERT_EQ(zmodemTransfer.status, TRANSFER_DONE);
    ASSERT_EQ(fake.files.size(), 3u);
    EXPECT_EQ(fake.files[0].data, a);
    EXPECT_EQ(fake.files[1].data, empty);
    EXPECT_EQ(fake.files[2].data, c);
    // The base name, NUL, the size, the time and the mode in octal, serial
    // 0, the files and bytes still to go, NUL.
    EXPECT_EQ(fake.files[0].info, Info("a.bin\0"
                                       "100000 14524770400 100644 0 3 101025\0"));
    EXPECT_EQ(fake.files[1].info, Info("b.bin\0"
                                       "0 14524770401 100644 0 2 1025\0"));
    EXPECT_TRUE(fake.overAndOut);
    EXPECT_FALSE(fake.abortSeen);
    // CRC-32 headers, as the ZRINIT allows.
    EXPECT_TRUE(fake.dataHeadersCrc32);
    const TransferView view = ZmodemView();
    EXPECT_EQ(view.filesStored, 3u);
    EXPECT_EQ(view.protocol, PROTOCOL_ZMODEM);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_NE(ZmodemFileTimes(i).storedAt, 0u);
        EXPECT_FALSE(ZmodemFileTimes(i).skipped);
    }
    // One frame per file: the stream never stopped.
    EXPECT_EQ(DataHeaderPositions(), (std::vector<uint32_t>{0, 0}));
}

TEST_F(ZmodemTest, ChecksAndEscapesAsTheReceiverAsks) {
    const Bytes file = FileOf(5000, 7);
    struct Case {
        uint8_t flags;
        bool crc32;
        bool controlsRaw; // control bytes may go raw
    };
    for (const Case& test :
         {Case{CANFDX | CANOVIO, false, true}, Case{CANFDX | CANOVIO | CANFC32, true, true},
          Case{CANFDX | CANOVIO | CANFC32 | ESCCTL, true, false}}) {
        SetUp();
        fake.script.flags = test.flags;
        Run({&file});
        ASSERT_EQ(zmodemTransfer.status, TRANSFER_DONE) << int(test.flags);
        EXPECT_EQ(fake.files[0].data, file);
        EXPECT_EQ(fake.dataHeadersCrc32, test.crc32);
        bool rawControl = false;
        for (size_t i = 0; i < fake.writes.size(); ++i) {
            if (fake.writes[i].size() > 1 && fake.writes[i][1] == ZPAD) {
                continue; // a hex header ends with CR LF, as it must
            }
            for (size_t j = 0; j < fake.writes[i].size(); ++j) {
                const uint8_t byte = fake.writes[i][j];
                const bool escaped = j > 0 && fake.writes[i][j - 1] == ZDLE;
                rawControl |=
                    (byte & 0x60) == 0 && byte != ZDLE && !escaped && fake.writes[i][0] != 'O';
            }
        }
        EXPECT_EQ(rawControl, test.controlsRaw) << int(test.flags);
    }
}

TEST_F(ZmodemTest, ResumesWhereTheReceiverAsks) {
    const Bytes file = FileOf(50000, 11);
    fake.script.resumeAt[0] = 20000;
    Run({&file});
    ASSERT_EQ(zmodemTransfer.status, TRANSFER_DONE);
    EXPECT_EQ(DataHeaderPositions(), (std::vector<uint32_t>{20000}));
    EXPECT_TRUE(std::equal(file.begin() + 20000, file.end(), fake.files[0].data.begin() + 20000));
    EXPECT_EQ(ZmodemFileTimes(0).resumedFrom, 20000u);
    EXPECT_EQ(ZmodemView().resumedFrom, 20000u);
}

TEST_F(ZmodemTest, SkippedFilesAreNoFailure) {
    const Bytes a = FileOf(3000, 1);
    const Bytes b = FileOf(4000, 2);
    fake.script.skip[0] = true;
    Run({&a, &b});
    ASSERT_EQ(zmodemTransfer.status, TRANSFER_DONE);
    EXPECT_TRUE(ZmodemFileTimes(0).skipped);
    EXPECT_FALSE(ZmodemFileTimes(1).skipped);
    EXPECT_EQ(fake.files[1].data, b);
    // Skipping the last file ends the batch as well.
    SetUp();
    fake.script.skip[0] = true;
    Run({&a});
    EXPECT_EQ(zmodemTransfer.status, TRANSFER_DONE);
    EXPECT_TRUE(ZmodemFileTimes(0).skipped);
    EXPECT_TRUE(fake.overAndOut);
}

TEST_F(ZmodemTest, RewindsToTheRequestedPositionAndCountsABurstOnce) {
    const Bytes file = FileOf(40000, 5);
    // Subpacket 5 damaged; the receiver asks three times in a row, as a
    // storm does, before the rewound data can have reached it.
    fake.script.rejectSubpacket[5] = 3;
    Run({&file});
    ASSERT_EQ(zmodemTransfer.status, TRANSFER_DONE);
    EXPECT_EQ(fake.files[0].data, file);
    EXPECT_EQ(DataHeaderPositions(), (std::vector<uint32_t>{0, 4096}));
    // A second damage at the same place later is a new request.
    SetUp();
    fake.script.rejectSubpacket[5] = 1;
    fake.script.rejectSubpacket[6] = 1;
    Run({&file});
    ASSERT_EQ(zmodemTransfer.status, TRANSFER_DONE);
    EXPECT_EQ(DataHeaderPositions(), (std::vector<uint32_t>{0, 4096, 4096}));
    EXPECT_EQ(fake.files[0].data, file);
}

// Two requests read before the next write: the open frame still ends before
// the next ZDATA header.
TEST_F(ZmodemTest, TwoRewindsBeforeAWriteEndTheFrameOnce) {
    const Bytes file = FileOf(20000, 6);
    fake.script.twoPositionsAtSubpacket = 6;
    Run({&file});
    ASSERT_EQ(zmodemTransfer.status, TRANSFER_DONE);
    EXPECT_EQ(fake.files[0].data, file);
    EXPECT_EQ(DataHeaderPositions(), (std::vector<uint32_t>{0, 4096}));
}

TEST_F(ZmodemTest, GivesUpOnAPositionAskedForTenTimes) {
    const Bytes file = FileOf(40000, 5);
    fake.script.rejectSubpacket[3] = 1;
    fake.script.rejectForEver = true;
    Run({&file});
    EXPECT_EQ(zmodemTransfer.status, TRANSFER_FAILED);
    EXPECT_EQ(ZmodemView().failReason, FAILED_SAME_POSITION);
    EXPECT_EQ(ZmodemView().bytesAcknowledged, 2048u);
    EXPECT_TRUE(fake.abortSeen);
}

TEST_F(ZmodemTest, SegmentsForAReceiverThatCannotOverlap) {
    const Bytes file = FileOf(10000, 9);
    fake.script.flags = CANFDX | CANFC32; // no CANOVIO
    fake.script.bufferSize = 2048;
    Run({&file});
    ASSERT_EQ(zmodemTransfer.status, TRANSFER_DONE);
    EXPECT_EQ(fake.files[0].data, file);
    EXPECT_LE(fake.largestUnacknowledged, 2048u);
    EXPECT_EQ(DataHeaderPositions(), (std::vector<uint32_t>{0, 2048, 4096, 6144, 8192}));
}

TEST_F(ZmodemTest, WindowForABufferThatOverlaps) {
    const Bytes file = FileOf(10000, 9);
    fake.script.bufferSize = 2048; // CANOVIO: a window with ZCRCQ
    Run({&file});
    ASSERT_EQ(zmodemTransfer.status, TRANSFER_DONE);
    EXPECT_EQ(fake.files[0].data, file);
    EXPECT_LE(fake.largestUnacknowledged, 2048u);
    EXPECT_EQ(DataHeaderPositions(), (std::vector<uint32_t>{0}));
}

TEST_F(ZmodemTest, AWindowWithoutAcknowledgementsResynchronizes) {
    const Bytes file = FileOf(64 * 1024, 4);
    fake.script.answerQueries = false;
    Run({&file}, {}, 2000);
    // It stopped at the window, then sent from what the receiver had
    // confirmed, which it corrects with its own position.
    const std::vector<uint32_t> positions = DataHeaderPositions();
    ASSERT_GE(positions.size(), 2u);
    EXPECT_EQ(positions[1], 0u);
    EXPECT_LE(fake.files[0].data.size(), 64u * 1024);
}

TEST_F(ZmodemTest, GarbledAnswersGetTheHeaderAgain) {
    const Bytes file = FileOf(3000, 2);
    for (uint8_t type : {ZRQINIT, ZFILE, ZEOF, ZFIN}) {
        SetUp();
        fake.script.answerAtStart = false;
        fake.script.garbleAnswersTo = type;
        Run({&file});
        ASSERT_EQ(zmodemTransfer.status, TRANSFER_DONE) << int(type);
        EXPECT_EQ(fake.files.back().data, file) << int(type);
        EXPECT_EQ(HeadersOf(type), 2) << int(type);
    }
}

TEST_F(ZmodemTest, ReceiverCancelEndsWithoutAnAbortOfOurOwn) {
    const Bytes file = FileOf(20000, 2);
    fake.script.cancelAtSubpacket = 4;
    Run({&file});
    EXPECT_EQ(zmodemTransfer.status, TRANSFER_CANCELLED);
    EXPECT_FALSE(fake.abortSeen);
}

TEST_F(ZmodemTest, SilencesTimeOutWithTheirReasons) {
    const Bytes file = FileOf(2000, 2);
    // Never asked: only the ZRQINIT went out, and no abort.
    fake.script.answerAtStart = false;
    fake.script.silent = true;
    Run({&file});
    EXPECT_EQ(ZmodemView().failReason, FAILED_NO_FIRST_REQUEST);
    EXPECT_FALSE(fake.abortSeen);
    EXPECT_EQ(HeadersOf(ZRQINIT), 1);

    SetUp();
    fake.script.answerEof = false;
    Run({&file});
    EXPECT_EQ(ZmodemView().failReason, FAILED_NO_ANSWER);
    EXPECT_TRUE(fake.abortSeen);
    EXPECT_GT(HeadersOf(ZEOF), 1); // asked again meanwhile

    SetUp();
    fake.script.answerFin = false;
    Run({&file});
    EXPECT_EQ(zmodemTransfer.status, TRANSFER_FAILED);
    EXPECT_EQ(ZmodemView().failReason, FAILED_END_NOT_ACKNOWLEDGED);
    EXPECT_FALSE(fake.overAndOut);
}

TEST_F(ZmodemTest, InterruptAbortsOnlyAReceiverThatListens) {
    const Bytes file = FileOf(200000, 2);
    ASSERT_EQ(ZmodemStart("a.bin", file.data(), 200000), 1);
    transferRunning = true;
    ZmodemStep(); // the start: ZRQINIT, which no receiver answered yet
    ZmodemInterrupt();
    EXPECT_EQ(ZmodemView().failReason, FAILED_INTERRUPTED);
    EXPECT_FALSE(fake.abortSeen);

    SetUp();
    Run({&file}, {}, 40);
    ASSERT_EQ(zmodemTransfer.status, TRANSFER_ACTIVE);
    ZmodemInterrupt();
    EXPECT_TRUE(fake.abortSeen);
    const Bytes& abort = fake.writes.back();
    EXPECT_EQ(abort, (Bytes{0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 8, 8, 8, 8, 8, 8, 8, 8,
                            8, 8}));
}

TEST_F(ZmodemTest, AnAnnouncementReadByTheCallerIsTheFirstRequest) {
    const Bytes file = FileOf(3000, 2);
    // The rest of rz's ZRINIT after the "*", ZDLE, "B01" the caller read.
    const std::string rest = "00000023be50\r\x8a\x11";
    for (char byte : rest) {
        fake.incoming.emplace_back(0, static_cast<uint8_t>(byte));
    }
    StartUpOptions options = {};
    options.requestTaken = true;
    options.keepInput = true;
    Run({&file}, options);
    ASSERT_EQ(zmodemTransfer.status, TRANSFER_DONE);
    EXPECT_EQ(HeadersOf(ZRQINIT), 0);
    EXPECT_EQ(fake.files[0].data, file);

    // The rest lost: it asks again.
    SetUp();
    Run({&file}, options);
    ASSERT_EQ(zmodemTransfer.status, TRANSFER_DONE);
    EXPECT_EQ(HeadersOf(ZRQINIT), 1);
}

TEST(ZmodemFileInfoTest, FieldsAsFarAsKnown) {
    uint8_t info[ZMODEM_SUBPACKET_MAX];
    struct Case {
        FileFacts facts;
        std::string expected;
    };
    for (const Case& test : {Case{{0, 0},
                                  Info("x.bin\0"
                                       "12\0")},
                             Case{{8, 0},
                                  Info("x.bin\0"
                                       "12 10\0")},
                             Case{{8, 0100755},
                                  Info("x.bin\0"
                                       "12 10 100755 0 1 12\0")}}) {
        const uint32_t length = BuildZmodemFileInfo(info, "x.bin", 12, test.facts, 1, 12);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(info), length), test.expected);
    }
    const std::string longName(1100, 'n');
    EXPECT_EQ(BuildZmodemFileInfo(info, longName.c_str(), 1, {0, 0}, 1, 1), 0u);
}

} // namespace
