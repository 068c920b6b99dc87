// The one transfer of the program, whatever its protocol: what the driver,
// the terminal and the scripted run call. It picks the protocol family's
// table of operations (protocol_operations.h) and, where the run lets the
// receiver choose, hands the transfer to the family that the receiver
// announces before its first request.
#pragma once

#include <cstdint>

#include "protocol_operations.h"

// The protocol of the transfers that TransferStart prepares from now on
// (YMODEM until set). receiverChooses: a receiver that announces another
// family's protocol before it asks gets that one.
void TransferUseProtocol(TransferProtocol protocol, bool receiverChooses);

// Prepares a transfer of data under the base name of path (path and data
// must outlive the transfer), the receiver told facts where the protocol
// carries them (nullptr: none). Returns 1, or 0 with nothing prepared when
// the protocol tells the receiver the name and it cannot (an empty name,
// one too long).
int TransferStart(const char* path, const uint8_t* data, uint32_t size, const FileFacts* facts);

// After TransferStart, before the first step: one more file, sent after the
// others. Returns 1, or 0 with the batch unchanged when the protocol takes
// no batches, the batch is full, or the file cannot be described.
int TransferAddFile(const char* path, const uint8_t* data, uint32_t size, const FileFacts* facts);

// After TransferStart: begin without discarding what the port holds, which
// may be the receiver's first request (the device was just talked to).
void TransferKeepInput();

// After TransferStart: the caller has read the receiver's first request
// itself; the transfer begins at once.
void TransferFirstRequestTaken();

// After TransferStart: the caller read the start of the receiver's
// announcement of protocol (a terminal saw rz start). Where the run sends
// that protocol, or lets the receiver choose, the announcement is its first
// request, and the family that sends it begins at once; otherwise the
// transfer waits for the request of its own protocol.
void TransferAnnouncementTaken(TransferProtocol announced);

// After TransferStart: the receiver takes the first data right after the
// header's answer without asking for it (U-Boot's loady).
void TransferBlockOneAtOnce();

// Where the device's own output before its first request goes (nullptr:
// dropped).
void TransferShowDeviceOutputWith(void (*deviceOutput)(uint8_t byte));

// Where the file goes in the receiver's memory, for a protocol whose records
// carry the address (S-records); kept for the transfers to come (0 until
// set).
void TransferUseLoadAddress(uint32_t address);

// One step of the transfer; does nothing unless one is active.
void TransferStep();

// Ends an active transfer because the user interrupted it. Called between
// steps.
void TransferInterrupt();

TransferView ViewTransfer();

// When the file at index of the batch was asked for and stored (0: not yet).
FileTimes ViewFileTimes(uint32_t index);
