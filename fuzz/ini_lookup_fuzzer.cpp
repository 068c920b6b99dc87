// The settings lookup over arbitrary "Config.ini" bytes: it must not crash,
// and whatever the section, key and destination size, the destination must
// end up NUL-terminated within its size and nothing may be written past it.
//
// Input: two bytes of destination size (little endian, taken modulo 600,
// plus 1), a selector byte, then the section and the key, each ended by a
// NUL, then the file's bytes. An odd selector asks for a (section, key) pair
// found in the file instead, pair number selector / 2, so that the search
// reaches the value-cleaning code often.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "ini_file.h"

namespace {

constexpr size_t MAX_DESTINATION_SIZE = 600;
constexpr size_t CANARY_SIZE = 32;
constexpr unsigned char CANARY = 0xA5;
constexpr unsigned char UNTOUCHED = 0x5A;

// The destination followed by a canary, on the heap so that AddressSanitizer
// also sees a write beyond the canary.
struct Destination {
    explicit Destination(size_t size) : size(size), bytes(new char[size + CANARY_SIZE]) {
        Fill(UNTOUCHED);
    }
    ~Destination() { delete[] bytes; }
    Destination(const Destination&) = delete;
    Destination& operator=(const Destination&) = delete;

    void Fill(unsigned char value) {
        std::memset(bytes, value, size);
        std::memset(bytes + size, CANARY, CANARY_SIZE);
    }

    // A NUL within size, and the canary intact.
    void CheckTerminated(const char* what) const {
        CheckCanary(what);
        if (std::memchr(bytes, 0, size) == nullptr) {
            std::fprintf(stderr, "%s: destination of %zu bytes not terminated\n", what, size);
            abort();
        }
    }

    void CheckCanary(const char* what) const {
        for (size_t i = 0; i < CANARY_SIZE; ++i) {
            if (static_cast<unsigned char>(bytes[size + i]) != CANARY) {
                std::fprintf(stderr, "%s: wrote past a destination of %zu bytes\n", what, size);
                abort();
            }
        }
    }

    size_t size;
    char* bytes;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz_support::EnterPrivateDirectory(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) {
        return 0;
    }
    const size_t destinationSize = (data[0] | data[1] << 8) % MAX_DESTINATION_SIZE + 1;
    const uint8_t selector = data[2];
    data += 3;
    size -= 3;
    std::string section = fuzz_support::TakeField(data, size);
    std::string key = fuzz_support::TakeField(data, size);
    const std::string file(reinterpret_cast<const char*>(data), size);
    if (selector & 1) {
        const auto pairs = fuzz_support::ExtractPairs(file);
        if (!pairs.empty()) {
            const auto& pair = pairs[(selector >> 1) % pairs.size()];
            section = pair.first;
            key = pair.second;
        }
    }
    if (!fuzz_support::WriteFileBytes(INI_FILE_NAME, file)) {
        abort();
    }

    Destination destination(destinationSize);

    // The search itself: on "not found" the destination is left alone.
    FILE* stream = std::fopen(INI_FILE_NAME, "rb");
    long keyLinePosition = -1;
    const int found = IniFindValue(stream, section.c_str(), key.c_str(), destination.bytes,
                                   destination.size, &keyLinePosition);
    std::fclose(stream);
    if (found) {
        destination.CheckTerminated("IniFindValue");
        if (keyLinePosition < 0 || static_cast<size_t>(keyLinePosition) >= file.size()) {
            std::fprintf(stderr, "IniFindValue: key line at %ld in a file of %zu bytes\n",
                         keyLinePosition, file.size());
            abort();
        }
    } else {
        destination.CheckCanary("IniFindValue");
        for (size_t i = 0; i < destination.size; ++i) {
            if (static_cast<unsigned char>(destination.bytes[i]) != UNTOUCHED) {
                std::fprintf(stderr, "IniFindValue: destination changed although not found\n");
                abort();
            }
        }
    }

    // The same through the file-opening lookups, with a default that may
    // itself be too long for the destination.
    const std::string defaultText = (selector & 2) ? std::string(700, 'd') : "dummy";
    destination.Fill(UNTOUCHED);
    IniGetString(section.c_str(), key.c_str(), defaultText.c_str(), destination.bytes,
                 destination.size);
    destination.CheckTerminated("IniGetString");
    (void)IniGetLong(section.c_str(), key.c_str(), -1);

    // The copy modes on their own, with the key as an arbitrary source.
    for (CopyMode mode : {COPY_PLAIN, COPY_ADD_QUOTES, COPY_REMOVE_QUOTES}) {
        destination.Fill(UNTOUCHED);
        IniCopyText(destination.bytes, key.c_str(), destination.size, mode);
        destination.CheckTerminated("IniCopyText");
    }
    return 0;
}
