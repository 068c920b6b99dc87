#include "port_name.h"

#include <cstdio>
#include <cstring>

namespace {

// Windows needs this prefix for COM10 and above (and accepts it for any port).
constexpr char DEVICE_NAMESPACE_PREFIX[] = "\\\\.\\";
constexpr char SCHEME_SEPARATOR[] = "://";
constexpr uint32_t LARGEST_TCP_PORT = 65535;
// More than nine digits is no COM port anyone has, and keeps the number in
// 32 bits.
constexpr size_t LONGEST_PORT_NUMBER = 9;

struct Scheme {
    const char* name;
    PortKind kind;
};

const Scheme SCHEMES[] = {
    {"tcp", PORT_RAW_TCP},
    {"socket", PORT_RAW_TCP}, // pyserial's name for raw TCP
    {"rfc2217", PORT_RFC2217},
};

bool IsLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsHexDigit(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char UpperCase(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool SameLetters(const char* text, const char* lowerCase, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (UpperCase(text[i]) != UpperCase(lowerCase[i])) {
            return false;
        }
    }
    return true;
}

// The length of the name up to its first CR or LF.
size_t LengthToLineEnd(const char* name) {
    return std::strcspn(name, "\r\n");
}

// The length of "scheme" in "scheme://...", or 0 when the name does not
// begin with one: a letter, then letters, digits, '+', '-' or '.'.
size_t SchemeLength(const char* name) {
    if (!IsLetter(name[0])) {
        return 0;
    }
    size_t length = 1;
    while (IsLetter(name[length]) || IsDigit(name[length]) || name[length] == '+' ||
           name[length] == '-' || name[length] == '.') {
        ++length;
    }
    return std::strncmp(name + length, SCHEME_SEPARATOR, sizeof SCHEME_SEPARATOR - 1) == 0 ? length
                                                                                           : 0;
}

bool IsHostNameCharacter(char c) {
    return IsLetter(c) || IsDigit(c) || c == '-' || c == '.' || c == '_';
}

// An IPv6 address between brackets: hex digits, ':' and '.' (for an IPv4
// tail), with at least one ':', and an optional %zone.
bool IsBracketedAddress(const char* text, size_t length) {
    size_t i = 0;
    bool hasColon = false;
    for (; i < length && text[i] != '%'; ++i) {
        if (text[i] == ':') {
            hasColon = true;
        } else if (!IsHexDigit(text[i]) && text[i] != '.') {
            return false;
        }
    }
    if (i < length) { // the zone: at least one character
        if (i + 1 == length) {
            return false;
        }
        for (++i; i < length; ++i) {
            if (!IsHostNameCharacter(text[i])) {
                return false;
            }
        }
    }
    return hasColon;
}

// Reads "HOST:PORT" (the text after "scheme://", up to the line end).
PortNameResult ReadNetworkAddress(const char* text, size_t length, PortAddress* address) {
    size_t hostStart = 0;
    size_t hostLength = 0;
    size_t afterHost = 0;
    if (length > 0 && text[0] == '[') {
        const char* close = static_cast<const char*>(std::memchr(text, ']', length));
        if (close == nullptr) {
            return PORT_NAME_BAD_HOST;
        }
        hostStart = 1;
        hostLength = static_cast<size_t>(close - text) - 1;
        if (hostLength == 0) {
            return PORT_NAME_NO_HOST;
        }
        if (!IsBracketedAddress(text + hostStart, hostLength)) {
            return PORT_NAME_BAD_HOST;
        }
        afterHost = hostLength + 2;
    } else {
        while (hostLength < length && text[hostLength] != ':') {
            ++hostLength;
        }
        afterHost = hostLength;
        // A second ':' is an IPv6 address without its brackets.
        if (afterHost < length && std::memchr(text + afterHost + 1, ':', length - afterHost - 1)) {
            return PORT_NAME_BAD_HOST;
        }
        if (hostLength == 0) {
            return PORT_NAME_NO_HOST;
        }
        for (size_t i = 0; i < hostLength; ++i) {
            if (!IsHostNameCharacter(text[i])) {
                return PORT_NAME_BAD_HOST;
            }
        }
    }
    if (afterHost >= length || text[afterHost] != ':' || afterHost + 1 == length) {
        return afterHost < length && text[afterHost] != ':' ? PORT_NAME_BAD_HOST
                                                            : PORT_NAME_NO_PORT_NUMBER;
    }
    const char* digits = text + afterHost + 1;
    const size_t digitCount = length - afterHost - 1;
    uint32_t port = 0;
    for (size_t i = 0; i < digitCount; ++i) {
        if (!IsDigit(digits[i]) || i >= LONGEST_PORT_NUMBER) {
            return PORT_NAME_BAD_PORT_NUMBER;
        }
        port = port * 10 + static_cast<uint32_t>(digits[i] - '0');
    }
    if (port == 0 || port > LARGEST_TCP_PORT) {
        return PORT_NAME_BAD_PORT_NUMBER;
    }
    std::memcpy(address->host, text + hostStart, hostLength);
    address->host[hostLength] = '\0';
    address->tcpPort = static_cast<uint16_t>(port);
    return PORT_NAME_OK;
}

PortNameResult ReadNetworkName(const char* name, size_t schemeLength, PortAddress* address) {
    address->kind = PORT_KIND_COUNT;
    for (const Scheme& scheme : SCHEMES) {
        if (std::strlen(scheme.name) == schemeLength &&
            SameLetters(name, scheme.name, schemeLength)) {
            address->kind = scheme.kind;
        }
    }
    if (address->kind == PORT_KIND_COUNT) {
        return PORT_NAME_UNKNOWN_SCHEME;
    }
    const char* rest = name + schemeLength + sizeof SCHEME_SEPARATOR - 1;
    return ReadNetworkAddress(rest, LengthToLineEnd(rest), address);
}

// Appends the first `length` bytes of text to path at *pathLength. Returns
// 0 when they do not fit in the path buffer.
int Append(char* path, size_t* pathLength, const char* text, size_t length) {
    if (*pathLength + length >= PORT_NAME_SIZE) {
        return 0;
    }
    std::memcpy(path + *pathLength, text, length);
    *pathLength += length;
    path[*pathLength] = '\0';
    return 1;
}

// The Windows reading of a port number from "COM12" or "12": signs and
// digits from the start, the last sign counting, up to the first other
// character. The result is compared unsigned, so a negative number counts
// as large.
uint32_t ReadWindowsPortNumber(const char* text) {
    bool negative = false;
    uint32_t value = 0;
    for (;; ++text) {
        if (*text == '+') {
            negative = false;
        } else if (*text == '-') {
            negative = true;
        } else if (IsDigit(*text)) {
            value = value * 10 + static_cast<uint32_t>(*text - '0');
        } else {
            break;
        }
    }
    return negative ? 0u - value : value;
}

PortNameResult ReadWindowsName(PortAddress* address) {
    char* stored = address->storedName;
    for (char* c = stored; *c != '\0'; ++c) {
        *c = UpperCase(*c);
    }
    const bool hasComPrefix = std::strncmp(stored, "COM", 3) == 0;
    size_t pathLength = 0;
    address->devicePath[0] = '\0';
    if (ReadWindowsPortNumber(hasComPrefix ? stored + 3 : stored) >= 10) {
        Append(address->devicePath, &pathLength, DEVICE_NAMESPACE_PREFIX,
               sizeof DEVICE_NAMESPACE_PREFIX - 1);
    }
    if (!hasComPrefix) {
        Append(address->devicePath, &pathLength, "COM", 3);
    }
    return Append(address->devicePath, &pathLength, stored, LengthToLineEnd(stored))
               ? PORT_NAME_OK
               : PORT_NAME_TOO_LONG;
}

// n from a whole name "<n>": 1 to 9 digits without a leading zero. 0 when the
// text is anything else.
uint32_t ReadPortNumber(const char* text, size_t length) {
    if (length == 0 || length > LONGEST_PORT_NUMBER || text[0] == '0') {
        return 0;
    }
    uint32_t value = 0;
    for (size_t i = 0; i < length; ++i) {
        if (!IsDigit(text[i])) {
            return 0;
        }
        value = value * 10 + static_cast<uint32_t>(text[i] - '0');
    }
    return value;
}

PortNameResult ReadPosixName(PortAddress* address) {
    char* stored = address->storedName;
    const size_t length = LengthToLineEnd(stored);
    char* path = address->devicePath;
    size_t pathLength = 0;
    path[0] = '\0';
    if (std::memchr(stored, '/', length) != nullptr) {
        return Append(path, &pathLength, stored, length) ? PORT_NAME_OK : PORT_NAME_TOO_LONG;
    }
    const bool hasComPrefix = length > 3 && SameLetters(stored, "com", 3);
    const uint32_t number =
        hasComPrefix ? ReadPortNumber(stored + 3, length - 3) : ReadPortNumber(stored, length);
    if (number == 0) {
        return Append(path, &pathLength, "/dev/", 5) && Append(path, &pathLength, stored, length)
                   ? PORT_NAME_OK
                   : PORT_NAME_TOO_LONG;
    }
    if (hasComPrefix) {
        std::memcpy(stored, "COM", 3);
    }
    int written =
        std::snprintf(path, PORT_NAME_SIZE, "/dev/ttyS%lu", static_cast<unsigned long>(number - 1));
    return written > 0 && written < PORT_NAME_SIZE ? PORT_NAME_OK : PORT_NAME_TOO_LONG;
}

} // namespace

PortNameResult ReadPortName(const char* name, PortNameRules rules, PortAddress* address) {
    address->kind = PORT_LOCAL;
    address->storedName[0] = '\0';
    address->devicePath[0] = '\0';
    address->host[0] = '\0';
    address->tcpPort = 0;
    const size_t nameLength = std::strlen(name);
    if (nameLength >= PORT_NAME_SIZE) {
        return PORT_NAME_TOO_LONG;
    }
    std::memcpy(address->storedName, name, nameLength + 1);
    // A scheme makes a network port on every host, and is never a path.
    if (size_t schemeLength = SchemeLength(name)) {
        return ReadNetworkName(name, schemeLength, address);
    }
    return rules == PORT_NAMES_WINDOWS ? ReadWindowsName(address) : ReadPosixName(address);
}

const char* PortNameProblem(PortNameResult result) {
    switch (result) {
    case PORT_NAME_OK:
        break;
    case PORT_NAME_TOO_LONG:
        return "too long for a device path";
    case PORT_NAME_UNKNOWN_SCHEME:
        return "unknown scheme: use tcp://, socket:// or rfc2217://";
    case PORT_NAME_NO_HOST:
        return "no host: write it as HOST:PORT";
    case PORT_NAME_BAD_HOST:
        return "the host must be a name, an IPv4 address, or an IPv6 address in brackets";
    case PORT_NAME_NO_PORT_NUMBER:
        return "no port number: write it as HOST:PORT";
    case PORT_NAME_BAD_PORT_NUMBER:
        return "the port number must be a whole number from 1 to 65535";
    }
    return "";
}

const char* PortNameMistake(const char* name) {
    PortAddress address;
    PortNameResult result = ReadPortName(name, HostPortNameRules(), &address);
    return result == PORT_NAME_OK || result == PORT_NAME_TOO_LONG ? nullptr
                                                                  : PortNameProblem(result);
}
