// POSIX back end: startup registrations from the XDG autostart folders.
#include "platform/startup_keys.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/posix/autostart.h"

namespace {

// Closes the directory stream on every path.
class OpenDirectory {
  public:
    explicit OpenDirectory(DIR* directory) : directory_(directory) {}
    OpenDirectory(const OpenDirectory&) = delete;
    OpenDirectory& operator=(const OpenDirectory&) = delete;
    ~OpenDirectory() { ::closedir(directory_); }
    DIR* get() const { return directory_; }

  private:
    DIR* directory_;
};

// A name the shell pattern *.desktop matches: the suffix after at least one character, and
// no leading dot.
bool is_desktop_entry_name(std::string_view name) {
    constexpr std::string_view kSuffix = ".desktop";
    return name.size() > kSuffix.size() && name.front() != '.' &&
           name.substr(name.size() - kSuffix.size()) == kSuffix;
}

bool is_directory(DIR* directory, const dirent& entry) {
    if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
    struct stat info {};
    return ::fstatat(::dirfd(directory), entry.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(info.st_mode);
}

}  // namespace

std::optional<std::string> user_autostart_folder() {
    const char* config_home = std::getenv("XDG_CONFIG_HOME");
    if (config_home != nullptr && config_home[0] == '/')
        return std::string(config_home) + "/autostart";
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd record {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &record, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
        return std::nullopt;
    }
    return std::string(found->pw_dir) + "/.config/autostart";
}

KeyRead count_desktop_entries(const std::string& folder) {
    DIR* opened = ::opendir(folder.c_str());
    if (opened == nullptr) {
        return {errno == ENOENT ? KeyReadOutcome::NotFound : KeyReadOutcome::OpenFailed, 0};
    }
    const OpenDirectory directory(opened);
    uint32_t count = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(directory.get());
        if (entry == nullptr) break;
        if (is_desktop_entry_name(entry->d_name) && !is_directory(directory.get(), *entry)) ++count;
    }
    if (errno != 0) return {KeyReadOutcome::CountFailed, 0};
    return {KeyReadOutcome::Counted, count};
}

KeyRead read_autostart_key(const WideString& path, StartupView view,
                           const AutostartFolders& folders) {
    if (path != kRunKeyPath) return {KeyReadOutcome::NotFound, 0};
    switch (view) {
        case StartupView::Machine64:
            return count_desktop_entries(folders.machine);
        case StartupView::User:
            if (!folders.user) return {KeyReadOutcome::OpenFailed, 0};
            return count_desktop_entries(*folders.user);
        case StartupView::Machine32:
            break;
    }
    return {KeyReadOutcome::NotFound, 0};
}

KeyRead read_startup_key(const WideString& path, StartupView view) {
    static const AutostartFolders folders{"/etc/xdg/autostart", user_autostart_folder()};
    return read_autostart_key(path, view, folders);
}
