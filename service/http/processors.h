// How many network threads the service starts.
#pragma once

#include <cstdint>

namespace http {

// The network threads for a setting of threads: the setting itself, or with 0 one per processor
// this process may run on, at least 2 (so that one busy loop always leaves another to accept).
// The processors are its CPU affinity, which taskset or a container's CPU set narrows
// (std::thread::hardware_concurrency, the fallback when the affinity cannot be read, counts
// every processor of the machine).
unsigned network_thread_count(uint64_t setting);

}  // namespace http
