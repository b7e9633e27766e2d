// The technicians' console behind its listener: one plain function from a request (method,
// target, the few headers it reads, body, client address) to a response, run on a worker
// thread of its own that owns a database connection; password checks (Argon2id) run on a small
// pool beside it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/console/auth.h"
#include "service/console/password_checks.h"
#include "service/store/store.h"

struct ConsoleSettings {
    std::string listen;                           // ADDRESS:PORT; empty: no console
    std::string assets = "build/viewer/console";  // the built pages (console.html, assets/)
    SessionLimits sessions;
    SignInLimits sign_in;
    int64_t case_list_reports = 100;  // last reports read at once for the case list's findings
    uint64_t password_check_threads = 2;
    uint64_t max_password_checks = 16;
};

// The largest request body the console reads (its requests are small JSON objects).
constexpr uint64_t kMaxConsoleBodyBytes = 16384;
// Audit events per page of GET /api/audit.
constexpr int kAuditPageSize = 100;

struct ConsoleRequest {
    std::string method;
    std::string target;
    std::string host;
    std::optional<std::string> cookie;
    std::optional<std::string> origin;
    std::optional<std::string> sec_fetch_site;
    std::optional<std::string> csrf_token;
    std::optional<std::string> content_type;
    std::string body;
    std::string address;
    std::string address_key;  // the address as the limits count it (an IPv6 /64 as one)
    bool tls = true;
};

struct ConsoleResponse {
    unsigned status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool api = true;  // an API answer (never cached) rather than a page file
};

// Headers on every answer of the console's listener.
std::vector<std::pair<std::string, std::string>> console_security_headers(bool tls);

// A password check that a request needs: verify runs on the pool (true when the password
// is right), then finish on the console's thread with its result; busy is the answer when the
// pool has no room (and gives back what the request had reserved).
struct PasswordWork {
    std::string account;  // whose checks are paced; empty for a name that cannot exist
    std::function<bool()> verify;
    std::function<ConsoleResponse(bool right, int64_t now)> finish;
    std::function<ConsoleResponse(int64_t now)> busy;
};

// A request's answer, or the password check it waits for.
struct ConsoleResult {
    ConsoleResult(ConsoleResponse answer) : response(std::move(answer)) {}  // NOLINT: implicit
    ConsoleResult(PasswordWork check) : work(std::move(check)) {}           // NOLINT: implicit
    ConsoleResponse response;
    std::optional<PasswordWork> work;
};

class Console {
  public:
    Console(std::unique_ptr<Store> store, ConsoleSettings settings);
    ConsoleResult handle(const ConsoleRequest& request, int64_t now);
    void audit(const AuditEvent& event);

  private:
    struct SignedIn {
        std::string token;
        std::string key;
        std::string account;
        bool admin = false;
    };
    std::optional<SignedIn> signed_in(const ConsoleRequest& request, int64_t now);
    ConsoleResult api(const ConsoleRequest& request, const std::string& path,
                      const std::string& query, int64_t now);
    ConsoleResult sign_in(const ConsoleRequest& request, int64_t now);
    ConsoleResponse finish_sign_in(const std::string& address, const std::string& address_key,
                                   const std::string& name, bool usable, bool admin,
                                   const char* failure, int64_t now);
    ConsoleResult change_password(const ConsoleRequest& request, const SignedIn& who, int64_t now);
    ConsoleResponse list_cases(const std::string& query);
    ConsoleResponse latest_reports(const ConsoleRequest& request, const SignedIn& who,
                                   const std::string& query, int64_t now);
    ConsoleResponse create_case(const ConsoleRequest& request, const SignedIn& who, int64_t now);
    ConsoleResponse show_case(const std::string& id);
    ConsoleResponse report(const ConsoleRequest& request, const SignedIn& who,
                           const std::string& id, const std::string& scan_id, bool download,
                           int64_t now);
    ConsoleResponse list_audit(const std::string& query);
    ConsoleResponse list_users();
    ConsoleResponse static_file(const std::string& path);

    std::unique_ptr<Store> store_;
    ConsoleSettings settings_;
    SignInLimiter limiter_;
};

// One thread that owns the Console and its connection: requests queue for it, and each
// answer is handed to its callback on that thread. A request that needs a password check
// leaves the thread for the pool and comes back for the rest.
class ConsoleWorker {
  public:
    using Done = std::function<void(ConsoleResponse)>;
    ConsoleWorker(std::unique_ptr<Store> store, ConsoleSettings settings);
    ~ConsoleWorker();
    // False (and done not called) when the queue is full; then first_refusal, when given, says
    // whether this is the first refusal since a request was taken (worth a log line).
    bool submit(ConsoleRequest request, Done done, bool* first_refusal = nullptr);
    void stop();
    // Requests refused because the queue was full.
    uint64_t refused_requests() const;

  private:
    void run();
    // The rest of a request already taken: queued past the bound, never refused.
    void resume(std::function<void()> step);

    // Requests waiting; more are refused rather than growing memory.
    static constexpr size_t kMaxQueued = 4096;
    struct Job {
        std::optional<ConsoleRequest> request;
        Done done;
        std::function<void()> step;
    };
    Console console_;
    PasswordChecks checks_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    bool stopping_ = false;
    bool full_ = false;
    uint64_t refused_ = 0;
    std::thread thread_;
};
