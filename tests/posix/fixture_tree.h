// A directory tree of fixture files under the temporary directory, removed after each test;
// readers that take a root directory are pointed at it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

class FixtureTree : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() /
                ("vatreluxino-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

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

    std::filesystem::path root_;
};
