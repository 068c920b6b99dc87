#include <cerrno>

#include "hints.h"

#include "console.h"
#include "port_holder_posix.h"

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

// The open looked for the holder when it found the port held.
int PrintPortHolderHint() {
    if (!lastPortHolder.found) {
        return 0;
    }
    ConsolePrint("hint: %s (pid %ld) has %s open; close it first\r\n", lastPortHolder.program,
                 lastPortHolder.pid, lastPortHolder.path);
    return 1;
}
