#include "serial_low_latency.h"

#ifdef HAVE_SERIAL_LOW_LATENCY

#include <linux/serial.h>
#include <sys/ioctl.h>

int RequestLowLatency(int fd) {
    // What `setserial low_latency` does: read the driver's settings, set the
    // one flag, write them back unchanged otherwise. The flag is one an
    // unprivileged owner of the port may change.
    serial_struct settings;
    if (ioctl(fd, TIOCGSERIAL, &settings) != 0) {
        return 0;
    }
    if (settings.flags & ASYNC_LOW_LATENCY) {
        return 1;
    }
    settings.flags |= ASYNC_LOW_LATENCY;
    return ioctl(fd, TIOCSSERIAL, &settings) == 0 ? 1 : 0;
}

#else

int RequestLowLatency(int) {
    return 0;
}

#endif
