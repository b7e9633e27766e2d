#include "service/intake/committer.h"

#include <chrono>
#include <cstdio>

#include "service/cases/audit.h"
#include "service/cases/codes.h"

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
    gathered_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void GroupCommitter::submit(Submission submission, Done done) {
    auto item = std::make_unique<Item>();
    item->pending.submission = std::move(submission);
    item->done = std::move(done);
    bool full = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopping_ && queue_.size() < settings_.max_queued) {
            queue_.push_back(std::move(item));
            item = nullptr;
            full = queue_.size() >= settings_.max_batch;
        }
    }
    if (item) {
        item->done(Outcome::Unavailable);
        return;
    }
    wake_.notify_one();
    if (full) gathered_.notify_one();
}

void GroupCommitter::arrived() {
    // Both this and the gathering writer write one flag and then read the other's (both
    // sequentially consistent): either the writer sees no one on the way, or this sees the
    // writer gathering. Taking the lock before the notice makes sure the writer is waiting.
    if (arriving_.fetch_sub(1) != 1 || !gathering_.load()) return;
    { std::lock_guard<std::mutex> lock(mutex_); }
    gathered_.notify_one();
}

void GroupCommitter::audit(AuditEvent event) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        audits_.push_back(std::move(event));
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

std::string GroupCommitter::metrics_text() {
    const CommitterCounters c = counters();
    return "# TYPE vatreluxino_cases_audit_rows_total counter\n"
           "vatreluxino_cases_audit_rows_total{writer=\"intake\"} " +
           std::to_string(c.audit_rows) +
           "\n"
           "# TYPE vatreluxino_cases_audit_not_stored_total counter\n"
           "vatreluxino_cases_audit_not_stored_total{writer=\"intake\"} " +
           std::to_string(c.audit_failures) +
           "\n"
           "# TYPE vatreluxino_cases_commit_batches_total counter\n"
           "vatreluxino_cases_commit_batches_total " +
           std::to_string(c.batches) +
           "\n"
           "# TYPE vatreluxino_cases_committed_reports_total counter\n"
           "vatreluxino_cases_committed_reports_total " +
           std::to_string(c.committed_items) +
           "\n"
           "# TYPE vatreluxino_cases_purged_reports_total counter\n"
           "vatreluxino_cases_purged_reports_total " +
           std::to_string(c.purged_reports) + "\n";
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

namespace {

// The outcomes that refuse a submission for its case (its code, its state, its reports): each
// one is an audit row. Anonymous junk (a malformed request, a wrong path) is only counted.
bool concerns_a_case(Outcome outcome) {
    return outcome == Outcome::CaseRefused || outcome == Outcome::ScanConflict ||
           outcome == Outcome::ReportLimit;
}

}  // namespace

void GroupCommitter::write_audit(const std::vector<std::unique_ptr<Item>>& batch,
                                 std::vector<AuditEvent> events, int64_t now) {
    for (const auto& item : batch) {
        if (!concerns_a_case(item->pending.outcome)) continue;
        const Submission& submission = item->pending.submission;
        events.push_back(AuditEvent{now, "", submission.report.client_address,
                                    audit_kind::submission_refused, submission.case_id,
                                    outcome_info(item->pending.outcome).error});
    }
    if (events.empty()) return;
    const bool stored = store_->insert_audits(events) == StoreStatus::Ok;
    if (!stored) {
        for (const AuditEvent& event : events) {
            std::fprintf(stderr, "%s\n", audit_log_line(event, store_->last_error()).c_str());
        }
        std::fflush(stderr);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    (stored ? counters_.audit_rows : counters_.audit_failures) += events.size();
}

void GroupCommitter::run() {
    for (;;) {
        std::vector<std::unique_ptr<Item>> batch;
        std::deque<Probed> probes;
        std::vector<AuditEvent> audits;
        bool stopping;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Wake at least every minute for the retention purge.
            wake_.wait_for(lock, std::chrono::seconds(60), [this] {
                return stopping_ || !queue_.empty() || !probes_.empty() || !audits_.empty();
            });
            // A commit costs its sync and the pages it rewrites whatever it holds: while other
            // submissions are on their way, the first waits for them to share it, up to the
            // gather time. The last of them to be queued or refused wakes it.
            if (!stopping_ && !queue_.empty() && settings_.gather.count() > 0) {
                gathering_.store(true);
                gathered_.wait_for(lock, settings_.gather, [this] {
                    return stopping_ || queue_.size() >= settings_.max_batch ||
                           arriving_.load() == 0;
                });
                gathering_.store(false);
            }
            while (!queue_.empty() && batch.size() < settings_.max_batch) {
                batch.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
            probes.swap(probes_);
            audits.swap(audits_);
            stopping = stopping_ && queue_.empty();
        }
        const int64_t now = unix_now();
        if (!batch.empty()) {
            std::vector<PendingSubmission*> pending;
            for (auto& item : batch) pending.push_back(&item->pending);
            commit_batch(*store_, pending, settings_.max_reports_per_case, now);
            if (settings_.committed) settings_.committed();
            uint64_t stored = 0;
            for (auto& item : batch) {
                if (item->pending.outcome == Outcome::Accepted) ++stored;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                counters_.batches += 1;
                counters_.committed_items += stored;
            }
        }
        // The batch's refusals are in the audit trail before they are answered.
        write_audit(batch, std::move(audits), now);
        for (auto& item : batch) item->done(item->pending.outcome);
        if (!probes.empty()) {
            const bool ready = store_->ping() == StoreStatus::Ok;
            for (Probed& probed : probes) probed(ready);
        }
        purge_if_due(now);
        if (stopping && batch.empty()) return;
    }
}
