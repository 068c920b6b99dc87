#include <gtest/gtest.h>

#include <string>

#include "receiver_announcement.h"

namespace {

// What a receiver's bytes announce, however the line splits or surrounds
// them.
TEST(ReceiverAnnouncement, RecognizesZmodemsReceiverAndNothingElse) {
    struct Case {
        const char* name;
        std::string bytes;
        bool announces;
    };
    const Case cases[] = {
        {"rz's ZRINIT",
         std::string("**\x18"
                     "B0100000023be50\r\x8a\x11",
                     19),
         true},
        {"after a banner",
         std::string("rz waiting to receive.**\x18"
                     "B0100000023be50"),
         true},
        {"after a false start",
         std::string("*\x18"
                     "B0**\x18"
                     "B01"),
         true},
        {"one pad only",
         std::string("*\x18"
                     "B01"),
         true},
        {"a sender's ZRQINIT",
         std::string("**\x18"
                     "B0000000000000"),
         false},
        {"a YMODEM request", std::string("CCC"), false},
        {"a binary header",
         std::string("*\x18"
                     "A\x01"),
         false},
        {"cut short",
         std::string("**\x18"
                     "B0"),
         false},
    };
    for (const Case& c : cases) {
        AnnouncementWatch watch;
        StartAnnouncementWatch(&watch);
        bool announced = false;
        TransferProtocol protocol = PROTOCOL_YMODEM;
        for (char byte : c.bytes) {
            announced =
                announced || AnnouncementWatchSees(&watch, static_cast<uint8_t>(byte), &protocol);
        }
        EXPECT_EQ(announced, c.announces) << c.name;
        if (c.announces) {
            EXPECT_EQ(protocol, PROTOCOL_ZMODEM) << c.name;
        }
    }
}

} // namespace
