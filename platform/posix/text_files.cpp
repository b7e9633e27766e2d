// POSIX back end: small text files and their parsers.
#include "platform/posix/text_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "platform/posix/unique_fd.h"

namespace {

template <typename Visit>
void for_each_line(std::string_view text, Visit visit) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        visit(text.substr(start, end - start));
        start = end + 1;
    }
}

}  // namespace

std::optional<std::string> read_text_file(const std::string& path, size_t max_bytes) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    std::string text;
    char buffer[4096];
    while (text.size() < max_bytes) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    if (text.size() > max_bytes) text.resize(max_bytes);
    return text;
}

bool path_exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

DirectoryListing list_directory(const std::string& path) {
    DirectoryListing listing;
    DIR* directory = ::opendir(path.c_str());
    if (directory == nullptr) {
        listing.error = errno;
        return listing;
    }
    for (;;) {
        errno = 0;
        const struct dirent* entry = ::readdir(directory);
        if (entry == nullptr) {
            listing.error = errno;
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        listing.names.emplace_back(name);
    }
    ::closedir(directory);
    std::sort(listing.names.begin(), listing.names.end());
    return listing;
}

std::optional<std::string> read_link(const std::string& path) {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    // A text that fills the buffer may have been cut.
    if (n < 0 || static_cast<size_t>(n) >= sizeof buffer) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(n));
}

std::optional<uint64_t> parse_decimal(std::string_view text) {
    if (text.empty() || text.size() > 19) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

std::string_view without_trailing_space(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

std::string_view without_line_feed(std::string_view text) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return text;
}

std::string os_release_pretty_name(std::string_view os_release) {
    constexpr std::string_view kKey = "PRETTY_NAME=";
    std::optional<std::string> found;
    for_each_line(os_release, [&](std::string_view line) {
        if (found || line.substr(0, kKey.size()) != kKey) return;
        line.remove_prefix(kKey.size());
        // Shell-style value: quoted with " or ', backslash escapes inside double quotes.
        std::string value;
        if (!line.empty() && (line.front() == '"' || line.front() == '\'')) {
            const char quote = line.front();
            for (size_t i = 1; i < line.size() && line[i] != quote; ++i) {
                if (quote == '"' && line[i] == '\\' && i + 1 < line.size()) ++i;
                value.push_back(line[i]);
            }
        } else {
            value.assign(line);
        }
        found = std::move(value);
    });
    return found.value_or("");
}

std::optional<KernelVersion> parse_kernel_release(std::string_view release) {
    uint32_t parts[3] = {};
    size_t i = 0;
    for (int k = 0; k < 3; ++k) {
        if (k > 0) {
            if (i >= release.size() || release[i] != '.') return std::nullopt;
            ++i;
        }
        const size_t begin = i;
        uint64_t value = 0;
        while (i < release.size() && release[i] >= '0' && release[i] <= '9' && i - begin < 9) {
            value = value * 10 + static_cast<uint64_t>(release[i] - '0');
            ++i;
        }
        if (i == begin) return std::nullopt;
        parts[k] = static_cast<uint32_t>(value);
    }
    return KernelVersion{parts[0], parts[1], parts[2]};
}

uint16_t architecture_of_machine(std::string_view machine) {
    if (machine == "x86_64") return kArchitectureAmd64;
    if (machine == "aarch64") return kArchitectureArm64;
    return kArchitectureX86;
}

SystemIdentityFacts read_system_identity_at(const std::string& root, std::string_view release,
                                            std::string_view machine) {
    auto dmi = [&](const char* name) {
        const auto text = read_text_file(root + "/sys/class/dmi/id/" + name, 4096);
        return text ? from_utf8(without_line_feed(*text)) : WideString();
    };
    SystemIdentityFacts facts;
    facts.manufacturer = dmi("sys_vendor");
    facts.model = dmi("product_name");
    facts.motherboard = dmi("board_name");
    facts.bios = dmi("bios_version");
    facts.native_architecture = architecture_of_machine(machine);

    if (path_exists(root + "/sys/firmware/efi")) {
        facts.firmware_type = kFirmwareUefi;
    } else if (path_exists(root + "/sys/firmware/dmi")) {
        facts.firmware_type = kFirmwareBios;
    }

    auto os_release = read_text_file(root + "/etc/os-release");
    if (!os_release) os_release = read_text_file(root + "/usr/lib/os-release");
    if (os_release) facts.product_name = from_utf8(os_release_pretty_name(*os_release));
    facts.fallback_name = u"Linux";
    facts.kernel = parse_kernel_release(release);
    return facts;
}

std::optional<uint64_t> meminfo_kib(std::string_view meminfo, std::string_view key) {
    bool seen = false;
    std::optional<uint64_t> value;
    for_each_line(meminfo, [&](std::string_view line) {
        if (seen || line.size() <= key.size() || line.substr(0, key.size()) != key ||
            line[key.size()] != ':') {
            return;
        }
        seen = true;
        size_t i = key.size() + 1;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size() || line[i] < '0' || line[i] > '9') return;
        uint64_t number = 0;
        for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
            number = number * 10 + static_cast<uint64_t>(line[i] - '0');
        }
        value = number;
    });
    return value;
}

std::optional<MemoryStatus> parse_meminfo(std::string_view meminfo) {
    const auto total = meminfo_kib(meminfo, "MemTotal");
    const auto available = meminfo_kib(meminfo, "MemAvailable");
    if (!total || !available || *total == 0) return std::nullopt;
    MemoryStatus status;
    status.total_bytes = *total * 1024;
    status.available_bytes = *available * 1024;
    const uint64_t used = *total > *available ? *total - *available : 0;
    status.load_percent = static_cast<uint32_t>(used * 100 / *total);
    return status;
}

std::optional<SystemTimes> parse_proc_stat_times(std::string_view proc_stat) {
    if (proc_stat.substr(0, 4) != "cpu ") return std::nullopt;
    // user nice system idle iowait irq softirq steal (later fields may be missing on old
    // kernels and count as 0).
    uint64_t fields[8] = {};
    size_t count = 0;
    size_t i = 4;
    while (count < 8 && i < proc_stat.size() && proc_stat[i] != '\n') {
        while (i < proc_stat.size() && proc_stat[i] == ' ') ++i;
        if (i >= proc_stat.size() || proc_stat[i] < '0' || proc_stat[i] > '9') break;
        uint64_t value = 0;
        for (; i < proc_stat.size() && proc_stat[i] >= '0' && proc_stat[i] <= '9'; ++i) {
            value = value * 10 + static_cast<uint64_t>(proc_stat[i] - '0');
        }
        fields[count++] = value;
    }
    if (count < 4) return std::nullopt;
    const auto [user, nice, system, idle, iowait, irq, softirq, steal] = fields;
    SystemTimes times;
    times.idle = idle + iowait;
    times.kernel = system + irq + softirq + steal + idle + iowait;
    times.user = user + nice;
    return times;
}

namespace {

std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const size_t begin = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > begin) fields.push_back(line.substr(begin, i - begin));
    }
    return fields;
}


}  // namespace

std::vector<DiskTicks> parse_diskstats(std::string_view diskstats) {
    std::vector<DiskTicks> disks;
    for_each_line(diskstats, [&](std::string_view line) {
        const auto fields = fields_of(line);
        // major minor name, then eleven or more counters; io_ticks is the tenth counter.
        if (fields.size() < 13) return;
        const auto ticks = parse_decimal(fields[12]);
        if (ticks) disks.push_back({std::string(fields[2]), *ticks});
    });
    return disks;
}

std::optional<double> disk_idle_percent(const std::vector<DiskTicks>& first,
                                        const std::vector<DiskTicks>& second, uint64_t elapsed_ms) {
    if (elapsed_ms == 0) return std::nullopt;
    double idle_sum = 0;
    size_t disks = 0;
    for (const DiskTicks& after : second) {
        for (const DiskTicks& before : first) {
            if (before.name != after.name) continue;
            const uint64_t busy_ms =
                after.io_ticks_ms >= before.io_ticks_ms ? after.io_ticks_ms - before.io_ticks_ms : 0;
            idle_sum += 100.0 - static_cast<double>(busy_ms) * 100.0 / static_cast<double>(elapsed_ms);
            ++disks;
            break;
        }
    }
    if (disks == 0) return std::nullopt;
    return idle_sum / static_cast<double>(disks);
}

WideString cpuinfo_model_name(std::string_view cpuinfo) {
    WideString name;
    bool found = false;
    for_each_line(cpuinfo, [&](std::string_view line) {
        if (found || line.substr(0, 10) != "model name") return;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) return;
        std::string_view value = line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        name = from_utf8(value);
        found = true;
    });
    return name;
}

std::optional<uint32_t> count_topology_cores(const std::string& root) {
    const std::string cpus = root + "/sys/devices/system/cpu";
    std::set<std::pair<std::string, std::string>> cores;
    for (const std::string& name : list_directory(cpus).names) {
        if (name.size() < 4 || name.substr(0, 3) != "cpu" || !parse_decimal(name.substr(3))) continue;
        const std::string topology = cpus + "/" + std::string(name) + "/topology/";
        const auto package = read_text_file(topology + "physical_package_id", 64);
        const auto core = read_text_file(topology + "core_id", 64);
        if (package && core) {
            cores.emplace(std::string(without_line_feed(*package)), std::string(without_line_feed(*core)));
        }
    }
    if (cores.empty()) return std::nullopt;
    return static_cast<uint32_t>(cores.size());
}

std::optional<uint64_t> installed_memory_kib(const std::string& root) {
    const std::string memory = root + "/sys/devices/system/memory";
    const auto block_text = read_text_file(memory + "/block_size_bytes", 64);
    if (!block_text) return std::nullopt;
    const std::string hex(without_line_feed(*block_text));
    char* end = nullptr;
    const unsigned long long block_size = std::strtoull(hex.c_str(), &end, 16);
    if (block_size == 0 || end == hex.c_str()) return std::nullopt;
    uint64_t online_blocks = 0;
    for (const std::string& name : list_directory(memory).names) {
        if (name.size() < 7 || name.substr(0, 6) != "memory" || !parse_decimal(name.substr(6))) continue;
        const auto online = read_text_file(memory + "/" + std::string(name) + "/online", 16);
        if (online && without_line_feed(*online) == "1") ++online_blocks;
    }
    if (online_blocks == 0) return std::nullopt;
    return online_blocks * block_size / 1024;
}
