// The settings update over arbitrary file bytes with an arbitrary section,
// key and value. Besides not crashing:
// - a result of 0 leaves "Config.ini" exactly as it was (or absent);
// - a file that starts with a UTF-16 byte order mark is refused as such,
//   and left exactly as it was; no other file is;
// - a UTF-8 byte order mark stays the file's first three bytes;
// - no "Config.in~" is left behind;
// - with a result of 1 the key reads back as the value, whenever the value
//   can be written faithfully (no leading blank, no trailing blank but a
//   space, no line break, and the key line fits in 511 bytes);
// - the lookups of every other (section, key) pair found in the file give
//   what they gave before;
// - the bytes that changed form at most the old key line, and what was put
//   in their place at most a line end, a header line and the key line.
//
// Input: a selector byte, a pair number byte, then the section, the key and
// the value, each ended by a NUL, then the file's bytes. Selector bit 0: no
// "Config.ini" at all; bit 1: take the section, and bit 2 the key, from the
// pair of that number found in the file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "ini_file.h"

namespace {

using fuzz_support::IsBlank;

std::optional<std::string> Lookup(const std::string& section, const std::string& key) {
    FILE* file = std::fopen(INI_FILE_NAME, "rb");
    if (file == nullptr) {
        return std::nullopt;
    }
    char value[INI_LINE_SIZE];
    const int found =
        IniFindValue(file, section.c_str(), key.c_str(), value, sizeof value, nullptr);
    std::fclose(file);
    return found ? std::optional<std::string>(value) : std::nullopt;
}

// Whether the update can store value so that it reads back unchanged.
bool Representable(const std::string& key, const std::string& value) {
    if (!value.empty()) {
        if (IsBlank(value.front())) {
            return false;
        }
        if (IsBlank(value.back()) && value.back() != ' ') {
            return false;
        }
    }
    if (value.find('\n') != std::string::npos) {
        return false;
    }
    const bool quoted =
        value.find_first_of("\";#") != std::string::npos || (!value.empty() && value.back() == ' ');
    size_t written = value.size();
    if (quoted) {
        for (char c : value) {
            written += c == '"';
        }
        written += 2;
    }
    return key.size() + 1 + written + 2 <= INI_LINE_SIZE - 1;
}

size_t CountLineFeeds(const std::string& text, size_t from, size_t to) {
    size_t count = 0;
    for (size_t i = from; i < to; ++i) {
        count += text[i] == '\n';
    }
    return count;
}

[[noreturn]] void Fail(const char* what, const std::string& section, const std::string& key) {
    std::fprintf(stderr, "update of [%s] %s: %s\n", section.c_str(), key.c_str(), what);
    abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz_support::EnterPrivateDirectory(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const uint8_t selector = data[0];
    const uint8_t pairNumber = data[1];
    data += 2;
    size -= 2;
    std::string section = fuzz_support::TakeField(data, size);
    std::string key = fuzz_support::TakeField(data, size);
    const std::string value = fuzz_support::TakeField(data, size);
    const bool fileExists = (selector & 1) == 0;
    const std::string before =
        fileExists ? std::string(reinterpret_cast<const char*>(data), size) : std::string();

    std::remove(INI_TEMPORARY_FILE_NAME);
    if (fileExists) {
        if (!fuzz_support::WriteFileBytes(INI_FILE_NAME, before)) {
            abort();
        }
    } else {
        std::remove(INI_FILE_NAME);
    }

    const auto pairs = fuzz_support::ExtractPairs(before);
    if (!pairs.empty()) {
        const auto& pair = pairs[pairNumber % pairs.size()];
        if (selector & 2) {
            section = pair.first;
        }
        if (selector & 4) {
            key = pair.second;
        }
    }
    std::vector<std::optional<std::string>> lookupsBefore;
    for (const auto& pair : pairs) {
        lookupsBefore.push_back(Lookup(pair.first, pair.second));
    }

    const int result = IniPutString(section.c_str(), key.c_str(), value.c_str());

    bool exists = false;
    const std::string after = fuzz_support::ReadFileBytes(INI_FILE_NAME, &exists);
    bool temporaryExists = false;
    fuzz_support::ReadFileBytes(INI_TEMPORARY_FILE_NAME, &temporaryExists);
    if (temporaryExists) {
        Fail("Config.in~ left behind", section, key);
    }
    const bool utf16 = before.size() >= 2 && ((before[0] == '\xFF' && before[1] == '\xFE') ||
                                              (before[0] == '\xFE' && before[1] == '\xFF'));
    if (result != INI_PUT_FAILED && result != INI_PUT_DONE && result != INI_PUT_UTF16) {
        Fail("result neither failed, done nor UTF-16", section, key);
    }
    if (result == INI_PUT_UTF16 && !(fileExists && utf16)) {
        Fail("UTF-16 reported for another file", section, key);
    }
    if (result == INI_PUT_DONE && fileExists && utf16) {
        Fail("a UTF-16 file taken for text", section, key);
    }
    if (result != INI_PUT_DONE) {
        if (exists != fileExists || after != before) {
            Fail("failed, but the file changed", section, key);
        }
        return 0;
    }
    if (!exists) {
        Fail("succeeded, but there is no file", section, key);
    }
    if (before.compare(0, 3, "\xEF\xBB\xBF") == 0 && after.compare(0, 3, "\xEF\xBB\xBF") != 0) {
        Fail("the byte order mark was lost", section, key);
    }
    if (Representable(key, value) && Lookup(section, key) != value) {
        Fail("the value does not read back", section, key);
    }
    for (size_t i = 0; i < pairs.size(); ++i) {
        const auto& pair = pairs[i];
        if (fuzz_support::SameName(pair.first, section) &&
            fuzz_support::SameName(pair.second, key)) {
            continue;
        }
        if (Lookup(pair.first, pair.second) != lookupsBefore[i]) {
            Fail(("the lookup of another key changed: [" + pair.first + "] " + pair.second).c_str(),
                 section, key);
        }
    }

    // What changed: the bytes between the longest common prefix and the
    // longest common suffix (not overlapping the prefix).
    size_t prefix = 0;
    while (prefix < before.size() && prefix < after.size() && before[prefix] == after[prefix]) {
        ++prefix;
    }
    size_t suffix = 0;
    while (suffix < before.size() - prefix && suffix < after.size() - prefix &&
           before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix]) {
        ++suffix;
    }
    if (CountLineFeeds(before, prefix, before.size() - suffix) > 1) {
        Fail("more than one old line changed", section, key);
    }
    if (CountLineFeeds(after, prefix, after.size() - suffix) > 3) {
        Fail("more than a line end, a header and a key line added", section, key);
    }
    return 0;
}
