#include "platform/posix/proc_stat.h"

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
