// The status lines on a UTF-8 locale. The console decides the encoding once
// per process, so these run in an executable of their own.
#include <clocale>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scripted_port.h"
#include "ymodem.h"

namespace {

TEST(YmodemUtf8Test, StatusLinesAreUtf8OnAUtf8Locale) {
    struct Case {
        const char* label;
        std::string firstRequest;
        Written answered;
        std::deque<std::string> answers; // one for each write of that kind
        std::string lastLine;
    } cases[] = {
        {"done",
         "C",
         Written::EndHeader,
         {std::string(1, char(ACK))},
         "\xE5\x8F\x91\xE9\x80\x81\xE6\x96\xB9\xEF\xBC\x9A\xE5\x8F\x91\xE9\x80\x81\xE5\xAE\x8C"
         "\xE6\x88\x90\r\n"},
        {"cancelled",
         std::string(2, char(CAN)),
         Written::Header,
         {""},
         "\xE5\x8F\x91\xE9\x80\x81\xE6\x96\xB9\xEF\xBC\x9A\xE5\x8F\x96\xE6\xB6\x88\xE5\x8F\x91"
         "\xE9\x80\x81\r\n"},
        {"time-out",
         "",
         Written::Header,
         {""},
         "\xE5\x8F\x91\xE9\x80\x81\xE6\x96\xB9\xEF\xBC\x9A\xE6\x8E\xA5\xE6\x94\xB6\xE6\x96\xB9"
         "\xE6\x97\xA0\xE5\x9B\x9E\xE5\xBA\x94\xEF\xBC\x8C\xE8\xB6\x85\xE6\x97\xB6\r\n"},
        {"retries", "C", Written::Header, std::deque<std::string>(10, std::string(1, char(NAK))),
         "\xE5\x8F\x91\xE9\x80\x81\xE6\x96\xB9\xEF\xBC\x9A\xE9\x87\x8D\xE8\xAF\x95\xE6\xAC\xA1"
         "\xE6\x95\xB0\xE8\xB6\x85\xE8\xBF\x87\xE4\xBA\x86\xE6\x9C\x80\xE5\xA4\xA7\xE6\xAC\xA1"
         "\xE6\x95\xB0\xE9\x99\x90\xE5\x88\xB6\r\n"},
    };
    for (const Case& c : cases) {
        ResetReceiver();
        receiver.scripted[c.answered] = c.answers;
        testing::internal::CaptureStdout();
        RunTransfer("a.bin", std::vector<uint8_t>(10, 'a'), c.firstRequest);
        std::string output = testing::internal::GetCapturedStdout();
        ASSERT_GE(output.size(), c.lastLine.size()) << c.label;
        EXPECT_EQ(output.substr(output.size() - c.lastLine.size()), c.lastLine) << c.label;
    }
}

} // namespace

int main(int argc, char** argv) {
    // The console reads the character set from the environment.
    setenv("LC_ALL", "C.UTF-8", 1);
    std::setlocale(LC_CTYPE, "C.UTF-8");
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
