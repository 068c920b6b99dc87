// The few Win32 calls, records and constants that ysend uses, for systems
// that are not Windows. The declarations follow the Win32 signatures so the
// serial link compiles unchanged against either this file or <windows.h>;
// the implementation (win32_subset_posix.cpp) maps them onto POSIX termios
// and poll() and makes a tty behave like a Windows COM port.
#pragma once

#include <cstddef>
#include <cstdint>

typedef void* HANDLE;
typedef uint32_t DWORD;
typedef int BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef const char* LPCSTR;

inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

constexpr BOOL FALSE = 0;
constexpr BOOL TRUE = 1;
constexpr DWORD MAXDWORD = 0xFFFFFFFFu;

constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD OPEN_EXISTING = 3;

constexpr DWORD EV_RXCHAR = 0x0001;

constexpr DWORD PURGE_TXABORT = 0x0001;
constexpr DWORD PURGE_RXABORT = 0x0002;
constexpr DWORD PURGE_TXCLEAR = 0x0004;
constexpr DWORD PURGE_RXCLEAR = 0x0008;

constexpr DWORD DTR_CONTROL_DISABLE = 0;
constexpr DWORD DTR_CONTROL_ENABLE = 1;
constexpr DWORD RTS_CONTROL_DISABLE = 0;
constexpr DWORD RTS_CONTROL_ENABLE = 1;

// EscapeCommFunction's functions: the modem control lines, raised and
// dropped one at a time.
constexpr DWORD SETRTS = 3;
constexpr DWORD CLRRTS = 4;
constexpr DWORD SETDTR = 5;
constexpr DWORD CLRDTR = 6;

constexpr BYTE NOPARITY = 0;
constexpr BYTE ONESTOPBIT = 0;

// Line settings of a port, with the fields ysend reads or writes.
struct DCB {
    DWORD DCBlength;
    DWORD BaudRate;
    DWORD fBinary : 1;
    DWORD fParity : 1;
    DWORD fOutxCtsFlow : 1;
    DWORD fOutxDsrFlow : 1;
    DWORD fDtrControl : 2;
    DWORD fDsrSensitivity : 1;
    DWORD fTXContinueOnXoff : 1;
    DWORD fOutX : 1;
    DWORD fInX : 1;
    DWORD fErrorChar : 1;
    DWORD fNull : 1;
    DWORD fRtsControl : 2;
    DWORD fAbortOnError : 1;
    DWORD fDummy2 : 17;
    WORD wReserved;
    WORD XonLim;
    WORD XoffLim;
    BYTE ByteSize;
    BYTE Parity;
    BYTE StopBits;
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
    WORD wReserved1;
};

// Read and write time-outs in milliseconds, with the Windows meaning: a read
// ends when the interval passes between two bytes, or when
// multiplier * count + constant has passed since the call began.
struct COMMTIMEOUTS {
    DWORD ReadIntervalTimeout;
    DWORD ReadTotalTimeoutMultiplier;
    DWORD ReadTotalTimeoutConstant;
    DWORD WriteTotalTimeoutMultiplier;
    DWORD WriteTotalTimeoutConstant;
};

HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, void* securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);
BOOL CloseHandle(HANDLE handle);
DWORD GetLastError();
BOOL SetCommTimeouts(HANDLE handle, COMMTIMEOUTS* timeouts);
BOOL SetCommMask(HANDLE handle, DWORD eventMask);
BOOL SetupComm(HANDLE handle, DWORD inQueueSize, DWORD outQueueSize);
BOOL GetCommState(HANDLE handle, DCB* settings);
BOOL SetCommState(HANDLE handle, DCB* settings);
BOOL PurgeComm(HANDLE handle, DWORD flags);
// Raises or drops DTR or RTS (SETDTR, CLRDTR, SETRTS, CLRRTS). A port
// without modem lines (a pseudo-terminal) fails with ENOTTY; any other
// function with EINVAL.
BOOL EscapeCommFunction(HANDLE handle, DWORD function);
// Waits until every byte written has left the port (on a serial port, its
// last stop bit); what has arrived stays. Windows has no time limit on this
// wait either, but a signal ends it here, as it ends a read.
BOOL FlushFileBuffers(HANDLE handle);
BOOL ReadFile(HANDLE handle, void* buffer, DWORD bytesToRead, DWORD* bytesRead, void* overlapped);
BOOL WriteFile(HANDLE handle, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten,
               void* overlapped);
void Sleep(DWORD milliseconds);
// Milliseconds since some fixed moment, from a clock that never goes back.
uint64_t GetTickCount64();
int _strnicmp(const char* left, const char* right, size_t count);
