#include "port_holder_posix.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

PortHolder lastPortHolder;

namespace {

// Unix98 pseudo-terminal slaves: /dev/pts/N is this major number with minor
// number N.
constexpr unsigned PTY_SLAVE_MAJOR = 136;
constexpr long NOT_A_PTY = -1;

// Room for "/proc/<pid>/fdinfo/<fd>".
constexpr size_t PROC_PATH_SIZE = 64;

bool IsNumber(const char* text) {
    if (*text == '\0') {
        return false;
    }
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') {
            return false;
        }
    }
    return true;
}

bool EndsWith(const char* text, const char* tail) {
    const size_t textLength = std::strlen(text);
    const size_t tailLength = std::strlen(tail);
    return textLength >= tailLength && std::strcmp(text + textLength - tailLength, tail) == 0;
}

// The N of /dev/pts/N for a pseudo-terminal slave, else NOT_A_PTY.
long PtyIndex(dev_t device) {
    return major(device) == PTY_SLAVE_MAJOR ? static_cast<long>(minor(device)) : NOT_A_PTY;
}

// The pseudo-terminal whose master side a process has open as descriptor
// fd: its fdinfo says "tty-index: N" for /dev/pts/N. NOT_A_PTY when it does
// not say.
long MasterIndex(long pid, long fd) {
    char path[PROC_PATH_SIZE];
    std::snprintf(path, sizeof path, "/proc/%ld/fdinfo/%ld", pid, fd);
    FILE* file = std::fopen(path, "r");
    if (file == nullptr) {
        return NOT_A_PTY;
    }
    long index = NOT_A_PTY;
    char line[128];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        if (std::strncmp(line, "tty-index:", 10) == 0) {
            index = std::strtol(line + 10, nullptr, 10);
            break;
        }
    }
    std::fclose(file);
    return index;
}

enum Holding {
    HOLDS_NOTHING,
    HOLDS_PORT,       // has the device open: a competitor
    HOLDS_DEVICE_END, // has the master side of the pseudo-terminal open
};

// What one process has open of the device.
Holding Examine(long pid, dev_t device, long ptyIndex) {
    char path[PROC_PATH_SIZE];
    std::snprintf(path, sizeof path, "/proc/%ld/fd", pid);
    DIR* descriptors = opendir(path);
    if (descriptors == nullptr) {
        return HOLDS_NOTHING; // gone meanwhile, or not ours to look at
    }
    bool holdsPort = false;
    bool holdsMaster = false;
    while (const dirent* entry = readdir(descriptors)) {
        if (!IsNumber(entry->d_name)) {
            continue;
        }
        const long fd = std::strtol(entry->d_name, nullptr, 10);
        char link[PROC_PATH_SIZE];
        std::snprintf(link, sizeof link, "/proc/%ld/fd/%ld", pid, fd);
        char target[256];
        const ssize_t length = readlink(link, target, sizeof target - 1);
        // Device nodes only: stat() through a descriptor of a file on a
        // network share that no longer answers could hang.
        if (length <= 0) {
            continue;
        }
        target[length] = '\0';
        struct stat node;
        if (std::strncmp(target, "/dev/", 5) != 0 || stat(link, &node) != 0 ||
            !S_ISCHR(node.st_mode)) {
            continue;
        }
        if (node.st_rdev == device) {
            holdsPort = true;
        } else if (ptyIndex != NOT_A_PTY && EndsWith(target, "/ptmx") &&
                   MasterIndex(pid, fd) == ptyIndex) {
            holdsMaster = true;
        }
    }
    closedir(descriptors);
    if (holdsMaster) {
        return HOLDS_DEVICE_END;
    }
    return holdsPort ? HOLDS_PORT : HOLDS_NOTHING;
}

void ReadProgramName(long pid, char program[PORT_HOLDER_PROGRAM_SIZE]) {
    char path[PROC_PATH_SIZE];
    std::snprintf(path, sizeof path, "/proc/%ld/comm", pid);
    std::snprintf(program, PORT_HOLDER_PROGRAM_SIZE, "%s", "a program");
    FILE* file = std::fopen(path, "r");
    if (file == nullptr) {
        return;
    }
    char name[PORT_HOLDER_PROGRAM_SIZE];
    if (std::fgets(name, sizeof name, file) != nullptr) {
        name[std::strcspn(name, "\n")] = '\0';
        if (name[0] != '\0') {
            std::snprintf(program, PORT_HOLDER_PROGRAM_SIZE, "%s", name);
        }
    }
    std::fclose(file);
}

// A few processes; more than that many holding one port is no case to
// plan for, and the first few are enough to name one.
struct ProcessList {
    long pids[16];
    int count;
};

void AddProcess(ProcessList* list, long pid) {
    if (list->count < static_cast<int>(sizeof list->pids / sizeof list->pids[0])) {
        list->pids[list->count++] = pid;
    }
}

bool ListHas(const ProcessList& list, long pid) {
    for (int i = 0; i < list.count; ++i) {
        if (list.pids[i] == pid) {
            return true;
        }
    }
    return false;
}

// The parent of a process, from /proc/<pid>/stat ("pid (name) state ppid
// ..."; the name may hold blanks and parentheses, so the last ')' ends it).
// 0 when it cannot be read.
long ParentOf(long pid) {
    char path[PROC_PATH_SIZE];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE* file = std::fopen(path, "r");
    if (file == nullptr) {
        return 0;
    }
    char line[512];
    const bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    const char* nameEnd = read ? std::strrchr(line, ')') : nullptr;
    char state = 0;
    long parent = 0;
    if (nameEnd == nullptr || std::sscanf(nameEnd + 1, " %c %ld", &state, &parent) != 2) {
        return 0;
    }
    return parent;
}

bool DescendsFromAny(long pid, const ProcessList& ancestors) {
    // Bounded, in case a parent chain changes while it is read.
    for (int depth = 0; depth < 64 && pid > 1; ++depth) {
        pid = ParentOf(pid);
        if (ListHas(ancestors, pid)) {
            return true;
        }
    }
    return false;
}

} // namespace

int FindPortHolder(const char* path) {
    lastPortHolder = PortHolder();
    struct stat port;
    if (stat(path, &port) != 0 || !S_ISCHR(port.st_mode)) {
        return 0;
    }
    const long ptyIndex = PtyIndex(port.st_rdev);
    const uid_t user = geteuid();
    const long self = static_cast<long>(getpid());
    DIR* processes = opendir("/proc");
    if (processes == nullptr) {
        return 0;
    }
    ProcessList holders = {};
    ProcessList deviceEnds = {};
    while (const dirent* entry = readdir(processes)) {
        if (!IsNumber(entry->d_name)) {
            continue;
        }
        const long pid = std::strtol(entry->d_name, nullptr, 10);
        if (pid == self) {
            continue;
        }
        if (user != 0) {
            char processPath[PROC_PATH_SIZE];
            std::snprintf(processPath, sizeof processPath, "/proc/%ld", pid);
            struct stat process;
            if (stat(processPath, &process) != 0 || process.st_uid != user) {
                continue;
            }
        }
        switch (Examine(pid, port.st_rdev, ptyIndex)) {
        case HOLDS_PORT:
            AddProcess(&holders, pid);
            break;
        case HOLDS_DEVICE_END:
            AddProcess(&deviceEnds, pid);
            break;
        case HOLDS_NOTHING:
            break;
        }
    }
    closedir(processes);
    // A child of the device's end has the port open because it inherited
    // the descriptor (socat's EXEC and SYSTEM addresses do that): it belongs
    // to the device's end too.
    for (int i = 0; i < holders.count; ++i) {
        const long pid = holders.pids[i];
        if (!DescendsFromAny(pid, deviceEnds)) {
            lastPortHolder.found = true;
            lastPortHolder.pid = pid;
            ReadProgramName(pid, lastPortHolder.program);
            std::snprintf(lastPortHolder.path, sizeof lastPortHolder.path, "%s", path);
            return 1;
        }
    }
    return 0;
}
