// POSIX back end: the CPU times of /proc/stat.
#pragma once

#include <optional>
#include <string_view>

#include "platform/system_info.h"

// System times from the first line of /proc/stat: idle = idle + iowait; kernel = system + irq
// + softirq + steal + idle + iowait; user = user + nice. Nothing when the line is malformed.
std::optional<SystemTimes> parse_proc_stat_times(std::string_view proc_stat);
