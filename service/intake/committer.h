// Group commit: one writer thread per process owns the write connection, takes the queued
// submissions in batches and answers each only after its batch is committed. It also runs
// the retention purge and the readiness probe, so that nothing else writes. Refusals that
// concern a case are written to the audit trail by this writer with their batch, before they
// are answered.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/cases/time.h"
#include "service/http/worker_thread.h"
#include "service/intake/intake.h"

namespace intake {

// One queued submission of the group commit.
struct PendingSubmission {
    Submission submission;
    Outcome outcome = Outcome::Unavailable;
};

// The writer's transaction: stores a batch in one transaction, each item getting its outcome
// (decide_against_case, as each case is inside the transaction); a failed transaction is
// retried item by item, and what still fails is Unavailable (nothing of it stored).
void commit_batch(store::Store& store, std::vector<PendingSubmission*>& batch,
                  uint64_t max_reports_per_case, int64_t now);

struct CommitterSettings {
    uint64_t max_reports_per_case = 50;
    uint64_t max_queued = 4096;
    uint64_t max_batch = 256;
    uint64_t retention_days = 90;
    int64_t retention_interval_s = 3600;
    // How long the first submission of a batch waits at most for others that are on their way
    // (0: not at all). Alone, it does not wait.
    std::chrono::microseconds gather{10000};
    // Called on the writer's thread after a batch is committed (its events with it).
    std::function<void()> committed;
};

struct CommitterCounters {
    uint64_t batches = 0;
    uint64_t committed_items = 0;
    uint64_t purged_reports = 0;
    uint64_t audit_rows = 0;
    uint64_t audit_failures = 0;  // rows that could not be stored (each one logged instead)
};

class GroupCommitter {
  public:
    using Done = std::function<void(Outcome)>;
    using Probed = std::function<void(bool)>;

    GroupCommitter(std::unique_ptr<store::Store> store, CommitterSettings settings);
    ~GroupCommitter();  // stops: what is queued is still committed and answered

    // A submission on its way: admitted from its head, its body being read or checked. While
    // one is, a batch waits (up to the gather time) for it to join; with none, a batch is
    // committed at once. Ends when it is dropped or end() is called.
    class Arrival {
      public:
        explicit Arrival(GroupCommitter* committer) : committer_(committer) {
            if (committer_) committer_->arriving_.fetch_add(1);
        }
        Arrival(const Arrival&) = delete;
        Arrival& operator=(const Arrival&) = delete;
        ~Arrival() { end(); }
        void end() {
            if (committer_) committer_->arrived();
            committer_ = nullptr;
        }

      private:
        GroupCommitter* committer_;
    };

    // Queues one submission; done runs on the writer thread once its outcome is known (at
    // once with Unavailable when the queue is full or the committer stopped).
    void submit(Submission submission, Done done);
    // An audit entry of the intake not tied to a submission (the failed-authentication limit
    // reached), written with the next batch. Never dropped: its callers raise at most one per
    // address and window.
    void audit(store::AuditEvent event);
    // Asks the database for a round trip; probed runs on the writer thread.
    void probe(Probed probed);
    void stop();
    CommitterCounters counters();
    // The writer's counters in /metrics: audit rows written and not stored, commit batches,
    // committed and purged reports.
    std::string metrics_text();

  private:
    void run();
    // One submission on its way less; the last one wakes a gathering writer.
    void arrived();
    void purge_if_due(int64_t now);

    struct Item {
        PendingSubmission pending;
        Done done;
    };
    void write_audit(const std::vector<std::unique_ptr<Item>>& batch,
                     std::vector<store::AuditEvent> events, int64_t now);
    std::unique_ptr<store::Store> store_;
    CommitterSettings settings_;
    // The writer's thread and its queue of submissions; its lock also guards the probes, the
    // audit entries and the counters.
    http::WorkerThread<std::unique_ptr<Item>> worker_;
    // A gathering writer waits on this one: only the last arrival, a full batch or stop() wake
    // it, not every submission that joins the queue meanwhile.
    std::condition_variable gathered_;
    std::atomic<int64_t> arriving_{0};
    std::atomic<bool> gathering_{false};
    std::deque<Probed> probes_;
    std::vector<store::AuditEvent> audits_;
    CommitterCounters counters_;
    int64_t next_purge_ = 0;
};

}  // namespace intake
