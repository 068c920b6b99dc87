// What a receiver's first bytes say about the protocol it speaks, where it
// says so without being asked: a ZMODEM receiver (rz) starts with its
// ZRINIT as a hex header, "**", ZDLE, 'B' and the type 01. A pure unit:
// bytes in, an announcement out.
#pragma once

#include <cstdint>

#include "protocol.h"

struct AnnouncementWatch {
    uint32_t matched; // bytes of the announcement matched so far
};

void StartAnnouncementWatch(AnnouncementWatch* watch);

// Feeds the next byte the receiver wrote; true when it completed an
// announcement, with *protocol set to the protocol announced.
bool AnnouncementWatchSees(AnnouncementWatch* watch, uint8_t byte, TransferProtocol* protocol);
