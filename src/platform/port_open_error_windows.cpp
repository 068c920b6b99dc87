#include "port_open_error.h"

#include "platform.h"

// Windows opens a COM port for one program at a time: a port that another
// program has open answers "access denied".
PortOpenError ClassifyPortOpenError(unsigned long errorCode) {
    switch (errorCode) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return PORT_OPEN_ERROR_NO_SUCH_PORT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return PORT_OPEN_ERROR_HELD;
    default:
        return PORT_OPEN_ERROR_OTHER;
    }
}

// A virtual port's driver that has no modem lines refuses the request.
bool ModemLinesMissing(unsigned long errorCode) {
    return errorCode == ERROR_INVALID_FUNCTION || errorCode == ERROR_NOT_SUPPORTED;
}

PortHolder lastPortHolder;
