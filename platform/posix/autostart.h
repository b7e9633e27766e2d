// POSIX back end: startup registrations are the desktop entries of the XDG autostart
// folders. The machine's folder stands for the Run key of the machine's 64-bit view, the
// user's folder for the user's Run key; there is no RunOnce key and no 32-bit view.
#pragma once

#include <optional>
#include <string>

#include "platform/startup_keys.h"

struct AutostartFolders {
    std::string machine;              // /etc/xdg/autostart on a live system
    std::optional<std::string> user;  // nothing when the user's folder cannot be told
};

// The user's folder: $XDG_CONFIG_HOME/autostart when that variable holds an absolute path,
// else autostart under .config in the home directory of the user database.
std::optional<std::string> user_autostart_folder();

// Counts the *.desktop files of one folder. A missing folder is a key that does not exist;
// a folder that cannot be opened or listed makes the read fail.
KeyRead count_desktop_entries(const std::string& folder);

// The key read of read_startup_key, answered from the given folders.
KeyRead read_autostart_key(const WideString& path, StartupView view,
                           const AutostartFolders& folders);
