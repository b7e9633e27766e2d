#include "service/http/processors.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <thread>

unsigned usable_processors() {
    // The mask must be at least as large as the kernel's: grow it while the kernel says it is
    // too small (machines with more than CPU_SETSIZE processors).
    for (size_t count = CPU_SETSIZE; count <= (size_t{1} << 20); count *= 2) {
        cpu_set_t* set = CPU_ALLOC(count);
        if (set == nullptr) return 0;
        const size_t size = CPU_ALLOC_SIZE(count);
        CPU_ZERO_S(size, set);
        const int got = sched_getaffinity(0, size, set);
        const int error = errno;
        const unsigned usable = got == 0 ? static_cast<unsigned>(CPU_COUNT_S(size, set)) : 0;
        CPU_FREE(set);
        if (got == 0) return usable;
        if (error != EINVAL) return 0;
    }
    return 0;
}

unsigned network_thread_count(uint64_t setting) {
    if (setting > 0) return static_cast<unsigned>(setting);
    unsigned processors = usable_processors();
    if (processors == 0) processors = std::thread::hardware_concurrency();
    return std::max(2u, processors);
}
