// POSIX back end: system information.
#include "platform/system_info.h"

#include <sys/random.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <time.h>

#include <cerrno>

#include "platform/posix/block_devices.h"
#include "platform/posix/cpu_topology.h"
#include "platform/posix/cpuinfo.h"
#include "platform/posix/diskstats.h"
#include "platform/posix/identity_files.h"
#include "platform/posix/kernel_release.h"
#include "platform/posix/meminfo.h"
#include "platform/posix/memory_blocks.h"
#include "platform/posix/proc_stat.h"
#include "platform/posix/text_files.h"

SystemIdentityFacts read_system_identity() {
    struct utsname names {};
    if (::uname(&names) != 0) return read_system_identity_at("", "", "");
    return read_system_identity_at("", names.release, names.machine);
}

uint16_t read_native_architecture() {
    struct utsname names {};
    return ::uname(&names) == 0 ? architecture_of_machine(names.machine) : kArchitectureX86;
}

std::optional<MemoryStatus> read_memory_status() {
    const auto text = read_text_file("/proc/meminfo");
    return text ? parse_meminfo(*text) : std::nullopt;
}

std::optional<SystemTimes> read_system_times() {
    const auto text = read_text_file("/proc/stat", 4096);
    return text ? parse_proc_stat_times(*text) : std::nullopt;
}

uint64_t tick_count_ms() {
    struct timespec now {};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

void sleep_ms(uint32_t milliseconds) {
    struct timespec left {};
    left.tv_sec = milliseconds / 1000;
    left.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000;
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

std::optional<std::array<uint8_t, 16>> new_guid() {
    std::array<uint8_t, 16> bytes{};
    size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        filled += static_cast<size_t>(got);
    }
    // A version-4 GUID keeps its version in the high nibble of byte 7 and its variant in the
    // top bits of byte 8 (memory order).
    bytes[7] = static_cast<uint8_t>((bytes[7] & 0x0F) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    return bytes;
}

UtcTime utc_now() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct tm parts {};
    ::gmtime_r(&now.tv_sec, &parts);
    return UtcTime{static_cast<uint32_t>(parts.tm_year + 1900), static_cast<uint32_t>(parts.tm_mon + 1),
                   static_cast<uint32_t>(parts.tm_mday),         static_cast<uint32_t>(parts.tm_hour),
                   static_cast<uint32_t>(parts.tm_min),          static_cast<uint32_t>(parts.tm_sec)};
}

std::optional<uint64_t> system_drive_free_bytes() {
    struct statvfs info {};
    if (::statvfs("/", &info) != 0) return std::nullopt;
    return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
}

std::optional<double> sample_disk_idle_percent() {
    auto physical = [](std::vector<DiskTicks> disks) {
        std::vector<DiskTicks> kept;
        for (DiskTicks& disk : disks) {
            if (is_physical_disk("", disk.name)) kept.push_back(std::move(disk));
        }
        return kept;
    };
    const auto first_text = read_text_file("/proc/diskstats", 1 << 20);
    const uint64_t start = tick_count_ms();
    const auto first = first_text ? physical(parse_diskstats(*first_text)) : std::vector<DiskTicks>();
    if (first.empty()) return std::nullopt;
    sleep_ms(1000);
    const auto second_text = read_text_file("/proc/diskstats", 1 << 20);
    const uint64_t elapsed = tick_count_ms() - start;
    if (!second_text) return std::nullopt;
    return disk_idle_percent(first, parse_diskstats(*second_text), elapsed);
}

CpuMemoryFacts read_cpu_memory() {
    CpuMemoryFacts facts;
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    facts.logical_processors = online > 0 ? static_cast<uint32_t>(online) : 0;
    facts.physical_cores = count_topology_cores("");
    facts.memory = read_memory_status();
    facts.installed_kib = installed_memory_kib("");
    if (const auto cpuinfo = read_text_file("/proc/cpuinfo", 65536)) {
        facts.processor_name = cpuinfo_model_name(*cpuinfo);
    }
    return facts;
}
