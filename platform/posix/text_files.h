// POSIX back end: reading the small text files of /proc, /sys and /etc, and the parsers of
// their formats. Readers take paths built from a root directory so that tests can point
// them at a fixture tree.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system_info.h"

// The whole file, at most max_bytes; nothing when it cannot be opened or read.
std::optional<std::string> read_text_file(const std::string& path, size_t max_bytes = 65536);

bool path_exists(const std::string& path);

struct DirectoryListing {
    int error = 0;  // errno of a failed open or read; 0 when the whole directory was read
    std::vector<std::string> names;
};

// The entry names of a directory without "." and "..", in byte order.
DirectoryListing list_directory(const std::string& path);

// The text of a symbolic link (not resolved); nothing when it is not a readable link.
std::optional<std::string> read_link(const std::string& path);

// A run of decimal digits, the whole text, of at most 19 digits; nothing otherwise.
std::optional<uint64_t> parse_decimal(std::string_view text);

// The text without trailing white space (spaces, tabs, line feeds).
std::string_view without_trailing_space(std::string_view text);

// The text without one trailing line feed, if it has one.
std::string_view without_line_feed(std::string_view text);

// The value of PRETTY_NAME in os-release text, unquoted; empty when missing.
std::string os_release_pretty_name(std::string_view os_release);

// major.minor.build from a kernel release such as "6.1.0-18-amd64"; each part is the run of
// digits at its place. Nothing when the release does not start with three numbers.
std::optional<KernelVersion> parse_kernel_release(std::string_view release);

// Architecture number for a uname machine name.
uint16_t architecture_of_machine(std::string_view machine);

// Identity facts from the files under root ("/" on a live system) and the uname fields.
SystemIdentityFacts read_system_identity_at(const std::string& root, std::string_view release,
                                            std::string_view machine);

// Memory status from /proc/meminfo text: MemTotal and MemAvailable (kB); the load is
// (total - available) * 100 / total. Nothing when either is missing or the total is 0.
std::optional<MemoryStatus> parse_meminfo(std::string_view meminfo);

// The value in kB of one "Key:  value kB" line (/proc/meminfo, /proc/<pid>/status); nothing
// when missing.
std::optional<uint64_t> meminfo_kib(std::string_view meminfo, std::string_view key);

// System times from the first line of /proc/stat: idle = idle + iowait; kernel = system + irq
// + softirq + steal + idle + iowait; user = user + nice. Nothing when the line is malformed.
std::optional<SystemTimes> parse_proc_stat_times(std::string_view proc_stat);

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

// CPU facts from the files under root: the first "model name" of proc/cpuinfo; distinct
// (package, core) pairs under sys/devices/system/cpu/cpu*/topology; installed memory from
// the online blocks of sys/devices/system/memory.
WideString cpuinfo_model_name(std::string_view cpuinfo);
std::optional<uint32_t> count_topology_cores(const std::string& root);
std::optional<uint64_t> installed_memory_kib(const std::string& root);
