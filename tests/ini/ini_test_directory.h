// Runs each test in a fresh, private working directory, since the settings
// file is always "Config.ini" in the working directory.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

// Fixture for tests that read and write the settings file by its plain name, relative to the
// working directory.
class IniFileTest : public ::testing::Test {
  protected:
    // Saves the current directory so that TearDown can return to it.
    void SetUp() override {
        previousDirectory = std::filesystem::current_path();
        std::string pattern = (std::filesystem::temp_directory_path() / "ini-test-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so it needs the string's writable buffer. A failed
        // ASSERT here stops the test before the directory changes.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        directory = pattern;
        std::filesystem::current_path(directory);
    }

    void TearDown() override {
        // Goes back to the saved directory first, then deletes the temporary tree with every file
        // the test left in it.
        std::filesystem::current_path(previousDirectory);
        std::filesystem::remove_all(directory);
    }

    // Binary mode and truncation write the bytes unchanged, CR and NUL included, and replace any
    // earlier content.
    static void WriteFile(const char* name, const std::string& bytes) {
        std::ofstream file(name, std::ios::binary | std::ios::trunc);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    // Returns every byte of the file unchanged.
    static std::string ReadFile(const char* name) {
        std::ifstream file(name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    static bool Exists(const char* name) { return std::filesystem::exists(name); }

    std::filesystem::path previousDirectory;
    std::filesystem::path directory;
};
