#include "service/http/descriptors.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace http {

namespace {

// The kernel's ceiling for one process (RLIM_INFINITY cannot be set for RLIMIT_NOFILE).
uint64_t kernel_open_maximum() {
    std::ifstream in("/proc/sys/fs/nr_open");
    uint64_t value = 0;
    if (in >> value && value > 0) return value;
    return 1048576;
}

}  // namespace

DescriptorLimit raise_descriptor_limit() {
    DescriptorLimit result;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        result.error = std::strerror(errno);
        return result;
    }
    rlim_t wanted = limit.rlim_max;
    if (wanted == RLIM_INFINITY) wanted = static_cast<rlim_t>(kernel_open_maximum());
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        rlimit raised = limit;
        raised.rlim_cur = wanted;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
            result.raised = true;
        } else {
            result.error = std::strerror(errno);
        }
    }
    result.soft = limit.rlim_cur == RLIM_INFINITY ? kernel_open_maximum() : limit.rlim_cur;
    result.hard = limit.rlim_max == RLIM_INFINITY ? kernel_open_maximum() : limit.rlim_max;
    return result;
}

std::vector<uint64_t> fit_caps(uint64_t limit, uint64_t own_needs, std::vector<uint64_t> caps) {
    uint64_t total = 0;
    for (uint64_t cap : caps) total += cap;
    if (total == 0 || total + own_needs <= limit) return caps;
    const uint64_t room = limit > own_needs ? limit - own_needs : 0;
    for (uint64_t& cap : caps) {
        if (cap == 0) continue;  // a listener that is not open
        // In proportion, rounded down, so that the sum stays within the room.
        // (Caps and limits are far below 2^32, so the product cannot overflow.)
        const uint64_t share = cap * room / total;
        cap = share < 1 ? 1 : share;
    }
    return caps;
}

}  // namespace http
