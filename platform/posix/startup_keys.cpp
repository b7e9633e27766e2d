// POSIX back end: startup registrations from the XDG autostart folders.
#include "platform/startup_keys.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <string_view>
#include <vector>

#include "platform/posix/autostart.h"
#include "platform/posix/text_files.h"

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

// A desktop file is a regular file, or a link to one; a link whose target is gone, a folder
// or a pipe named so is none. A file that cannot even be looked at is one, read later.
bool is_desktop_file(DIR* directory, const dirent& entry) {
    struct stat info {};
    if (::fstatat(::dirfd(directory), entry.d_name, &info, 0) != 0) return errno != ENOENT;
    return S_ISREG(info.st_mode);
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

struct FolderEntries {
    KeyReadOutcome outcome = KeyReadOutcome::OpenFailed;  // Counted: the folder was listed
    std::vector<std::string> names;                       // its *.desktop files
};

FolderEntries desktop_entries_of(const std::string& folder) {
    DIR* opened = ::opendir(folder.c_str());
    if (opened == nullptr) {
        return {errno == ENOENT ? KeyReadOutcome::NotFound : KeyReadOutcome::OpenFailed, {}};
    }
    const OpenDirectory directory(opened);
    FolderEntries entries{KeyReadOutcome::Counted, {}};
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(directory.get());
        if (entry == nullptr) break;
        if (is_desktop_entry_name(entry->d_name) && is_desktop_file(directory.get(), *entry))
            entries.names.emplace_back(entry->d_name);
    }
    if (errno != 0) return {KeyReadOutcome::CountFailed, {}};
    return entries;
}

// Whether the folder's file would start; nothing when it cannot be read.
std::optional<bool> entry_starts(const std::string& folder, const std::string& name) {
    const auto text = read_text_file(folder + "/" + name);
    if (!text) return std::nullopt;
    return desktop_entry_starts(*text);
}

// Counts the files of the folder, except the names already decided, that would start; adds
// the names it decides to `decided`.
KeyRead count_starting(const std::string& folder, std::set<std::string>& decided) {
    const FolderEntries entries = desktop_entries_of(folder);
    if (entries.outcome != KeyReadOutcome::Counted) return {entries.outcome, 0};
    uint32_t count = 0;
    for (const std::string& name : entries.names) {
        if (!decided.insert(name).second) continue;
        const auto starts = entry_starts(folder, name);
        if (!starts) return {KeyReadOutcome::CountFailed, 0};
        count += *starts ? 1 : 0;
    }
    return {KeyReadOutcome::Counted, count};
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

std::vector<std::string> machine_autostart_folders() {
    std::vector<std::string> folders;
    const char* config_dirs = std::getenv("XDG_CONFIG_DIRS");
    std::string_view list = config_dirs != nullptr ? config_dirs : "";
    while (!list.empty()) {
        const size_t colon = list.find(':');
        std::string_view directory = list.substr(0, colon);
        list.remove_prefix(colon == std::string_view::npos ? list.size() : colon + 1);
        while (directory.size() > 1 && directory.back() == '/') directory.remove_suffix(1);
        if (directory.empty() || directory.front() != '/') continue;
        std::string folder =
            (directory == "/" ? std::string() : std::string(directory)) + "/autostart";
        if (std::find(folders.begin(), folders.end(), folder) == folders.end())
            folders.push_back(std::move(folder));
    }
    if (folders.empty()) folders.emplace_back("/etc/xdg/autostart");
    return folders;
}

bool desktop_entry_starts(std::string_view text) {
    bool in_main_group = false;
    bool starts = true;
    for_each_line(text, [&](std::string_view line) {
        line = trimmed(line);
        if (line.empty() || line.front() == '#') return;
        if (line.front() == '[') {
            in_main_group = line == "[Desktop Entry]";
            return;
        }
        const size_t equals = line.find('=');
        if (!in_main_group || equals == std::string_view::npos) return;
        const std::string_view key = trimmed(line.substr(0, equals));
        const std::string_view value = trimmed(line.substr(equals + 1));
        if ((key == "Hidden" && value == "true") ||
            (key == "X-GNOME-Autostart-enabled" && value == "false")) {
            starts = false;
        }
    });
    return starts;
}

KeyRead count_desktop_entries(const std::string& folder) {
    std::set<std::string> decided;
    return count_starting(folder, decided);
}

KeyRead read_autostart_key(const WideString& path, StartupView view,
                           const AutostartFolders& folders) {
    if (path != kRunKeyPath) return {KeyReadOutcome::NotFound, 0};
    switch (view) {
        case StartupView::Machine64: {
            // The user's files decide their names; one the user's folder cannot list decides
            // none, and that pass reports the failure.
            std::set<std::string> decided;
            if (folders.user) {
                for (std::string& name : desktop_entries_of(*folders.user).names)
                    decided.insert(std::move(name));
            }
            KeyRead total{KeyReadOutcome::NotFound, 0};
            for (const std::string& folder : folders.machine) {
                const KeyRead read = count_starting(folder, decided);
                if (read.outcome == KeyReadOutcome::NotFound) continue;
                if (read.outcome != KeyReadOutcome::Counted) return read;
                total = {KeyReadOutcome::Counted, total.value_count + read.value_count};
            }
            return total;
        }
        case StartupView::User:
            if (!folders.user) return {KeyReadOutcome::OpenFailed, 0};
            return count_desktop_entries(*folders.user);
        case StartupView::Machine32:
            break;
    }
    return {KeyReadOutcome::NotFound, 0};
}

KeyRead read_startup_key(const WideString& path, StartupView view) {
    static const AutostartFolders folders{machine_autostart_folders(), user_autostart_folder()};
    return read_autostart_key(path, view, folders);
}
