// POSIX back end: the I/O counters of /proc/diskstats and the idle share they give.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// io_ticks (milliseconds spent doing I/O) of each device line of /proc/diskstats whose name
// passes the filter, in file order.
struct DiskTicks {
    std::string name;
    uint64_t io_ticks_ms = 0;
};
std::vector<DiskTicks> parse_diskstats(std::string_view diskstats);

// Idle percent from two readings taken elapsed_ms apart: the mean over the physical disks
// present in both of 100 - busy%, busy% = delta io_ticks / elapsed_ms * 100. Nothing without
// a physical disk or without elapsed time.
std::optional<double> disk_idle_percent(const std::vector<DiskTicks>& first,
                                        const std::vector<DiskTicks>& second, uint64_t elapsed_ms);
