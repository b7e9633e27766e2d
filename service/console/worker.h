// The console's own thread, which owns its database connection: requests queue for it and
// each answer is handed back on it; a request that needs a password check leaves the thread
// for the pool beside it and comes back for the rest. Also the console's side of its
// listener: the body limit, and 503 while the service stops or the queue is full.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "service/console/console.h"
#include "service/console/password_checks.h"
#include "service/http/routes.h"
#include "service/http/worker_thread.h"

namespace console {

class ConsoleWorker {
  public:
    using Done = std::function<void(http::HttpResponse)>;
    ConsoleWorker(std::unique_ptr<store::Store> store, ConsoleSettings settings);
    ~ConsoleWorker();

    // The route's handler: a request of the console, read whole (at most
    // kMaxConsoleBodyBytes), answered on the console's thread; stopping() true: the service
    // is stopping, and takes no more.
    http::HeadDecision head(const http::HttpHead& head, const std::function<bool()>& stopping);

    // False (and done not called) when the queue is full; then first_refusal, when given, says
    // whether this is the first refusal since a request was taken (worth a log line).
    bool submit(http::HttpRequest request, Done done, bool* first_refusal = nullptr);
    // Runs a task on the console's thread with its database connection and audit writer (the
    // customer's API on the intake's listener reads cases there); false, the task not run, when
    // the queue is full or the service stops.
    bool run_task(std::function<void(store::Store&, const cases::AuditWriter&)> task);
    void stop();
    // vatreluxino_cases_console_refused_requests_total
    std::string metrics_text() const;

  private:
    void run();
    // The rest of a request already taken: queued past the bound, never refused.
    void resume(std::function<void()> step);
    // An audit entry written, or logged when the database refuses it.
    void audit(const store::AuditEvent& event);

    // Requests waiting; more are refused rather than growing memory.
    static constexpr size_t kMaxQueued = 4096;
    struct Job {
        std::optional<http::HttpRequest> request;
        Done done;
        std::function<void()> step;
    };
    std::unique_ptr<store::Store> store_;
    const ConsoleSettings settings_;
    SignInLimiter limiter_;
    ConsoleContext context_;
    PasswordChecks checks_;
    // The console's thread and its queue; its lock also guards the refusals' count.
    http::WorkerThread<Job> worker_;
    bool full_ = false;
    uint64_t refused_ = 0;
};

}  // namespace console
