// "Config.ini" in bad shape: saves that fail on a full disk, a settings file
// that cannot be read, and files full of junk. ysend must never leave a cut
// settings file or a "Config.in~" behind, and must go on to the port.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>

#include "fault_helpers.h"

namespace {

using namespace fault_test;
using namespace std::string_literals;

// Limits how large a file ysend may write from now on. Writes beyond the
// limit then fail with EFBIG, as on a full disk, provided that SIGXFSZ is
// ignored (IgnoreFileSizeSignal before ysend starts).
bool LimitFileSize(pid_t pid, rlim_t bytes) {
    const rlimit limit = {bytes, bytes};
    return prlimit(pid, RLIMIT_FSIZE, &limit, nullptr) == 0;
}

// Children inherit an ignored signal; nothing here writes large files.
void IgnoreFileSizeSignal() {
    std::signal(SIGXFSZ, SIG_IGN);
}

TEST(SettingsFault, FailedSavesLeaveNoCutFileAndTheTransferGoesOn) {
    struct Case {
        const char* what;
        rlim_t extraBytes; // allowed beyond the size of the first save's file
        bool firstSaveKept;
    };
    const Case cases[] = {
        // The second and third saves copy the file through "Config.in~",
        // which cannot be written whole.
        {"only the first save fits", 5, true},
        // Even the first, which creates the file, fails half-way.
        {"no save fits", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string image = Pattern(3000);
        ASSERT_TRUE(WriteWholeFile(dir.path / "fw.bin", image));
        Process device;
        const std::string port =
            StartDevsim(device, {"--output", (dir.path / "received.bin").string(), "--boot-log", "",
                                 "--linger-ms", "500", "--c-interval-ms", "300"});
        ASSERT_FALSE(port.empty()) << device.output;
        const std::string firstSave = "[Com]\r\nPort=" + port + "\r\n";

        IgnoreFileSizeSignal();
        Process ysend;
        ASSERT_TRUE(StartYsendIn(ysend, dir));
        ASSERT_TRUE(WaitForOutput(ysend, PORT_PROMPT, milliseconds(5000))) << ysend.output;
        const rlim_t limit = c.firstSaveKept ? firstSave.size() + c.extraBytes : 8;
        ASSERT_TRUE(LimitFileSize(ysend.pid, limit));
        ASSERT_TRUE(WriteInput(ysend, port + "\n115200\nfw.bin\n"));

        ASSERT_TRUE(WaitForOutput(ysend, DONE_LINE, milliseconds(20000))) << ysend.output;
        EXPECT_EQ(WaitExit(device, milliseconds(10000)), 0) << device.output;
        EXPECT_EQ(ReadWholeFile(dir.path / "received.bin"), image);
        EXPECT_EQ(FileExists(dir.path / "Config.ini"), c.firstSaveKept);
        if (c.firstSaveKept) {
            EXPECT_EQ(ReadWholeFile(dir.path / "Config.ini"), firstSave);
        }
        EXPECT_FALSE(FileExists(dir.path / "Config.in~"));
    }
}

TEST(SettingsFault, UnreadableSettingsFileMeansThePromptsRun) {
    struct Case {
        const char* what;
        void (*make)(const std::filesystem::path& config);
    };
    const Case cases[] = {
        {"a directory",
         [](const std::filesystem::path& config) { std::filesystem::create_directory(config); }},
        {"a FIFO", [](const std::filesystem::path& config) { mkfifo(config.c_str(), 0600); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::filesystem::path config = dir.path / "Config.ini";
        c.make(config);
        const auto typeBefore = std::filesystem::symlink_status(config).type();
        ASSERT_TRUE(WriteWholeFile(dir.path / "fw.bin", Pattern(2000)));
        Process device;
        const std::string port =
            StartDevsim(device, {"--output", (dir.path / "received.bin").string(), "--boot-log", "",
                                 "--linger-ms", "500", "--c-interval-ms", "300"});
        ASSERT_FALSE(port.empty()) << device.output;

        Process ysend;
        ASSERT_TRUE(StartYsendIn(ysend, dir));
        ASSERT_TRUE(WaitForOutput(ysend, PORT_PROMPT, milliseconds(5000))) << ysend.output;
        ASSERT_TRUE(WriteInput(ysend, port + "\n115200\nfw.bin\n"));
        // The answers cannot be saved, silently; the transfer still runs.
        ASSERT_TRUE(WaitForOutput(ysend, DONE_LINE, milliseconds(20000))) << ysend.output;
        EXPECT_EQ(WaitExit(device, milliseconds(10000)), 0) << device.output;
        EXPECT_EQ(std::filesystem::symlink_status(config).type(), typeBefore);
        EXPECT_FALSE(FileExists(dir.path / "Config.in~"));
    }
}

// A "Config.ini" that is a link to nowhere: the answers are not saved there,
// nor anywhere else, and the run says so once; the prompts and the transfer
// go on.
TEST(SettingsFault, DanglingLinkIsSaidOnceAndNothingIsCreated) {
    struct Case {
        const char* what;
        const char* target;
    };
    const Case cases[] = {
        {"into a missing folder", "no-such-folder/Config.ini"},
        {"to a missing file", "settings.ini"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::filesystem::path config = dir.path / "Config.ini";
        std::filesystem::create_symlink(c.target, config);
        ASSERT_TRUE(WriteWholeFile(dir.path / "fw.bin", Pattern(2000)));
        Process device;
        const std::string port =
            StartDevsim(device, {"--output", (dir.path / "received.bin").string(), "--boot-log", "",
                                 "--linger-ms", "500", "--c-interval-ms", "300"});
        ASSERT_FALSE(port.empty()) << device.output;

        Process ysend;
        ASSERT_TRUE(StartYsendIn(ysend, dir));
        ASSERT_TRUE(WaitForOutput(ysend, PORT_PROMPT, milliseconds(5000))) << ysend.output;
        ASSERT_TRUE(WriteInput(ysend, port + "\n115200\nfw.bin\n"));
        ASSERT_TRUE(WaitForOutput(ysend, DONE_LINE, milliseconds(20000))) << ysend.output;
        EXPECT_EQ(WaitExit(device, milliseconds(10000)), 0) << device.output;

        const std::string message =
            "Config.ini is a link to "s + c.target + ", which does not exist\r\n";
        // Right after the first answer, and then never again.
        EXPECT_EQ(ysend.output.find(PORT_PROMPT + message), 0u) << ysend.output;
        EXPECT_EQ(ysend.output.find(message, sizeof PORT_PROMPT), std::string::npos)
            << ysend.output;
        EXPECT_EQ(std::filesystem::read_symlink(config), c.target);
        EXPECT_FALSE(std::filesystem::exists(dir.path / "no-such-folder"));
        EXPECT_FALSE(std::filesystem::exists(dir.path / "settings.ini"));
        EXPECT_FALSE(FileExists(dir.path / "Config.in~"));
    }
}

// A "Config.in~" planted as a link before the run: the saves that copy the
// file through it remove the link and leave what it leads to alone.
TEST(SettingsFault, PlantedTemporaryLinkIsNotFollowed) {
    TempDir dir;
    const std::string precious = "a file of the user's own\n";
    ASSERT_TRUE(WriteWholeFile(dir.path / "notes.txt", precious));
    std::filesystem::create_symlink("notes.txt", dir.path / "Config.in~");
    ASSERT_TRUE(WriteWholeFile(dir.path / "fw.bin", Pattern(2000)));
    Process device;
    const std::string port =
        StartDevsim(device, {"--output", (dir.path / "received.bin").string(), "--boot-log", "",
                             "--linger-ms", "500", "--c-interval-ms", "300"});
    ASSERT_FALSE(port.empty()) << device.output;

    Process ysend;
    ASSERT_TRUE(StartYsendIn(ysend, dir));
    ASSERT_TRUE(WaitForOutput(ysend, PORT_PROMPT, milliseconds(5000))) << ysend.output;
    ASSERT_TRUE(WriteInput(ysend, port + "\n115200\nfw.bin\n"));
    ASSERT_TRUE(WaitForOutput(ysend, DONE_LINE, milliseconds(20000))) << ysend.output;
    EXPECT_EQ(WaitExit(device, milliseconds(10000)), 0) << device.output;

    EXPECT_EQ(ReadWholeFile(dir.path / "notes.txt"), precious);
    EXPECT_EQ(ReadWholeFile(dir.path / "Config.ini"), ConfigFor(port));
    EXPECT_TRUE(
        std::filesystem::is_regular_file(std::filesystem::symlink_status(dir.path / "Config.ini")));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.path / "Config.in~")));
}

// A deterministic stand-in for binary junk: every byte value, NULs and line
// feeds included.
std::string Junk(size_t size) {
    std::string junk(size, '\0');
    uint32_t state = 2463534242u;
    for (char& byte : junk) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state & 0xFF);
    }
    return junk;
}

TEST(SettingsFault, JunkInTheSettingsFileIsSurvived) {
    const std::string megabyte(1 << 20, 'x');
    struct Case {
        const char* what;
        std::string (*config)(const std::string& port, const std::string& megabyte);
        std::string expected; // the transfer completes when empty
    };
    const Case cases[] = {
        {"NUL bytes around the settings",
         // A NUL ends a line's text: the rest of its line is not read.
         [](const std::string& port, const std::string&) {
             return "\0[FileName]\r\n[Com]\r\nPort="s + port +
                    "\0junk\r\n\0\0\r\nBaud=115200\r\n"s +
                    "[Other]\0[FileName]\r\n[FileName]\r\nfileName=fw.bin\r\n\0\0"s;
         },
         ""},
        {"a megabyte line before the settings",
         [](const std::string& port, const std::string& megabyte) {
             return "; " + megabyte + "\r\n" + ConfigFor(port);
         },
         ""},
        {"binary junk before the settings",
         [](const std::string& port, const std::string&) {
             return Junk(65536) + "\n" + ConfigFor(port);
         },
         ""},
        {"a megabyte value: its first 127 bytes are the port name",
         [](const std::string&, const std::string& megabyte) {
             return "[Com]\r\nPort=" + megabyte + "\r\n";
         },
         "InitUART: Port name too long for a device path: " + std::string(127, 'x') + "\r\n"},
        {"nothing but junk: the defaults",
         [](const std::string&, const std::string&) { return Junk(300000); },
         "InitUART: Fail to open target port dummy with error code (2)\r\n"s +
             HINT_PORT_KEY_MISSING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir work;
        Process device;
        const std::string port =
            StartDevsim(device, {"--output", (work.path / "received.bin").string(), "--boot-log",
                                 "", "--c-interval-ms", "300"});
        ASSERT_FALSE(port.empty()) << device.output;
        const std::string config = c.config(port, megabyte);
        ASSERT_TRUE(WriteWholeFile(work.path / "fw.bin", Pattern(1500)));
        ASSERT_TRUE(WriteWholeFile(work.path / "Config.ini", config));
        Process ysend;
        ASSERT_TRUE(StartYsendIn(ysend, work));
        if (c.expected.empty()) {
            ASSERT_TRUE(WaitForOutput(ysend, DONE_LINE, milliseconds(20000))) << ysend.output;
            EXPECT_EQ(ysend.output.find(PORT_PROMPT), std::string::npos);
        } else {
            ASSERT_TRUE(WaitForOutput(ysend, c.expected, milliseconds(5000))) << ysend.output;
            EXPECT_EQ(ysend.output, c.expected);
            ExpectHaltedQuietly(ysend);
        }
        // Lookups never write.
        EXPECT_EQ(ReadWholeFile(work.path / "Config.ini"), config);
    }
}

} // namespace
