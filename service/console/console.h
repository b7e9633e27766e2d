// The technicians' console: its handlers are plain functions from a request, the signed-in
// account (or none) and the clock to an answer, one file per area (accounts.cpp, cases.cpp,
// reports.cpp, audit.cpp, static_files.cpp), behind one router table (router.cpp) that makes
// the same-origin, request-token, session and administrator checks once. They run on the
// console's own thread (worker.h) with its own database connection; password checks
// (Argon2id) on a small pool beside it. No handler sees a socket.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/cases/cases.h"
#include "service/console/auth.h"
#include "service/http/message.h"
#include "service/http/path_pattern.h"
#include "service/store/store.h"
#include "service/webhooks/endpoints.h"
#include "service/webhooks/secret_box.h"

namespace console {

struct ConsoleSettings {
    std::string listen;                           // ADDRESS:PORT; empty: no console
    std::string assets = "build/viewer/console";  // the built pages (console.html, assets/)
    // The service's public origin (--public-url, checked): the new case's customer text names
    // its pages; empty: the text names them in words.
    std::string public_url;
    SessionLimits sessions;
    SignInLimits sign_in;
    int64_t case_list_reports = 100;  // last reports read at once for the case list's findings
    uint64_t password_check_threads = 2;
    uint64_t max_password_checks = 16;
    // The webhooks: the key that seals a new endpoint's URL and secret (none: endpoints are
    // listed, not added or rotated), the rules of a URL and of a rotation, and how many
    // failures in a row make an endpoint failing.
    struct Webhooks {
        std::optional<webhooks::SecretKey> key;
        webhooks::EndpointRules rules;
        int failing_after = 3;
    } webhooks;
};

// The largest request body the console reads (its requests are small JSON objects).
constexpr uint64_t kMaxConsoleBodyBytes = 16384;
// Audit events per page of GET /api/audit.
constexpr int kAuditPageSize = 100;

// What the handlers work with: the console's database connection, its settings, the failed
// sign-in limits, and where its audit entries go.
struct ConsoleContext {
    store::Store& store;
    const ConsoleSettings& settings;
    SignInLimiter& limiter;
    cases::AuditWriter audit;
};

// The account a request's session belongs to.
struct SignedIn {
    std::string token;  // the session's token (its request token is made from it)
    std::string key;    // what the database knows the session by
    std::string account;
    bool admin = false;
};

struct ConsoleCall {
    const http::HttpRequest& request;
    const SignedIn* who;  // nullptr on the routes open to anyone
    int64_t now;
    http::PathArgs args;  // the route's {name} segments

    // The segment that stood for {name} in the route's path ("case", "scan", "account").
    const std::string& param(std::string_view name) const { return args.param(name); }
};

// A password check that a request needs: verify runs on the pool (true when the password is
// right), then finish on the console's thread with its result; busy is the answer when the
// pool has no room (and gives back what the request had reserved).
struct PasswordWork {
    std::string account;  // whose checks are paced; empty for a name that cannot exist
    std::function<bool()> verify;
    std::function<http::HttpResponse(bool right, int64_t now)> finish;
    std::function<http::HttpResponse(int64_t now)> busy;
};

// A request's answer, or the password check it waits for.
struct ConsoleResult {
    ConsoleResult(http::HttpResponse answer) : response(std::move(answer)) {}  // NOLINT: implicit
    ConsoleResult(PasswordWork check) : work(std::move(check)) {}              // NOLINT: implicit
    http::HttpResponse response;
    std::optional<PasswordWork> work;
};

using ConsoleHandler = ConsoleResult (*)(ConsoleContext& console, const ConsoleCall& call);

// Headers on every answer of the console's listener.
std::vector<std::pair<std::string, std::string>> console_security_headers(bool tls);

}  // namespace console
