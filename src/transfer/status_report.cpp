#include "status_report.h"

#include "console.h"

namespace {

// The four status lines, as UTF-8 and as GBK (code page 936), the encoding of
// a Chinese Windows console; the console prints the one that reads right
// where the line is shown.
struct StatusText {
    const char* utf8;
    const char* gbk;
};

// 发送方：取消发送
constexpr StatusText CANCELLED_TEXT = {
    "\xE5\x8F\x91\xE9\x80\x81\xE6\x96\xB9\xEF\xBC\x9A\xE5\x8F\x96\xE6\xB6\x88\xE5\x8F\x91\xE9\x80"
    "\x81\r\n",
    "\xB7\xA2\xCB\xCD\xB7\xBD\xA3\xBA\xC8\xA1\xCF\xFB\xB7\xA2\xCB\xCD\r\n"};
// 发送方：接收方无回应，超时
constexpr StatusText TIMEOUT_TEXT = {
    "\xE5\x8F\x91\xE9\x80\x81\xE6\x96\xB9\xEF\xBC\x9A\xE6\x8E\xA5\xE6\x94\xB6\xE6\x96\xB9\xE6\x97"
    "\xA0\xE5\x9B\x9E\xE5\xBA\x94\xEF\xBC\x8C\xE8\xB6\x85\xE6\x97\xB6\r\n",
    "\xB7\xA2\xCB\xCD\xB7\xBD\xA3\xBA\xBD\xD3\xCA\xD5\xB7\xBD\xCE\xDE\xBB\xD8\xD3\xA6\xA3\xAC\xB3"
    "\xAC\xCA\xB1\r\n"};
// 发送方：重试次数超过了最大次数限制
constexpr StatusText RETRIES_TEXT = {
    "\xE5\x8F\x91\xE9\x80\x81\xE6\x96\xB9\xEF\xBC\x9A\xE9\x87\x8D\xE8\xAF\x95\xE6\xAC\xA1\xE6\x95"
    "\xB0\xE8\xB6\x85\xE8\xBF\x87\xE4\xBA\x86\xE6\x9C\x80\xE5\xA4\xA7\xE6\xAC\xA1\xE6\x95\xB0\xE9"
    "\x99\x90\xE5\x88\xB6\r\n",
    "\xB7\xA2\xCB\xCD\xB7\xBD\xA3\xBA\xD6\xD8\xCA\xD4\xB4\xCE\xCA\xFD\xB3\xAC\xB9\xFD\xC1\xCB\xD7"
    "\xEE\xB4\xF3\xB4\xCE\xCA\xFD\xCF\xDE\xD6\xC6\r\n"};
// 发送方：发送完成
constexpr StatusText DONE_TEXT = {
    "\xE5\x8F\x91\xE9\x80\x81\xE6\x96\xB9\xEF\xBC\x9A\xE5\x8F\x91\xE9\x80\x81\xE5\xAE\x8C\xE6\x88"
    "\x90\r\n",
    "\xB7\xA2\xCB\xCD\xB7\xBD\xA3\xBA\xB7\xA2\xCB\xCD\xCD\xEA\xB3\xC9\r\n"};

const StatusText& TextOf(StatusLine line) {
    switch (line) {
    case STATUS_CANCELLED:
        return CANCELLED_TEXT;
    case STATUS_NO_ANSWER:
        return TIMEOUT_TEXT;
    case STATUS_RETRIES:
        return RETRIES_TEXT;
    case STATUS_DONE:
        break;
    }
    return DONE_TEXT;
}

constexpr uint32_t ONE_KIB = 1024;
constexpr uint32_t ONE_MIB = 1024 * 1024;

} // namespace

void PrintStatusLine(StatusLine line) {
    const StatusText& text = TextOf(line);
    ConsolePrintChineseLine(text.utf8, text.gbk);
}

void PrintAmountSent(uint32_t bytesSent, uint64_t percentage) {
    long long sent = bytesSent;
    long long shown = static_cast<long long>(percentage);
    if (sent < ONE_KIB) {
        ConsolePrint("The amount of data sent: %lld B (%lld%%)\n", sent, shown);
    } else if (sent <= ONE_MIB) {
        ConsolePrint("The amount of data sent: %lld KB (%lld%%)\n", sent >> 10, shown);
    } else {
        ConsolePrint("The amount of data sent: %lld MB (%lld%%)\n", sent >> 20, shown);
    }
}

void PrintPortLost() {
    ConsolePrint("The port was lost during the transfer\r\n");
}
