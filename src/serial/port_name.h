// Every rule for port names in one place: which kind of port a name means,
// the device path or network address it stands for, and the form of the
// name that is kept for messages and for opening the port again.
#pragma once

#include <cstdint>

#include "host_port_names.h"

constexpr int PORT_NAME_SIZE = 128; // 127 characters and the NUL

enum PortKind {
    PORT_LOCAL,   // a serial port of this computer
    PORT_RAW_TCP, // tcp://HOST:PORT or socket://HOST:PORT: bytes as they are
    PORT_RFC2217, // rfc2217://HOST:PORT: telnet with the COM-PORT option
    PORT_KIND_COUNT,
};

enum PortNameResult {
    PORT_NAME_OK,
    PORT_NAME_TOO_LONG, // the device path would not fit
    PORT_NAME_UNKNOWN_SCHEME,
    PORT_NAME_NO_HOST,
    PORT_NAME_BAD_HOST,
    PORT_NAME_NO_PORT_NUMBER,
    PORT_NAME_BAD_PORT_NUMBER,
};

struct PortAddress {
    PortKind kind;
    char storedName[PORT_NAME_SIZE]; // the name for messages and the reopen
    char devicePath[PORT_NAME_SIZE]; // a local port's path to open; "" for a network port
    char host[PORT_NAME_SIZE];       // a network port's host name or address, without brackets
    uint16_t tcpPort;                // a network port's TCP port, 1 to 65535
};

// Reads a port name as typed. Names with a scheme (tcp://, socket://,
// rfc2217://, matched in any letter case and kept as typed) are network
// ports on every host. Other names follow the host's rules:
// - Windows: the COM rules. The name is upper-cased; COM<n> and <n> open
//   COM<n>, with \\.\ in front from 10 on; any other name opens COM<name>.
// - POSIX: a name containing '/' is a path, relative or absolute, opened as
//   typed; COM<n> (any case) and a bare number n open /dev/ttyS<n-1>; any
//   other name opens /dev/<name>.
// A local port's path ends at the name's first CR or LF; the stored name
// keeps them. Returns PORT_NAME_OK with *address filled, or what is wrong.
PortNameResult ReadPortName(const char* name, PortNameRules rules, PortAddress* address);

// What is wrong with a name, as a phrase for a message ("no port number:
// write it as HOST:PORT"); "" for PORT_NAME_OK.
const char* PortNameProblem(PortNameResult result);

// For a check of the settings before any port is opened: the problem of a
// name that can never be opened on this host (a malformed network name), or
// nullptr. A name whose only fault is its length is left to the open.
const char* PortNameMistake(const char* name);
