// A run with arguments, for scripts.
#pragma once

// The whole program when it is started with arguments: --help, --version,
// --list, or settings from the options and the settings file, port, file,
// transfer, then the monitor until its end. Errors exit instead of halting.
// Returns the exit code.
int RunYsendCommandLine(int argc, const char* const* argv);
