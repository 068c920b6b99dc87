#include <cstdarg>
#include <cstdio>

#include "devsim.h"

namespace {

FILE* gTraceFile = nullptr;
const Deadline gStartTime = Clock::now();

} // namespace

void Trace(const char* format, ...) {
    if (!gOptions.verbose && gTraceFile == nullptr) {
        return;
    }
    char text[1200];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    const double seconds = SecondsSinceStart();
    if (gOptions.verbose) {
        fprintf(stderr, "devsim %8.3f: %s\n", seconds, text);
    }
    if (gTraceFile != nullptr) {
        fprintf(gTraceFile, "devsim %8.3f: %s\n", seconds, text);
        fflush(gTraceFile);
    }
}

int OpenTrace() {
    if (gOptions.logFile.empty()) {
        return 1;
    }
    gTraceFile = fopen(gOptions.logFile.c_str(), "w");
    return gTraceFile != nullptr ? 1 : 0;
}

void CloseTrace() {
    if (gTraceFile != nullptr) {
        fclose(gTraceFile);
        gTraceFile = nullptr;
    }
}

double SecondsSinceStart() {
    return std::chrono::duration<double>(Clock::now() - gStartTime).count();
}
