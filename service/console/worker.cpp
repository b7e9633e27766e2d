#include "service/console/worker.h"

#include <cstdio>

#include "service/cases/audit.h"
#include "service/cases/time.h"
#include "service/console/replies.h"
#include "service/console/router.h"
#include "service/http/log.h"

namespace console {

ConsoleWorker::ConsoleWorker(std::unique_ptr<store::Store> store, ConsoleSettings settings)
    : store_(std::move(store)),
      settings_(std::move(settings)),
      limiter_(settings_.sign_in),
      context_{*store_, settings_, limiter_,
               [this](const store::AuditEvent& event) { audit(event); }},
      checks_(settings_.password_check_threads, settings_.max_password_checks, settings_.sign_in) {
    worker_.start([this] { run(); });
}

ConsoleWorker::~ConsoleWorker() {
    stop();
}

void ConsoleWorker::audit(const store::AuditEvent& event) {
    if (store_->insert_audit(event) != store::StoreStatus::Ok) {
        // Written to the log instead, so that the event is not lost without a trace.
        std::fprintf(stderr, "%s\n", cases::audit_log_line(event, store_->last_error()).c_str());
        std::fflush(stderr);
    }
}

http::HeadDecision ConsoleWorker::head(const http::HttpHead& head,
                                       const std::function<bool()>& stopping) {
    if (head.content_length && *head.content_length > kMaxConsoleBodyBytes) {
        return http::answer_now(http::closing(http::error(413, "body_too_large")));
    }
    return http::read_body(
        kMaxConsoleBodyBytes, [this, &stopping](http::HttpRequest request, http::Respond respond) {
            if (stopping()) {
                return respond(http::closing(http::error(503, "stopping")));
            }
            auto waiting = std::make_shared<http::Respond>(std::move(respond));
            bool first_refusal = false;
            const bool queued = submit(
                std::move(request),
                [waiting](http::HttpResponse response) { (*waiting)(std::move(response)); },
                &first_refusal);
            if (!queued) {
                // Counted in the metrics; logged when the queue first fills up.
                if (first_refusal) http::log_event("console_queue_full");
                (*waiting)(http::closing(http::retry_after(http::error(503, "busy"), 5)));
            }
        });
}

bool ConsoleWorker::submit(http::HttpRequest request, Done done, bool* first_refusal) {
    {
        std::lock_guard<std::mutex> lock(worker_.mutex());
        if (worker_.stopping() || worker_.queue().size() >= kMaxQueued) {
            ++refused_;
            if (first_refusal) *first_refusal = !full_;
            full_ = true;
            return false;
        }
        full_ = false;
        worker_.queue().push_back(Job{std::move(request), std::move(done), nullptr});
    }
    worker_.wake().notify_one();
    return true;
}

bool ConsoleWorker::run_task(std::function<void(store::Store&, const cases::AuditWriter&)> task) {
    {
        std::lock_guard<std::mutex> lock(worker_.mutex());
        if (worker_.stopping() || worker_.queue().size() >= kMaxQueued) {
            ++refused_;
            return false;
        }
        worker_.queue().push_back(Job{std::nullopt, nullptr, [this, task = std::move(task)] {
                                          task(*store_, context_.audit);
                                      }});
    }
    worker_.wake().notify_one();
    return true;
}

void ConsoleWorker::resume(std::function<void()> step) {
    worker_.push_always(Job{std::nullopt, nullptr, std::move(step)});
}

std::string ConsoleWorker::metrics_text() const {
    uint64_t refused = 0;
    {
        std::lock_guard<std::mutex> lock(worker_.mutex());
        refused = refused_;
    }
    return "# HELP vatreluxino_cases_console_refused_requests_total Console requests refused "
           "with 503 because the console's queue was full.\n"
           "# TYPE vatreluxino_cases_console_refused_requests_total counter\n"
           "vatreluxino_cases_console_refused_requests_total " +
           std::to_string(refused) + "\n";
}

void ConsoleWorker::stop() {
    // The checks still queued are run, and their answers come back to this thread's queue.
    checks_.stop();
    worker_.stop();
}

void ConsoleWorker::run() {
    while (true) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(worker_.mutex());
            worker_.wake().wait(lock,
                                [this] { return worker_.stopping() || !worker_.queue().empty(); });
            // What is queued is still done at a stop.
            if (worker_.queue().empty()) return;
            job = std::move(worker_.queue().front());
            worker_.queue().pop_front();
        }
        if (job.step) {
            job.step();
            continue;
        }
        ConsoleResult result = route_console(context_, *job.request, cases::unix_now());
        if (!result.work) {
            job.done(std::move(result.response));
            continue;
        }
        // The hash on the pool; the rest of the request back here.
        auto work = std::make_shared<PasswordWork>(std::move(*result.work));
        auto done = std::make_shared<Done>(std::move(job.done));
        const auto admitted = checks_.submit(work->account, [this, work, done] {
            const bool right = work->verify();
            resume([work, done, right] { (*done)(work->finish(right, cases::unix_now())); });
            return !right;
        });
        if (admitted == PasswordChecks::Admission::Busy) (*done)(work->busy(cases::unix_now()));
    }
}

}  // namespace console
