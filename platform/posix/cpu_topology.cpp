#include "platform/posix/cpu_topology.h"

#include <set>
#include <utility>

#include "platform/posix/text_files.h"

std::optional<uint32_t> count_topology_cores(const std::string& root) {
    const std::string cpus = root + "/sys/devices/system/cpu";
    std::set<std::pair<std::string, std::string>> cores;
    for (const std::string& name : list_directory(cpus).names) {
        if (name.size() < 4 || name.substr(0, 3) != "cpu" || !parse_decimal(name.substr(3)))
            continue;
        const std::string topology = cpus + "/" + std::string(name) + "/topology/";
        const auto package = read_text_file(topology + "physical_package_id", 64);
        const auto core = read_text_file(topology + "core_id", 64);
        if (package && core) {
            cores.emplace(std::string(without_line_feed(*package)),
                          std::string(without_line_feed(*core)));
        }
    }
    if (cores.empty()) return std::nullopt;
    return static_cast<uint32_t>(cores.size());
}
