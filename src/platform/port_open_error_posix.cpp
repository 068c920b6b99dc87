#include <cerrno>

#include "port_open_error.h"

bool ModemLinesMissing(unsigned long errorCode) {
    return errorCode == ENOTTY;
}

// The POSIX serial layer reports errno values as its error codes.
PortOpenError ClassifyPortOpenError(unsigned long errorCode) {
    switch (errorCode) {
    case ENOENT: // no such device node
    case ENXIO:  // a node with no device behind it
    case ENODEV:
        return PORT_OPEN_ERROR_NO_SUCH_PORT;
    case EACCES:
    case EPERM:
        return PORT_OPEN_ERROR_NO_PERMISSION;
    case EBUSY: // locked by another program
        return PORT_OPEN_ERROR_HELD;
    default:
        return PORT_OPEN_ERROR_OTHER;
    }
}
