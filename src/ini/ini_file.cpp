#include "ini_file.h"

#include <cstring>
#include <filesystem>
#include <system_error>

#include "file_links.h"

namespace {

// A written key line is key "=" value CR LF and must fit one 511-byte read.
constexpr size_t KEY_LINE_ROOM = INI_LINE_SIZE - 3; // key, "=" and value
constexpr size_t MAX_KEY_LENGTH = KEY_LINE_ROOM - 1;
constexpr size_t MAX_SECTION_LENGTH = INI_LINE_SIZE - 5; // "[", "]", CR LF and NUL around it

constexpr size_t NUMBER_TEXT_SIZE = 64;

constexpr size_t UTF8_BYTE_ORDER_MARK_LENGTH = 3;
// More links in a row than any sensible setup has; a loop ends here too.
constexpr int MAX_LINK_HOPS = 40;

bool IsBlank(char c) {
    const unsigned char byte = static_cast<unsigned char>(c);
    return byte >= 0x01 && byte <= 0x20;
}

// ASCII only: the program sets a locale, and the file's names must not match
// differently because of it.
char FoldCase(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

const char* SkipBlanks(const char* text) {
    while (IsBlank(*text)) {
        ++text;
    }
    return text;
}

char* SkipBlanks(char* text) {
    while (IsBlank(*text)) {
        ++text;
    }
    return text;
}

bool NameMatches(const char* text, size_t length, const char* name) {
    if (std::strlen(name) != length) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        if (FoldCase(text[i]) != FoldCase(name[i])) {
            return false;
        }
    }
    return true;
}

// Reads one line, or the next 511-byte piece of a longer one, and ends it
// with a NUL. Returns the number of bytes taken from the file, 0 at its end
// or on a read error. A NUL byte read from the file ends the text early, but
// the count still covers every byte up to the line end, so that the update
// can copy such lines whole.
size_t ReadLine(FILE* file, char* line) {
    size_t count = 0;
    while (count < INI_LINE_SIZE - 1) {
        const int byte = std::getc(file);
        if (byte == EOF) {
            break;
        }
        line[count++] = static_cast<char>(byte);
        if (byte == '\n') {
            break;
        }
    }
    line[count] = '\0';
    return count;
}

// Looks at the first bytes of a file that stands at its start, as editors
// on Windows write them. Returns the length of a UTF-8 byte order mark (0
// when there is none), with the file just after it, or -1 for a UTF-16 one.
long ReadByteOrderMark(FILE* file) {
    unsigned char head[UTF8_BYTE_ORDER_MARK_LENGTH] = {};
    const size_t count = std::fread(head, 1, sizeof head, file);
    if (count == UTF8_BYTE_ORDER_MARK_LENGTH && head[0] == 0xEF && head[1] == 0xBB &&
        head[2] == 0xBF) {
        return static_cast<long>(UTF8_BYTE_ORDER_MARK_LENGTH);
    }
    std::fseek(file, 0, SEEK_SET);
    if (count >= 2 &&
        ((head[0] == 0xFF && head[1] == 0xFE) || (head[0] == 0xFE && head[1] == 0xFF))) {
        return -1;
    }
    return 0;
}

// The name runs from the "[" to the line's last "]", blanks included.
bool IsSectionHeader(const char* line, const char* section) {
    const char* text = SkipBlanks(line);
    if (*text != '[') {
        return false;
    }
    const char* close = std::strrchr(text, ']');
    if (close == nullptr) {
        return false;
    }
    return NameMatches(text + 1, static_cast<size_t>(close - text - 1), section);
}

// text starts at the line's first non-blank byte. Returns the separator when
// the line is a key line for key, nullptr otherwise.
const char* MatchKeyLine(const char* text, const char* key) {
    if (*text == ';' || *text == '#') {
        return nullptr;
    }
    const char* separator = std::strchr(text, '=');
    if (separator == nullptr) {
        separator = std::strchr(text, ':');
    }
    if (separator == nullptr) {
        return nullptr;
    }
    const char* end = separator;
    while (end > text && IsBlank(end[-1])) {
        --end;
    }
    return NameMatches(text, static_cast<size_t>(end - text), key) ? separator : nullptr;
}

bool IsNumberSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int DigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    const char upper = FoldCase(c);
    if (upper >= 'A' && upper <= 'Z') {
        return upper - 'A' + 10;
    }
    return 99;
}

// strtol's reading of a number, fixed to the C locale's white space and
// clamped to 32 bits whatever the width of long.
int32_t ParseNumber(const char* text, int base) {
    while (IsNumberSpace(*text)) {
        ++text;
    }
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    if (base == 16 && text[0] == '0' && FoldCase(text[1]) == 'X' && DigitValue(text[2]) < 16) {
        text += 2;
    }
    constexpr uint64_t BEYOND_RANGE = uint64_t{1} << 32;
    uint64_t magnitude = 0;
    for (; DigitValue(*text) < base; ++text) {
        magnitude =
            magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(DigitValue(*text));
        if (magnitude > BEYOND_RANGE) {
            magnitude = BEYOND_RANGE;
        }
    }
    if (negative) {
        return magnitude >= uint64_t{1} << 31 ? INT32_MIN : -static_cast<int32_t>(magnitude);
    }
    return magnitude > INT32_MAX ? INT32_MAX : static_cast<int32_t>(magnitude);
}

bool ValueNeedsQuotes(const char* value) {
    if (std::strpbrk(value, "\";#") != nullptr) {
        return true;
    }
    const size_t length = std::strlen(value);
    return length > 0 && value[length - 1] == ' ';
}

void WriteSectionHeader(char* line, const char* section, FILE* output) {
    line[0] = '[';
    IniCopyText(line + 1, section, MAX_SECTION_LENGTH + 1, COPY_PLAIN);
    std::strcat(line, "]\r\n");
    std::fwrite(line, 1, std::strlen(line), output);
}

// Refuses what the file could not hold as a key line of its own: a line
// break would start new lines, a key with blanks at its ends, an "=" or a
// leading "[", ";" or "#" would be read as another key, a section end or a
// comment, and too long a name would be cut into another one. Any of these
// could change what other lookups find.
bool UpdateIsWritable(const char* section, const char* key, const char* value) {
    if (section == nullptr || key == nullptr || value == nullptr) {
        return false;
    }
    const size_t sectionLength = std::strlen(section);
    const size_t keyLength = std::strlen(key);
    if (sectionLength == 0 || sectionLength > MAX_SECTION_LENGTH || keyLength == 0 ||
        keyLength > MAX_KEY_LENGTH) {
        return false;
    }
    if (std::strchr(section, '\n') != nullptr || std::strchr(key, '\n') != nullptr ||
        std::strchr(value, '\n') != nullptr || std::strchr(key, '=') != nullptr) {
        return false;
    }
    if (IsBlank(key[0]) || IsBlank(key[keyLength - 1])) {
        return false;
    }
    return key[0] != '[' && key[0] != ';' && key[0] != '#';
}

// The pieces of an update that copies the file into the temporary file.
// Runs of unchanged lines are only counted (cacheStart, cacheLength) and
// read back from the source when they are written.
struct IniCopy {
    FILE* source;
    FILE* temporary;
    char* line;
    long cacheStart;
    size_t cacheLength;
};

int FlushRun(IniCopy* copy) {
    return IniFlushCache(copy->line, &copy->cacheLength, copy->source, copy->temporary,
                         &copy->cacheStart);
}

// Counts a line of length bytes, which the source has just passed, into the
// run. A run stays below INI_LINE_SIZE bytes so that it is written in one
// piece; a line that does not fit begins the next run. Returns 0 on failure.
int CountLine(IniCopy* copy, size_t length) {
    if (copy->cacheLength + length < INI_LINE_SIZE) {
        copy->cacheLength += length;
        return 1;
    }
    if (FlushRun(copy) < 0) {
        return 0;
    }
    copy->cacheLength = length;
    return std::fseek(copy->source, copy->cacheStart + static_cast<long>(length), SEEK_SET) == 0;
}

// At the end of the source: the key line (after its section's header when
// section is given) goes on a line of its own.
int AppendAtEnd(IniCopy* copy, const char* section, const char* key, const char* value) {
    const int endedWithLineEnd = FlushRun(copy);
    if (endedWithLineEnd < 0) {
        return 0;
    }
    if (endedWithLineEnd == 0) {
        std::fputs("\r\n", copy->temporary);
    }
    if (section != nullptr) {
        WriteSectionHeader(copy->line, section, copy->temporary);
    }
    IniFormatKeyLine(copy->line, key, value, copy->temporary);
    return 1;
}

// Copies the source into the temporary file with the key line replaced,
// inserted at the end of its section, or appended. The source stands where
// its text starts; the run counted so far holds the bytes before it, a byte
// order mark. Returns 1 when all of it was handed to the temporary file;
// write errors are left in its error state.
int CopyWithKeyLine(IniCopy* copy, const char* section, const char* key, const char* value) {
    char* line = copy->line;
    for (;;) {
        const size_t length = ReadLine(copy->source, line);
        if (length == 0) {
            return AppendAtEnd(copy, section, key, value);
        }
        const bool isHeader = IsSectionHeader(line, section);
        if (!CountLine(copy, length)) {
            return 0;
        }
        if (isHeader) {
            break;
        }
    }
    if (FlushRun(copy) < 0) {
        return 0;
    }

    for (;;) {
        const long lineStart = copy->cacheStart + static_cast<long>(copy->cacheLength);
        const size_t length = ReadLine(copy->source, line);
        if (length == 0) {
            return AppendAtEnd(copy, nullptr, key, value);
        }
        const char* text = SkipBlanks(line);
        const bool sectionEnds = *text == '[';
        if (!sectionEnds && MatchKeyLine(text, key) == nullptr) {
            if (!CountLine(copy, length)) {
                return 0;
            }
            continue;
        }
        // Everything before this line goes out first; the source then stands
        // at the line's start.
        if (FlushRun(copy) < 0) {
            return 0;
        }
        IniFormatKeyLine(line, key, value, copy->temporary);
        if (!sectionEnds) {
            // The old key line is dropped.
            copy->cacheStart = lineStart + static_cast<long>(length);
            if (std::fseek(copy->source, copy->cacheStart, SEEK_SET) != 0) {
                return 0;
            }
        }
        break;
    }

    for (;;) {
        const size_t length = ReadLine(copy->source, line);
        if (length == 0) {
            break;
        }
        if (!CountLine(copy, length)) {
            return 0;
        }
    }
    return FlushRun(copy) >= 0;
}

int CreateSettingsFile(char* line, const char* section, const char* key, const char* value) {
    // Only where nothing exists: a file that appeared meanwhile is not
    // truncated, and a link planted meanwhile not followed.
    FILE* file = CreateNewFile(INI_FILE_NAME);
    if (file == nullptr) {
        return INI_PUT_FAILED;
    }
    WriteSectionHeader(line, section, file);
    IniFormatKeyLine(line, key, value, file);
    int written = !std::ferror(file);
    if (std::fclose(file) != 0) {
        written = 0;
    }
    if (!written) {
        // A cut file would be taken for a complete one on the next start.
        std::remove(INI_FILE_NAME);
    }
    return written ? INI_PUT_DONE : INI_PUT_FAILED;
}

// Opens a settings file for reading when it is a regular file. Anything
// else is treated as unreadable: a FIFO would block the open until a writer
// came, and a directory opens on some systems but yields no lines.
FILE* OpenSettingsFileForReading(const char* path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        return nullptr;
    }
    return std::fopen(path, "rb");
}

// Follows name's links one by one; path (INI_PATH_SIZE bytes) receives
// where they lead, or name itself when it is no link. Returns the LinkStep
// of the last name looked at: LINK_NOTHING_THERE, LINK_NOT_A_LINK, or
// LINK_UNREADABLE, also for a chain that does not end. *throughLink tells
// whether a link was followed.
int ResolveLinks(const char* name, char* path, bool* throughLink) {
    *throughLink = false;
    if (std::strlen(name) >= INI_PATH_SIZE) {
        return LINK_UNREADABLE;
    }
    IniCopyText(path, name, INI_PATH_SIZE, COPY_PLAIN);
    char next[INI_PATH_SIZE];
    for (int hop = 0; hop <= MAX_LINK_HOPS; ++hop) {
        const int step = FollowSymbolicLink(path, next, sizeof next);
        if (step != LINK_FOLLOWED) {
            return step;
        }
        *throughLink = true;
        IniCopyText(path, next, INI_PATH_SIZE, COPY_PLAIN);
    }
    return LINK_UNREADABLE;
}

int RewriteLineInPlace(const char* path, long position, const char* line, size_t length) {
    FILE* file = std::fopen(path, "r+b");
    if (file == nullptr) {
        return 0;
    }
    int written = std::fseek(file, position, SEEK_SET) == 0 &&
                  std::fwrite(line, 1, length, file) == length && std::fflush(file) == 0;
    if (std::fclose(file) != 0) {
        written = 0;
    }
    return written;
}

} // namespace

char* IniCopyText(char* destination, const char* source, size_t size, CopyMode mode) {
    if (size == 0) {
        return destination;
    }
    size_t count = 0;
    switch (mode) {
    case COPY_ADD_QUOTES:
        if (size >= 3) {
            // The text between the quotes ends before index size - 2.
            const size_t textEnd = size - 2;
            destination[count++] = '"';
            for (; *source != '\0'; ++source) {
                if (*source == '"') {
                    if (count + 2 > textEnd) {
                        break;
                    }
                    destination[count++] = '\\';
                } else if (count + 1 > textEnd) {
                    break;
                }
                destination[count++] = *source;
            }
            destination[count++] = '"';
            destination[count] = '\0';
            return destination;
        }
        [[fallthrough]];
    case COPY_PLAIN:
        while (*source != '\0' && count < size - 1) {
            destination[count++] = *source++;
        }
        destination[count] = '\0';
        return destination;
    case COPY_REMOVE_QUOTES:
        while (*source != '\0' && count < size - 1) {
            if ((source[0] == '"' || source[0] == '\\') && source[1] == '"') {
                destination[count++] = '"';
                source += 2;
            } else {
                destination[count++] = *source++;
            }
        }
        destination[count] = '\0';
        return destination;
    }
    return destination;
}

char* IniCleanValue(char* value, CopyMode* mode) {
    bool insideQuotes = false;
    for (char* scan = value; *scan != '\0';) {
        if ((*scan == ';' || *scan == '#') && !insideQuotes) {
            *scan = '\0';
            break;
        }
        if ((scan[0] == '"' || scan[0] == '\\') && scan[1] == '"') {
            scan += 2; // an escaped double quote
        } else {
            if (*scan == '"') {
                insideQuotes = !insideQuotes;
            }
            ++scan;
        }
    }
    size_t length = std::strlen(value);
    while (length > 0 && IsBlank(value[length - 1])) {
        value[--length] = '\0';
    }
    if (length > 0 && value[0] == '"' && value[length - 1] == '"') {
        *mode = COPY_REMOVE_QUOTES;
        value[length - 1] = '\0';
        // A lone double quote is both the opening and the closing one.
        return length == 1 ? value : value + 1;
    }
    *mode = COPY_PLAIN;
    return value;
}

int IniCheckFile(const char* path, char* missingTarget, size_t size) {
    char resolved[INI_PATH_SIZE];
    bool throughLink = false;
    switch (ResolveLinks(path, resolved, &throughLink)) {
    case LINK_NOTHING_THERE:
        if (!throughLink) {
            return INI_FILE_ABSENT;
        }
        if (missingTarget != nullptr && size > 0) {
            IniCopyText(missingTarget, resolved, size, COPY_PLAIN);
        }
        return INI_FILE_DANGLING_LINK;
    case LINK_NOT_A_LINK:
        break;
    default:
        return INI_FILE_UNUSABLE;
    }
    FILE* file = OpenSettingsFileForReading(resolved);
    if (file == nullptr) {
        return INI_FILE_UNUSABLE;
    }
    const long textStart = ReadByteOrderMark(file);
    std::fclose(file);
    return textStart < 0 ? INI_FILE_UTF16 : INI_FILE_READABLE;
}

int IniFindValue(FILE* file, const char* section, const char* key, char* destination, size_t size,
                 long* keyLinePosition) {
    if (section == nullptr || key == nullptr || *section == '\0' || *key == '\0') {
        return 0;
    }
    if (std::ftell(file) == 0 && ReadByteOrderMark(file) < 0) {
        return 0;
    }
    char line[INI_LINE_SIZE];
    do {
        if (ReadLine(file, line) == 0) {
            return 0;
        }
    } while (!IsSectionHeader(line, section));

    for (;;) {
        const long lineStart = std::ftell(file);
        if (ReadLine(file, line) == 0) {
            return 0;
        }
        const char* text = SkipBlanks(line);
        if (*text == '[') {
            return 0;
        }
        const char* separator = MatchKeyLine(text, key);
        if (separator != nullptr) {
            if (keyLinePosition != nullptr) {
                *keyLinePosition = lineStart;
            }
            CopyMode mode = COPY_PLAIN;
            char* value = IniCleanValue(SkipBlanks(line + (separator - line) + 1), &mode);
            IniCopyText(destination, value, size, mode);
            return 1;
        }
    }
}

void IniGetString(const char* section, const char* key, const char* defaultText, char* destination,
                  size_t size) {
    int found = 0;
    FILE* file = OpenSettingsFileForReading(INI_FILE_NAME);
    if (file != nullptr) {
        found = IniFindValue(file, section, key, destination, size, nullptr);
        std::fclose(file);
    }
    if (!found) {
        IniCopyText(destination, defaultText != nullptr ? defaultText : "", size, COPY_PLAIN);
    }
}

int32_t IniGetLong(const char* section, const char* key, int32_t defaultValue) {
    char text[NUMBER_TEXT_SIZE];
    IniGetString(section, key, "", text, sizeof text);
    if (text[0] == '\0') {
        return defaultValue;
    }
    return ParseNumber(text, FoldCase(text[1]) == 'X' ? 16 : 10);
}

size_t IniFormatKeyLine(char* line, const char* key, const char* value, FILE* output) {
    const CopyMode mode = ValueNeedsQuotes(value) ? COPY_ADD_QUOTES : COPY_PLAIN;
    IniCopyText(line, key, KEY_LINE_ROOM, COPY_PLAIN);
    const size_t keyLength = std::strlen(line);
    line[keyLength] = '=';
    IniCopyText(line + keyLength + 1, value, KEY_LINE_ROOM - keyLength, mode);
    size_t length = keyLength + 1 + std::strlen(line + keyLength + 1);
    line[length++] = '\r';
    line[length++] = '\n';
    line[length] = '\0';
    if (output != nullptr) {
        std::fwrite(line, 1, length, output);
    }
    return length;
}

int IniFlushCache(char* line, size_t* cacheLength, FILE* source, FILE* temporary,
                  long* cacheStart) {
    const size_t length = *cacheLength;
    *cacheLength = 0;
    if (length >= INI_LINE_SIZE || std::fseek(source, *cacheStart, SEEK_SET) != 0) {
        return -1;
    }
    line[0] = '\0';
    if (length > 0) {
        // Read back by count, not as text, so that NUL bytes are copied too.
        if (std::fread(line, 1, length, source) != length) {
            return -1;
        }
        line[length] = '\0';
        if (std::fwrite(line, 1, length, temporary) != length) {
            return -1;
        }
    }
    *cacheStart += static_cast<long>(length);
    return length > 2 && line[length - 2] == '\r' && line[length - 1] == '\n';
}

int IniPutString(const char* section, const char* key, const char* value) {
    if (!UpdateIsWritable(section, key, value)) {
        return INI_PUT_FAILED;
    }
    char line[INI_LINE_SIZE];
    // Through links, the file they lead to is changed, in its own folder, so
    // that the links stay. A link that leads nowhere is not made to lead
    // somewhere: whoever can write to the folder chose where it points.
    char path[INI_PATH_SIZE];
    bool throughLink = false;
    switch (ResolveLinks(INI_FILE_NAME, path, &throughLink)) {
    case LINK_NOTHING_THERE:
        return throughLink ? INI_PUT_DANGLING_LINK : CreateSettingsFile(line, section, key, value);
    case LINK_NOT_A_LINK:
        break;
    default:
        return INI_PUT_FAILED;
    }
    FILE* source = OpenSettingsFileForReading(path);
    if (source == nullptr) {
        return INI_PUT_FAILED;
    }
    const long textStart = ReadByteOrderMark(source);
    if (textStart < 0) {
        std::fclose(source);
        return INI_PUT_UTF16;
    }

    long keyLinePosition = 0;
    if (IniFindValue(source, section, key, line, sizeof line, &keyLinePosition)) {
        if (std::strcmp(line, value) == 0) {
            std::fclose(source);
            return INI_PUT_DONE;
        }
        const long keyLineEnd = std::ftell(source);
        const size_t length = IniFormatKeyLine(line, key, value, nullptr);
        if (keyLineEnd >= 0 && static_cast<long>(length) == keyLineEnd - keyLinePosition) {
            std::fclose(source);
            return RewriteLineInPlace(path, keyLinePosition, line, length) ? INI_PUT_DONE
                                                                           : INI_PUT_FAILED;
        }
    }
    if (std::fseek(source, textStart, SEEK_SET) != 0) {
        std::fclose(source);
        return INI_PUT_FAILED;
    }

    // The file's name with its last character replaced by "~", beside it.
    // A name that ends in "~" already would be its own temporary file.
    char temporaryPath[INI_PATH_SIZE];
    IniCopyText(temporaryPath, path, sizeof temporaryPath, COPY_PLAIN);
    const size_t pathLength = std::strlen(temporaryPath);
    if (temporaryPath[pathLength - 1] == '~') {
        std::fclose(source);
        return INI_PUT_FAILED;
    }
    temporaryPath[pathLength - 1] = '~';
    // A leftover from an update that did not finish, or a link planted in
    // its place: the name goes, never what a link leads to. The new file is
    // then created only where nothing exists.
    std::remove(temporaryPath);
    FILE* temporary = CreateNewFile(temporaryPath);
    if (temporary == nullptr) {
        std::fclose(source);
        return INI_PUT_FAILED;
    }
    // The byte order mark, if any, is the first run to copy.
    IniCopy copy = {source, temporary, line, 0, static_cast<size_t>(textStart)};
    int copied = CopyWithKeyLine(&copy, section, key, value);
    // A read error must not pass for the end of the file, nor a failed
    // write, flush or close for a finished copy.
    if (std::ferror(source)) {
        copied = 0;
    }
    std::fclose(source);
    if (std::ferror(temporary) || std::fflush(temporary) != 0) {
        copied = 0;
    }
    if (std::fclose(temporary) != 0) {
        copied = 0;
    }
    if (!copied) {
        std::remove(temporaryPath);
        return INI_PUT_FAILED;
    }
    // Replaces the settings file in one step, so that there is always one.
    std::error_code error;
    std::filesystem::rename(temporaryPath, path, error);
    if (error) {
        std::remove(temporaryPath);
        return INI_PUT_FAILED;
    }
    return INI_PUT_DONE;
}
