// Composes the case service in named steps: the settings checked, the connection caps fitted,
// the stores opened, the workers made (the intake's writer and handler, the console's thread,
// the customer's handlers), the one route table made from each area's routes, the listeners
// opened from one table, and the run until a signal: SIGHUP reloads the certificate, SIGTERM
// and SIGINT drain.
#include "service/serve.h"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>

#include "service/cases/public_url.h"
#include "service/console/routes.h"
#include "service/console/worker.h"
#include "service/customer/api.h"
#include "service/customer/files.h"
#include "service/customer/routes.h"
#include "service/http/descriptors.h"
#include "service/http/health.h"
#include "service/http/log.h"
#include "service/http/processors.h"
#include "service/http/server.h"
#include "service/intake/committer.h"
#include "service/intake/handler.h"
#include "service/intake/routes.h"
#include "service/webhooks/sender.h"
#include "service/webhooks/settings.h"

using http::Limits;
using http::Listener;
using http::ListenerState;
using http::Transport;
using store::Store;

namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

namespace {

// The listeners' endpoints and the rules they must follow; false after a message on standard
// error.
struct Endpoints {
    tcp::endpoint intake, console, metrics, redirect;
    bool console_enabled = false;
    bool redirect_enabled = false;
    bool console_shared = false;  // the console on the intake's own address: one listener
    bool metrics_enabled = false;
};

bool check_endpoints(const ServeOptions& options, Endpoints& out) {
    if (!http::parse_endpoint(options.listen, out.intake)) {
        std::cerr << "--listen must be ADDRESS:PORT or [IPV6-ADDRESS]:PORT with a numeric address: "
                  << options.listen << "\n";
        return false;
    }
    out.metrics_enabled = !options.metrics_listen.empty();
    if (out.metrics_enabled && !http::parse_endpoint(options.metrics_listen, out.metrics)) {
        std::cerr << "--metrics-listen must be ADDRESS:PORT or [IPV6-ADDRESS]:PORT: "
                  << options.metrics_listen << "\n";
        return false;
    }
    if (options.plain_http && !out.intake.address().is_loopback()) {
        std::cerr << "--plain-http is only allowed on a loopback listen address (127.0.0.1 or "
                     "[::1]), behind a reverse proxy on the same machine\n";
        return false;
    }
    if (!options.plain_http && (options.tls_certificate.empty() || options.tls_key.empty())) {
        std::cerr << "--tls-certificate and --tls-key are needed (or --plain-http on a loopback "
                     "address behind a proxy)\n";
        return false;
    }
    out.console_enabled = !options.console.listen.empty();
    if (out.console_enabled && !http::parse_endpoint(options.console.listen, out.console)) {
        std::cerr << "--console-listen must be ADDRESS:PORT or [IPV6-ADDRESS]:PORT: "
                  << options.console.listen << "\n";
        return false;
    }
    if (out.console_enabled && options.plain_http && !out.console.address().is_loopback()) {
        std::cerr << "--plain-http is only allowed on loopback addresses, the console's too\n";
        return false;
    }
    out.redirect_enabled = !options.redirect_listen.empty();
    if (out.redirect_enabled && !http::parse_endpoint(options.redirect_listen, out.redirect)) {
        std::cerr << "--redirect-listen must be ADDRESS:PORT or [IPV6-ADDRESS]:PORT: "
                  << options.redirect_listen << "\n";
        return false;
    }
    if (out.redirect_enabled && options.public_url.empty()) {
        std::cerr << "--redirect-listen needs --public-url: the redirects go to the public "
                     "address, never to what a request's Host says\n";
        return false;
    }
    // (Port 0, any free port, is never the same listener.)
    out.console_shared = out.console_enabled && out.console == out.intake && out.intake.port() != 0;
    return true;
}

// The options once checked: the endpoints, the trusted proxies, the public origin.
struct Checked {
    Endpoints endpoints;
    std::vector<http::IpAddress> proxies;
    std::string public_url;
    webhooks::SenderSettings sender;
};

bool check_settings(const ServeOptions& options, Checked& out) {
    if (!check_endpoints(options, out.endpoints)) return false;
    std::string error;
    const auto sender = webhooks::sender_settings(options.limits, options.webhooks, error);
    if (!sender) {
        std::cerr << error << "\n";
        return false;
    }
    out.sender = *sender;
    for (const std::string& text : options.trusted_proxies) {
        const std::optional<http::IpAddress> proxy = http::parse_ip(text);
        if (!proxy) {
            std::cerr << "--trusted-proxy must be an IP address: " << text << "\n";
            return false;
        }
        out.proxies.push_back(*proxy);
    }
    if (!options.public_url.empty()) {
        const std::optional<std::string> origin = cases::parse_public_url(options.public_url);
        if (!origin) {
            std::cerr << "--public-url must be https://HOST or https://HOST:PORT, without a path, "
                         "query or user: "
                      << options.public_url << "\n";
            return false;
        }
        out.public_url = *origin;
    }
    std::error_code ec;
    if (!options.downloads.empty() && !std::filesystem::is_directory(options.downloads, ec)) {
        std::cerr << "--downloads must be a directory (SHA256SUMS and the packages it names): "
                  << options.downloads << "\n";
        return false;
    }
    return true;
}

// The network threads and each listener's connection cap (intake, console, metrics, redirect).
struct Connections {
    http::DescriptorLimit descriptors;
    unsigned threads = 1;
    std::vector<uint64_t> caps;
};

// Every cap must fit in the descriptor limit, or accepts fail once it is reached: the soft
// limit is raised to the hard one, and where that is still too low the caps are lowered.
Connections fit_connections(const Limits& limits, const Endpoints& endpoints) {
    Connections out;
    out.descriptors = http::raise_descriptor_limit();
    out.threads = http::network_thread_count(limits.threads);
    const bool console_own = endpoints.console_enabled && !endpoints.console_shared;
    const std::vector<uint64_t> wanted = {
        limits.max_connections, console_own ? limits.console_max_connections : 0,
        endpoints.metrics_enabled ? limits.metrics_max_connections : 0,
        endpoints.redirect_enabled ? limits.redirect_max_connections : 0};
    // Each network thread holds its loop's descriptors and one of every listening socket.
    const uint64_t reserved = http::reserved_descriptors(out.threads);
    out.caps = http::fit_caps(out.descriptors.soft, reserved, wanted);
    if (out.caps != wanted) {
        http::log_event("connection_caps_lowered",
                        {{"descriptor_limit", out.descriptors.soft},
                         {"reserved_descriptors", reserved},
                         {"max_connections", out.caps[0]},
                         {"console_max_connections", out.caps[1]},
                         {"metrics_max_connections", out.caps[2]},
                         {"redirect_max_connections", out.caps[3]},
                         {"reason", "the descriptor limit is below the connection caps"}});
    }
    return out;
}

// The intake's writer owns one connection; the console's thread another, and the webhooks'
// sender a third, so that none waits for another's database work.
bool open_stores(const std::string& database, std::unique_ptr<Store>& writer,
                 std::unique_ptr<Store>& reader, std::unique_ptr<Store>& sender) {
    std::string error;
    writer = store::open_store(database, error);
    if (writer && writer->migrate() != store::StoreStatus::Ok) {
        error = writer->last_error();
        writer = nullptr;
    }
    if (writer) reader = store::open_store(database, error);
    if (writer && reader) sender = store::open_store(database, error);
    // What the sender writes (deliveries, claims, outcomes) is only done again when a crash
    // loses it: its commits need not wait for the disk, and leave the intake's writer alone.
    if (sender && sender->relax_durability() != store::StoreStatus::Ok) {
        error = sender->last_error();
        sender = nullptr;
    }
    if (writer && reader && sender) return true;
    http::log_event("start_failed",
                    {{"database", store::describe_database(database)}, {"reason", error}});
    return false;
}

// The threads that do the work and the handlers in front of them.
struct Workers {
    Workers(const ServeOptions& options, const Checked& checked, std::unique_ptr<Store> writer,
            std::unique_ptr<Store> reader, std::unique_ptr<Store> sender_store)
        : sender(std::move(sender_store), checked.sender),
          committer(std::move(writer), committer_settings(options.limits, sender)),
          console(std::move(reader), console_settings(options, checked)),
          limiter(options.limits.failed_auth_limit,
                  static_cast<int64_t>(options.limits.failed_auth_window_s)),
          intake(committer, limiter, intake::ReportSchema::builtin()),
          console_headers(console::console_security_headers(!options.plain_http)),
          // The customer's pages are the console's built files, read on the intake's listener
          // even without a console listener, under the console's headers.
          customer_files({options.console.assets, options.downloads, console_headers}),
          // The customer's look-ups run on the console's thread, which owns a connection for
          // reads; a case stays readable for the viewing period, and never past the retention
          // that deletes its reports.
          customer(
              limiter,
              [this](customer::StoreTask task) { return console.run_task(std::move(task)); },
              static_cast<int64_t>(
                  std::min(options.limits.viewing_days, options.limits.retention_days)) *
                  86400) {}
    // The writer tells the sender when a batch (with its events) is committed.
    static intake::CommitterSettings committer_settings(const Limits& limits,
                                                        webhooks::Sender& sender) {
        intake::CommitterSettings settings;
        settings.max_reports_per_case = limits.max_reports_per_case;
        settings.max_queued = limits.max_queued_submissions;
        settings.max_batch = limits.max_batch;
        settings.retention_days = limits.retention_days;
        settings.committed = [&sender] { sender.notify(); };
        return settings;
    }
    static console::ConsoleSettings console_settings(const ServeOptions& options,
                                                     const Checked& checked) {
        console::ConsoleSettings settings = options.console;
        settings.password_check_threads = options.limits.password_check_threads;
        settings.max_password_checks = options.limits.max_password_checks;
        settings.public_url = checked.public_url;
        settings.webhooks.key = checked.sender.key;
        settings.webhooks.rules = {checked.sender.transfer.allowed,
                                   static_cast<int64_t>(options.limits.webhook_rotation_overlap_s)};
        settings.webhooks.failing_after = checked.sender.limits.failing_after;
        return settings;
    }
    void stop() {
        committer.stop();
        sender.stop();
        console.stop();
        customer_files.stop();
    }

    webhooks::Sender sender;
    intake::GroupCommitter committer;
    console::ConsoleWorker console;
    http::FailureLimiter limiter;
    intake::IntakeHandler intake;
    const Headers console_headers;
    customer::CustomerFiles customer_files;
    customer::CustomerHandler customer;
};

// One listener of the service: where, under which option, with which cap and routes. The
// state outlives the network threads (their connections count in it); the listener itself is
// opened on them and closed before them.
struct ListenerRow {
    const char* option;  // for messages: "listen", "console_listen", ...
    std::string text;    // the option's value
    bool enabled;
    tcp::endpoint endpoint;
    ListenerState state;
    http::ListenerSpec spec;
};
using Listeners = std::vector<std::shared_ptr<Listener>>;  // by row; nullptr: not enabled

// Intake (with the console when it shares the intake's address), metrics (plain HTTP on its
// own address; its scrapes are neither logged nor measured), console, redirect.
std::vector<std::unique_ptr<ListenerRow>> listener_table(const ServeOptions& options,
                                                         const Checked& checked,
                                                         const Connections& connections,
                                                         const Headers& console_headers) {
    const Endpoints& e = checked.endpoints;
    const Limits& limits = options.limits;
    const bool tls = !options.plain_http;
    auto row = [](const char* option, std::string text, bool enabled, tcp::endpoint endpoint,
                  const char* name, uint64_t cap, uint64_t per_address, http::ListenerSpec spec) {
        return std::unique_ptr<ListenerRow>(
            new ListenerRow{option, std::move(text), enabled, endpoint,
                            ListenerState(name, cap, per_address), std::move(spec)});
    };
    const std::vector<uint64_t>& caps = connections.caps;
    std::vector<std::unique_ptr<ListenerRow>> rows;
    rows.push_back(row("listen", options.listen, true, e.intake, "intake", caps[0],
                       limits.max_connections_per_address,
                       {http::kIntakeListener | (e.console_shared ? http::kConsoleListener : 0u),
                        tls, true, e.console_shared ? console_headers : Headers{}}));
    rows.push_back(row("metrics_listen", options.metrics_listen, e.metrics_enabled, e.metrics,
                       "metrics", caps[2], 0, {http::kMetricsListener, false, false, {}}));
    rows.push_back(row("console_listen", options.console.listen,
                       e.console_enabled && !e.console_shared, e.console, "console", caps[1], 0,
                       {http::kConsoleListener, tls, true, console_headers}));
    rows.push_back(row("redirect_listen", options.redirect_listen, e.redirect_enabled, e.redirect,
                       "redirect", caps[3], limits.max_connections_per_address,
                       {http::kRedirectListener, false, true, {}}));
    return rows;
}

// The listeners' states for the metrics page, in the order it lists them.
std::vector<const ListenerState*> listener_states(
    const std::vector<std::unique_ptr<ListenerRow>>& rows) {
    std::vector<const ListenerState*> states;
    for (const char* option : {"listen", "console_listen", "metrics_listen", "redirect_listen"}) {
        for (const auto& row : rows) {
            if (row->enabled && std::string(row->option) == option) states.push_back(&row->state);
        }
    }
    return states;
}

// Every area's routes in the one table.
http::RouteTable make_routes(Workers& workers, const std::unique_ptr<Transport>& transport,
                             const std::vector<const ListenerState*>& states,
                             const std::string& public_url) {
    std::vector<http::Route> routes;
    const auto add = [&routes](std::vector<http::Route> more) {
        for (http::Route& route : more) routes.push_back(std::move(route));
    };
    add(intake::intake_routes(workers.intake));
    add(customer::customer_routes(workers.customer, workers.customer_files));
    add(http::health_routes([&workers](std::function<void(bool)> probed) {
        workers.committer.probe(std::move(probed));
    }));
    add(http::metrics_routes([&workers, &transport, states] {
        return transport->metrics.requests_text() + workers.intake.metrics_text() +
               transport->metrics.durations_text() + http::listeners_text(states) +
               workers.console.metrics_text() + workers.committer.metrics_text() +
               workers.sender.metrics_text();
    }));
    // Every other path of the console's listener is the console's.
    add(console::console_routes(workers.console,
                                [&transport] { return transport->stopping.load(); }));
    add(http::redirect_routes(public_url));
    return http::RouteTable(std::move(routes));
}

bool open_listeners(std::vector<std::unique_ptr<ListenerRow>>& rows, http::NetworkThreads& network,
                    Transport& transport, Listeners& out) {
    for (auto& row : rows) {
        out.emplace_back();
        if (!row->enabled) continue;
        out.back() = std::make_shared<Listener>(network, transport, row->state, row->spec);
        std::string error;
        if (!out.back()->open(row->endpoint, error)) {
            http::log_event("start_failed", {{row->option, row->text}, {"reason", error}});
            return false;
        }
    }
    for (auto& listener : out) {
        if (listener) listener->accept();
    }
    return true;
}

// SIGHUP reloads the certificate; SIGTERM and SIGINT stop: no new connections, requests in
// flight get the grace period, then the network threads stop.
void run_until_signal(http::NetworkThreads& network, Transport& transport, http::TlsFiles* tls,
                      Listeners& listeners, uint64_t grace_s, nlohmann::json started) {
    net::signal_set signals(network.first(), SIGTERM, SIGINT, SIGHUP);
    net::steady_timer drain(network.first());
    SteadyClock::time_point drain_deadline;
    std::function<void()> check_drained = [&] {
        if (transport.in_flight.load() <= 0 || SteadyClock::now() >= drain_deadline) {
            http::log_event("stopped", {{"unfinished_requests", transport.in_flight.load()}});
            network.stop();
            return;
        }
        drain.expires_after(std::chrono::milliseconds(20));
        drain.async_wait([&](boost::system::error_code) { check_drained(); });
    };
    std::function<void(boost::system::error_code, int)> on_signal =
        [&](boost::system::error_code ec, int number) {
            if (ec) return;
            if (number == SIGHUP) {
                std::string error;
                if (tls) {
                    if (tls->load(error)) {
                        http::log_event("tls_reloaded");
                    } else {
                        http::log_event("tls_reload_failed", {{"reason", error}});
                    }
                }
                signals.async_wait(on_signal);
                return;
            }
            http::log_event("stopping", {{"signal", number == SIGTERM ? "SIGTERM" : "SIGINT"}});
            transport.stopping = true;
            for (auto& listener : listeners) {
                if (listener) listener->stop();
            }
            drain_deadline = SteadyClock::now() + std::chrono::seconds(grace_s);
            check_drained();
        };
    signals.async_wait(on_signal);
    // "listening" once everything is set up, signal handling included: a supervisor or a test
    // that acts on it (a signal, a lowered descriptor limit) meets the whole service.
    http::log_event("listening", std::move(started));
    network.run();
}

// The "listening" line: where each listener is and what the service runs with.
nlohmann::json started_line(const ServeOptions& options, const Checked& checked,
                            const Connections& connections,
                            const std::vector<std::unique_ptr<ListenerRow>>& rows,
                            const Listeners& listeners) {
    const auto port = [&](const char* option) -> const Listener* {
        for (size_t i = 0; i < rows.size(); ++i) {
            if (std::string(rows[i]->option) == option) return listeners[i].get();
        }
        return nullptr;
    };
    const Listener* intake = port("listen");
    nlohmann::json started = {{"database", store::describe_database(options.database)},
                              {"listen", options.listen},
                              {"port", intake->port()},
                              {"tls", !options.plain_http},
                              {"descriptor_limit", connections.descriptors.soft},
                              {"network_threads", connections.threads}};
    if (!connections.descriptors.error.empty()) {
        started["descriptor_limit_error"] = connections.descriptors.error;
    }
    if (const Listener* metrics = port("metrics_listen")) started["metrics_port"] = metrics->port();
    if (checked.endpoints.console_enabled) {
        const Listener* console = port("console_listen");
        started["console_port"] = console ? console->port() : intake->port();
        started["console_assets"] = options.console.assets;
    }
    if (const Listener* redirect = port("redirect_listen")) {
        started["redirect_port"] = redirect->port();
    }
    if (!checked.public_url.empty()) started["public_url"] = checked.public_url;
    if (!options.downloads.empty()) started["downloads"] = options.downloads;
    return started;
}

}  // namespace

int serve(const ServeOptions& options) {
    Checked checked;
    if (!check_settings(options, checked)) return 2;
    const Connections connections = fit_connections(options.limits, checked.endpoints);
    std::unique_ptr<Store> writer, reader, sender;
    if (!open_stores(options.database, writer, reader, sender)) return 1;
    if (!webhooks::initialise_transfers()) {
        http::log_event("start_failed", {{"reason", "libcurl cannot start"}});
        return 1;
    }
    Workers workers(options, checked, std::move(writer), std::move(reader), std::move(sender));
    std::unique_ptr<http::TlsFiles> tls;
    if (!options.plain_http) {
        tls = std::make_unique<http::TlsFiles>(options.tls_certificate, options.tls_key);
        std::string error;
        if (!tls->load(error)) {
            http::log_event("start_failed", {{"reason", error}});
            return 1;
        }
    }
    auto listeners = listener_table(options, checked, connections, workers.console_headers);
    std::unique_ptr<Transport> transport;  // made next: the metrics page and the console read it
    const http::RouteTable routes =
        make_routes(workers, transport, listener_states(listeners), checked.public_url);
    const Limits& limits = options.limits;
    // The transport's own refusals read as the intake's outcomes (README's status table).
    transport = std::make_unique<Transport>(
        routes,
        http::TransportLimits{limits.max_header_bytes, intake::kMaxBodyBytes, limits.idle_timeout_s,
                              limits.header_timeout_s, limits.body_timeout_s,
                              limits.write_timeout_s},
        [](http::TransportFailure failure) {
            return intake::outcome_response(intake::outcome_of(failure));
        },
        checked.proxies, tls.get());
    http::NetworkThreads network(connections.threads);
    Listeners open;
    if (!open_listeners(listeners, network, *transport, open)) return 1;
    workers.sender.start();
    run_until_signal(network, *transport, tls.get(), open, limits.shutdown_grace_s,
                     started_line(options, checked, connections, listeners, open));
    workers.stop();
    return 0;
}
