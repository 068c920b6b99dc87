// How a port name that the user typed is read on this host.
#pragma once

// True when the name is already a device path of the host and must be opened
// as typed: on POSIX systems a name beginning with "/" (/dev/ttyUSB0,
// /dev/serial/by-id/..., a pseudo-terminal). Windows names always follow the
// COM naming rules.
bool IsNativeDevicePath(const char* name);
