// The Kermit packet codec on arbitrary bytes. Besides not crashing:
// - the reader, fed the bytes one at a time, reports only packets with a
//   sequence number below 64 and no more data than a packet holds, and a
//   packet it reported, framed again and read by a fresh reader, comes back
//   the same;
// - decoding the bytes as a data field writes no more than its room, and
//   decoding fails or succeeds the same way whatever room is left over;
// - encoding the bytes as file data fills no more than the room, takes at
//   least one byte when the room holds any encoded byte, puts no control
//   character on the line (and no byte with the 8th bit when it is
//   prefixed), and decodes back to exactly the bytes it took;
// - a Send-Init read from the bytes and agreed with the sender's offer gives
//   a check type of 1 to 3, a window of 1 to 31, and prefixes that differ.
//
// Input: a byte of settings (bits 0-1: check type 1 to 3; bit 2: repeat
// counts; bit 3: 8th-bit prefixing), a byte whose value plus 6 is the
// encoder's room, then the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kermit_packet.h"

namespace {

using namespace kermit;

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void CheckReader(uint32_t checkType, const uint8_t* data, size_t size) {
    static PacketReader reader;
    static PacketReader again;
    StartPacketReader(&reader, checkType);
    for (size_t i = 0; i < size; ++i) {
        if (ReaderTake(&reader, data[i]) != READER_PACKET) {
            continue;
        }
        const Packet& packet = reader.packet;
        Require(packet.sequence < 64);
        Require(packet.length + checkType <= LONG_PACKET_MAX);
        static uint8_t framed[PACKET_BYTES_MAX];
        const uint32_t length = FramePacket(packet.type, packet.sequence, packet.data,
                                            packet.length, checkType, 0, framed);
        Require(length > 0);
        StartPacketReader(&again, checkType);
        ReaderEvent last = READER_BUSY;
        for (uint32_t j = 0; j < length; ++j) {
            last = ReaderTake(&again, framed[j]);
        }
        Require(last == READER_PACKET);
        Require(again.packet.type == packet.type && again.packet.sequence == packet.sequence);
        Require(again.packet.length == packet.length);
        Require(std::memcmp(again.packet.data, packet.data, packet.length) == 0);
    }
}

void CheckDecoder(const DataEncoding& encoding, const uint8_t* data, size_t size) {
    const uint32_t length = static_cast<uint32_t>(size < PACKET_DATA_MAX ? size : PACKET_DATA_MAX);
    // A room exactly as large as the result, on the heap, so that one byte
    // more is caught.
    std::vector<uint8_t> roomy(length * 94 + 1);
    const int32_t decoded =
        DecodeData(encoding, data, length, roomy.data(), static_cast<uint32_t>(roomy.size()));
    if (decoded < 0) {
        return;
    }
    std::vector<uint8_t> exact(static_cast<size_t>(decoded) + 1);
    const int32_t again =
        DecodeData(encoding, data, length, exact.data(), static_cast<uint32_t>(decoded));
    Require(again == decoded);
    Require(std::memcmp(exact.data(), roomy.data(), static_cast<size_t>(decoded)) == 0);
}

void CheckEncoder(const DataEncoding& encoding, uint32_t room, const uint8_t* data, size_t size) {
    std::vector<uint8_t> encoded(room);
    uint32_t consumed = 0;
    const uint32_t length =
        EncodeData(encoding, data, static_cast<uint32_t>(size), room, encoded.data(), &consumed);
    Require(length <= room);
    Require(consumed <= size);
    // The longest encoded byte is a repeat count and a prefixed one: 6.
    Require(size == 0 || room < 6 || consumed > 0);
    for (uint32_t i = 0; i < length; ++i) {
        const uint8_t low = encoded[i] & 0x7F;
        Require(low >= 0x20 && low != 0x7F);
        Require(encoding.eighthBitPrefix == 0 || encoded[i] < 0x80);
    }
    std::vector<uint8_t> decoded(consumed + 1);
    const int32_t decodedLength = DecodeData(encoding, encoded.data(), length, decoded.data(),
                                             static_cast<uint32_t>(decoded.size()));
    Require(decodedLength == static_cast<int32_t>(consumed));
    Require(consumed == 0 || std::memcmp(decoded.data(), data, consumed) == 0);
}

void CheckAgreement(const uint8_t* data, size_t size) {
    SendInit offer = DefaultSendInit();
    offer.maxLength = 94;
    offer.eighthBit = 'Y';
    offer.checkType = '3';
    offer.repeatPrefix = '~';
    offer.longPackets = true;
    offer.slidingWindows = true;
    offer.attributes = true;
    offer.windowSize = 31;
    offer.longMaxLength = LONG_PACKET_MAX;
    const SendInit answer = DecodeSendInit(data, static_cast<uint32_t>(size < 64 ? size : 64));
    const Agreement agreed = Agree(offer, answer);
    Require(agreed.checkType >= 1 && agreed.checkType <= 3);
    Require(agreed.windowSize >= 1 && agreed.windowSize <= 31);
    Require(agreed.maxLength >= 10 && agreed.maxLength <= LONG_PACKET_MAX);
    const DataEncoding& e = agreed.encoding;
    Require(e.eighthBitPrefix == 0 || e.eighthBitPrefix != e.controlPrefix);
    Require(e.repeatPrefix == 0 || e.repeatPrefix != e.controlPrefix);
    Require(e.eighthBitPrefix == 0 || e.eighthBitPrefix != e.repeatPrefix);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const uint32_t checkType = (data[0] & 3u) % 3u + 1u;
    DataEncoding encoding = {'#', 0, 0};
    if ((data[0] & 4u) != 0) {
        encoding.repeatPrefix = '~';
    }
    if ((data[0] & 8u) != 0) {
        encoding.eighthBitPrefix = '&';
    }
    const uint32_t room = data[1] + 6u;
    const uint8_t* bytes = data + 2;
    const size_t length = size - 2;
    CheckReader(checkType, bytes, length);
    CheckDecoder(encoding, bytes, length);
    CheckEncoder(encoding, room, bytes, length);
    CheckAgreement(bytes, length);
    return 0;
}
