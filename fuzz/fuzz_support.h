// Helpers shared by the settings-file fuzz targets: a private working
// directory (the settings file is always "Config.ini" in the working
// directory), whole-file access, splitting an input into NUL-separated
// fields, and the (section, key) pairs that a file holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fuzz_support {

// Moves into a fresh directory, on tmpfs when there is one; called from
// LLVMFuzzerInitialize, before libFuzzer reads its arguments. Relative paths
// among the arguments (corpus folders, inputs) are made absolute first, and
// crash artifacts go to the starting directory unless -artifact_prefix says
// otherwise. The private directory is removed when the run ends normally.
inline void EnterPrivateDirectory(int* argc, char*** argv) {
    static std::vector<std::string> texts;
    static std::vector<char*> pointers;
    char start[4096];
    if (getcwd(start, sizeof start) == nullptr) {
        perror("fuzz: getcwd");
        abort();
    }
    bool hasArtifactPrefix = false;
    for (int i = 0; i < *argc; ++i) {
        std::string argument = (*argv)[i];
        hasArtifactPrefix = hasArtifactPrefix || argument.rfind("-artifact_prefix=", 0) == 0;
        if (i > 0 && !argument.empty() && argument[0] != '-' && argument[0] != '/') {
            argument = std::string(start) + "/" + argument;
        }
        texts.push_back(argument);
    }
    if (!hasArtifactPrefix) {
        texts.push_back(std::string("-artifact_prefix=") + start + "/");
    }
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    *argc = static_cast<int>(texts.size());
    *argv = pointers.data();

    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/ysend-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr || chdir(pattern.c_str()) != 0) {
        perror("fuzz: private directory");
        abort();
    }
    static std::string privateDirectory = pattern;
    atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(privateDirectory, ignored);
    });
}

inline bool WriteFileBytes(const char* name, const std::string& bytes) {
    FILE* file = std::fopen(name, "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written;
}

// The whole file; *exists tells a missing file from an empty one.
inline std::string ReadFileBytes(const char* name, bool* exists) {
    std::string bytes;
    FILE* file = std::fopen(name, "rb");
    *exists = file != nullptr;
    if (file == nullptr) {
        return bytes;
    }
    char buffer[4096];
    size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        bytes.append(buffer, count);
    }
    std::fclose(file);
    return bytes;
}

// Takes the text up to the next NUL (or the end) from the input.
inline std::string TakeField(const uint8_t*& data, size_t& size) {
    const void* nul = std::memchr(data, 0, size);
    const size_t length =
        nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : size;
    std::string field(reinterpret_cast<const char*>(data), length);
    const size_t used = nul != nullptr ? length + 1 : length;
    data += used;
    size -= used;
    return field;
}

inline bool IsBlank(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x01 && byte <= 0x20;
}

inline bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        const auto fold = [](char c) {
            return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
        };
        if (fold(a[i]) != fold(b[i])) {
            return false;
        }
    }
    return true;
}

// A rough reading of the file: the names in its section headers, and the
// keys of the "=" or ":" lines under each. Only used to choose requests and
// the lookups to compare, so it need not follow every rule of the reader
// (long lines, for one, are not cut into pieces here).
inline std::vector<std::pair<std::string, std::string>> ExtractPairs(const std::string& file) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string section;
    // A UTF-8 byte order mark is not part of the first line.
    size_t start = file.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    while (start < file.size() && pairs.size() < 64) {
        size_t end = file.find('\n', start);
        end = end == std::string::npos ? file.size() : end + 1;
        std::string line = file.substr(start, end - start);
        start = end;
        line = line.substr(0, line.find('\0'));
        size_t first = 0;
        while (first < line.size() && IsBlank(line[first])) {
            ++first;
        }
        if (first == line.size() || line[first] == ';' || line[first] == '#') {
            continue;
        }
        if (line[first] == '[') {
            const size_t close = line.rfind(']');
            section = close != std::string::npos && close > first
                          ? line.substr(first + 1, close - first - 1)
                          : std::string();
            continue;
        }
        size_t separator = line.find('=', first);
        if (separator == std::string::npos) {
            separator = line.find(':', first);
        }
        if (separator == std::string::npos || section.empty()) {
            continue;
        }
        size_t keyEnd = separator;
        while (keyEnd > first && IsBlank(line[keyEnd - 1])) {
            --keyEnd;
        }
        if (keyEnd > first) {
            pairs.emplace_back(section, line.substr(first, keyEnd - first));
        }
    }
    return pairs;
}

} // namespace fuzz_support
