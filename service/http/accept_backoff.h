// One listening socket's wait after a failed accept, shared by the network threads that accept
// from it. An accept that fails for want of descriptors or memory (EMFILE, ENFILE, ENOBUFS,
// ENOMEM) fails again at once while the pending connection stays in the backlog: retrying at
// once turns the accept loop into a busy loop, and each thread retrying on its own schedule
// multiplies the failures by the number of threads. So a run of failures has one prober: the
// acceptor whose failure began the run waits, tries once, and waits again, the wait doubling
// from the first to the longest; every other acceptor that fails is parked, and tries again
// only when an accept has succeeded. A success (the prober's, or one already pending on another
// thread when the run began) ends the run and names the parked acceptors to start again.
// Safe to call from every network thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace http {

class AcceptBackoff {
  public:
    static constexpr std::chrono::milliseconds kFirst{10};
    static constexpr std::chrono::milliseconds kLongest{1000};

    struct Failure {
        bool began_run = false;  // the first failure since the last success
        // Set for the prober: try again after this wait. Empty: the acceptor is parked.
        std::optional<std::chrono::milliseconds> retry_after;
    };
    // The accept of acceptor (its index among the socket's acceptors) failed.
    Failure failed(size_t acceptor);

    struct Recovery {
        bool ended_run = false;      // the first success since a failure
        uint64_t failures = 0;       // failed accepts in the run that ended
        std::vector<size_t> resume;  // the parked acceptors, to accept again
    };
    // An accept succeeded. Costs one atomic load while nothing fails.
    Recovery succeeded();

    // True from the first failure until the next success.
    bool failing() const { return failing_.load(std::memory_order_acquire); }

  private:
    std::mutex mutex_;
    std::atomic<bool> failing_{false};
    size_t prober_ = 0;                        // while failing: the one acceptor that retries
    std::chrono::milliseconds next_ = kFirst;  // the prober's next wait
    uint64_t failures_ = 0;
    std::vector<size_t> parked_;
};

}  // namespace http
