#include "service/console/password_checks.h"

#include <algorithm>
#include <chrono>

PasswordChecks::PasswordChecks(size_t threads, size_t max_in_flight, SignInLimits pacing)
    : max_in_flight_(std::max<size_t>(1, max_in_flight)),
      max_per_account_(std::max<size_t>(1, max_in_flight / 4)),
      pacing_(pacing) {
    for (size_t i = 0; i < std::max<size_t>(1, threads); ++i) {
        threads_.emplace_back([this] { run(); });
    }
}

PasswordChecks::~PasswordChecks() {
    stop();
}

int64_t PasswordChecks::now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

PasswordChecks::Admission PasswordChecks::submit(const std::string& account,
                                                 std::function<bool()> check) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ || in_flight_ >= max_in_flight_) return Admission::Busy;
        if (!account.empty() && per_account_[account] >= max_per_account_) return Admission::Busy;
        ++in_flight_;
        if (!account.empty()) ++per_account_[account];
        queued_.push_back(Job{account, std::move(check)});
    }
    wake_.notify_all();
    return Admission::Queued;
}

void PasswordChecks::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
}

void PasswordChecks::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        if (queued_.empty()) {
            if (stopping_) return;
            wake_.wait(lock);
            continue;
        }
        // The first queued check whose account may start now; else wait for the earliest
        // turn, or for a check to end.
        const int64_t now = now_ms();
        int64_t earliest = INT64_MAX;
        auto chosen = queued_.end();
        for (auto it = queued_.begin(); it != queued_.end(); ++it) {
            int64_t not_before = now;
            if (it->account.empty() || stopping_ ||
                pacing_.try_start(it->account, now, not_before)) {
                chosen = it;
                break;
            }
            earliest = std::min(earliest, not_before);
        }
        if (chosen == queued_.end()) {
            if (earliest == INT64_MAX) {
                wake_.wait(lock);
            } else {
                wake_.wait_for(lock, std::chrono::milliseconds(earliest - now));
            }
            continue;
        }
        Job job = std::move(*chosen);
        queued_.erase(chosen);
        const bool paced = !job.account.empty() && !stopping_;
        lock.unlock();
        const bool failed = job.check();
        lock.lock();
        if (paced) pacing_.finished(job.account, failed, now_ms());
        --in_flight_;
        if (!job.account.empty()) {
            const auto found = per_account_.find(job.account);
            if (found != per_account_.end() && --found->second == 0) per_account_.erase(found);
        }
        wake_.notify_all();
    }
}
