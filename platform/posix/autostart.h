// POSIX back end: startup registrations are the desktop entries of the XDG autostart
// folders. The machine's folders stand for the Run key of the machine's 64-bit view, the
// user's folder for the user's Run key; there is no RunOnce key and no 32-bit view.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/startup_keys.h"

struct AutostartFolders {
    // autostart under each directory of $XDG_CONFIG_DIRS, most important first
    // (/etc/xdg/autostart when the variable names none).
    std::vector<std::string> machine;
    std::optional<std::string> user;  // nothing when the user's folder cannot be told
};

// The user's folder: $XDG_CONFIG_HOME/autostart when that variable holds an absolute path,
// else autostart under .config in the home directory of the user database.
std::optional<std::string> user_autostart_folder();

// The machine's folders: autostart under each absolute directory of $XDG_CONFIG_DIRS (split
// at colons, each once, in its order), or /etc/xdg/autostart when there is none.
std::vector<std::string> machine_autostart_folders();

// Whether a desktop entry would start: not when its [Desktop Entry] group sets Hidden=true or
// X-GNOME-Autostart-enabled=false. No other key counts: the scan does not know which desktop
// will run it.
bool desktop_entry_starts(std::string_view text);

// Counts the *.desktop files of one folder that would start. A missing folder is a key that
// does not exist; a folder that cannot be opened or listed, or an entry that cannot be read,
// makes the read fail.
KeyRead count_desktop_entries(const std::string& folder);

// The key read of read_startup_key, answered from the given folders. A file name decides once,
// in the most important folder that holds it (the user's, then the machine's in their order):
// a user file hides (Hidden=true) or replaces the machine's file of the same name.
KeyRead read_autostart_key(const WideString& path, StartupView view,
                           const AutostartFolders& folders);
