#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "collectors/startup.h"
#include "platform/posix/autostart.h"
#include "platform/system_info.h"
#include "tests/test_directory.h"

namespace {

namespace fs = std::filesystem;

class AutostartTree : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directories(root_ / "machine"); }
    void touch(const fs::path& relative) {
        fs::create_directories((root_ / relative).parent_path());
        std::ofstream(root_ / relative) << "[Desktop Entry]\n";
    }
    std::string path(const char* relative) const { return (root_ / relative).string(); }
    std::string fragment(const AutostartFolders& folders) const {
        return startup_fragment(kArchitectureAmd64, [&](const WideString& key, StartupView view) {
            return read_autostart_key(key, view, folders);
        });
    }
    TestDirectory tree_{"vatreluxino-autostart"};
    const fs::path& root_ = tree_.path();
};

TEST_F(AutostartTree, EachDesktopFileOfBothFoldersIsOneEntry) {
    touch("machine/a.desktop");
    touch("machine/b.desktop");
    touch("machine/notes.txt");
    touch("machine/.hidden.desktop");
    touch("machine/.desktop");
    touch("machine/a.desktop.bak");
    fs::create_directories(root_ / "machine/folder.desktop");
    fs::create_symlink(root_ / "machine/a.desktop", root_ / "machine/linked.desktop");
    touch("user/c.desktop");
    const KeyRead machine = count_desktop_entries(path("machine"));
    EXPECT_EQ(machine.outcome, KeyReadOutcome::Counted);
    EXPECT_EQ(machine.value_count, 3u);  // a, b and the link
    EXPECT_EQ(fragment({path("machine"), path("user")}),
              "{\"startup\":{\"registry_entries\":4,\"registry_complete\":true,"
              "\"scheduled_tasks_checked\":false,\"folders_checked\":false}}");
}

TEST_F(AutostartTree, MissingFoldersAreAbsentKeysAndOtherFailuresIncomplete) {
    touch("machine/a.desktop");
    touch("file");
    EXPECT_EQ(count_desktop_entries(path("missing")).outcome, KeyReadOutcome::NotFound);
    EXPECT_EQ(count_desktop_entries(path("file")).outcome, KeyReadOutcome::OpenFailed);

    struct Case {
        const char* what;
        AutostartFolders folders;
        const char* entries_and_complete;
    };
    const Case cases[] = {
        {"no user folder",
         {path("machine"), path("missing")},
         "\"registry_entries\":1,\"registry_complete\":true"},
        {"no folder at all",
         {path("missing"), path("missing/too")},
         "\"registry_entries\":0,\"registry_complete\":true"},
        {"user folder is a file",
         {path("machine"), path("file")},
         "\"registry_entries\":1,\"registry_complete\":false"},
        {"user's home unknown",
         {path("machine"), std::nullopt},
         "\"registry_entries\":1,\"registry_complete\":false"},
    };
    for (const Case& c : cases) {
        EXPECT_NE(fragment(c.folders).find(c.entries_and_complete), std::string::npos) << c.what;
    }
}

TEST(UserAutostartFolder, FollowsAnAbsoluteXdgConfigHomeElseTheHomeDirectory) {
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    const std::string restore = saved != nullptr ? saved : "";
    const struct passwd* user = ::getpwuid(::getuid());
    ASSERT_NE(user, nullptr);
    const std::string from_home = std::string(user->pw_dir) + "/.config/autostart";

    ::setenv("XDG_CONFIG_HOME", "/srv/config", 1);
    EXPECT_EQ(user_autostart_folder(), "/srv/config/autostart");
    ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
    EXPECT_EQ(user_autostart_folder(), from_home);
    ::setenv("XDG_CONFIG_HOME", "", 1);
    EXPECT_EQ(user_autostart_folder(), from_home);
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(user_autostart_folder(), from_home);

    if (saved != nullptr) ::setenv("XDG_CONFIG_HOME", restore.c_str(), 1);
}

}  // namespace
