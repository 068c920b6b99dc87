// The sender's four status lines as GBK bytes, the encoding ysend uses
// outside a UTF-8 locale (the tests run it with LC_ALL=C).
#pragma once

// 发送方：发送完成 (sender: sending complete)
constexpr char DONE_GBK[] = "\xB7\xA2\xCB\xCD\xB7\xBD\xA3\xBA\xB7\xA2\xCB\xCD\xCD\xEA\xB3\xC9\r\n";
// 发送方：取消发送 (sender: sending cancelled)
constexpr char CANCELLED_GBK[] = "\xB7\xA2\xCB\xCD\xB7\xBD\xA3\xBA\xC8\xA1\xCF\xFB\xB7\xA2\xCB\xCD"
                                 "\r\n";
// 发送方：接收方无回应，超时 (sender: receiver does not answer, time-out)
constexpr char TIMEOUT_GBK[] = "\xB7\xA2\xCB\xCD\xB7\xBD\xA3\xBA\xBD\xD3\xCA\xD5\xB7\xBD\xCE\xDE"
                               "\xBB\xD8\xD3\xA6\xA3\xAC\xB3\xAC\xCA\xB1\r\n";
// 发送方：重试次数超过了最大次数限制 (sender: retries exceeded the maximum)
constexpr char RETRIES_GBK[] = "\xB7\xA2\xCB\xCD\xB7\xBD\xA3\xBA\xD6\xD8\xCA\xD4\xB4\xCE\xCA\xFD"
                               "\xB3\xAC\xB9\xFD\xC1\xCB\xD7\xEE\xB4\xF3\xB4\xCE\xCA\xFD\xCF\xDE"
                               "\xD6\xC6\r\n";
