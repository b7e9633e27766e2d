// Outbound HTTPS requests of the webhook sender, over libcurl's multi interface on the
// sender's own thread. Every connection is checked where it is made: the address libcurl is
// about to connect to must be admitted by the address policy, so a name that resolves to an
// internal host (or changes its answer between a check and the connection) reaches nothing.
// No proxy, no redirects, HTTP and HTTPS only, an answer read up to a bound.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/webhooks/address_policy.h"

namespace webhooks {

// At most this much of an answer is read; at most kKeptAnswer of it is kept for the page.
inline constexpr size_t kAnswerLimit = 64 * 1024;
inline constexpr size_t kKeptAnswer = 1024;

struct TransferSettings {
    long timeout_seconds = 15;
    std::string ca_file;           // a private CA besides the system's roots; empty for none
    std::vector<Network> allowed;  // networks admitted also without TLS and when internal
};

struct OutboundRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct TransferResult {
    uint64_t tag = 0;
    long status = 0;               // 0 when no answer came
    std::string retry_after;       // the answer's Retry-After, empty when none
    std::string answer;            // at most kKeptAnswer bytes of the answer's body
    std::string error;             // why no answer came, for the page and the log; empty on one
    bool refused_address = false;  // the policy refused every address the name led to
};

// What a URL given for an endpoint is, checked before it is stored: an absolute http or https
// URL with a host (a literal address must be admitted, and plain http needs an allowed
// network: an address literal in one, or a name checked again when it is resolved).
struct UrlCheck {
    bool ok = false;
    std::string error;      // in English, for the command line and the log
    const char* code = "";  // for the pages: webhook_url_not_http, _internal or _plain_http
    std::string masked;  // scheme, host and port, "/…" for a path or query: never the whole URL
};
UrlCheck check_url(const std::string& url, const std::vector<Network>& allowed);

// The masked form of a URL that passed check_url (or "(unreadable URL)").
std::string masked_url(const std::string& url);

// Once per process, before any thread starts a transfer.
bool initialise_transfers();

class Transfers {
  public:
    explicit Transfers(TransferSettings settings);
    ~Transfers();
    Transfers(const Transfers&) = delete;
    Transfers& operator=(const Transfers&) = delete;

    // Starts a POST of `request`; its result comes back from run() under `tag`. A request
    // that cannot start (an unreadable URL) comes back at the next run() as a failure.
    void start(uint64_t tag, const OutboundRequest& request);

    // Moves the transfers on for at most `wait` (less when one finishes or wake() is called)
    // and returns those that finished.
    std::vector<TransferResult> run(std::chrono::milliseconds wait);

    // Ends a run() waiting on another thread.
    void wake();

    size_t in_flight() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace webhooks
