// The protocols ysend sends with, what the command line, the driver and the
// protocol families share about each, and how many files a batch holds.
#pragma once

enum TransferProtocol {
    PROTOCOL_YMODEM = 0,    // a batch: block 0 with each file's name and size
    PROTOCOL_XMODEM = 1,    // one file, 128-byte blocks, no header
    PROTOCOL_XMODEM_1K = 2, // one file, 1024-byte blocks while they fill, no header
    PROTOCOL_ZMODEM = 3,    // a streaming batch, which the receiver announces itself
    PROTOCOL_KERMIT = 4,    // packets the receiver agrees on at the start (U-Boot's loadb)
    PROTOCOL_SREC = 5,      // the file as Motorola S-records, lines of text (U-Boot's loads)
};

// Files in one batch at most.
constexpr int BATCH_CAPACITY = 32;

// What the driver shows and checks of a protocol, whichever family sends it.
struct ProtocolDescription {
    const char* name;        // as the "Sending" line names it: "XMODEM-1K"
    const char* receiveMode; // what the receiver has to be put into: "XMODEM receive mode"
    bool carriesNames;       // the receiver learns each file's name (and stores it under it)
    bool takesBatches;       // several files in one session
    // Without the file's size the receiver keeps the last block's padding,
    // or drops every 0x1A at the file's end.
    bool padsLastBlock;
    // The receiver asks for nothing: the sender starts at once (Kermit's
    // Send-Init, S-records' lines), so a 'C' from the device is no request.
    bool startsUnasked = false;
};

const ProtocolDescription& DescribeProtocol(TransferProtocol protocol);

// The name a receiver is told for a path (YMODEM's block 0, ZMODEM's
// ZFILE): what follows the last '/' or '\' and
// any drive prefix such as "C:".
const char* HeaderBaseName(const char* path);
