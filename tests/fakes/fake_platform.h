// A scripted stand-in for the Win32 serial calls, for unit tests of the
// serial link and the driver. Every call is recorded; results come from the
// script fields, which a test sets before it runs the code under test.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "exit_codes.h"
#include "net_socket.h"
#include "platform.h"

// Thrown by the tests' Halt() so that a test regains control after a fatal
// start-up error.
struct HaltCalled {
    ExitCode code;
};

// What one ReadFile call does.
struct FakeRead {
    enum Kind { BYTE, TIMEOUT, FAILURE } kind;
    uint8_t byte;
};

// What one NetReceive call finds.
struct FakeReceive {
    enum Kind { DATA, TIMEOUT, CLOSED, FAILURE } kind;
    std::string bytes; // for DATA
};

struct FakePlatform {
    // Script. The call named here fails (returns FALSE / INVALID_HANDLE_VALUE)
    // once, after passing passesBeforeFailure times; then the name is cleared.
    std::string failNextCall;
    int passesBeforeFailure = 0;
    DWORD errorCode = 2;
    std::deque<FakeRead> reads;    // an empty script reads as a time-out
    std::deque<bool> writeResults; // empty: writes succeed
    DCB reportedState = {};        // what GetCommState reports; a successful SetCommState
                                   // replaces it, as a port reports what it took
    DWORD runningBaudRate = 0;     // non-zero: the rate the port reports once SetCommState
                                   // succeeded, whatever it was asked for

    // Record.
    std::vector<std::string> calls;     // call names in order
    std::vector<std::string> openPaths; // CreateFileA paths
    // CreateFileA's other arguments, as given in its last call.
    struct OpenArguments {
        DWORD desiredAccess;
        DWORD shareMode;
        void* securityAttributes;
        DWORD creationDisposition;
        DWORD flagsAndAttributes;
        HANDLE templateFile;
    } openArguments = {};
    DWORD eventMask = 0;   // SetCommMask's mask
    DWORD inQueueSize = 0; // SetupComm's queue sizes
    DWORD outQueueSize = 0;
    std::vector<std::string> written; // WriteFile payloads
    COMMTIMEOUTS timeouts = {};
    std::vector<DWORD> readWaits; // each ReadFile's total read time-out constant
    DCB appliedState = {};
    std::vector<DWORD> purges;
    std::vector<DWORD> escapes; // EscapeCommFunction's functions, in order
    int openHandles = 0;
    std::vector<DWORD> sleeps; // each Sleep's duration
    // GetTickCount64's clock: it moves on by each Sleep and each read that
    // times out (by the read time-outs set, 60 ms for one byte), and where a
    // test moves it.
    uint64_t nowMs = 1000;

    // The network. Script: whether the next NetConnect fails, and how; what
    // each NetReceive finds (an empty script times out, and the clock moves
    // on by the wait); whether each NetSend succeeds (empty: they do).
    bool connectFails = false;
    NetError connectError = {NET_REFUSED, 111};
    std::deque<FakeReceive> receives;
    std::deque<bool> sendResults;
    // Record: "host port" of each NetConnect, each NetSend's payload, the
    // sockets open now.
    std::vector<std::string> connects;
    std::vector<std::string> sent;
    int openSockets = 0;
};

extern FakePlatform fakePlatform;

// Resets the script and the record.
void ResetFakePlatform();
