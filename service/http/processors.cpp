#include "service/http/processors.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>

namespace http {

namespace {

// The processors in this process's CPU affinity; 0 when it cannot be read.
unsigned usable_processors() {
    // The mask must be at least as large as the kernel's: grow it while the kernel says it is
    // too small (machines with more than CPU_SETSIZE processors).
    for (size_t count = CPU_SETSIZE; count <= (size_t{1} << 20); count *= 2) {
        const auto free_set = [](cpu_set_t* set) { CPU_FREE(set); };
        const std::unique_ptr<cpu_set_t, decltype(free_set)> set(CPU_ALLOC(count), free_set);
        if (!set) return 0;
        const size_t size = CPU_ALLOC_SIZE(count);
        CPU_ZERO_S(size, set.get());
        if (sched_getaffinity(0, size, set.get()) == 0) {
            return static_cast<unsigned>(CPU_COUNT_S(size, set.get()));
        }
        if (errno != EINVAL) return 0;
    }
    return 0;
}

}  // namespace

unsigned network_thread_count(uint64_t setting) {
    if (setting > 0) return static_cast<unsigned>(setting);
    unsigned processors = usable_processors();
    if (processors == 0) processors = std::thread::hardware_concurrency();
    return std::max(2u, processors);
}

}  // namespace http
