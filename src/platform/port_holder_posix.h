// Which other process has a port open, found through /proc. Windows refuses
// a second open of a COM port by itself; a POSIX tty opens for anyone, and
// then two programs read the same line, each getting some of the device's
// bytes. The exclusive flag and flock stop only later openers, and only
// programs that look at them, so the open looks for earlier ones here.
#pragma once

#include "port_open_error.h"

// Looks for a process other than this one that has the device at path open,
// among this user's processes (every process when run as root: the others'
// descriptors cannot be read otherwise). A process that also holds the
// master side of that pseudo-terminal is the device's end of the line (a
// simulator, QEMU, socat's PTY address), not a competitor, and does not
// count. Returns 1 and fills lastPortHolder when one is found; else 0, with
// lastPortHolder.found false.
int FindPortHolder(const char* path);
