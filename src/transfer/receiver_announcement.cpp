#include "receiver_announcement.h"

namespace {

// ZPAD, ZDLE, 'B' (a hex header), then ZRINIT's type in hex. The second
// ZPAD of "**" is not needed to tell it, and a line may have damaged it.
constexpr uint8_t ZMODEM_RECEIVER_START[] = {'*', 0x18, 'B', '0', '1'};
constexpr uint32_t START_LENGTH = sizeof ZMODEM_RECEIVER_START;

} // namespace

void StartAnnouncementWatch(AnnouncementWatch* watch) {
    watch->matched = 0;
}

bool AnnouncementWatchSees(AnnouncementWatch* watch, uint8_t byte, TransferProtocol* protocol) {
    if (byte == ZMODEM_RECEIVER_START[watch->matched]) {
        watch->matched += 1;
    } else {
        // Only a '*' can start the announcement again; "**" repeats it.
        watch->matched = byte == ZMODEM_RECEIVER_START[0] ? 1 : 0;
    }
    if (watch->matched < START_LENGTH) {
        return false;
    }
    watch->matched = 0;
    *protocol = PROTOCOL_ZMODEM;
    return true;
}
