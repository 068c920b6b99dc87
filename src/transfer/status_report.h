// What every protocol family prints of its own as a transfer ends: the
// four status lines, in Chinese as the console's users read them, the
// port's loss, and the amount sent.
#pragma once

#include <cstdint>

enum StatusLine {
    STATUS_CANCELLED, // 发送方：取消发送
    STATUS_NO_ANSWER, // 发送方：接收方无回应，超时 (<windows.h> has a STATUS_TIMEOUT)
    STATUS_RETRIES,   // 发送方：重试次数超过了最大次数限制
    STATUS_DONE,      // 发送方：发送完成
};

void PrintStatusLine(StatusLine line);

// The port went away under the transfer (an adapter pulled out).
void PrintPortLost();

// Prints one progress line, "The amount of data sent: ...", in B below
// 1 KiB, in KB up to and including 1 MiB, in MB above.
void PrintAmountSent(uint32_t bytesSent, uint64_t percentage);
