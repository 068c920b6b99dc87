#include "fake_platform.h"

#include <cstring>

#include "console.h"

FakePlatform fakePlatform;

namespace {

HANDLE const FAKE_HANDLE = reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x5e41));

bool Fails(const char* name) {
    fakePlatform.calls.push_back(name);
    if (fakePlatform.failNextCall == name && fakePlatform.passesBeforeFailure-- == 0) {
        fakePlatform.failNextCall.clear();
        return true;
    }
    return false;
}

} // namespace

void ResetFakePlatform() {
    fakePlatform = FakePlatform();
}

void Halt(int code) {
    throw HaltCalled{static_cast<ExitCode>(code)};
}

void HaltExits(bool) {}

void HaltCallsFirst(void (*)(int)) {}

HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, void* securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile) {
    fakePlatform.openPaths.push_back(fileName);
    fakePlatform.openArguments = {desiredAccess,       shareMode,          securityAttributes,
                                  creationDisposition, flagsAndAttributes, templateFile};
    if (Fails("CreateFileA")) {
        return INVALID_HANDLE_VALUE;
    }
    ++fakePlatform.openHandles;
    return FAKE_HANDLE;
}

BOOL CloseHandle(HANDLE) {
    fakePlatform.calls.push_back("CloseHandle");
    --fakePlatform.openHandles;
    return 1;
}

DWORD GetLastError() {
    return fakePlatform.errorCode;
}

BOOL SetCommTimeouts(HANDLE, COMMTIMEOUTS* timeouts) {
    fakePlatform.timeouts = *timeouts;
    return !Fails("SetCommTimeouts");
}

BOOL SetCommMask(HANDLE, DWORD eventMask) {
    fakePlatform.eventMask = eventMask;
    return !Fails("SetCommMask");
}

BOOL SetupComm(HANDLE, DWORD inQueueSize, DWORD outQueueSize) {
    fakePlatform.inQueueSize = inQueueSize;
    fakePlatform.outQueueSize = outQueueSize;
    return !Fails("SetupComm");
}

BOOL GetCommState(HANDLE, DCB* settings) {
    if (Fails("GetCommState")) {
        return 0;
    }
    *settings = fakePlatform.reportedState;
    return 1;
}

BOOL SetCommState(HANDLE, DCB* settings) {
    fakePlatform.appliedState = *settings;
    if (Fails("SetCommState")) {
        return 0;
    }
    fakePlatform.reportedState = *settings;
    if (fakePlatform.runningBaudRate != 0) {
        fakePlatform.reportedState.BaudRate = fakePlatform.runningBaudRate;
    }
    return 1;
}

BOOL PurgeComm(HANDLE, DWORD flags) {
    fakePlatform.purges.push_back(flags);
    return !Fails("PurgeComm");
}

BOOL EscapeCommFunction(HANDLE, DWORD function) {
    fakePlatform.escapes.push_back(function);
    return !Fails("EscapeCommFunction");
}

BOOL FlushFileBuffers(HANDLE) {
    return !Fails("FlushFileBuffers");
}

BOOL ReadFile(HANDLE, void* buffer, DWORD, DWORD* bytesRead, void*) {
    fakePlatform.readWaits.push_back(fakePlatform.timeouts.ReadTotalTimeoutConstant);
    *bytesRead = 0;
    if (fakePlatform.reads.empty()) {
        fakePlatform.nowMs += fakePlatform.timeouts.ReadTotalTimeoutConstant +
                              fakePlatform.timeouts.ReadTotalTimeoutMultiplier;
        return 1;
    }
    FakeRead next = fakePlatform.reads.front();
    fakePlatform.reads.pop_front();
    if (next.kind == FakeRead::TIMEOUT) {
        fakePlatform.nowMs += fakePlatform.timeouts.ReadTotalTimeoutConstant +
                              fakePlatform.timeouts.ReadTotalTimeoutMultiplier;
    }
    if (next.kind == FakeRead::FAILURE) {
        return 0;
    }
    if (next.kind == FakeRead::BYTE) {
        *static_cast<uint8_t*>(buffer) = next.byte;
        *bytesRead = 1;
    }
    return 1;
}

BOOL WriteFile(HANDLE, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten, void*) {
    bool succeeds = true;
    if (!fakePlatform.writeResults.empty()) {
        succeeds = fakePlatform.writeResults.front();
        fakePlatform.writeResults.pop_front();
    }
    *bytesWritten = 0;
    if (!succeeds) {
        return 0;
    }
    fakePlatform.written.emplace_back(static_cast<const char*>(buffer), bytesToWrite);
    *bytesWritten = bytesToWrite;
    return 1;
}

void Sleep(DWORD milliseconds) {
    fakePlatform.sleeps.push_back(milliseconds);
    fakePlatform.nowMs += milliseconds;
}

uint64_t GetTickCount64() {
    return fakePlatform.nowMs;
}

int NetConnect(const char* host, uint16_t port, uint32_t, NetSocket* socket, NetError* error) {
    fakePlatform.connects.push_back(std::string(host) + " " + std::to_string(port));
    if (fakePlatform.connectFails) {
        fakePlatform.connectFails = false;
        *error = fakePlatform.connectError;
        return 0;
    }
    ++fakePlatform.openSockets;
    *socket = 7;
    return 1;
}

NetResult NetReceive(NetSocket, uint8_t* buffer, size_t size, uint32_t waitMs, size_t* count) {
    *count = 0;
    if (fakePlatform.receives.empty()) {
        fakePlatform.nowMs += waitMs;
        return NET_TIMED_OUT;
    }
    FakeReceive& next = fakePlatform.receives.front();
    switch (next.kind) {
    case FakeReceive::DATA:
        break;
    case FakeReceive::TIMEOUT:
        fakePlatform.nowMs += waitMs;
        fakePlatform.receives.pop_front();
        return NET_TIMED_OUT;
    case FakeReceive::CLOSED:
        return NET_CLOSED; // stays closed
    case FakeReceive::FAILURE:
        fakePlatform.receives.pop_front();
        return NET_FAILED;
    }
    // What does not fit stays for the next call.
    *count = next.bytes.size() < size ? next.bytes.size() : size;
    std::memcpy(buffer, next.bytes.data(), *count);
    next.bytes.erase(0, *count);
    if (next.bytes.empty()) {
        fakePlatform.receives.pop_front();
    }
    return NET_DONE;
}

NetResult NetSend(NetSocket, const uint8_t* buffer, size_t length, uint32_t, size_t* sent) {
    *sent = 0;
    bool succeeds = true;
    if (!fakePlatform.sendResults.empty()) {
        succeeds = fakePlatform.sendResults.front();
        fakePlatform.sendResults.pop_front();
    }
    if (!succeeds) {
        return NET_FAILED;
    }
    fakePlatform.sent.emplace_back(reinterpret_cast<const char*>(buffer), length);
    *sent = length;
    return NET_DONE;
}

void NetClose(NetSocket socket) {
    if (socket != NO_SOCKET) {
        --fakePlatform.openSockets;
    }
}

long NetConnectionResetCode() {
    return 104;
}
