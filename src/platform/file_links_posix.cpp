#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "file_links.h"

FILE* CreateNewFile(const char* path) {
    // O_EXCL alone already refuses a link of that name; O_NOFOLLOW says so
    // once more for systems that bend the rule.
    const int descriptor = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (descriptor < 0) {
        return nullptr;
    }
    FILE* file = fdopen(descriptor, "wb");
    if (file == nullptr) {
        close(descriptor);
        unlink(path);
    }
    return file;
}

int FollowSymbolicLink(const char* path, char* target, size_t size) {
    if (size == 0) {
        return LINK_UNREADABLE;
    }
    // The link's folder comes first when the target is relative; read the
    // target behind it.
    const char* slash = std::strrchr(path, '/');
    const size_t folderLength = slash != nullptr ? static_cast<size_t>(slash - path) + 1 : 0;
    if (folderLength >= size) {
        return LINK_UNREADABLE;
    }
    const ssize_t length = readlink(path, target + folderLength, size - folderLength);
    if (length < 0) {
        if (errno == EINVAL) {
            return LINK_NOT_A_LINK;
        }
        return errno == ENOENT || errno == ENOTDIR ? LINK_NOTHING_THERE : LINK_UNREADABLE;
    }
    // readlink does not end the text, and fills the room when it is cut.
    if (static_cast<size_t>(length) >= size - folderLength || length == 0) {
        return LINK_UNREADABLE;
    }
    char* text = target + folderLength;
    text[length] = '\0';
    if (text[0] == '/') {
        std::memmove(target, text, static_cast<size_t>(length) + 1);
    } else {
        std::memcpy(target, path, folderLength);
    }
    return LINK_FOLLOWED;
}
