// Listeners and sessions on Boost.Beast: one session object per connection, every read and
// write under a deadline, the body limit set from the head before the body is read. The
// submission itself is decided by service/intake and stored by the group committer.
#include "service/http/server.h"

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_map>

#include "service/console/console.h"
#include "service/intake/committer.h"
#include "service/intake/intake.h"

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

std::string text_of(beast::string_view view) {
    return std::string(view.data(), view.size());
}

// ---- log: one JSON line per event on standard error ------------------------------------

std::mutex log_mutex;

std::string utc_time_text() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const long millis = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  millis);
    return text;
}

void log_line(nlohmann::json fields) {
    fields["time"] = utc_time_text();
    const std::string line =
        fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::lock_guard<std::mutex> lock(log_mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void log_event(const std::string& event, nlohmann::json fields = nlohmann::json::object()) {
    fields["event"] = event;
    log_line(std::move(fields));
}

// ---- metrics -------------------------------------------------------------------------------

constexpr double kLatencyBuckets[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                      0.25,  0.5,    1,     2.5,  5,     10};
constexpr size_t kBucketCount = sizeof kLatencyBuckets / sizeof kLatencyBuckets[0];

class Metrics {
  public:
    void record(const std::string& route, unsigned status, double seconds) {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_[{route, status}] += 1;
        Histogram& histogram = latency_[route];
        for (size_t i = 0; i < kBucketCount; ++i) {
            if (seconds <= kLatencyBuckets[i]) histogram.buckets[i] += 1;
        }
        histogram.count += 1;
        histogram.sum += seconds;
    }
    void count_outcome(Outcome outcome) {
        outcomes_[static_cast<size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
    }
    std::atomic<uint64_t> open_connections{0};
    std::atomic<uint64_t> refused_connections{0};

    std::string render(const CommitterCounters& committer) {
        std::string text;
        text +=
            "# HELP vatreluxino_cases_requests_total HTTP requests answered, by route and "
            "status.\n";
        text += "# TYPE vatreluxino_cases_requests_total counter\n";
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [key, count] : requests_) {
            text += "vatreluxino_cases_requests_total{route=\"" + key.first + "\",status=\"" +
                    std::to_string(key.second) + "\"} " + std::to_string(count) + "\n";
        }
        text +=
            "# HELP vatreluxino_cases_intake_outcomes_total Outcomes of requests to /api/engine.\n";
        text += "# TYPE vatreluxino_cases_intake_outcomes_total counter\n";
        for (const OutcomeInfo& info : outcome_table()) {
            const std::string name =
                info.status == 201
                    ? (info.outcome == Outcome::Accepted ? "accepted" : "already_stored")
                    : info.error;
            text += "vatreluxino_cases_intake_outcomes_total{outcome=\"" + name + "\"} " +
                    std::to_string(outcomes_[static_cast<size_t>(info.outcome)].load()) + "\n";
        }
        text +=
            "# HELP vatreluxino_cases_request_duration_seconds Time from a request's first byte to "
            "its answer sent.\n";
        text += "# TYPE vatreluxino_cases_request_duration_seconds histogram\n";
        for (const auto& [route, histogram] : latency_) {
            for (size_t i = 0; i < kBucketCount; ++i) {
                char bound[32];
                std::snprintf(bound, sizeof bound, "%g", kLatencyBuckets[i]);
                text += "vatreluxino_cases_request_duration_seconds_bucket{route=\"" + route +
                        "\",le=\"" + bound + "\"} " + std::to_string(histogram.buckets[i]) + "\n";
            }
            text += "vatreluxino_cases_request_duration_seconds_bucket{route=\"" + route +
                    "\",le=\"+Inf\"} " + std::to_string(histogram.count) + "\n";
            char sum[64];
            std::snprintf(sum, sizeof sum, "%.6f", histogram.sum);
            text += "vatreluxino_cases_request_duration_seconds_sum{route=\"" + route + "\"} " +
                    sum + "\n";
            text += "vatreluxino_cases_request_duration_seconds_count{route=\"" + route + "\"} " +
                    std::to_string(histogram.count) + "\n";
        }
        text += "# TYPE vatreluxino_cases_open_connections gauge\n";
        text +=
            "vatreluxino_cases_open_connections " + std::to_string(open_connections.load()) + "\n";
        text += "# TYPE vatreluxino_cases_refused_connections_total counter\n";
        text += "vatreluxino_cases_refused_connections_total " +
                std::to_string(refused_connections.load()) + "\n";
        text += "# TYPE vatreluxino_cases_commit_batches_total counter\n";
        text +=
            "vatreluxino_cases_commit_batches_total " + std::to_string(committer.batches) + "\n";
        text += "# TYPE vatreluxino_cases_committed_reports_total counter\n";
        text += "vatreluxino_cases_committed_reports_total " +
                std::to_string(committer.committed_items) + "\n";
        text += "# TYPE vatreluxino_cases_purged_reports_total counter\n";
        text += "vatreluxino_cases_purged_reports_total " +
                std::to_string(committer.purged_reports) + "\n";
        return text;
    }

  private:
    struct Histogram {
        uint64_t buckets[kBucketCount] = {};
        uint64_t count = 0;
        double sum = 0;
    };
    std::mutex mutex_;
    std::map<std::pair<std::string, unsigned>, uint64_t> requests_;
    std::map<std::string, Histogram> latency_;
    std::atomic<uint64_t> outcomes_[static_cast<size_t>(Outcome::Count_)] = {};
};

// ---- failed authentications per client address -------------------------------------------

class FailureLimiter {
  public:
    FailureLimiter(uint64_t limit, int64_t window_s) : limit_(limit), window_s_(window_s) {}

    // Seconds until the address may try again; 0 when it may now.
    int64_t blocked_for(const std::string& address, int64_t now) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = entries_.find(address);
        if (found == entries_.end()) return 0;
        const int64_t ends = found->second.window_start + window_s_;
        if (now >= ends || found->second.failures < limit_) return 0;
        return ends - now;
    }

    void record_failure(const std::string& address, int64_t now) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (entries_.size() > kMaxAddresses) {
            for (auto it = entries_.begin(); it != entries_.end();) {
                it =
                    now >= it->second.window_start + window_s_ ? entries_.erase(it) : std::next(it);
            }
        }
        Entry& entry = entries_[address];
        if (entry.failures == 0 || now >= entry.window_start + window_s_) {
            entry.window_start = now;
            entry.failures = 0;
        }
        entry.failures += 1;
    }

  private:
    // Beyond this many tracked addresses, finished windows are dropped.
    static constexpr size_t kMaxAddresses = 100000;
    struct Entry {
        int64_t window_start = 0;
        uint64_t failures = 0;
    };
    uint64_t limit_;
    int64_t window_s_;
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

// ---- the service's shared state ------------------------------------------------------------

std::shared_ptr<ssl::context> make_tls_context(const std::string& certificate,
                                               const std::string& key, std::string& error) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    boost::system::error_code ec;
    context->use_certificate_chain_file(certificate, ec);
    if (ec) {
        error = "cannot use the certificate " + certificate + ": " + ec.message();
        return nullptr;
    }
    context->use_private_key_file(key, ssl::context::pem, ec);
    if (ec) {
        error = "cannot use the key " + key + ": " + ec.message();
        return nullptr;
    }
    if (SSL_CTX_check_private_key(context->native_handle()) != 1) {
        error = "the key does not belong to the certificate";
        return nullptr;
    }
    return context;
}

enum class RouteAction { Engine, Healthz, Readyz, Metrics };
struct Route {
    const char* path;
    const char* method;
    RouteAction action;
    const char* name;  // for the metrics
};
// Each listener has its own table; the console of a later version adds one more.
const std::vector<Route> kMainRoutes = {
    {"/api/engine", "POST", RouteAction::Engine, "engine"},
    {"/healthz", "GET", RouteAction::Healthz, "healthz"},
    {"/readyz", "GET", RouteAction::Readyz, "readyz"},
};
const std::vector<Route> kMetricsRoutes = {
    {"/metrics", "GET", RouteAction::Metrics, "metrics"},
};
// A console listener of its own serves only the console (its paths are not in a table).
const std::vector<Route> kConsoleOnlyRoutes = {};

struct Service {
    Service(const ServeOptions& options, std::unique_ptr<Store> store)
        : options(options),
          limits(options.limits),
          committer(std::move(store), CommitterSettings{options.limits.max_reports_per_case,
                                                        options.limits.max_queued_submissions,
                                                        options.limits.max_batch,
                                                        options.limits.retention_days, 3600}),
          limiter(options.limits.failed_auth_limit,
                  static_cast<int64_t>(options.limits.failed_auth_window_s)) {}

    std::shared_ptr<ssl::context> tls() {
        std::lock_guard<std::mutex> lock(tls_mutex);
        return tls_context;
    }
    bool reload_tls() {
        std::string error;
        auto context = make_tls_context(options.tls_certificate, options.tls_key, error);
        if (!context) {
            log_event("tls_reload_failed", {{"reason", error}});
            return false;
        }
        std::lock_guard<std::mutex> lock(tls_mutex);
        tls_context = std::move(context);
        return true;
    }
    bool trusted(const net::ip::address& peer) const {
        for (const net::ip::address& proxy : trusted_proxies) {
            if (proxy == peer) return true;
        }
        return false;
    }

    const ServeOptions& options;
    const Limits limits;
    GroupCommitter committer;
    FailureLimiter limiter;
    Metrics metrics;
    std::vector<net::ip::address> trusted_proxies;
    std::mutex tls_mutex;
    std::shared_ptr<ssl::context> tls_context;
    std::atomic<bool> stopping{false};
    std::atomic<int64_t> in_flight{0};
    // The console's requests and the audit trail (refused submissions included).
    std::unique_ptr<ConsoleWorker> console;
};

// The address a request comes from: the peer, or, when the peer is a trusted proxy, the last
// address of X-Forwarded-For that is not one.
std::string client_address(const Service& service, const net::ip::address& peer,
                           std::string_view forwarded_for) {
    if (forwarded_for.empty() || !service.trusted(peer)) return peer.to_string();
    std::string_view rest = forwarded_for;
    while (!rest.empty()) {
        const size_t comma = rest.rfind(',');
        std::string_view entry = comma == std::string_view::npos ? rest : rest.substr(comma + 1);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
        while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
        while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
        boost::system::error_code ec;
        const net::ip::address address = net::ip::make_address(std::string(entry), ec);
        if (ec) break;
        if (!service.trusted(address)) return address.to_string();
    }
    return peer.to_string();
}

// ---- one connection --------------------------------------------------------------------------

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
  public:
    Session(Service& service, Stream stream, const std::vector<Route>& routes, bool main,
            std::shared_ptr<ssl::context> tls, bool console = false)
        : service_(service),
          tls_(std::move(tls)),
          stream_(std::move(stream)),
          routes_(routes),
          main_(main),
          console_(console) {
        boost::system::error_code ec;
        const tcp::endpoint peer = beast::get_lowest_layer(stream_).socket().remote_endpoint(ec);
        if (!ec) peer_ = peer.address();
        if (main_) service_.metrics.open_connections.fetch_add(1);
    }
    ~Session() {
        if (main_) service_.metrics.open_connections.fetch_sub(1);
        end_request();
    }

    void start() {
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            wait_for_request();
        } else {
            beast::get_lowest_layer(stream_).expires_after(
                std::chrono::seconds(service_.limits.header_timeout_s));
            stream_.async_handshake(ssl::stream_base::server,
                                    [self = this->shared_from_this()](beast::error_code ec) {
                                        if (!ec) self->wait_for_request();
                                    });
        }
    }

  private:
    // Idle until the first bytes of a request come (or are already buffered).
    void wait_for_request() {
        if (buffer_.size() > 0) return read_head();
        beast::get_lowest_layer(stream_).expires_after(
            std::chrono::seconds(service_.limits.idle_timeout_s));
        stream_.async_read_some(buffer_.prepare(4096),
                                [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                                    if (ec) return;  // closed by the client or idle too long
                                    self->buffer_.commit(n);
                                    self->read_head();
                                });
    }

    void read_head() {
        begin_request();
        parser_.emplace();
        parser_->header_limit(static_cast<uint32_t>(service_.limits.max_header_bytes));
        parser_->body_limit(kMaxBodyBytes);
        beast::get_lowest_layer(stream_).expires_after(
            std::chrono::seconds(service_.limits.header_timeout_s));
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = this->shared_from_this()](beast::error_code ec, size_t) { self->on_head(ec); });
    }

    void on_head(beast::error_code ec) {
        if (ec == beast::error::timeout) return give_up(Outcome::RequestTimeout);
        if (ec == http::error::end_of_stream || ec == net::error::eof ||
            ec == net::ssl::error::stream_truncated) {
            return end_request();
        }
        if (ec == http::error::header_limit) return refuse(Outcome::HeaderTooLarge, false);
        // The parser compares a Content-Length with the body limit as soon as it reads it.
        if (ec == http::error::body_limit) return refuse(Outcome::BodyTooLarge, false);
        if (ec) return refuse(Outcome::MalformedRequest, false);

        const auto& request = parser_->get();
        method_ = text_of(request.method_string());
        path_ = text_of(request.target().substr(0, 256));
        client_ = client_address(service_, peer_, text_of(request["X-Forwarded-For"]));

        const Route* route = nullptr;
        bool path_known = false;
        for (const Route& candidate : routes_) {
            if (request.target() != candidate.path) continue;
            path_known = true;
            if (request.method_string() == candidate.method) route = &candidate;
        }
        // A body that will not be read ends the connection after the answer.
        body_done_ = parser_->is_done();
        client_keep_alive_ = parser_->keep_alive();
        route_name_ =
            route ? route->name : (path_known ? routes_for_path(request.target()) : "other");
        if (!route && !path_known && console_) return on_console_head();
        if (!route) {
            return refuse(path_known ? Outcome::MethodNotAllowed : Outcome::NotFound,
                          parser_->is_done());
        }
        switch (route->action) {
            case RouteAction::Healthz:
                return respond(200, "{\"status\":\"alive\"}", "application/json", body_done_);
            case RouteAction::Readyz:
                return check_ready();
            case RouteAction::Metrics:
                return respond(200, service_.metrics.render(service_.committer.counters()),
                               "text/plain; version=0.0.4", body_done_);
            case RouteAction::Engine:
                return on_engine_head();
        }
    }

    // ---- the console: the whole (small) request read, then handled on the console's thread

    void on_console_head() {
        route_name_ = "console";
        const auto length = parser_->content_length();
        if (length && *length > kMaxConsoleBodyBytes) {
            return respond(413, "{\"error\":\"body_too_large\"}", "application/json", false);
        }
        parser_->body_limit(kMaxConsoleBodyBytes);
        beast::get_lowest_layer(stream_).expires_after(
            std::chrono::seconds(service_.limits.body_timeout_s));
        http::async_read(stream_, buffer_, *parser_,
                         [self = this->shared_from_this()](beast::error_code ec, size_t) {
                             self->on_console_body(ec);
                         });
    }

    void on_console_body(beast::error_code ec) {
        if (ec == beast::error::timeout) return give_up(Outcome::RequestTimeout);
        if (ec == http::error::body_limit) {
            return respond(413, "{\"error\":\"body_too_large\"}", "application/json", false);
        }
        if (ec) return refuse(Outcome::MalformedRequest, false);
        auto& request = parser_->get();
        ConsoleRequest console;
        console.method = method_;
        console.target = text_of(request.target());
        console.host = text_of(request[http::field::host]);
        const auto optional_header =
            [&request](beast::string_view name) -> std::optional<std::string> {
            const auto found = request.find(name);
            if (found == request.end()) return std::nullopt;
            return text_of(found->value());
        };
        console.cookie = optional_header("Cookie");
        console.origin = optional_header("Origin");
        console.sec_fetch_site = optional_header("Sec-Fetch-Site");
        console.csrf_token = optional_header("X-CSRF-Token");
        console.content_type = optional_header("Content-Type");
        console.body = std::move(request.body());
        console.address = client_;
        console.tls = !std::is_same_v<Stream, beast::tcp_stream>;
        parser_.reset();
        if (service_.stopping) {
            return respond(503, "{\"error\":\"stopping\"}", "application/json", false);
        }
        auto executor = stream_.get_executor();
        const bool queued = service_.console->submit(
            std::move(console),
            [self = this->shared_from_this(), executor](ConsoleResponse response) {
                net::post(executor, [self, response = std::move(response)]() mutable {
                    self->on_console_answer(std::move(response));
                });
            });
        if (!queued) respond(503, "{\"error\":\"busy\"}", "application/json", false, 5);
    }

    void on_console_answer(ConsoleResponse response) {
        extra_headers_ = std::move(response.headers);
        if (!response.api) extra_headers_.emplace_back("Cache-Control", "no-cache");
        respond(response.status, std::move(response.body), response.content_type.c_str(), true);
    }

    std::string routes_for_path(beast::string_view target) const {
        for (const Route& candidate : routes_) {
            if (target == candidate.path) return candidate.name;
        }
        return "other";
    }

    void on_engine_head() {
        const auto& request = parser_->get();
        RequestHead head;
        head.method = method_;
        head.target = text_of(request.target());
        if (request.count(http::field::content_type)) {
            head.content_type = text_of(request[http::field::content_type]);
        }
        if (const auto length = parser_->content_length()) head.content_length = *length;
        head.transfer_encoding = request.count(http::field::transfer_encoding) > 0;
        if (const auto refusal = check_engine_head(head)) return refuse(*refusal, false);

        const int64_t wait = service_.limiter.blocked_for(client_, unix_now());
        if (wait > 0) return refuse(Outcome::TooManyFailures, false, wait);

        parser_->body_limit(*head.content_length);
        beast::get_lowest_layer(stream_).expires_after(
            std::chrono::seconds(service_.limits.body_timeout_s));
        http::async_read(stream_, buffer_, *parser_,
                         [self = this->shared_from_this()](beast::error_code ec, size_t) {
                             self->on_engine_body(ec);
                         });
    }

    void on_engine_body(beast::error_code ec) {
        if (ec == beast::error::timeout) return give_up(Outcome::RequestTimeout);
        if (ec) return refuse(Outcome::MalformedRequest, false);
        BodyDecision decision =
            decide_body(std::move(parser_->get().body()), ReportSchema::builtin());
        if (!decision.submission.case_id.empty()) case_id_ = decision.submission.case_id;
        parser_.reset();  // the body is not needed again
        if (decision.refusal) return refuse(*decision.refusal, true);
        case_id_ = decision.submission.case_id;
        decision.submission.report.client_address = client_;
        decision.submission.report.received_at = unix_now();
        auto executor = stream_.get_executor();
        service_.committer.submit(std::move(decision.submission), [self = this->shared_from_this(),
                                                                   executor](Outcome outcome) {
            net::post(executor, [self, outcome] { self->on_committed(outcome); });
        });
    }

    void on_committed(Outcome outcome) {
        if (outcome == Outcome::CaseRefused) service_.limiter.record_failure(client_, unix_now());
        refuse(outcome, true);
    }

    void check_ready() {
        auto executor = stream_.get_executor();
        service_.committer.probe([self = this->shared_from_this(), executor](bool ready) {
            net::post(executor, [self, ready] {
                self->respond(
                    ready ? 200 : 503,
                    ready ? "{\"status\":\"ready\"}" : "{\"error\":\"database_unreachable\"}",
                    "application/json", self->body_done_);
            });
        });
    }

    // The answer for an outcome of the intake (201 included).
    void refuse(Outcome outcome, bool may_keep_alive, int64_t retry_after = 0) {
        if (route_name_ == "engine") service_.metrics.count_outcome(outcome);
        const OutcomeInfo& refused = outcome_info(outcome);
        if (route_name_ == "engine" && refused.status != 201 && service_.console) {
            service_.console->audit(
                AuditEvent{unix_now(), "", client_, "submission_refused", case_id_, refused.error});
        }
        const OutcomeInfo& info = outcome_info(outcome);
        if (outcome == Outcome::Unavailable) retry_after = 5;
        respond(info.status, outcome_body(outcome), "application/json", may_keep_alive, retry_after,
                outcome == Outcome::MethodNotAllowed);
    }

    // The connection is dropped without an answer (a time-out): logged, not answered.
    void give_up(Outcome outcome) {
        if (route_name_ == "engine") service_.metrics.count_outcome(outcome);
        status_ = outcome_info(outcome).status;
        finish_log();
        end_request();
        beast::error_code ignored;
        beast::get_lowest_layer(stream_).socket().close(ignored);
    }

    void respond(unsigned status, std::string body, const char* content_type, bool may_keep_alive,
                 int64_t retry_after = 0, bool allow_header = false) {
        auto response = std::make_shared<http::response<http::string_body>>();
        response->version(11);
        response->result(status);
        if (content_type[0]) response->set(http::field::content_type, content_type);
        response->set(http::field::cache_control, "no-store");
        if (console_) {
            for (const auto& [name, value] :
                 console_security_headers(!std::is_same_v<Stream, beast::tcp_stream>)) {
                response->set(name, value);
            }
        }
        for (const auto& [name, value] : extra_headers_) {
            if (beast::iequals(name, "Set-Cookie")) {
                response->insert(name, value);
            } else {
                response->set(name, value);
            }
        }
        extra_headers_.clear();
        if (retry_after > 0) response->set(http::field::retry_after, std::to_string(retry_after));
        if (allow_header) {
            std::string allowed;
            for (const Route& candidate : routes_) {
                if (path_ == candidate.path)
                    allowed += (allowed.empty() ? "" : ", ") + std::string(candidate.method);
            }
            response->set(http::field::allow, allowed);
        }
        const bool keep_alive = may_keep_alive && !service_.stopping && parser_kept_alive();
        response->keep_alive(keep_alive);
        response->body() = std::move(body);
        response->prepare_payload();
        status_ = status;
        response_ = response;
        beast::get_lowest_layer(stream_).expires_after(
            std::chrono::seconds(service_.limits.write_timeout_s));
        http::async_write(
            stream_, *response,
            [self = this->shared_from_this(), keep_alive](beast::error_code ec, size_t) {
                self->finish_log();
                self->end_request();
                self->response_.reset();
                if (ec) return;
                if (keep_alive) return self->wait_for_request();
                self->close();
            });
    }

    bool parser_kept_alive() const { return client_keep_alive_; }

    void close() {
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            beast::error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        } else {
            beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(2));
            stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {});
        }
    }

    void begin_request() {
        if (!counted_) {
            counted_ = true;
            service_.in_flight.fetch_add(1);
        }
        started_ = SteadyClock::now();
        method_.clear();
        path_.clear();
        case_id_.clear();
        route_name_ = "other";
        client_ = peer_.to_string();
        status_ = 0;
        body_done_ = false;
        client_keep_alive_ = false;
    }
    void end_request() {
        if (counted_) {
            counted_ = false;
            service_.in_flight.fetch_sub(1);
        }
    }

    void finish_log() {
        const double seconds = std::chrono::duration<double>(SteadyClock::now() - started_).count();
        if (!main_) return;
        service_.metrics.record(route_name_, status_, seconds);
        nlohmann::json line = {{"address", client_},
                               {"method", method_},
                               {"path", path_},
                               {"status", status_},
                               {"duration_ms", std::round(seconds * 100000.0) / 100.0}};
        line["case_id"] = case_id_.empty() ? nlohmann::json(nullptr) : nlohmann::json(case_id_);
        log_line(std::move(line));
    }

    Service& service_;
    std::shared_ptr<ssl::context> tls_;  // kept alive for the stream
    Stream stream_;
    const std::vector<Route>& routes_;
    const bool main_;
    const bool console_;
    std::vector<std::pair<std::string, std::string>> extra_headers_;
    net::ip::address peer_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::shared_ptr<http::response<http::string_body>> response_;
    SteadyClock::time_point started_ = SteadyClock::now();
    std::string method_, path_, case_id_, client_, route_name_ = "other";
    unsigned status_ = 0;
    bool counted_ = false;
    bool body_done_ = false;
    bool client_keep_alive_ = false;
};

// ---- listeners -----------------------------------------------------------------------------

class Listener : public std::enable_shared_from_this<Listener> {
  public:
    Listener(net::io_context& io, Service& service, bool main, bool tls,
             const std::vector<Route>* routes = nullptr, bool console = false)
        : io_(io),
          acceptor_(net::make_strand(io)),
          service_(service),
          main_(main),
          tls_(tls),
          routes_(routes ? *routes
                  : main ? kMainRoutes
                         : kMetricsRoutes),
          console_(console) {}

    bool open(const tcp::endpoint& endpoint, std::string& error) {
        beast::error_code ec;
        acceptor_.open(endpoint.protocol(), ec);
        if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(endpoint, ec);
        if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
        if (ec) error = ec.message();
        return !ec;
    }
    unsigned short port() const {
        beast::error_code ec;
        return acceptor_.local_endpoint(ec).port();
    }
    void accept() {
        acceptor_.async_accept(
            net::make_strand(io_),
            [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                self->on_accept(ec, std::move(socket));
            });
    }
    void stop() {
        net::post(acceptor_.get_executor(), [self = shared_from_this()] {
            beast::error_code ignored;
            self->acceptor_.close(ignored);
        });
    }

  private:
    void on_accept(beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
        if (!ec) {
            if (main_ &&
                service_.metrics.open_connections.load() >= service_.limits.max_connections) {
                service_.metrics.refused_connections.fetch_add(1);
                beast::error_code ignored;
                socket.close(ignored);
            } else if (tls_) {
                auto context = service_.tls();
                std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
                    service_, beast::ssl_stream<beast::tcp_stream>(std::move(socket), *context),
                    routes_, main_, context, console_)
                    ->start();
            } else {
                std::make_shared<Session<beast::tcp_stream>>(service_,
                                                             beast::tcp_stream(std::move(socket)),
                                                             routes_, main_, nullptr, console_)
                    ->start();
            }
        }
        accept();
    }

    net::io_context& io_;
    tcp::acceptor acceptor_;
    Service& service_;
    bool main_;
    bool tls_;
    const std::vector<Route>& routes_;
    bool console_;
};

bool is_loopback(const net::ip::address& address) {
    return address.is_loopback();
}

}  // namespace

bool split_listen_address(const std::string& text, std::string& address, unsigned short& port) {
    std::string host, port_text;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
    } else {
        const size_t colon = text.rfind(':');
        if (colon == std::string::npos || text.find(':') != colon) return false;
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    if (host.empty() || port_text.empty() || port_text.size() > 5 ||
        port_text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const unsigned long value = std::stoul(port_text);
    if (value > 65535) return false;
    address = host;
    port = static_cast<unsigned short>(value);
    return true;
}

namespace {
bool parse_endpoint(const std::string& text, tcp::endpoint& endpoint) {
    std::string host;
    unsigned short port = 0;
    if (!split_listen_address(text, host, port)) return false;
    beast::error_code ec;
    const net::ip::address address = net::ip::make_address(host, ec);
    if (ec) return false;
    endpoint = tcp::endpoint(address, port);
    return true;
}
}  // namespace

int serve(const ServeOptions& options) {
    tcp::endpoint main_endpoint, metrics_endpoint;
    if (!parse_endpoint(options.listen, main_endpoint)) {
        std::cerr << "--listen must be ADDRESS:PORT or [IPV6-ADDRESS]:PORT with a numeric address: "
                  << options.listen << "\n";
        return 2;
    }
    const bool metrics_enabled = !options.metrics_listen.empty();
    if (metrics_enabled && !parse_endpoint(options.metrics_listen, metrics_endpoint)) {
        std::cerr << "--metrics-listen must be ADDRESS:PORT or [IPV6-ADDRESS]:PORT: "
                  << options.metrics_listen << "\n";
        return 2;
    }
    if (options.plain_http && !is_loopback(main_endpoint.address())) {
        std::cerr << "--plain-http is only allowed on a loopback listen address (127.0.0.1 or "
                     "[::1]), behind a reverse proxy on the same machine\n";
        return 2;
    }
    if (!options.plain_http && (options.tls_certificate.empty() || options.tls_key.empty())) {
        std::cerr << "--tls-certificate and --tls-key are needed (or --plain-http on a loopback "
                     "address behind a proxy)\n";
        return 2;
    }
    tcp::endpoint console_endpoint;
    const bool console_enabled = !options.console.listen.empty();
    if (console_enabled && !parse_endpoint(options.console.listen, console_endpoint)) {
        std::cerr << "--console-listen must be ADDRESS:PORT or [IPV6-ADDRESS]:PORT: "
                  << options.console.listen << "\n";
        return 2;
    }
    if (console_enabled && options.plain_http && !is_loopback(console_endpoint.address())) {
        std::cerr << "--plain-http is only allowed on loopback addresses, the console's too\n";
        return 2;
    }
    // The console on the intake's own address: one listener serves both.
    // (Port 0, any free port, is never the same listener.)
    const bool console_shared =
        console_enabled && console_endpoint == main_endpoint && main_endpoint.port() != 0;
    std::vector<net::ip::address> proxies;
    for (const std::string& text : options.trusted_proxies) {
        beast::error_code ec;
        proxies.push_back(net::ip::make_address(text, ec));
        if (ec) {
            std::cerr << "--trusted-proxy must be an IP address: " << text << "\n";
            return 2;
        }
    }

    std::string error;
    std::unique_ptr<Store> store = open_store(options.database, error);
    if (!store || store->migrate() != StoreStatus::Ok) {
        if (store) error = store->last_error();
        log_event("start_failed",
                  {{"database", describe_database(options.database)}, {"reason", error}});
        return 1;
    }

    // The service outlives the I/O context: sessions still queued in it refer to the service
    // when they are destroyed with it.
    Service service(options, std::move(store));
    // The console's connection: its requests and the audit trail, written on a thread of its
    // own so that neither waits for the other's database work on the network threads.
    std::unique_ptr<Store> console_store = open_store(options.database, error);
    if (!console_store) {
        log_event("start_failed",
                  {{"database", describe_database(options.database)}, {"reason", error}});
        return 1;
    }
    service.console = std::make_unique<ConsoleWorker>(std::move(console_store), options.console);
    net::io_context io;
    service.trusted_proxies = proxies;
    if (!options.plain_http) {
        service.tls_context = make_tls_context(options.tls_certificate, options.tls_key, error);
        if (!service.tls_context) {
            log_event("start_failed", {{"reason", error}});
            return 1;
        }
    }

    auto main_listener = std::make_shared<Listener>(io, service, true, !options.plain_http,
                                                    &kMainRoutes, console_shared);
    if (!main_listener->open(main_endpoint, error)) {
        log_event("start_failed", {{"listen", options.listen}, {"reason", error}});
        return 1;
    }
    std::shared_ptr<Listener> metrics_listener;
    if (metrics_enabled) {
        metrics_listener = std::make_shared<Listener>(io, service, false, false);
        if (!metrics_listener->open(metrics_endpoint, error)) {
            log_event("start_failed",
                      {{"metrics_listen", options.metrics_listen}, {"reason", error}});
            return 1;
        }
    }
    std::shared_ptr<Listener> console_listener;
    if (console_enabled && !console_shared) {
        console_listener = std::make_shared<Listener>(io, service, true, !options.plain_http,
                                                      &kConsoleOnlyRoutes, true);
        if (!console_listener->open(console_endpoint, error)) {
            log_event("start_failed",
                      {{"console_listen", options.console.listen}, {"reason", error}});
            return 1;
        }
    }
    main_listener->accept();
    if (metrics_listener) metrics_listener->accept();
    if (console_listener) console_listener->accept();

    nlohmann::json started = {{"database", describe_database(options.database)},
                              {"listen", options.listen},
                              {"port", main_listener->port()},
                              {"tls", !options.plain_http}};
    if (metrics_listener) started["metrics_port"] = metrics_listener->port();
    if (console_enabled) {
        started["console_port"] =
            console_listener ? console_listener->port() : main_listener->port();
        started["console_assets"] = options.console.assets;
    }
    log_event("listening", std::move(started));

    // SIGHUP reloads the certificate; SIGTERM and SIGINT stop: no new connections, requests
    // in flight get the grace period, then the process ends with 0.
    net::signal_set signals(io, SIGTERM, SIGINT, SIGHUP);
    net::steady_timer drain(io);
    SteadyClock::time_point drain_deadline;
    std::function<void()> check_drained = [&] {
        if (service.in_flight.load() <= 0 || SteadyClock::now() >= drain_deadline) {
            log_event("stopped", {{"unfinished_requests", service.in_flight.load()}});
            io.stop();
            return;
        }
        drain.expires_after(std::chrono::milliseconds(20));
        drain.async_wait([&](beast::error_code) { check_drained(); });
    };
    std::function<void(beast::error_code, int)> on_signal = [&](beast::error_code ec, int number) {
        if (ec) return;
        if (number == SIGHUP) {
            if (!options.plain_http && service.reload_tls()) log_event("tls_reloaded");
            signals.async_wait(on_signal);
            return;
        }
        log_event("stopping", {{"signal", number == SIGTERM ? "SIGTERM" : "SIGINT"}});
        service.stopping = true;
        main_listener->stop();
        if (metrics_listener) metrics_listener->stop();
        if (console_listener) console_listener->stop();
        drain_deadline = SteadyClock::now() + std::chrono::seconds(options.limits.shutdown_grace_s);
        check_drained();
    };
    signals.async_wait(on_signal);

    unsigned threads = static_cast<unsigned>(options.limits.threads);
    if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    io.run();
    for (std::thread& thread : pool) thread.join();
    service.committer.stop();
    service.console->stop();
    return 0;
}
