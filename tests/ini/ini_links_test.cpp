// The settings file and its temporary file as links: anyone who can write
// to the folder can plant one, so an update must never write where a link
// it did not expect leads, and must keep the links the user made.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "ini_file.h"
#include "ini_test_directory.h"

using namespace std::string_literals;

namespace {

namespace fs = std::filesystem;

struct Link {
    const char* name;
    std::string target;
};

class IniLinkTest : public IniFileTest {
  protected:
    // "%DIR%" in a link's target stands for the test's folder, for absolute
    // links.
    std::string Expand(std::string text) const {
        const size_t at = text.find("%DIR%");
        return at == std::string::npos ? text : text.replace(at, 5, directory.string());
    }

    void MakeLinks(const std::vector<Link>& links) const {
        for (const Link& link : links) {
            const fs::path name(link.name);
            if (name.has_parent_path()) {
                fs::create_directories(name.parent_path());
            }
            fs::create_symlink(Expand(link.target), name);
        }
    }

    void ExpectLinksKept(const std::vector<Link>& links) const {
        for (const Link& link : links) {
            SCOPED_TRACE(link.name);
            ASSERT_TRUE(fs::is_symlink(link.name));
            EXPECT_EQ(fs::read_symlink(link.name).string(), Expand(link.target));
        }
    }

    // Every name in the test's folder and below, links not followed.
    static std::set<std::string> Tree() {
        std::set<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(".")) {
            names.insert(entry.path().lexically_relative(".").string());
        }
        return names;
    }

    static void ExpectNoTemporaryFile(const char* except = nullptr) {
        for (const std::string& name : Tree()) {
            if (!name.empty() && name.back() == '~' && (except == nullptr || name != except)) {
                ADD_FAILURE() << "left behind: " << name;
            }
        }
    }

    // Each case starts in an empty folder.
    static void ClearDirectory() {
        for (const auto& entry : fs::directory_iterator(".")) {
            fs::remove_all(entry.path());
        }
    }

    static void MakeFile(const std::string& name, const std::string& bytes) {
        const fs::path path(name);
        if (path.has_parent_path()) {
            fs::create_directories(path.parent_path());
        }
        WriteFile(name.c_str(), bytes);
    }
};

TEST_F(IniLinkTest, UpdatesWhereTheLinkLeadsAndKeepsTheLink) {
    const std::string before = "[Com]\r\nPort=COM1\r\n";
    struct Case {
        const char* what;
        std::vector<Link> links;
        const char* file; // where the links lead
        const char* section;
        const char* key;
        const char* value;
        int result;
        std::string after;
    };
    const Case cases[] = {
        {"to a file beside it, copied",
         {{"Config.ini", "real.ini"}},
         "real.ini",
         "Com",
         "Port",
         "COM10",
         INI_PUT_DONE,
         "[Com]\r\nPort=COM10\r\n"},
        {"into a folder, rewritten in place",
         {{"Config.ini", "sub/real.ini"}},
         "sub/real.ini",
         "Com",
         "Port",
         "COM2",
         INI_PUT_DONE,
         "[Com]\r\nPort=COM2\r\n"},
        {"into a folder, copied",
         {{"Config.ini", "sub/real.ini"}},
         "sub/real.ini",
         "Com",
         "Port",
         "COM10",
         INI_PUT_DONE,
         "[Com]\r\nPort=COM10\r\n"},
        {"into a folder, key added",
         {{"Config.ini", "sub/real.ini"}},
         "sub/real.ini",
         "Com",
         "Baud",
         "115200",
         INI_PUT_DONE,
         "[Com]\r\nPort=COM1\r\nBaud=115200\r\n"},
        {"into a folder, section added",
         {{"Config.ini", "sub/real.ini"}},
         "sub/real.ini",
         "FileName",
         "fileName",
         "a.bin",
         INI_PUT_DONE,
         "[Com]\r\nPort=COM1\r\n[FileName]\r\nfileName=a.bin\r\n"},
        {"absolute",
         {{"Config.ini", "%DIR%/abs/real.ini"}},
         "abs/real.ini",
         "Com",
         "Port",
         "COM10",
         INI_PUT_DONE,
         "[Com]\r\nPort=COM10\r\n"},
        // The second link's relative target is taken from its own folder.
        {"to a link, copied",
         {{"Config.ini", "a/hop"}, {"a/hop", "../b/real.ini"}},
         "b/real.ini",
         "Com",
         "Port",
         "COM10",
         INI_PUT_DONE,
         "[Com]\r\nPort=COM10\r\n"},
        {"to a link, rewritten in place",
         {{"Config.ini", "a/hop"}, {"a/hop", "../b/real.ini"}},
         "b/real.ini",
         "Com",
         "Port",
         "COM2",
         INI_PUT_DONE,
         "[Com]\r\nPort=COM2\r\n"},
        {"to a file that would be its own temporary file",
         {{"Config.ini", "real.in~"}},
         "real.in~",
         "Com",
         "Port",
         "COM10",
         INI_PUT_FAILED,
         before},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearDirectory();
        MakeFile(c.file, before);
        MakeLinks(c.links);

        EXPECT_EQ(IniPutString(c.section, c.key, c.value), c.result);

        EXPECT_EQ(ReadFile(c.file), c.after);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(c.file)));
        ExpectLinksKept(c.links);
        ExpectNoTemporaryFile(c.result == INI_PUT_FAILED ? c.file : nullptr);
        char value[INI_LINE_SIZE];
        IniGetString(c.section, c.key, "<missing>", value, sizeof value);
        EXPECT_EQ(std::string(value), c.result == INI_PUT_DONE ? c.value : "COM1");
    }
}

TEST_F(IniLinkTest, DanglingLinkIsReportedAndNothingIsCreated) {
    struct Case {
        const char* what;
        std::vector<Link> links;
        std::string missing; // as IniCheckFile reports it
    };
    const Case cases[] = {
        {"to a file", {{"Config.ini", "missing.ini"}}, "missing.ini"},
        {"into a missing folder", {{"Config.ini", "gone/Config.ini"}}, "gone/Config.ini"},
        {"absolute", {{"Config.ini", "%DIR%/gone/Config.ini"}}, "%DIR%/gone/Config.ini"},
        {"to a link that leads nowhere",
         {{"Config.ini", "a/hop"}, {"a/hop", "gone.ini"}},
         "a/gone.ini"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearDirectory();
        MakeLinks(c.links);
        const std::set<std::string> treeBefore = Tree();

        EXPECT_EQ(IniPutString("Com", "Port", "COM1"), INI_PUT_DANGLING_LINK);
        EXPECT_EQ(IniPutString("Com", "Baud", "115200"), INI_PUT_DANGLING_LINK);
        EXPECT_EQ(IniPutString("FileName", "fileName", "a.bin"), INI_PUT_DANGLING_LINK);

        EXPECT_EQ(Tree(), treeBefore);
        ExpectLinksKept(c.links);
        char missing[INI_PATH_SIZE] = "";
        EXPECT_EQ(IniCheckFile(INI_FILE_NAME, missing, sizeof missing), INI_FILE_DANGLING_LINK);
        EXPECT_EQ(std::string(missing), Expand(c.missing));
        char value[16];
        IniGetString("Com", "Port", "dummy", value, sizeof value);
        EXPECT_STREQ(value, "dummy");
    }
}

TEST_F(IniLinkTest, LinkLoopFailsWithoutWriting) {
    MakeLinks({{"Config.ini", "a"}, {"a", "Config.ini"}});
    const std::set<std::string> treeBefore = Tree();
    EXPECT_EQ(IniPutString("Com", "Port", "COM1"), INI_PUT_FAILED);
    EXPECT_EQ(Tree(), treeBefore);
    EXPECT_EQ(IniCheckFile(INI_FILE_NAME, nullptr, 0), INI_FILE_UNUSABLE);
}

// A "Config.in~" planted as a link: the update replaces the link, and the
// file it leads to, or the path where nothing is, stays as it was.
TEST_F(IniLinkTest, LeftOverTemporaryLinkIsRemovedNotFollowed) {
    const std::string precious = "the user's own file\n";
    struct Case {
        const char* what;
        std::vector<Link> links;
        const char* settings; // the settings file itself
    };
    const Case cases[] = {
        {"to a user's file", {{"Config.in~", "victim.txt"}}, "Config.ini"},
        {"to a user's file, absolute", {{"Config.in~", "%DIR%/victim.txt"}}, "Config.ini"},
        {"to nowhere", {{"Config.in~", "nowhere/file"}}, "Config.ini"},
        {"beside the file a link leads to",
         {{"Config.ini", "sub/real.ini"}, {"sub/real.in~", "../victim.txt"}},
         "sub/real.ini"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearDirectory();
        MakeFile("victim.txt", precious);
        MakeFile(c.settings, "[Com]\r\nPort=COM1\r\n");
        MakeLinks(c.links);

        EXPECT_EQ(IniPutString("Com", "Port", "COM10"), INI_PUT_DONE);

        EXPECT_EQ(ReadFile("victim.txt"), precious);
        EXPECT_EQ(ReadFile(c.settings), "[Com]\r\nPort=COM10\r\n");
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(c.settings)));
        EXPECT_FALSE(fs::exists("nowhere"));
        ExpectNoTemporaryFile();
    }
}

// Root passes over file permissions; without this power it meets a folder
// that cannot be written as any user does.
bool DropPermissionOverride() {
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    for (const unsigned capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
        data[capability / 32].effective &= ~(1u << (capability % 32));
    }
    return syscall(SYS_capset, &header, data) == 0;
}

constexpr int CANNOT_DROP_PERMISSIONS = 77;

// Runs the updates in a child that cannot write to folder; returns a
// number per update: its result, or -1 when the child could not get there.
std::vector<int> UpdatesWithoutWritePermission(const char* folder,
                                               const std::vector<const char*>& values) {
    int results[2];
    if (pipe(results) != 0) {
        return {};
    }
    const pid_t child = fork();
    if (child == 0) {
        close(results[0]);
        if (geteuid() == 0 && !DropPermissionOverride()) {
            _exit(CANNOT_DROP_PERMISSIONS);
        }
        const std::string probe = std::string(folder) + "/probe";
        const int descriptor = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (descriptor >= 0) {
            close(descriptor);
            unlink(probe.c_str());
            _exit(CANNOT_DROP_PERMISSIONS);
        }
        for (const char* value : values) {
            const char result = static_cast<char>(IniPutString("Com", "Port", value));
            if (write(results[1], &result, 1) != 1) {
                _exit(1);
            }
        }
        _exit(0);
    }
    close(results[1]);
    std::vector<int> got;
    char result;
    while (read(results[0], &result, 1) == 1) {
        got.push_back(result);
    }
    close(results[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == CANNOT_DROP_PERMISSIONS) {
        return {-1};
    }
    return got;
}

// The copy needs a new file in the folder; without one nothing is touched.
// A rewrite in place needs only the file, and still works.
TEST_F(IniLinkTest, FolderThatCannotBeWrittenLosesNothing) {
    struct Case {
        const char* what;
        std::vector<Link> links;
        const char* file;
        const char* folder;
    };
    const Case cases[] = {
        {"a link into the folder", {{"Config.ini", "ro/settings.ini"}}, "ro/settings.ini", "ro"},
        {"the settings file's own folder", {}, "ro/Config.ini", "ro"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearDirectory();
        fs::create_directory("ro");
        MakeFile(c.file, "[Com]\r\nPort=COM1\r\n");
        MakeLinks(c.links);
        const bool inFolder = c.links.empty();
        if (inFolder) {
            fs::current_path("ro");
        }
        const char* folder = inFolder ? "." : c.folder;
        ASSERT_EQ(chmod(folder, 0555), 0);

        const std::vector<int> results = UpdatesWithoutWritePermission(folder, {"COM10", "COM2"});

        chmod(folder, 0755);
        if (inFolder) {
            fs::current_path(directory);
        }
        if (results == std::vector<int>{-1}) {
            GTEST_SKIP() << "cannot take away the power to write to any folder";
        }
        EXPECT_EQ(results, (std::vector<int>{INI_PUT_FAILED, INI_PUT_DONE}));
        EXPECT_EQ(ReadFile(c.file), "[Com]\r\nPort=COM2\r\n");
        ExpectLinksKept(c.links);
        ExpectNoTemporaryFile();
    }
}

TEST_F(IniLinkTest, CheckFileTellsWhatIsThere) {
    struct Case {
        const char* what;
        void (*make)();
        int state;
    };
    const Case cases[] = {
        {"nothing", [] {}, INI_FILE_ABSENT},
        {"a file", [] { WriteFile(INI_FILE_NAME, "[Com]\r\n"); }, INI_FILE_READABLE},
        {"an empty file", [] { WriteFile(INI_FILE_NAME, ""); }, INI_FILE_READABLE},
        {"a UTF-8 byte order mark", [] { WriteFile(INI_FILE_NAME, "\xEF\xBB\xBF[Com]\r\n"); },
         INI_FILE_READABLE},
        {"UTF-16 little endian", [] { WriteFile(INI_FILE_NAME, "\xFF\xFE[\0"s); }, INI_FILE_UTF16},
        {"UTF-16 big endian", [] { WriteFile(INI_FILE_NAME, "\xFE\xFF\0["s); }, INI_FILE_UTF16},
        {"a link to a UTF-16 file",
         [] {
             WriteFile("real.ini", "\xFF\xFE"s);
             fs::create_symlink("real.ini", INI_FILE_NAME);
         },
         INI_FILE_UTF16},
        {"a link to a file",
         [] {
             WriteFile("real.ini", "");
             fs::create_symlink("real.ini", INI_FILE_NAME);
         },
         INI_FILE_READABLE},
        {"a folder", [] { fs::create_directory(INI_FILE_NAME); }, INI_FILE_UNUSABLE},
        {"a link to a folder",
         [] {
             fs::create_directory("dir");
             fs::create_symlink("dir", INI_FILE_NAME);
         },
         INI_FILE_UNUSABLE},
        {"a FIFO", [] { mkfifo(INI_FILE_NAME, 0600); }, INI_FILE_UNUSABLE},
        {"a dangling link", [] { fs::create_symlink("gone", INI_FILE_NAME); },
         INI_FILE_DANGLING_LINK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearDirectory();
        c.make();
        EXPECT_EQ(IniCheckFile(INI_FILE_NAME, nullptr, 0), c.state);
    }
}

} // namespace
