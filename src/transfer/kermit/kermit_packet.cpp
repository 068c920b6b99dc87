#include "kermit_packet.h"

#include <cstring>

namespace kermit {

namespace {

// Reader states.
constexpr uint32_t READ_MARK = 0;
constexpr uint32_t READ_HEADER = 1;
constexpr uint32_t READ_BODY = 2;

// Defaults of the Send-Init fields a side leaves out.
constexpr uint32_t DEFAULT_MAX_LENGTH = 80;
constexpr uint32_t DEFAULT_TIMEOUT_SECONDS = 5;
// A receiver that takes long packets but names no length takes this much.
constexpr uint32_t DEFAULT_LONG_MAX_LENGTH = 500;
constexpr uint32_t WINDOW_MAX = 31;

// CAPAS bits: another CAPAS byte follows; long packets; sliding windows;
// attribute packets.
constexpr uint32_t CAPAS_MORE = 1;
constexpr uint32_t CAPAS_LONG_PACKETS = 2;
constexpr uint32_t CAPAS_SLIDING_WINDOWS = 4;
constexpr uint32_t CAPAS_ATTRIBUTES = 8;

uint8_t Type1Check(uint32_t sum) {
    return ToChar((sum + ((sum & 0xC0) >> 6)) & 0x3F);
}

uint32_t Sum(const uint8_t* data, uint32_t length) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) {
        sum += data[i];
    }
    return sum;
}

// A character that may serve as a prefix: printable, and not one that
// could be taken for a control character made printable.
bool ValidPrefix(uint8_t character) {
    return (character >= 33 && character <= 62) || (character >= 96 && character <= 126);
}

// Whether the low seven bits of a byte make it a control character.
bool IsControl(uint8_t byte) {
    const uint8_t low = byte & 0x7F;
    return low < 32 || low == 127;
}

// The encoded form of one byte; returns its length (at most 4).
uint32_t EncodeByte(const DataEncoding& encoding, uint8_t byte, uint8_t out[4]) {
    uint32_t length = 0;
    if (encoding.eighthBitPrefix != 0 && (byte & 0x80) != 0) {
        out[length++] = encoding.eighthBitPrefix;
        byte &= 0x7F;
    }
    const uint8_t low = byte & 0x7F;
    if (IsControl(byte)) {
        out[length++] = encoding.controlPrefix;
        out[length++] = Ctl(byte);
    } else if (low == encoding.controlPrefix ||
               (encoding.eighthBitPrefix != 0 && low == encoding.eighthBitPrefix) ||
               (encoding.repeatPrefix != 0 && low == encoding.repeatPrefix)) {
        out[length++] = encoding.controlPrefix;
        out[length++] = byte;
    } else {
        out[length++] = byte;
    }
    return length;
}

} // namespace

uint16_t KermitCrc16(const uint8_t* data, uint32_t length) {
    uint16_t crc = 0;
    for (uint32_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1u) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0x8408u)
                                  : static_cast<uint16_t>(crc >> 1);
        }
    }
    return crc;
}

uint32_t BlockCheck(uint32_t type, const uint8_t* data, uint32_t length, uint8_t check[3]) {
    if (type == 3) {
        const uint16_t crc = KermitCrc16(data, length);
        check[0] = ToChar((crc >> 12) & 0x0F);
        check[1] = ToChar((crc >> 6) & 0x3F);
        check[2] = ToChar(crc & 0x3F);
        return 3;
    }
    const uint32_t sum = Sum(data, length);
    if (type == 2) {
        check[0] = ToChar((sum >> 6) & 0x3F);
        check[1] = ToChar(sum & 0x3F);
        return 2;
    }
    check[0] = Type1Check(sum);
    return 1;
}

uint32_t FramePacket(uint8_t type, uint32_t sequence, const uint8_t* data, uint32_t dataLength,
                     uint32_t checkType, uint8_t eol, uint8_t packet[PACKET_BYTES_MAX]) {
    const uint32_t checkLength = checkType == 2 || checkType == 3 ? checkType : 1;
    if (dataLength + checkLength > LONG_PACKET_MAX) {
        return 0;
    }
    uint32_t length = 0;
    packet[length++] = MARK;
    if (2 + dataLength + checkLength <= NORMAL_PACKET_MAX) {
        packet[length++] = ToChar(2 + dataLength + checkLength);
        packet[length++] = ToChar(sequence & 0x3F);
        packet[length++] = type;
    } else {
        const uint32_t extended = dataLength + checkLength;
        packet[length++] = ToChar(0);
        packet[length++] = ToChar(sequence & 0x3F);
        packet[length++] = type;
        packet[length++] = ToChar(extended / 95);
        packet[length++] = ToChar(extended % 95);
        packet[length] = Type1Check(Sum(packet + 1, 5));
        ++length;
    }
    if (dataLength > 0) {
        std::memcpy(packet + length, data, dataLength);
        length += dataLength;
    }
    length += BlockCheck(checkLength, packet + 1, length - 1, packet + length);
    if (eol != 0) {
        packet[length++] = eol;
    }
    return length;
}

uint32_t EncodeData(const DataEncoding& encoding, const uint8_t* data, uint32_t length,
                    uint32_t room, uint8_t* encoded, uint32_t* consumed) {
    uint32_t written = 0;
    uint32_t taken = 0;
    while (taken < length) {
        const uint8_t byte = data[taken];
        uint32_t run = 1;
        if (encoding.repeatPrefix != 0) {
            while (taken + run < length && data[taken + run] == byte && run < 94) {
                ++run;
            }
        }
        uint8_t unit[4];
        const uint32_t unitLength = EncodeByte(encoding, byte, unit);
        // A run pays for its two characters from three bytes on.
        if (run >= 3) {
            if (written + 2 + unitLength > room) {
                break;
            }
            encoded[written++] = encoding.repeatPrefix;
            encoded[written++] = ToChar(run);
            std::memcpy(encoded + written, unit, unitLength);
            written += unitLength;
            taken += run;
            continue;
        }
        if (written + unitLength > room) {
            break;
        }
        std::memcpy(encoded + written, unit, unitLength);
        written += unitLength;
        taken += 1;
    }
    *consumed = taken;
    return written;
}

int32_t DecodeData(const DataEncoding& encoding, const uint8_t* encoded, uint32_t length,
                   uint8_t* decoded, uint32_t decodedRoom) {
    uint32_t out = 0;
    uint32_t i = 0;
    while (i < length) {
        uint8_t character = encoded[i++];
        uint32_t count = 1;
        if (encoding.repeatPrefix != 0 && character == encoding.repeatPrefix) {
            if (i + 1 >= length) {
                return -1;
            }
            count = UnChar(encoded[i++]);
            if (count == 0 || count > 94) {
                return -1;
            }
            character = encoded[i++];
        }
        uint8_t eighthBit = 0;
        if (encoding.eighthBitPrefix != 0 && character == encoding.eighthBitPrefix) {
            if (i >= length) {
                return -1;
            }
            eighthBit = 0x80;
            character = encoded[i++];
        }
        if (character == encoding.controlPrefix) {
            if (i >= length) {
                return -1;
            }
            character = encoded[i++];
            const uint8_t low = character & 0x7F;
            if (low >= 0x3F && low <= 0x5F) {
                character = Ctl(character);
            }
        }
        character |= eighthBit;
        if (count > decodedRoom - out) {
            return -1;
        }
        std::memset(decoded + out, character, count);
        out += count;
    }
    return static_cast<int32_t>(out);
}

SendInit DefaultSendInit() {
    SendInit init;
    init.maxLength = DEFAULT_MAX_LENGTH;
    init.timeoutSeconds = DEFAULT_TIMEOUT_SECONDS;
    init.padCount = 0;
    init.padCharacter = 0;
    init.endOfLine = CR;
    init.controlPrefix = '#';
    init.eighthBit = 'N';
    init.checkType = '1';
    init.repeatPrefix = ' ';
    init.longPackets = false;
    init.slidingWindows = false;
    init.attributes = false;
    init.windowSize = 1;
    init.longMaxLength = DEFAULT_LONG_MAX_LENGTH;
    return init;
}

uint32_t EncodeSendInit(const SendInit& init, uint8_t data[16]) {
    uint32_t length = 0;
    data[length++] = ToChar(init.maxLength);
    data[length++] = ToChar(init.timeoutSeconds);
    data[length++] = ToChar(init.padCount);
    data[length++] = Ctl(init.padCharacter);
    data[length++] = ToChar(init.endOfLine);
    data[length++] = init.controlPrefix;
    data[length++] = init.eighthBit;
    data[length++] = init.checkType;
    data[length++] = init.repeatPrefix;
    data[length++] = ToChar((init.longPackets ? CAPAS_LONG_PACKETS : 0) |
                            (init.slidingWindows ? CAPAS_SLIDING_WINDOWS : 0) |
                            (init.attributes ? CAPAS_ATTRIBUTES : 0));
    data[length++] = ToChar(init.windowSize);
    data[length++] = ToChar(init.longMaxLength / 95);
    data[length++] = ToChar(init.longMaxLength % 95);
    return length;
}

SendInit DecodeSendInit(const uint8_t* data, uint32_t length) {
    SendInit init = DefaultSendInit();
    // A field of a blank (or nothing) keeps its default.
    auto field = [&](uint32_t index) -> int {
        return index < length && data[index] != ' ' ? data[index] : -1;
    };
    if (field(0) >= 0 && UnChar(data[0]) <= NORMAL_PACKET_MAX && UnChar(data[0]) >= 10) {
        init.maxLength = UnChar(data[0]);
    }
    if (field(1) >= 0 && UnChar(data[1]) <= 94) {
        init.timeoutSeconds = UnChar(data[1]);
    }
    if (field(2) >= 0 && UnChar(data[2]) <= 94) {
        init.padCount = UnChar(data[2]);
    }
    if (field(3) >= 0) {
        init.padCharacter = Ctl(data[3]);
    }
    if (field(4) >= 0 && UnChar(data[4]) < 32) {
        init.endOfLine = static_cast<uint8_t>(UnChar(data[4]));
    }
    if (field(5) >= 0 && ValidPrefix(data[5])) {
        init.controlPrefix = data[5];
    }
    if (field(6) >= 0) {
        init.eighthBit = data[6];
    }
    if (field(7) >= 0 && data[7] >= '1' && data[7] <= '3') {
        init.checkType = data[7];
    }
    if (field(8) >= 0) {
        init.repeatPrefix = data[8];
    }
    uint32_t index = 9;
    if (index < length) {
        const uint32_t capas = UnChar(data[index]) & 0x3F;
        init.longPackets = (capas & CAPAS_LONG_PACKETS) != 0;
        init.slidingWindows = (capas & CAPAS_SLIDING_WINDOWS) != 0;
        init.attributes = (capas & CAPAS_ATTRIBUTES) != 0;
        // Further capability bytes, which this sender does not use.
        while (index < length && (UnChar(data[index]) & CAPAS_MORE) != 0) {
            ++index;
        }
        ++index;
    }
    if (index < length) {
        const uint32_t window = UnChar(data[index]);
        init.windowSize = window >= 1 && window <= WINDOW_MAX ? window : 1;
    }
    if (index + 2 < length) {
        const uint32_t longMax = UnChar(data[index + 1]) * 95 + UnChar(data[index + 2]);
        if (longMax > 0 && UnChar(data[index + 1]) < 95 && UnChar(data[index + 2]) < 95) {
            init.longMaxLength = longMax;
        }
    }
    return init;
}

Agreement Agree(const SendInit& offer, const SendInit& answer) {
    Agreement agreement;
    agreement.checkType = offer.checkType == answer.checkType ? offer.checkType - '0' : 1;
    // A long packet's length below a normal one's says nothing usable.
    if (offer.longPackets && answer.longPackets && answer.longMaxLength > NORMAL_PACKET_MAX) {
        agreement.maxLength =
            answer.longMaxLength < offer.longMaxLength ? answer.longMaxLength : offer.longMaxLength;
    } else {
        agreement.maxLength = answer.maxLength;
    }
    if (offer.slidingWindows && answer.slidingWindows) {
        agreement.windowSize =
            answer.windowSize < offer.windowSize ? answer.windowSize : offer.windowSize;
    } else {
        agreement.windowSize = 1;
    }
    agreement.attributes = offer.attributes && answer.attributes;
    agreement.timeoutMs = answer.timeoutSeconds * 1000;
    agreement.padCount = answer.padCount;
    agreement.padCharacter = answer.padCharacter;
    agreement.endOfLine = answer.endOfLine;
    agreement.encoding.controlPrefix = offer.controlPrefix;
    // 8th-bit prefixing only where one side asks for it with a prefix and
    // the other is willing ('Y'): a line of 8 data bits needs none.
    agreement.encoding.eighthBitPrefix = 0;
    if (offer.eighthBit == 'Y' && ValidPrefix(answer.eighthBit)) {
        agreement.encoding.eighthBitPrefix = answer.eighthBit;
    } else if (ValidPrefix(offer.eighthBit) &&
               (answer.eighthBit == 'Y' || answer.eighthBit == offer.eighthBit)) {
        agreement.encoding.eighthBitPrefix = offer.eighthBit;
    }
    agreement.encoding.repeatPrefix =
        ValidPrefix(offer.repeatPrefix) && answer.repeatPrefix == offer.repeatPrefix
            ? offer.repeatPrefix
            : 0;
    // Prefixes must differ, or a prefixed byte could not be read back.
    const DataEncoding& e = agreement.encoding;
    if (e.eighthBitPrefix == e.controlPrefix || e.eighthBitPrefix == e.repeatPrefix) {
        agreement.encoding.eighthBitPrefix = 0;
    }
    if (e.repeatPrefix == e.controlPrefix) {
        agreement.encoding.repeatPrefix = 0;
    }
    return agreement;
}

void StartPacketReader(PacketReader* reader, uint32_t checkType) {
    reader->checkType = checkType;
    reader->state = READ_MARK;
    reader->headerLength = 0;
    reader->expected = 0;
    reader->bodyLength = 0;
    reader->longPacket = false;
}

namespace {

// The header is complete: how much follows, or false when it is broken.
bool HeaderDone(PacketReader* reader) {
    const uint32_t checkLength = reader->checkType;
    if (reader->longPacket) {
        const uint8_t* h = reader->header;
        if (Type1Check(Sum(h, 5)) != h[5] || UnChar(h[3]) >= 95 || UnChar(h[4]) >= 95) {
            return false;
        }
        reader->expected = UnChar(h[3]) * 95 + UnChar(h[4]);
    } else {
        const uint32_t length = UnChar(reader->header[0]);
        if (length < 2 || length > NORMAL_PACKET_MAX) {
            return false;
        }
        reader->expected = length - 2;
    }
    return reader->expected >= checkLength && reader->expected <= PACKET_DATA_MAX + 3;
}

ReaderEvent BodyDone(PacketReader* reader) {
    const uint32_t checkLength = reader->checkType;
    const uint32_t dataLength = reader->bodyLength - checkLength;
    // The check covers everything from the length field to the data's end.
    uint8_t covered[6 + PACKET_DATA_MAX + 3];
    std::memcpy(covered, reader->header, reader->headerLength);
    std::memcpy(covered + reader->headerLength, reader->body, dataLength);
    uint8_t check[3];
    BlockCheck(checkLength, covered, reader->headerLength + dataLength, check);
    reader->state = READ_MARK;
    if (std::memcmp(check, reader->body + dataLength, checkLength) != 0) {
        return READER_BAD;
    }
    reader->packet.type = reader->header[2];
    reader->packet.sequence = UnChar(reader->header[1]) & 0x3F;
    std::memcpy(reader->packet.data, reader->body, dataLength);
    reader->packet.data[dataLength] = 0;
    reader->packet.length = dataLength;
    return READER_PACKET;
}

} // namespace

ReaderEvent ReaderTake(PacketReader* reader, uint8_t byte) {
    if (byte == MARK) {
        // A new packet, even in the middle of one: the old one was cut.
        const bool cut = reader->state != READ_MARK;
        reader->state = READ_HEADER;
        reader->headerLength = 0;
        reader->bodyLength = 0;
        reader->longPacket = false;
        return cut ? READER_BAD : READER_BUSY;
    }
    switch (reader->state) {
    case READ_HEADER:
        reader->header[reader->headerLength++] = byte;
        if (reader->headerLength == 1) {
            reader->longPacket = UnChar(byte) == 0;
            return READER_BUSY;
        }
        if (reader->headerLength < (reader->longPacket ? 6u : 3u)) {
            return READER_BUSY;
        }
        if (!HeaderDone(reader)) {
            reader->state = READ_MARK;
            return READER_BAD;
        }
        reader->state = READ_BODY;
        return READER_BUSY;
    case READ_BODY:
        reader->body[reader->bodyLength++] = byte;
        if (reader->bodyLength < reader->expected) {
            return READER_BUSY;
        }
        return BodyDone(reader);
    default:
        return READER_STRAY;
    }
}

} // namespace kermit
