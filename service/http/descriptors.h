// The process's descriptor limit and the connection caps that must fit in it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace http {

// Descriptors the service needs besides its connections: standard streams, the event loop,
// listeners, database files and connections (with SQLite's journal files), the signal pipe,
// page files being read, and room for an accept that is refused at once.
constexpr uint64_t kOwnDescriptors = 64;
// Listening sockets at most (intake, console, metrics, redirect): each network thread holds a
// descriptor of each.
constexpr unsigned kMaxListeners = 4;
// Each network thread's event loop: its epoll instance, the eventfd that wakes it and the
// timerfd of its timers.
constexpr unsigned kLoopDescriptors = 3;

// The descriptors the service keeps for itself with threads network threads: its own, and per
// thread its loop's and one of each listening socket.
constexpr uint64_t reserved_descriptors(unsigned threads) {
    return kOwnDescriptors + uint64_t{kMaxListeners + kLoopDescriptors} * threads;
}

struct DescriptorLimit {
    uint64_t soft = 0;
    uint64_t hard = 0;
    bool raised = false;
    std::string error;  // why the limit could not be read or raised; empty when it could
};
// Raises the soft RLIMIT_NOFILE to the hard one (as far as the kernel allows) and says
// where it ends up.
DescriptorLimit raise_descriptor_limit();

// The caps lowered, each in proportion (and each at least 1; a cap of 0, a listener that is
// not open, stays 0), until caps plus own_needs fit in limit; unchanged when they fit already.
std::vector<uint64_t> fit_caps(uint64_t limit, uint64_t own_needs, std::vector<uint64_t> caps);

}  // namespace http
