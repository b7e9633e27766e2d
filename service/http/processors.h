// How many network threads the service starts.
#pragma once

#include <cstdint>

// The processors this process may run on: its CPU affinity, which taskset or a container's CPU
// set narrows (std::thread::hardware_concurrency counts every processor of the machine). 0
// when the affinity cannot be read.
unsigned usable_processors();

// The network threads for a setting of threads: the setting itself, or with 0 one per usable
// processor, at least 2 (so that one busy loop always leaves another to accept).
unsigned network_thread_count(uint64_t setting);
