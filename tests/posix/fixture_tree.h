// A directory tree of fixture files in a fresh test directory, removed after each test;
// readers that take a root directory are pointed at it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/test_directory.h"

class FixtureTree : public ::testing::Test {
  protected:
    std::string root() const { return root_.string(); }

    // A file with this text; missing directories are made.
    void write(const std::string& relative, const std::string& text) {
        std::filesystem::create_directories((root_ / relative).parent_path());
        std::ofstream(root_ / relative, std::ios::binary) << text;
    }
    void make_directory(const std::string& relative) {
        std::filesystem::create_directories(root_ / relative);
    }
    // A symbolic link with this target text, relative or absolute, resolved or not.
    void link(const std::string& relative, const std::string& target) {
        std::filesystem::create_directories((root_ / relative).parent_path());
        std::filesystem::create_symlink(target, root_ / relative);
    }

    TestDirectory directory_{"vatreluxino-fixture"};
    const std::filesystem::path& root_ = directory_.path();
};
