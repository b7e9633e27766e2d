// POSIX back end: system information.
#include "platform/system_info.h"

#include <sys/utsname.h>
#include <time.h>

#include <cerrno>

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
