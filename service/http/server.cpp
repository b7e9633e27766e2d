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
#include "service/http/accept_backoff.h"
#include "service/http/client_address.h"
#include "service/http/connection_counter.h"
#include "service/http/descriptors.h"
#include "service/http/failure_limiter.h"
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
    // What the listeners and the console's queue add to the text.
    struct Listeners {
        struct One {
            const char* name;
            uint64_t open;
            uint64_t cap;
            uint64_t refused_full;
            uint64_t refused_address;
            uint64_t accept_failures;
        };
        std::vector<One> listeners;
        uint64_t console_refused = 0;
    };

    std::string render(const CommitterCounters& committer, const Listeners& listeners) {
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
        const auto per_listener = [&](const char* name, const char* type, const char* help,
                                      auto value) {
            text += std::string("# HELP ") + name + " " + help + "\n";
            text += std::string("# TYPE ") + name + " " + type + "\n";
            for (const Listeners::One& one : listeners.listeners) {
                text += std::string(name) + "{listener=\"" + one.name + "\"} " +
                        std::to_string(value(one)) + "\n";
            }
        };
        per_listener("vatreluxino_cases_open_connections", "gauge", "Open connections.",
                     [](const Listeners::One& one) { return one.open; });
        per_listener("vatreluxino_cases_connection_cap", "gauge",
                     "Open connections allowed (lowered to fit the descriptor limit).",
                     [](const Listeners::One& one) { return one.cap; });
        text +=
            "# HELP vatreluxino_cases_refused_connections_total Connections closed at once: the "
            "listener full, or its client address at its own cap.\n";
        text += "# TYPE vatreluxino_cases_refused_connections_total counter\n";
        for (const Listeners::One& one : listeners.listeners) {
            text += std::string("vatreluxino_cases_refused_connections_total{listener=\"") +
                    one.name + "\",reason=\"full\"} " + std::to_string(one.refused_full) + "\n";
            text += std::string("vatreluxino_cases_refused_connections_total{listener=\"") +
                    one.name + "\",reason=\"address\"} " + std::to_string(one.refused_address) +
                    "\n";
        }
        per_listener("vatreluxino_cases_accept_failures_total", "counter",
                     "Accepts that failed (out of descriptors or memory), each followed by a wait.",
                     [](const Listeners::One& one) { return one.accept_failures; });
        text +=
            "# HELP vatreluxino_cases_console_refused_requests_total Console requests refused "
            "with 503 because the console's queue was full.\n";
        text += "# TYPE vatreluxino_cases_console_refused_requests_total counter\n";
        text += "vatreluxino_cases_console_refused_requests_total " +
                std::to_string(listeners.console_refused) + "\n";
        text += "# TYPE vatreluxino_cases_audit_rows_total counter\n";
        text += "vatreluxino_cases_audit_rows_total{writer=\"intake\"} " +
                std::to_string(committer.audit_rows) + "\n";
        text += "# TYPE vatreluxino_cases_audit_not_stored_total counter\n";
        text += "vatreluxino_cases_audit_not_stored_total{writer=\"intake\"} " +
                std::to_string(committer.audit_failures) + "\n";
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

// ---- the service's shared state ------------------------------------------------------------

std::shared_ptr<ssl::context> make_tls_context(const std::string& certificate,
                                               const std::string& key, std::string& error) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    // TLS 1.2 with AEAD suites only (no CBC, no SHA-1 MAC); ECDHE first, DHE for the
    // Windows versions whose TLS 1.2 has no ECDHE with an RSA certificate and GCM. TLS 1.3
    // has only AEAD suites and keeps OpenSSL's own list.
    SSL_CTX_set_cipher_list(context->native_handle(),
                            "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                            "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                            "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
                            "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384");
    SSL_CTX_set_dh_auto(context->native_handle(), 1);
    SSL_CTX_set_options(context->native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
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

// One listener's connections and what it turned away.
struct ListenerState {
    ListenerState(const char* name, uint64_t cap, uint64_t per_address)
        : name(name), connections(cap, per_address) {}
    const char* name;
    ConnectionCounter connections;
    std::atomic<uint64_t> refused_full{0};
    std::atomic<uint64_t> refused_address{0};
    std::atomic<uint64_t> accept_failures{0};
};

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
    bool trusted(const IpAddress& peer) const {
        for (const IpAddress& proxy : trusted_proxies) {
            if (proxy == peer) return true;
        }
        return false;
    }
    std::string render_metrics() {
        Metrics::Listeners counts;
        for (const auto& listener : listeners) {
            counts.listeners.push_back({listener->name, listener->connections.open(),
                                        listener->connections.cap(), listener->refused_full.load(),
                                        listener->refused_address.load(),
                                        listener->accept_failures.load()});
        }
        counts.console_refused = console ? console->refused_requests() : 0;
        return metrics.render(committer.counters(), counts);
    }

    const ServeOptions& options;
    const Limits limits;
    GroupCommitter committer;
    FailureLimiter limiter;
    Metrics metrics;
    std::vector<IpAddress> trusted_proxies;
    std::vector<std::unique_ptr<ListenerState>> listeners;
    std::mutex tls_mutex;
    std::shared_ptr<ssl::context> tls_context;
    std::atomic<bool> stopping{false};
    std::atomic<int64_t> in_flight{0};
    // The console's requests and their audit trail.
    std::unique_ptr<ConsoleWorker> console;
};

// The peer's address as the limits read it (an IPv4-mapped address as IPv4).
IpAddress ip_of(const net::ip::address& address) {
    return parse_ip(address.to_string()).value_or(IpAddress{});
}

// ---- one connection --------------------------------------------------------------------------

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
  public:
    Session(Service& service, Stream stream, const std::vector<Route>& routes, bool main,
            std::shared_ptr<ssl::context> tls, bool console, const IpAddress& peer,
            ConnectionSlot slot)
        : service_(service),
          tls_(std::move(tls)),
          stream_(std::move(stream)),
          routes_(routes),
          main_(main),
          console_(console),
          peer_(peer),
          peer_text_(ip_text(peer)),
          slot_(std::move(slot)) {}
    ~Session() { end_request(); }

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
        std::vector<std::string_view> forwarded;
        for (auto [it, end] = request.equal_range("X-Forwarded-For"); it != end; ++it) {
            forwarded.emplace_back(it->value().data(), it->value().size());
        }
        client_ = forwarded_client(peer_, forwarded, service_.trusted_proxies);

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
                return respond(200, service_.render_metrics(), "text/plain; version=0.0.4",
                               body_done_);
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
        console.address_key = address_key(client_);
        console.tls = !std::is_same_v<Stream, beast::tcp_stream>;
        parser_.reset();
        if (service_.stopping) {
            return respond(503, "{\"error\":\"stopping\"}", "application/json", false);
        }
        auto executor = stream_.get_executor();
        bool first_refusal = false;
        const bool queued = service_.console->submit(
            std::move(console),
            [self = this->shared_from_this(), executor](ConsoleResponse response) {
                net::post(executor, [self, response = std::move(response)]() mutable {
                    self->on_console_answer(std::move(response));
                });
            },
            &first_refusal);
        if (!queued) {
            // Counted in the metrics; logged when the queue first fills up.
            if (first_refusal) log_event("console_queue_full");
            respond(503, "{\"error\":\"busy\"}", "application/json", false, 5);
        }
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

        const std::string key = address_key(client_);
        const FailureLimiter::Decision decision = service_.limiter.reserve(key, unix_now());
        if (!decision.admitted) {
            // The limit reached is audited once per address and window; each 429 is counted.
            if (decision.limit_first_reached) {
                service_.committer.audit({unix_now(), "", client_, "submission_refused", "",
                                          outcome_info(Outcome::TooManyFailures).error});
            }
            return refuse(Outcome::TooManyFailures, false, decision.retry_after);
        }
        reservation_ = FailureReservation(&service_.limiter, key);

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
        BodyDecision decision = decide_body(parser_->get().body(), ReportSchema::builtin());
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
        reservation_.settle(outcome == Outcome::CaseRefused);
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

    // The answer for an outcome of the intake (201 included). Counted in the metrics; the
    // refusals that concern a case are audited by the committer that decided them.
    void refuse(Outcome outcome, bool may_keep_alive, int64_t retry_after = 0) {
        if (route_name_ == "engine") service_.metrics.count_outcome(outcome);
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
        // A reserved attempt that no refused code settled is given back with the answer, not
        // held while the connection idles.
        reservation_.settle(false);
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
        // The answer to HEAD keeps its Content-Length and sends no body: a body would be read
        // as the start of the next answer on the connection.
        if (method_ == "HEAD") response->body().clear();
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
        client_ = peer_text_;
        reservation_ = FailureReservation();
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
    const IpAddress peer_;
    const std::string peer_text_;
    ConnectionSlot slot_;  // this connection's place in its listener's caps
    // The attempt reserved against the failed-authentication limit, settled by the outcome
    // or, on any other path, given back.
    FailureReservation reservation_;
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
    // per_address: the listener caps each client address (the intake's, which faces the
    // internet); trusted proxies are exempt, as every connection through one comes from it.
    Listener(net::io_context& io, Service& service, ListenerState& state, bool main, bool tls,
             const std::vector<Route>& routes, bool console, bool per_address)
        : io_(io),
          acceptor_(net::make_strand(io)),
          retry_(acceptor_.get_executor()),
          service_(service),
          state_(state),
          main_(main),
          tls_(tls),
          routes_(routes),
          console_(console),
          per_address_(per_address) {}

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
            self->retry_.cancel();
        });
    }

  private:
    void on_accept(beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
        if (ec) {
            // Out of descriptors (or memory) the pending connection stays in the backlog and
            // the next accept fails at once: wait before trying again. Logged once per run of
            // failures, counted each time.
            state_.accept_failures.fetch_add(1);
            if (!backoff_.failing()) {
                log_event("accept_failed", {{"listener", state_.name}, {"reason", ec.message()}});
            }
            retry_.expires_after(backoff_.failed());
            retry_.async_wait([self = shared_from_this()](beast::error_code waited) {
                if (!waited) self->accept();
            });
            return;
        }
        if (backoff_.failing()) {
            const uint64_t failures = backoff_.succeeded();
            log_event("accept_recovered", {{"listener", state_.name}, {"failures", failures}});
        }
        admit(std::move(socket));
        accept();
    }

    void admit(tcp::socket socket) {
        beast::error_code ec;
        const tcp::endpoint peer = socket.remote_endpoint(ec);
        if (ec) return;  // gone already
        const IpAddress address = ip_of(peer.address());
        ConnectionCounter::Refusal refusal = ConnectionCounter::Refusal::None;
        ConnectionSlot slot = state_.connections.admit(
            address_key(ip_text(address)), !per_address_ || service_.trusted(address), &refusal);
        if (!slot) {
            (refusal == ConnectionCounter::Refusal::AddressFull ? state_.refused_address
                                                                : state_.refused_full)
                .fetch_add(1);
            socket.close(ec);
            return;
        }
        if (tls_) {
            auto context = service_.tls();
            std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
                service_, beast::ssl_stream<beast::tcp_stream>(std::move(socket), *context),
                routes_, main_, context, console_, address, std::move(slot))
                ->start();
        } else {
            std::make_shared<Session<beast::tcp_stream>>(
                service_, beast::tcp_stream(std::move(socket)), routes_, main_, nullptr, console_,
                address, std::move(slot))
                ->start();
        }
    }

    net::io_context& io_;
    tcp::acceptor acceptor_;
    net::steady_timer retry_;
    AcceptBackoff backoff_;
    Service& service_;
    ListenerState& state_;
    const bool main_;
    const bool tls_;
    const std::vector<Route>& routes_;
    const bool console_;
    const bool per_address_;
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
    std::vector<IpAddress> proxies;
    for (const std::string& text : options.trusted_proxies) {
        const std::optional<IpAddress> proxy = parse_ip(text);
        if (!proxy) {
            std::cerr << "--trusted-proxy must be an IP address: " << text << "\n";
            return 2;
        }
        proxies.push_back(*proxy);
    }

    // Every cap must fit in the descriptor limit, or accepts fail once it is reached: the soft
    // limit is raised to the hard one, and where that is still too low the caps are lowered.
    const DescriptorLimit descriptors = raise_descriptor_limit();
    const bool console_own = console_enabled && !console_shared;
    const std::vector<uint64_t> wanted = {
        options.limits.max_connections, console_own ? options.limits.console_max_connections : 0,
        metrics_enabled ? options.limits.metrics_max_connections : 0};
    const std::vector<uint64_t> caps = fit_caps(descriptors.soft, kOwnDescriptors, wanted);
    if (caps != wanted) {
        log_event("connection_caps_lowered",
                  {{"descriptor_limit", descriptors.soft},
                   {"reserved_descriptors", kOwnDescriptors},
                   {"max_connections", caps[0]},
                   {"console_max_connections", caps[1]},
                   {"metrics_max_connections", caps[2]},
                   {"reason", "the descriptor limit is below the connection caps"}});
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
    ConsoleSettings console_settings = options.console;
    console_settings.password_check_threads = options.limits.password_check_threads;
    console_settings.max_password_checks = options.limits.max_password_checks;
    service.console =
        std::make_unique<ConsoleWorker>(std::move(console_store), std::move(console_settings));
    net::io_context io;
    service.trusted_proxies = proxies;
    service.listeners.push_back(std::make_unique<ListenerState>(
        "intake", caps[0], options.limits.max_connections_per_address));
    ListenerState& intake_state = *service.listeners.back();
    ListenerState* console_state = nullptr;
    if (console_own) {
        service.listeners.push_back(std::make_unique<ListenerState>("console", caps[1], 0));
        console_state = service.listeners.back().get();
    }
    ListenerState* metrics_state = nullptr;
    if (metrics_enabled) {
        service.listeners.push_back(std::make_unique<ListenerState>("metrics", caps[2], 0));
        metrics_state = service.listeners.back().get();
    }
    if (!options.plain_http) {
        service.tls_context = make_tls_context(options.tls_certificate, options.tls_key, error);
        if (!service.tls_context) {
            log_event("start_failed", {{"reason", error}});
            return 1;
        }
    }

    auto main_listener = std::make_shared<Listener>(
        io, service, intake_state, true, !options.plain_http, kMainRoutes, console_shared, true);
    if (!main_listener->open(main_endpoint, error)) {
        log_event("start_failed", {{"listen", options.listen}, {"reason", error}});
        return 1;
    }
    std::shared_ptr<Listener> metrics_listener;
    if (metrics_enabled) {
        metrics_listener = std::make_shared<Listener>(io, service, *metrics_state, false, false,
                                                      kMetricsRoutes, false, false);
        if (!metrics_listener->open(metrics_endpoint, error)) {
            log_event("start_failed",
                      {{"metrics_listen", options.metrics_listen}, {"reason", error}});
            return 1;
        }
    }
    std::shared_ptr<Listener> console_listener;
    if (console_enabled && !console_shared) {
        console_listener =
            std::make_shared<Listener>(io, service, *console_state, true, !options.plain_http,
                                       kConsoleOnlyRoutes, true, false);
        if (!console_listener->open(console_endpoint, error)) {
            log_event("start_failed",
                      {{"console_listen", options.console.listen}, {"reason", error}});
            return 1;
        }
    }
    main_listener->accept();
    if (metrics_listener) metrics_listener->accept();
    if (console_listener) console_listener->accept();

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

    // "listening" once everything is set up, signal handling included: a supervisor or a test
    // that acts on it (a signal, a lowered descriptor limit) meets the whole service.
    nlohmann::json started = {{"database", describe_database(options.database)},
                              {"listen", options.listen},
                              {"port", main_listener->port()},
                              {"tls", !options.plain_http},
                              {"descriptor_limit", descriptors.soft}};
    if (!descriptors.error.empty()) started["descriptor_limit_error"] = descriptors.error;
    if (metrics_listener) started["metrics_port"] = metrics_listener->port();
    if (console_enabled) {
        started["console_port"] =
            console_listener ? console_listener->port() : main_listener->port();
        started["console_assets"] = options.console.assets;
    }
    log_event("listening", std::move(started));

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
