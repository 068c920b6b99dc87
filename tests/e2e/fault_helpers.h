// Helpers of the fault tests: starting ysend in a folder, a small firmware
// image, and the check that a halted ysend stays put without using the CPU.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "hint_lines.h"
#include "status_lines.h"
#include "test_support.h"

namespace fault_test {

using namespace ysend_test;
using std::chrono::milliseconds;

constexpr char PORT_PROMPT[] = "Please input com name(such as:COM1):";

inline std::string Pattern(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        data[i] = static_cast<char>((i * 13 + i / 241) & 0xFF);
    }
    return data;
}

// A settings file that names the port, 115200 baud and the file.
inline std::string ConfigFor(const std::string& port, const std::string& file = "fw.bin") {
    return "[Com]\r\nPort=" + port + "\r\nBaud=115200\r\n[FileName]\r\nfileName=" + file + "\r\n";
}

inline bool StartYsendIn(Process& ysend, const TempDir& dir) {
    return StartProcess(ysend, YsendOptions(dir.path));
}

// User plus system CPU time of a process, in clock ticks; -1 when unknown.
inline long long CpuTicks(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold blanks; fields follow its ")".
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long long utime = -1, stime = -1;
    // Fields 3 to 13 precede utime (14) and stime (15).
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14) {
            utime = std::stoll(field);
        } else if (number == 15) {
            stime = std::stoll(field);
        }
    }
    return utime < 0 || stime < 0 ? -1 : utime + stime;
}

// A halt: the process is still there a second later and used well under 5%
// of a CPU meanwhile (a busy loop would use all of one).
inline void ExpectHaltedQuietly(Process& process) {
    ASSERT_EQ(WaitExit(process, milliseconds(100)), kWaitTimedOut)
        << "exited with " << process.exitStatus << ":\n"
        << process.output;
    const long long ticksPerSecond = sysconf(_SC_CLK_TCK);
    const auto start = std::chrono::steady_clock::now();
    const long long before = CpuTicks(process.pid);
    EXPECT_EQ(WaitExit(process, milliseconds(1000)), kWaitTimedOut) << process.output;
    const long long after = CpuTicks(process.pid);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_GE(before, 0);
    ASSERT_GE(after, before);
    const double share = static_cast<double>(after - before) / ticksPerSecond / seconds;
    EXPECT_LT(share, 0.05) << "CPU share while halted: " << share;
}

} // namespace fault_test
