#include "protocol.h"

namespace {

// In the order of TransferProtocol.
constexpr ProtocolDescription DESCRIPTIONS[] = {
    {"YMODEM", "YMODEM receive mode", true, true, false},
    {"XMODEM", "XMODEM receive mode", false, false, true},
    {"XMODEM-1K", "XMODEM receive mode", false, false, true},
    {"ZMODEM", "ZMODEM receive mode (rz)", true, true, false},
    {"Kermit", "Kermit receive mode (U-Boot: loadb)", true, true, false, true},
    {"S-records", "S-record receive mode (U-Boot: loads)", false, false, false, true},
};

} // namespace

const ProtocolDescription& DescribeProtocol(TransferProtocol protocol) {
    const auto index = static_cast<unsigned>(protocol);
    return DESCRIPTIONS[index < sizeof DESCRIPTIONS / sizeof DESCRIPTIONS[0] ? index : 0];
}

const char* HeaderBaseName(const char* path) {
    const char* name = path;
    if (((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
        path[1] == ':') {
        name = path + 2;
    }
    for (const char* p = name; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') {
            name = p + 1;
        }
    }
    return name;
}
