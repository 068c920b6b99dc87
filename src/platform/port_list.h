// The serial ports of this computer, for --list: the name to give --port and
// what identifies the device behind it.
#pragma once

constexpr int PORT_LIST_NAME_SIZE = 128;
constexpr int PORT_LIST_DESCRIPTION_SIZE = 512;
constexpr int PORT_LIST_CAPACITY = 256;

struct PortListEntry {
    char name[PORT_LIST_NAME_SIZE];               // as --port takes it: /dev/ttyUSB0, COM3
    char description[PORT_LIST_DESCRIPTION_SIZE]; // may be empty
};

// Fills entries with up to `capacity` ports, sorted by name (COM2 before
// COM10); returns how many. Ports whose name does not fit are left out.
int ListSerialPorts(PortListEntry* entries, int capacity);

// Sorts by name, digit runs compared as numbers: COM2 before COM10,
// /dev/ttyUSB2 before /dev/ttyUSB10.
void SortPortsByName(PortListEntry* entries, int count);
