// The POSIX port listing under another root folder, so that tests can list
// a sysfs and /dev tree of their own making.
#pragma once

#include "port_list.h"

// As ListSerialPorts, but reads <root>/sys/class/tty and <root>/dev; the
// names in the entries leave the root out. An empty root is "/".
int ListSerialPortsUnder(const char* root, PortListEntry* entries, int capacity);
