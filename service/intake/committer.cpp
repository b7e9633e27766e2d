#include "service/intake/committer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "service/cases/audit.h"
#include "service/cases/codes.h"
#include "service/cases/credentials.h"

namespace intake {

using store::AuditEvent;
using store::CaseRecord;
using store::StoreStatus;

namespace {

// What an unknown case is read as: a record of the same shape as a stored one, whose token
// hash no token has (the hash of a random token), so that an unknown case goes through the
// same checks as a wrong token.
const CaseRecord& stand_in_case() {
    static const CaseRecord stand_in = [] {
        CaseRecord record;
        record.id = "QRT-C-0000000000000000";
        record.token_sha256 = cases::sha256(cases::make_credentials().token);
        return record;
    }();
    return stand_in;
}

// One transaction over the items; false when the database failed (then rolled back).
bool commit_items(store::Store& store, std::vector<PendingSubmission*>& items,
                  uint64_t max_reports_per_case, int64_t now) {
    // Every code is checked first on an unlocked read, the same for a case that exists and one
    // that does not: neither the work nor the time tells a wrong token from an unknown case.
    std::vector<std::string> ids;
    ids.reserve(items.size());
    for (const PendingSubmission* item : items) ids.push_back(item->submission.case_id);
    std::vector<std::optional<CaseRecord>> found;
    if (store.find_cases(ids, found) != StoreStatus::Ok) return false;
    std::vector<PendingSubmission*> accepted;
    // A refusal that concerns a real case (its code right, the case closed or expired) is an
    // event of that case; an unknown case or a wrong token is nobody's.
    std::vector<PendingSubmission*> ended;
    for (size_t i = 0; i < items.size(); ++i) {
        const CaseRecord& record = found[i] ? *found[i] : stand_in_case();
        const bool known = found[i].has_value();
        // The same two checks for every code, whatever its case.
        const bool right = cases::token_matches(&record, items[i]->submission.token) & known;
        if (cases::case_accepts(&record, items[i]->submission.token, now) & known) {
            accepted.push_back(items[i]);
        } else {
            items[i]->outcome = Outcome::CaseRefused;
            if (right) ended.push_back(items[i]);
        }
    }
    if (accepted.empty() && ended.empty()) return true;

    // The accepted codes' cases are locked and read whole, and each submission is decided on
    // again as its case is now (another instance may have closed or deleted it meanwhile).
    ids.clear();
    std::vector<store::ScanKey> scans;
    for (const PendingSubmission* item : accepted) {
        ids.push_back(item->submission.case_id);
        scans.push_back({item->submission.case_id, item->submission.report.scan_id});
    }
    for (const PendingSubmission* item : ended) ids.push_back(item->submission.case_id);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<std::optional<CaseRecord>> locked;
    std::vector<std::optional<std::string>> stored;
    if (store.lock_cases(ids, scans, locked, stored) != StoreStatus::Ok) {
        store.rollback();
        return false;
    }
    // What the batch itself stores counts as stored for the items after it: its copy of a
    // scan and its count on the case.
    std::vector<const store::ReportRecord*> inserts;
    std::vector<store::NewEvent> events;
    const auto refused_event = [&events](const Submission& submission,
                                         const std::optional<CaseRecord>& record,
                                         Outcome outcome) {
        const char* reason = outcome == Outcome::ScanConflict  ? "scan_id_conflict"
                             : outcome == Outcome::ReportLimit ? "report_cap"
                             : record && record->state == store::CaseState::Closed ? "case_closed"
                                                                                   : "case_expired";
        events.push_back({"submission.refused", submission.case_id,
                          nlohmann::json{{"case", submission.case_id},
                                         {"scan_id", submission.report.scan_id},
                                         {"reason", reason}}
                              .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
    };
    for (const PendingSubmission* item : ended) {
        const Submission& submission = item->submission;
        const size_t at = static_cast<size_t>(
            std::lower_bound(ids.begin(), ids.end(), submission.case_id) - ids.begin());
        // Deleted meanwhile: nobody's any more.
        if (locked[at]) refused_event(submission, locked[at], Outcome::CaseRefused);
    }
    for (size_t i = 0; i < accepted.size(); ++i) {
        const Submission& submission = accepted[i]->submission;
        const size_t at = static_cast<size_t>(
            std::lower_bound(ids.begin(), ids.end(), submission.case_id) - ids.begin());
        std::optional<CaseRecord>& now_case = locked[at];
        std::optional<std::string> digest = stored[i];
        for (const store::ReportRecord* earlier : inserts) {
            if (earlier->case_id == submission.case_id &&
                earlier->scan_id == submission.report.scan_id) {
                digest = earlier->scan_sha256;
            }
        }
        const Outcome outcome = decide_against_case(submission, now_case ? &*now_case : nullptr,
                                                    digest, max_reports_per_case, now);
        accepted[i]->outcome = outcome;
        if (outcome == Outcome::ScanConflict || outcome == Outcome::ReportLimit ||
            (outcome == Outcome::CaseRefused && now_case &&
             cases::token_matches(&*now_case, submission.token))) {
            refused_event(submission, now_case, outcome);
        }
        if (outcome != Outcome::Accepted) continue;
        inserts.push_back(&submission.report);
        ++now_case->report_count;
        const store::ReportRecord& r = submission.report;
        events.push_back({"report.received", r.case_id,
                          nlohmann::json{{"case", r.case_id},
                                         {"scan_id", r.scan_id},
                                         {"source", r.source},
                                         {"machine", r.machine},
                                         {"os", r.os},
                                         {"build", r.build},
                                         {"scan_status", r.scan_status},
                                         {"size", r.scan_bytes.size()},
                                         {"sha256", cases::to_hex(r.scan_sha256)},
                                         {"reports", now_case->report_count}}
                              .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
    }
    if (store.insert_reports_and_commit(inserts, events) != StoreStatus::Ok) {
        store.rollback();
        return false;
    }
    return true;
}

}  // namespace

void commit_batch(store::Store& store, std::vector<PendingSubmission*>& batch,
                  uint64_t max_reports_per_case, int64_t now) {
    if (commit_items(store, batch, max_reports_per_case, now)) return;
    for (PendingSubmission* item : batch) {
        std::vector<PendingSubmission*> one{item};
        if (!commit_items(store, one, max_reports_per_case, now))
            item->outcome = Outcome::Unavailable;
    }
}

GroupCommitter::GroupCommitter(std::unique_ptr<store::Store> store, CommitterSettings settings)
    : store_(std::move(store)), settings_(settings) {
    worker_.start([this] { run(); });
}

GroupCommitter::~GroupCommitter() {
    stop();
}

void GroupCommitter::stop() {
    worker_.stop([this] { gathered_.notify_all(); });
}

void GroupCommitter::submit(Submission submission, Done done) {
    auto item = std::make_unique<Item>();
    item->pending.submission = std::move(submission);
    item->done = std::move(done);
    bool full = false;
    {
        std::lock_guard<std::mutex> lock(worker_.mutex());
        if (!worker_.stopping() && worker_.queue().size() < settings_.max_queued) {
            worker_.queue().push_back(std::move(item));
            item = nullptr;
            full = worker_.queue().size() >= settings_.max_batch;
        }
    }
    if (item) {
        item->done(Outcome::Unavailable);
        return;
    }
    worker_.wake().notify_one();
    if (full) gathered_.notify_one();
}

void GroupCommitter::arrived() {
    // Both this and the gathering writer write one flag and then read the other's (both
    // sequentially consistent): either the writer sees no one on the way, or this sees the
    // writer gathering. Taking the lock before the notice makes sure the writer is waiting.
    if (arriving_.fetch_sub(1) != 1 || !gathering_.load()) return;
    { std::lock_guard<std::mutex> lock(worker_.mutex()); }
    gathered_.notify_one();
}

void GroupCommitter::audit(AuditEvent event) {
    {
        std::lock_guard<std::mutex> lock(worker_.mutex());
        audits_.push_back(std::move(event));
    }
    worker_.wake().notify_one();
}

void GroupCommitter::probe(Probed probed) {
    {
        std::lock_guard<std::mutex> lock(worker_.mutex());
        if (!worker_.stopping()) {
            probes_.push_back(std::move(probed));
            probed = nullptr;
        }
    }
    if (probed) {
        probed(false);
        return;
    }
    worker_.wake().notify_one();
}

CommitterCounters GroupCommitter::counters() {
    std::lock_guard<std::mutex> lock(worker_.mutex());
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
        std::lock_guard<std::mutex> lock(worker_.mutex());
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
                                    cases::audit_kind::submission_refused, submission.case_id,
                                    outcome_info(item->pending.outcome).error});
    }
    if (events.empty()) return;
    const bool stored = store_->insert_audits(events) == StoreStatus::Ok;
    if (!stored) {
        for (const AuditEvent& event : events) {
            std::fprintf(stderr, "%s\n",
                         cases::audit_log_line(event, store_->last_error()).c_str());
        }
        std::fflush(stderr);
    }
    std::lock_guard<std::mutex> lock(worker_.mutex());
    (stored ? counters_.audit_rows : counters_.audit_failures) += events.size();
}

void GroupCommitter::run() {
    for (;;) {
        std::vector<std::unique_ptr<Item>> batch;
        std::deque<Probed> probes;
        std::vector<AuditEvent> audits;
        bool stopping;
        {
            std::unique_lock<std::mutex> lock(worker_.mutex());
            // Wake at least every minute for the retention purge.
            worker_.wake().wait_for(lock, std::chrono::seconds(60), [this] {
                return worker_.stopping() || !worker_.queue().empty() || !probes_.empty() ||
                       !audits_.empty();
            });
            // A commit costs its sync and the pages it rewrites whatever it holds: while other
            // submissions are on their way, the first waits for them to share it, up to the
            // gather time. The last of them to be queued or refused wakes it.
            if (!worker_.stopping() && !worker_.queue().empty() && settings_.gather.count() > 0) {
                gathering_.store(true);
                gathered_.wait_for(lock, settings_.gather, [this] {
                    return worker_.stopping() || worker_.queue().size() >= settings_.max_batch ||
                           arriving_.load() == 0;
                });
                gathering_.store(false);
            }
            while (!worker_.queue().empty() && batch.size() < settings_.max_batch) {
                batch.push_back(std::move(worker_.queue().front()));
                worker_.queue().pop_front();
            }
            probes.swap(probes_);
            audits.swap(audits_);
            stopping = worker_.stopping() && worker_.queue().empty();
        }
        const int64_t now = cases::unix_now();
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
                std::lock_guard<std::mutex> lock(worker_.mutex());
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

}  // namespace intake
