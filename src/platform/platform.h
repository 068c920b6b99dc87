// The Win32 calls the serial link and the driver use: on Windows the real
// API, elsewhere our own subset on top of POSIX termios.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <string.h>
#else
#include "win32_subset.h"
#endif
