// The protocols the sender speaks and how many files a batch holds: what
// the command line and the sender share.
#pragma once

enum TransferProtocol {
    PROTOCOL_YMODEM = 0,    // a batch: block 0 with each file's name and size
    PROTOCOL_XMODEM = 1,    // one file, 128-byte blocks, no header
    PROTOCOL_XMODEM_1K = 2, // one file, 1024-byte blocks while they fill, no header
};

// Files in one YMODEM batch at most.
constexpr int BATCH_CAPACITY = 32;
