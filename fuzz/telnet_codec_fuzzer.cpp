// The telnet and COM-PORT codec against an arbitrary server: its bytes are
// decoded in reads of arbitrary size into output buffers of arbitrary
// (small) size, each allocated to its exact size so that the sanitizers see
// any write past it. Besides not crashing:
// - every call takes no more than it was given, and takes something whenever
//   its output has room for what one byte can bring;
// - the device's data is never longer than what came in;
// - every reply is one well-formed negotiation (IAC, WILL, WONT, DO or
//   DONT, an option), no more replies than requests came, and agreement
//   (WILL or DO) only to BINARY, SGA and COM-PORT;
// - every COM-PORT answer kept is at most 64 bytes long;
// - the same bytes, escaped by the codec and decoded again by a fresh one,
//   come back unchanged and bring no reply.
//
// Input: a byte for the read size (1 to 64), one for the data buffer's size
// (1 to 32), one for the reply buffer's (3 to 18), then the server's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "telnet_codec.h"

namespace {

void Fail(const char* what) {
    std::fprintf(stderr, "telnet_codec_fuzzer: %s\n", what);
    std::abort();
}

bool IsNegotiation(uint8_t byte) {
    return byte == TELNET_WILL || byte == TELNET_WONT || byte == TELNET_DO || byte == TELNET_DONT;
}

bool MayAgreeTo(uint8_t option) {
    return option == TELNET_OPTION_BINARY || option == TELNET_OPTION_SGA ||
           option == TELNET_OPTION_COM_PORT;
}

void CheckReplies(const std::vector<uint8_t>& replies, size_t requests) {
    if (replies.size() % 3 != 0 || replies.size() / 3 > requests) {
        Fail("more replies than requests, or a reply cut short");
    }
    for (size_t i = 0; i < replies.size(); i += 3) {
        if (replies[i] != TELNET_IAC || !IsNegotiation(replies[i + 1])) {
            Fail("a reply that is no negotiation");
        }
        if ((replies[i + 1] == TELNET_WILL || replies[i + 1] == TELNET_DO) &&
            !MayAgreeTo(replies[i + 2])) {
            Fail("agreed to an option that is refused");
        }
    }
}

// Decodes the stream in reads of readSize into exactly sized buffers.
void DecodeInReads(const uint8_t* stream, size_t length, size_t readSize, size_t dataSize,
                   size_t replySize, std::vector<uint8_t>* data, std::vector<uint8_t>* replies,
                   TelnetCodec* codec) {
    std::vector<uint8_t> dataBuffer(dataSize);
    std::vector<uint8_t> replyBuffer(replySize);
    size_t position = 0;
    while (position < length) {
        const size_t chunk = length - position < readSize ? length - position : readSize;
        size_t chunkDone = 0;
        while (chunkDone < chunk) {
            TelnetOutput out = {dataBuffer.data(), dataSize, 0, replyBuffer.data(), replySize, 0};
            const size_t taken =
                TelnetDecode(codec, stream + position + chunkDone, chunk - chunkDone, &out);
            if (taken > chunk - chunkDone || out.dataLength > dataSize ||
                out.replyLength > replySize || out.dataLength > taken) {
                Fail("took or gave more than there was room for");
            }
            if (taken == 0) {
                Fail("took nothing although its output had room");
            }
            data->insert(data->end(), dataBuffer.begin(), dataBuffer.begin() + out.dataLength);
            replies->insert(replies->end(), replyBuffer.begin(),
                            replyBuffer.begin() + out.replyLength);
            chunkDone += taken;
        }
        position += chunk;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size < 3) {
        return 0;
    }
    const size_t readSize = 1 + input[0] % 64;
    const size_t dataSize = 1 + input[1] % 32;
    const size_t replySize = TELNET_REPLY_PER_BYTE + input[2] % 16;
    const uint8_t* stream = input + 3;
    const size_t length = size - 3;

    size_t requests = 0;
    for (size_t i = 0; i + 1 < length; ++i) {
        if (stream[i] == TELNET_IAC && IsNegotiation(stream[i + 1])) {
            ++requests;
        }
    }

    TelnetCodec codec;
    std::vector<uint8_t> offers(32);
    TelnetOutput start = {nullptr, 0, 0, offers.data(), offers.size(), 0};
    TelnetStart(&codec, &start);
    std::vector<uint8_t> data;
    std::vector<uint8_t> replies;
    DecodeInReads(stream, length, readSize, dataSize, replySize, &data, &replies, &codec);
    if (data.size() > length) {
        Fail("more data than came in");
    }
    CheckReplies(replies, requests);
    for (const ComPortAnswer& answer : codec.answers) {
        if (answer.length > LONGEST_SUBNEGOTIATION) {
            Fail("an answer longer than any kept");
        }
    }

    // The stream taken as data: escaped, then decoded by a fresh codec.
    std::vector<uint8_t> escaped(2 * length + 1);
    size_t taken = 0;
    const size_t escapedLength =
        TelnetEscape(stream, length, escaped.data(), escaped.size(), &taken);
    if (taken != length) {
        Fail("escaping did not take everything although there was room");
    }
    TelnetCodec fresh;
    std::memset(&fresh, 0, sizeof fresh);
    std::vector<uint8_t> roundTrip;
    std::vector<uint8_t> noReplies;
    DecodeInReads(escaped.data(), escapedLength, readSize, dataSize, replySize, &roundTrip,
                  &noReplies, &fresh);
    if (roundTrip != std::vector<uint8_t>(stream, stream + length) || !noReplies.empty()) {
        Fail("escaped data did not come back unchanged");
    }
    return 0;
}
