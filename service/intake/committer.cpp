#include "service/intake/committer.h"

#include <chrono>

GroupCommitter::GroupCommitter(std::unique_ptr<Store> store, CommitterSettings settings)
    : store_(std::move(store)), settings_(settings), thread_([this] { run(); }) {}

GroupCommitter::~GroupCommitter() {
    stop();
}

void GroupCommitter::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void GroupCommitter::submit(Submission submission, Done done) {
    auto item = std::make_unique<Item>();
    item->pending.submission = std::move(submission);
    item->done = std::move(done);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopping_ && queue_.size() < settings_.max_queued) {
            queue_.push_back(std::move(item));
            item = nullptr;
        }
    }
    if (item) {
        item->done(Outcome::Unavailable);
        return;
    }
    wake_.notify_one();
}

void GroupCommitter::probe(Probed probed) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopping_) {
            probes_.push_back(std::move(probed));
            probed = nullptr;
        }
    }
    if (probed) {
        probed(false);
        return;
    }
    wake_.notify_one();
}

CommitterCounters GroupCommitter::counters() {
    std::lock_guard<std::mutex> lock(mutex_);
    return counters_;
}

void GroupCommitter::purge_if_due(int64_t now) {
    if (now < next_purge_) return;
    next_purge_ = now + settings_.retention_interval_s;
    uint64_t deleted = 0;
    const int64_t closed_before = now - static_cast<int64_t>(settings_.retention_days) * 86400;
    if (store_->purge_reports(closed_before, deleted) == StoreStatus::Ok) {
        std::lock_guard<std::mutex> lock(mutex_);
        counters_.purged_reports += deleted;
    }
}

void GroupCommitter::run() {
    for (;;) {
        std::vector<std::unique_ptr<Item>> batch;
        std::deque<Probed> probes;
        bool stopping;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Wake at least every minute for the retention purge.
            wake_.wait_for(lock, std::chrono::seconds(60),
                           [this] { return stopping_ || !queue_.empty() || !probes_.empty(); });
            while (!queue_.empty() && batch.size() < settings_.max_batch) {
                batch.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
            probes.swap(probes_);
            stopping = stopping_ && queue_.empty();
        }
        const int64_t now = unix_now();
        if (!batch.empty()) {
            std::vector<PendingSubmission*> pending;
            for (auto& item : batch) pending.push_back(&item->pending);
            commit_batch(*store_, pending, settings_.max_reports_per_case, now);
            uint64_t stored = 0;
            for (auto& item : batch) {
                if (item->pending.outcome == Outcome::Accepted) ++stored;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                counters_.batches += 1;
                counters_.committed_items += stored;
            }
            for (auto& item : batch) item->done(item->pending.outcome);
        }
        if (!probes.empty()) {
            const bool ready = store_->ping() == StoreStatus::Ok;
            for (Probed& probed : probes) probed(ready);
        }
        purge_if_due(now);
        if (stopping && batch.empty()) return;
    }
}
