#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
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
    void touch(const fs::path& relative, const std::string& keys = "") {
        fs::create_directories((root_ / relative).parent_path());
        std::ofstream(root_ / relative) << "[Desktop Entry]\nType=Application\n" << keys;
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
    fs::create_symlink(root_ / "machine/gone", root_ / "machine/dangling.desktop");
    ASSERT_EQ(::mkfifo(path("machine/pipe.desktop").c_str(), 0600), 0);
    touch("user/c.desktop");
    const KeyRead machine = count_desktop_entries(path("machine"));
    EXPECT_EQ(machine.outcome, KeyReadOutcome::Counted);
    EXPECT_EQ(machine.value_count, 3u);  // a, b and the link
    EXPECT_EQ(fragment({{path("machine")}, path("user")}),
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
         {{path("machine")}, path("missing")},
         "\"registry_entries\":1,\"registry_complete\":true"},
        {"no folder at all",
         {{path("missing")}, path("missing/too")},
         "\"registry_entries\":0,\"registry_complete\":true"},
        {"user folder is a file",
         {{path("machine")}, path("file")},
         "\"registry_entries\":1,\"registry_complete\":false"},
        {"user's home unknown",
         {{path("machine")}, std::nullopt},
         "\"registry_entries\":1,\"registry_complete\":false"},
        {"one machine folder of two is a file",
         {{path("machine"), path("file")}, path("missing")},
         "\"registry_entries\":0,\"registry_complete\":false"},
    };
    for (const Case& c : cases) {
        EXPECT_NE(fragment(c.folders).find(c.entries_and_complete), std::string::npos) << c.what;
    }
}

TEST(DesktopEntry, OnlyHiddenAndTheAutostartSwitchStopAnEntry) {
    const std::pair<const char*, bool> rows[] = {
        {"[Desktop Entry]\nExec=tool\n", true},
        {"[Desktop Entry]\nHidden=true\n", false},
        {"[Desktop Entry]\n  Hidden = true  \r\n", false},
        {"[Desktop Entry]\nHidden=false\n", true},
        {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
        {"[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n", true},
        // Keys the scan cannot judge without knowing the desktop, and keys of other groups.
        {"[Desktop Entry]\nOnlyShowIn=KDE;\nNoDisplay=true\nTryExec=/no/such\n", true},
        {"[Desktop Entry]\nExec=tool\n[Desktop Action quit]\nHidden=true\n", true},
        {"[Desktop Entry]\n#Hidden=true\n", true},
        {"Hidden=true\n[Desktop Entry]\nExec=tool\n", true},
        {"[Desktop Entry]\nHidden=True\n", true},
        {"", true},
    };
    for (const auto& [text, starts] : rows) EXPECT_EQ(desktop_entry_starts(text), starts) << text;
}

// The most important folder holding a name decides it: the user's, then the machine's in
// their order.
TEST_F(AutostartTree, AUserFileDecidesForTheMachinesFileOfTheSameName) {
    touch("machine/a.desktop");
    touch("machine/b.desktop");
    touch("machine/c.desktop");
    touch("machine/d.desktop", "X-GNOME-Autostart-enabled=false\n");
    touch("vendor/a.desktop");
    touch("vendor/e.desktop");
    touch("vendor/c.desktop", "Hidden=true\n");  // the first machine folder's file decides
    touch("user/a.desktop", "Hidden=true\n");    // hides the machine's a
    touch("user/b.desktop", "Exec=mine\n");      // replaces the machine's b
    touch("user/f.desktop", "X-GNOME-Autostart-enabled=false\n");
    touch("user/g.desktop");
    const AutostartFolders folders{{path("machine"), path("vendor")}, path("user")};
    const KeyRead machine = read_autostart_key(kRunKeyPath, StartupView::Machine64, folders);
    EXPECT_EQ(machine.outcome, KeyReadOutcome::Counted);
    EXPECT_EQ(machine.value_count, 2u);  // c, e
    const KeyRead user = read_autostart_key(kRunKeyPath, StartupView::User, folders);
    EXPECT_EQ(user.value_count, 2u);  // b, g
    EXPECT_NE(fragment(folders).find("\"registry_entries\":4,\"registry_complete\":true"),
              std::string::npos);
}

TEST(MachineAutostartFolders, FollowXdgConfigDirsElseTheDefault) {
    const char* saved = std::getenv("XDG_CONFIG_DIRS");
    const std::string restore = saved != nullptr ? saved : "";
    const std::pair<const char*, std::vector<std::string>> rows[] = {
        {"/opt/xdg:relative:/etc/xdg/::/opt/xdg", {"/opt/xdg/autostart", "/etc/xdg/autostart"}},
        {"/", {"/autostart"}},
        {"", {"/etc/xdg/autostart"}},
        {"relative/only", {"/etc/xdg/autostart"}},
    };
    for (const auto& [value, folders] : rows) {
        ::setenv("XDG_CONFIG_DIRS", value, 1);
        EXPECT_EQ(machine_autostart_folders(), folders) << value;
    }
    ::unsetenv("XDG_CONFIG_DIRS");
    EXPECT_EQ(machine_autostart_folders(), std::vector<std::string>{"/etc/xdg/autostart"});
    if (saved != nullptr) ::setenv("XDG_CONFIG_DIRS", restore.c_str(), 1);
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
