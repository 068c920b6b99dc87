#include <fcntl.h>
#include <io.h>

#include <cstring>

#include "file_links.h"
#include "platform.h"
#include <winioctl.h>

namespace {

// The symbolic-link form of a reparse point's data, by its documented
// offsets: the tag, the lengths, then the flags and the names, which are
// UTF-16 and placed by offsets counted from the start of the names.
constexpr size_t REPARSE_TAG_AT = 0;
constexpr size_t SUBSTITUTE_NAME_OFFSET_AT = 8;
constexpr size_t SUBSTITUTE_NAME_LENGTH_AT = 10;
constexpr size_t PRINT_NAME_OFFSET_AT = 12;
constexpr size_t PRINT_NAME_LENGTH_AT = 14;
constexpr size_t NAMES_AT = 20;

// Large enough for any reparse point's data; kept off the stack.
BYTE reparseData[MAXIMUM_REPARSE_DATA_BUFFER_SIZE];

WORD ReadWord(size_t at) {
    WORD value;
    std::memcpy(&value, reparseData + at, sizeof value);
    return value;
}

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

bool IsAbsolute(const char* path) {
    return IsSeparator(path[0]) || (path[0] != '\0' && path[1] == ':');
}

// The bytes of path up to and including its last separator (or the colon
// of a drive): the link's folder.
size_t FolderLength(const char* path) {
    size_t length = 0;
    for (size_t i = 0; path[i] != '\0'; ++i) {
        if (IsSeparator(path[i]) || (i == 1 && path[i] == ':')) {
            length = i + 1;
        }
    }
    return length;
}

} // namespace

FILE* CreateNewFile(const char* path) {
    // CREATE_NEW fails on any existing name; with FILE_FLAG_OPEN_REPARSE_POINT
    // a link of that name is the name itself, never its target.
    HANDLE handle = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    const int descriptor =
        _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (descriptor < 0) {
        CloseHandle(handle);
        DeleteFileA(path);
        return nullptr;
    }
    FILE* file = _fdopen(descriptor, "wb");
    if (file == nullptr) {
        _close(descriptor);
        DeleteFileA(path);
    }
    return file;
}

int FollowSymbolicLink(const char* path, char* target, size_t size) {
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? LINK_NOTHING_THERE
                                                                              : LINK_UNREADABLE;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return LINK_NOT_A_LINK;
    }
    HANDLE handle = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return LINK_UNREADABLE;
    }
    DWORD length = 0;
    const BOOL read = DeviceIoControl(handle, FSCTL_GET_REPARSE_POINT, nullptr, 0, reparseData,
                                      sizeof reparseData, &length, nullptr);
    CloseHandle(handle);
    if (!read || length < NAMES_AT) {
        return LINK_UNREADABLE;
    }
    DWORD tag;
    std::memcpy(&tag, reparseData + REPARSE_TAG_AT, sizeof tag);
    if (tag != IO_REPARSE_TAG_SYMLINK) {
        // Junctions, cloud placeholders and the like are not the settings
        // file's links.
        return LINK_NOT_A_LINK;
    }
    // The name as the user wrote it; the substitute name, without its
    // "\??\" prefix, when there is none.
    size_t nameOffset = ReadWord(PRINT_NAME_OFFSET_AT);
    size_t nameLength = ReadWord(PRINT_NAME_LENGTH_AT);
    if (nameLength == 0) {
        nameOffset = ReadWord(SUBSTITUTE_NAME_OFFSET_AT);
        nameLength = ReadWord(SUBSTITUTE_NAME_LENGTH_AT);
        static const wchar_t prefix[] = L"\\??\\";
        const size_t prefixLength = (sizeof prefix) - sizeof(wchar_t);
        if (nameLength > prefixLength &&
            std::memcmp(reparseData + NAMES_AT + nameOffset, prefix, prefixLength) == 0) {
            nameOffset += prefixLength;
            nameLength -= prefixLength;
        }
    }
    if (nameLength == 0 || NAMES_AT + nameOffset + nameLength > length) {
        return LINK_UNREADABLE;
    }
    static wchar_t name[MAXIMUM_REPARSE_DATA_BUFFER_SIZE / sizeof(wchar_t)];
    std::memcpy(name, reparseData + NAMES_AT + nameOffset, nameLength);

    const size_t folderLength = FolderLength(path);
    if (folderLength >= size) {
        return LINK_UNREADABLE;
    }
    BOOL approximated = FALSE;
    const int converted = WideCharToMultiByte(
        CP_ACP, 0, name, static_cast<int>(nameLength / sizeof(wchar_t)), target + folderLength,
        static_cast<int>(size - folderLength - 1), nullptr, &approximated);
    if (converted <= 0 || approximated) {
        return LINK_UNREADABLE;
    }
    char* text = target + folderLength;
    text[converted] = '\0';
    if (IsAbsolute(text)) {
        std::memmove(target, text, static_cast<size_t>(converted) + 1);
    } else {
        std::memcpy(target, path, folderLength);
    }
    return LINK_FOLLOWED;
}
