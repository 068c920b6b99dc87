#include "file_facts.h"

#include <sys/stat.h>

int ReadFileFacts(const char* path, uint64_t* modifiedAt, uint32_t* mode) {
    *modifiedAt = 0;
    *mode = 0;
    struct stat facts;
    if (stat(path, &facts) != 0) {
        return 0;
    }
    *modifiedAt = facts.st_mtime > 0 ? static_cast<uint64_t>(facts.st_mtime) : 0;
    *mode = static_cast<uint32_t>(facts.st_mode);
    return 1;
}
