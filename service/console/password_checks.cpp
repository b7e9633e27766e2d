#include "service/console/password_checks.h"

#include <algorithm>
#include <chrono>

namespace console {

PasswordChecks::PasswordChecks(size_t threads, size_t max_in_flight, SignInLimits pacing)
    : max_in_flight_(std::max<size_t>(1, max_in_flight)),
      max_per_account_(std::max<size_t>(1, max_in_flight / 4)),
      pacing_(pacing) {
    worker_.start([this] { run(); }, std::max<size_t>(1, threads));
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
        std::lock_guard<std::mutex> lock(worker_.mutex());
        if (worker_.stopping() || in_flight_ >= max_in_flight_) return Admission::Busy;
        if (!account.empty() && per_account_[account] >= max_per_account_) return Admission::Busy;
        ++in_flight_;
        if (!account.empty()) ++per_account_[account];
        worker_.queue().push_back(Job{account, std::move(check)});
    }
    worker_.wake().notify_all();
    return Admission::Queued;
}

void PasswordChecks::stop() {
    worker_.stop();
}

void PasswordChecks::run() {
    std::unique_lock<std::mutex> lock(worker_.mutex());
    while (true) {
        if (worker_.queue().empty()) {
            if (worker_.stopping()) return;
            worker_.wake().wait(lock);
            continue;
        }
        // The first queued check whose account may start now; else wait for the earliest
        // turn, or for a check to end.
        const int64_t now = now_ms();
        int64_t earliest = INT64_MAX;
        auto chosen = worker_.queue().end();
        for (auto it = worker_.queue().begin(); it != worker_.queue().end(); ++it) {
            int64_t not_before = now;
            if (it->account.empty() || worker_.stopping() ||
                pacing_.try_start(it->account, now, not_before)) {
                chosen = it;
                break;
            }
            earliest = std::min(earliest, not_before);
        }
        if (chosen == worker_.queue().end()) {
            if (earliest == INT64_MAX) {
                worker_.wake().wait(lock);
            } else {
                worker_.wake().wait_for(lock, std::chrono::milliseconds(earliest - now));
            }
            continue;
        }
        Job job = std::move(*chosen);
        worker_.queue().erase(chosen);
        const bool paced = !job.account.empty() && !worker_.stopping();
        lock.unlock();
        const bool failed = job.check();
        lock.lock();
        if (paced) pacing_.finished(job.account, failed, now_ms());
        --in_flight_;
        if (!job.account.empty()) {
            const auto found = per_account_.find(job.account);
            if (found != per_account_.end() && --found->second == 0) per_account_.erase(found);
        }
        worker_.wake().notify_all();
    }
}

}  // namespace console
