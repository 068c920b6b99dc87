// Why a port did not open, as far as this host can tell: what its error
// code means, and which program holds the port.
#pragma once

// What an open error code means on this host.
enum PortOpenError {
    PORT_OPEN_ERROR_OTHER,
    PORT_OPEN_ERROR_NO_SUCH_PORT,
    PORT_OPEN_ERROR_NO_PERMISSION,
    PORT_OPEN_ERROR_HELD, // another program has the port open
};
PortOpenError ClassifyPortOpenError(unsigned long errorCode);

// Whether a failed change of DTR or RTS means that the port has no such
// lines at all (a pseudo-terminal, a virtual port), rather than a fault.
bool ModemLinesMissing(unsigned long errorCode);

constexpr int PORT_HOLDER_PROGRAM_SIZE = 32;
constexpr int PORT_HOLDER_PATH_SIZE = 128;

// Another program that has a port open.
struct PortHolder {
    bool found;
    long pid;
    char program[PORT_HOLDER_PROGRAM_SIZE]; // the process's name (/proc/<pid>/comm)
    char path[PORT_HOLDER_PATH_SIZE];       // the port's path as it was opened, cut to size
};

// The program found holding the port when the last open was refused; found
// stays false where the host cannot tell (Windows tells no more than that
// the port is taken).
extern PortHolder lastPortHolder;
