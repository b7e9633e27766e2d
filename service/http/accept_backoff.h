// The wait after a failed accept. An accept that fails for want of descriptors or memory
// (EMFILE, ENFILE, ENOBUFS, ENOMEM) fails again at once while the pending connection stays in
// the backlog: retrying at once turns the accept loop into a busy loop. The wait doubles from
// the first to the longest, and a success starts again from the first.
#pragma once

#include <chrono>
#include <cstdint>

class AcceptBackoff {
  public:
    static constexpr std::chrono::milliseconds kFirst{10};
    static constexpr std::chrono::milliseconds kLongest{1000};

    // The wait before the next accept after a failure.
    std::chrono::milliseconds failed() {
        ++failures_;
        const std::chrono::milliseconds wait = next_;
        next_ = next_ * 2 > kLongest ? kLongest : next_ * 2;
        return wait;
    }
    // Failures since the last success, and then a fresh start.
    uint64_t succeeded() {
        const uint64_t failures = failures_;
        failures_ = 0;
        next_ = kFirst;
        return failures;
    }
    // True while accepts fail (since the first failure after a success).
    bool failing() const { return failures_ > 0; }
    uint64_t failures() const { return failures_; }

  private:
    uint64_t failures_ = 0;
    std::chrono::milliseconds next_ = kFirst;
};
