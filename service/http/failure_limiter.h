// Refused case codes per client address (by address_key) and window: after the limit, the
// address gets 429 until the window ends. An attempt is reserved when its head arrives, before
// its code can be checked, and settled when its outcome is known: counted as a failure when
// the code was refused, released otherwise. Reservations count against the limit, so a burst
// written at once cannot pass it: at most the limit of attempts per window are ever checked
// and refused.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace http {

class FailureLimiter {
  public:
    FailureLimiter(uint64_t limit, int64_t window_s) : limit_(limit), window_s_(window_s) {}

    struct Decision {
        bool admitted = false;
        int64_t retry_after = 0;  // when refused: seconds until a try may succeed (at least 1)
        // When refused: the first refusal of this key because its failures reached the limit
        // in this window (the one worth an audit entry; later ones are only counted).
        bool limit_first_reached = false;
    };
    // At the head of a request: reserves an attempt, or refuses it.
    Decision reserve(const std::string& key, int64_t now);
    // The reserved attempt's outcome: a refused code counts as a failure; anything else
    // (accepted, a malformed body, a dropped connection) gives the attempt back.
    void settle(const std::string& key, bool refused_code, int64_t now);

  private:
    // Beyond this many tracked keys, those without a reservation whose window is over are
    // dropped.
    static constexpr size_t kMaxKeys = 100000;
    struct Entry {
        int64_t window_start = 0;
        uint64_t failures = 0;
        uint64_t reserved = 0;
        bool limit_reported = false;
    };
    void start_window_if_over(Entry& entry, int64_t now) const;

    const uint64_t limit_;
    const int64_t window_s_;
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

// Holds one reserved attempt and settles it when destroyed, as given back unless
// refused_code() was called: every path that ends a request gives its reservation back.
class FailureReservation {
  public:
    FailureReservation() = default;
    FailureReservation(FailureLimiter* limiter, std::string key)
        : limiter_(limiter), key_(std::move(key)) {}
    FailureReservation(FailureReservation&& other) noexcept { *this = std::move(other); }
    FailureReservation& operator=(FailureReservation&& other) noexcept;
    FailureReservation(const FailureReservation&) = delete;
    FailureReservation& operator=(const FailureReservation&) = delete;
    ~FailureReservation() { settle(false); }

    // Settles now: refused true counts a failure.
    void settle(bool refused_code);

  private:
    FailureLimiter* limiter_ = nullptr;
    std::string key_;
};

}  // namespace http
