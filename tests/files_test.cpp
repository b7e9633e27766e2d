#include "platform/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/test_directory.h"

namespace {

namespace fs = std::filesystem;

class WriteWholeFile : public ::testing::Test {
protected:
    WideString path(const char* name) const { return (directory_ / name).u16string(); }
    std::string contents(const char* name) const {
        std::ifstream in(directory_ / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    TestDirectory temporary_{"vatreluxino-files"};
    const fs::path& directory_ = temporary_.path();
};

TEST_F(WriteWholeFile, CreateOnlyWritesExactBytesAndNeverTouchesAnExistingFile) {
    const std::string content("{\"a\":1}\n\0x", 10);
    EXPECT_TRUE(write_whole_file(path("scan.json"), content, false));
    EXPECT_EQ(contents("scan.json"), content);

    EXPECT_FALSE(write_whole_file(path("scan.json"), "other", false));
    EXPECT_EQ(contents("scan.json"), content);
}

TEST_F(WriteWholeFile, ReplaceOverwritesAWholeFile) {
    ASSERT_TRUE(write_whole_file(path("f.json"), "a much longer first text", true));
    EXPECT_TRUE(write_whole_file(path("f.json"), "[]", true));
    EXPECT_EQ(contents("f.json"), "[]");
    EXPECT_TRUE(write_whole_file(path("empty.json"), "", true));
    EXPECT_EQ(contents("empty.json"), "");
}

TEST_F(WriteWholeFile, FailsForAMissingDirectoryOrADirectoryPath) {
    EXPECT_FALSE(write_whole_file(path("missing/f.json"), "x", true));
    fs::create_directory(directory_ / "sub");
    EXPECT_FALSE(write_whole_file(path("sub"), "x", true));
    EXPECT_FALSE(write_whole_file(path("sub"), "x", false));
    EXPECT_TRUE(is_existing_directory(path("sub")));
    EXPECT_FALSE(is_existing_directory(path("missing")));
}

TEST_F(WriteWholeFile, NonAsciiPathsAreHonoured) {
    const WideString name = path("") + u"caf\u00e9-\u6587.json";
    EXPECT_TRUE(write_whole_file(name, "{}", false));
    EXPECT_TRUE(fs::exists(fs::path(name)));
}

}  // namespace
