/*
 * Counts refused codes per key in a window that starts at the first failure, and holds attempts
 * whose outcome is still open as reservations. A caller goes through reserve() first and, if
 * admitted, settles exactly one attempt, which FailureReservation does at the latest in its
 * destructor. The mutex covers the entry table, so each check and its reservation are one step.
 */
#include "service/http/failure_limiter.h"

#include <ctime>

namespace http {

void FailureLimiter::start_window_if_over(Entry& entry, int64_t now) const {
    if (entry.failures > 0 && now >= entry.window_start + window_s_) {
        entry.failures = 0;
        entry.limit_reported = false;
    }
}

FailureLimiter::Decision FailureLimiter::reserve(const std::string& key, int64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.size() > kMaxKeys) {
        for (auto it = entries_.begin(); it != entries_.end();) {
            const bool over = now >= it->second.window_start + window_s_;
            // An entry with a reservation stays, because its settle() has yet to find it.
            it = it->second.reserved == 0 && over ? entries_.erase(it) : std::next(it);
        }
    }
    Entry& entry = entries_[key];
    start_window_if_over(entry, now);
    Decision decision;
    if (entry.failures >= limit_) {
        // With a window of 60 begun at 1000, a try at 1045 is told to wait 15 seconds.
        decision.retry_after = entry.window_start + window_s_ - now;
        decision.limit_first_reached = !entry.limit_reported;
        entry.limit_reported = true;
        return decision;
    }
    // With a limit of 5, 3 failures and 2 reservations already fill it, though no window has been
    // used up.
    if (entry.failures + entry.reserved >= limit_) {
        // Attempts in flight may still all turn out right: try again soon.
        decision.retry_after = 1;
        return decision;
    }
    entry.reserved += 1;
    decision.admitted = true;
    return decision;
}

void FailureLimiter::settle(const std::string& key, bool refused_code, int64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = entries_.find(key);
    if (found == entries_.end()) return;
    Entry& entry = found->second;
    if (entry.reserved > 0) entry.reserved -= 1;
    if (refused_code) {
        start_window_if_over(entry, now);
        if (entry.failures == 0) entry.window_start = now;
        entry.failures += 1;
    }
    if (entry.failures == 0 && entry.reserved == 0) entries_.erase(found);
}

FailureReservation& FailureReservation::operator=(FailureReservation&& other) noexcept {
    if (this != &other) {
        // Gives back the attempt held so far before taking over the other's.
        settle(false);
        limiter_ = other.limiter_;
        key_ = std::move(other.key_);
        other.limiter_ = nullptr;
    }
    return *this;
}

void FailureReservation::settle(bool refused_code) {
    if (!limiter_) return;
    limiter_->settle(key_, refused_code, static_cast<int64_t>(std::time(nullptr)));
    // A null limiter marks the attempt as settled, so the destructor's call does nothing after an
    // explicit one.
    limiter_ = nullptr;
}

}  // namespace http
