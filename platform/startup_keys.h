// Startup registrations: the number of entries one registration place holds. The back end
// opens the place and counts; which places are read and what the answers mean is collector
// logic.
#pragma once

#include <cstdint>

#include "json/json_text.h"

// Programs started at every logon, and once at the next logon.
inline constexpr char16_t kRunKeyPath[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr char16_t kRunOnceKeyPath[] =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

// Where a key path is looked up.
enum class StartupView : uint8_t {
    Machine64,  // the machine's keys, 64-bit registry view
    Machine32,  // the machine's keys, 32-bit registry view
    User,       // the current user's keys, default view
};

enum class KeyReadOutcome : uint8_t {
    Counted,      // opened, and the number of values was read
    NotFound,     // the key does not exist
    OpenFailed,   // the key exists or may exist but could not be opened
    CountFailed,  // opened, but its number of values could not be read
};

struct KeyRead {
    KeyReadOutcome outcome = KeyReadOutcome::OpenFailed;
    uint32_t value_count = 0;  // meaningful when Counted; a set default value counts
};

// Opens the key path in the view and reads how many values it holds. Names, types and data
// of the values are never read.
KeyRead read_startup_key(const WideString& path, StartupView view);
