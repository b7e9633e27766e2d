// Composes the case service: the settings checked, the stores opened, the intake's writer and
// handler, the console's thread, the one route table binding each path to its handler, the
// listeners, and the signals: SIGHUP reloads the certificate, SIGTERM and SIGINT drain.
#include "service/serve.h"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>

#include "service/cases/public_url.h"
#include "service/console/worker.h"
#include "service/files/customer_files.h"
#include "service/http/descriptors.h"
#include "service/http/log.h"
#include "service/http/processors.h"
#include "service/http/server.h"
#include "service/intake/committer.h"
#include "service/intake/customer.h"
#include "service/intake/handler.h"

namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

HttpResponse json_answer(unsigned status, std::string body) {
    HttpResponse response;
    response.status = status;
    response.content_type = "application/json";
    response.body = std::move(body);
    return response;
}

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
    if (!parse_endpoint(options.listen, out.intake)) {
        std::cerr << "--listen must be ADDRESS:PORT or [IPV6-ADDRESS]:PORT with a numeric address: "
                  << options.listen << "\n";
        return false;
    }
    out.metrics_enabled = !options.metrics_listen.empty();
    if (out.metrics_enabled && !parse_endpoint(options.metrics_listen, out.metrics)) {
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
    if (out.console_enabled && !parse_endpoint(options.console.listen, out.console)) {
        std::cerr << "--console-listen must be ADDRESS:PORT or [IPV6-ADDRESS]:PORT: "
                  << options.console.listen << "\n";
        return false;
    }
    if (out.console_enabled && options.plain_http && !out.console.address().is_loopback()) {
        std::cerr << "--plain-http is only allowed on loopback addresses, the console's too\n";
        return false;
    }
    out.redirect_enabled = !options.redirect_listen.empty();
    if (out.redirect_enabled && !parse_endpoint(options.redirect_listen, out.redirect)) {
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

}  // namespace

int serve(const ServeOptions& options) {
    Endpoints endpoints;
    if (!check_endpoints(options, endpoints)) return 2;
    std::vector<IpAddress> proxies;
    for (const std::string& text : options.trusted_proxies) {
        const std::optional<IpAddress> proxy = parse_ip(text);
        if (!proxy) {
            std::cerr << "--trusted-proxy must be an IP address: " << text << "\n";
            return 2;
        }
        proxies.push_back(*proxy);
    }
    std::string public_url;
    if (!options.public_url.empty()) {
        const std::optional<std::string> origin = parse_public_url(options.public_url);
        if (!origin) {
            std::cerr << "--public-url must be https://HOST or https://HOST:PORT, without a path, "
                         "query or user: "
                      << options.public_url << "\n";
            return 2;
        }
        public_url = *origin;
    }
    std::error_code ec;
    if (!options.downloads.empty() && !std::filesystem::is_directory(options.downloads, ec)) {
        std::cerr << "--downloads must be a directory (SHA256SUMS and the packages it names): "
                  << options.downloads << "\n";
        return 2;
    }
    const Limits& limits = options.limits;

    // Every cap must fit in the descriptor limit, or accepts fail once it is reached: the soft
    // limit is raised to the hard one, and where that is still too low the caps are lowered.
    const DescriptorLimit descriptors = raise_descriptor_limit();
    const unsigned threads = network_thread_count(limits.threads);
    const bool console_own = endpoints.console_enabled && !endpoints.console_shared;
    const std::vector<uint64_t> wanted = {
        limits.max_connections, console_own ? limits.console_max_connections : 0,
        endpoints.metrics_enabled ? limits.metrics_max_connections : 0,
        endpoints.redirect_enabled ? limits.redirect_max_connections : 0};
    // Each network thread holds its loop's descriptors and one of every listening socket.
    const uint64_t reserved = reserved_descriptors(threads);
    const std::vector<uint64_t> caps = fit_caps(descriptors.soft, reserved, wanted);
    if (caps != wanted) {
        log_event("connection_caps_lowered",
                  {{"descriptor_limit", descriptors.soft},
                   {"reserved_descriptors", reserved},
                   {"max_connections", caps[0]},
                   {"console_max_connections", caps[1]},
                   {"metrics_max_connections", caps[2]},
                   {"redirect_max_connections", caps[3]},
                   {"reason", "the descriptor limit is below the connection caps"}});
    }

    // The intake's writer owns one connection; the console's thread another, so that neither
    // waits for the other's database work on the network threads.
    std::string error;
    std::unique_ptr<Store> store = open_store(options.database, error);
    if (!store || store->migrate() != StoreStatus::Ok) {
        if (store) error = store->last_error();
        log_event("start_failed",
                  {{"database", describe_database(options.database)}, {"reason", error}});
        return 1;
    }
    std::unique_ptr<Store> console_store = open_store(options.database, error);
    if (!console_store) {
        log_event("start_failed",
                  {{"database", describe_database(options.database)}, {"reason", error}});
        return 1;
    }
    // The webhooks' sender: a thread and a connection of its own.
    const auto sender_settings = webhooks::sender_settings(limits, options.webhooks, error);
    if (!sender_settings) {
        log_event("start_failed", {{"reason", error}});
        return 2;
    }
    std::unique_ptr<Store> sender_store = open_store(options.database, error);
    if (!sender_store || !webhooks::initialise_transfers()) {
        log_event("start_failed", {{"database", describe_database(options.database)},
                                   {"reason", sender_store ? "libcurl cannot start" : error}});
        return 1;
    }
    webhooks::Sender sender(std::move(sender_store), *sender_settings);
    CommitterSettings committer_settings;
    committer_settings.max_reports_per_case = limits.max_reports_per_case;
    committer_settings.max_queued = limits.max_queued_submissions;
    committer_settings.max_batch = limits.max_batch;
    committer_settings.retention_days = limits.retention_days;
    committer_settings.committed = [&sender] { sender.notify(); };
    GroupCommitter committer(std::move(store), committer_settings);
    ConsoleSettings console_settings = options.console;
    console_settings.password_check_threads = limits.password_check_threads;
    console_settings.max_password_checks = limits.max_password_checks;
    console_settings.public_url = public_url;
    ConsoleWorker console(std::move(console_store), std::move(console_settings));
    FailureLimiter limiter(limits.failed_auth_limit,
                           static_cast<int64_t>(limits.failed_auth_window_s));
    IntakeHandler intake(committer, limiter, ReportSchema::builtin());
    // The customer's pages are the console's built files, read on the intake's listener even
    // without a console listener, under the console's headers.
    const auto console_headers = console_security_headers(!options.plain_http);
    CustomerFiles customer_files({options.console.assets, options.downloads, console_headers});
    // The customer's look-ups run on the console's thread, which owns a connection for reads;
    // a case stays readable for the viewing period, and never past the retention that deletes
    // its reports.
    CustomerHandler customer(
        limiter, [&console](StoreTask task) { return console.run_task(std::move(task)); },
        static_cast<int64_t>(std::min(limits.viewing_days, limits.retention_days)) * 86400);

    std::unique_ptr<TlsFiles> tls;
    if (!options.plain_http) {
        tls = std::make_unique<TlsFiles>(options.tls_certificate, options.tls_key);
        if (!tls->load(error)) {
            log_event("start_failed", {{"reason", error}});
            return 1;
        }
    }

    // The listeners' connections, for their caps and the metrics.
    ListenerState intake_state("intake", caps[0], limits.max_connections_per_address);
    ListenerState console_state("console", caps[1], 0);
    ListenerState metrics_state("metrics", caps[2], 0);
    ListenerState redirect_state("redirect", caps[3], limits.max_connections_per_address);
    std::vector<const ListenerState*> states = {&intake_state};
    if (console_own) states.push_back(&console_state);
    if (endpoints.metrics_enabled) states.push_back(&metrics_state);
    if (endpoints.redirect_enabled) states.push_back(&redirect_state);

    std::unique_ptr<Transport> transport;  // made below: the metrics page reads it
    std::vector<Route> customer_routes;
    for (const char* method : {"GET", "HEAD"}) {
        for (const char* path :
             {"/diagnostico", "/descargas", "/assets/customer.js", "/assets/customer.css"}) {
            customer_routes.push_back(
                {method, path, [&](const HttpHead& head) { return customer_files.page(head); },
                 "customer_page", kIntakeListener, nullptr});
        }
        customer_routes.push_back(
            {method, "/descargas/*",
             [&](const HttpHead& head) { return customer_files.download(head); }, "download",
             kIntakeListener, nullptr});
    }
    for (const char* method : {"GET", "HEAD"}) {
        customer_routes.push_back({method, "/api/customer/downloads",
                                   [&](const HttpHead& head) { return customer_files.list(head); },
                                   "downloads", kIntakeListener, nullptr});
    }
    // Every request of the redirect listener, whatever its method and target.
    customer_routes.push_back({"*", "*",
                               [&](const HttpHead& head) {
                                   HttpResponse moved;
                                   moved.status = 308;
                                   moved.headers.emplace_back(
                                       "Location", redirect_location(public_url, head.target));
                                   return answer_now(std::move(moved));
                               },
                               "redirect", kRedirectListener, nullptr});
    std::vector<Route> route_list({
        {"POST", "/api/engine", [&](const HttpHead& head) { return intake.head(head); }, "engine",
         kIntakeListener, [&](TransportFailure failure) { intake.refused(failure); }},
        {"POST", "/api/customer/case",
         [&](const HttpHead& head) { return customer.head(CustomerRoute::Case, head); },
         "customer_case", kIntakeListener, nullptr},
        {"POST", "/api/customer/report",
         [&](const HttpHead& head) { return customer.head(CustomerRoute::Report, head); },
         "customer_report", kIntakeListener, nullptr},
        {"GET", "/healthz",
         [](const HttpHead&) { return answer_now(json_answer(200, "{\"status\":\"alive\"}")); },
         "healthz", kIntakeListener, nullptr},
        {"GET", "/readyz",
         [&](const HttpHead&) {
             return without_body([&](HttpRequest, Respond respond) {
                 committer.probe([respond = std::move(respond)](bool ready) {
                     respond(ready ? json_answer(200, "{\"status\":\"ready\"}")
                                   : json_answer(503, "{\"error\":\"database_unreachable\"}"));
                 });
             });
         },
         "readyz", kIntakeListener, nullptr},
        {"GET", "/metrics",
         [&](const HttpHead&) {
             HttpResponse page;
             page.content_type = "text/plain; version=0.0.4";
             page.body = transport->metrics.requests_text() + intake.metrics_text() +
                         transport->metrics.durations_text() + listeners_text(states) +
                         console.metrics_text() + committer.metrics_text() +
                         sender.metrics_text();
             return answer_now(std::move(page));
         },
         "metrics", kMetricsListener, nullptr},
        // Every other path of the console's listener is the console's.
        {"*", "/*", [&](const HttpHead& head) { return console.head(head, transport->stopping); },
         "console", kConsoleListener, nullptr},
    });
    for (Route& route : customer_routes) route_list.push_back(std::move(route));
    const RouteTable routes(std::move(route_list));
    // The transport's own refusals read as the intake's outcomes (README's status table).
    transport = std::make_unique<Transport>(
        routes,
        TransportLimits{limits.max_header_bytes, kMaxBodyBytes, limits.idle_timeout_s,
                        limits.header_timeout_s, limits.body_timeout_s, limits.write_timeout_s},
        [](TransportFailure failure) { return outcome_response(outcome_of(failure)); }, proxies,
        tls.get());

    NetworkThreads network(threads);
    auto intake_listener = std::make_shared<Listener>(
        network, *transport, intake_state,
        ListenerSpec{kIntakeListener | (endpoints.console_shared ? kConsoleListener : 0u),
                     !options.plain_http, true,
                     endpoints.console_shared
                         ? console_headers
                         : std::vector<std::pair<std::string, std::string>>{}});
    if (!intake_listener->open(endpoints.intake, error)) {
        log_event("start_failed", {{"listen", options.listen}, {"reason", error}});
        return 1;
    }
    std::shared_ptr<Listener> metrics_listener;
    if (endpoints.metrics_enabled) {
        // Plain HTTP on its own address; its scrapes are neither logged nor measured.
        metrics_listener = std::make_shared<Listener>(
            network, *transport, metrics_state, ListenerSpec{kMetricsListener, false, false, {}});
        if (!metrics_listener->open(endpoints.metrics, error)) {
            log_event("start_failed",
                      {{"metrics_listen", options.metrics_listen}, {"reason", error}});
            return 1;
        }
    }
    std::shared_ptr<Listener> console_listener;
    if (console_own) {
        console_listener = std::make_shared<Listener>(
            network, *transport, console_state,
            ListenerSpec{kConsoleListener, !options.plain_http, true, console_headers});
        if (!console_listener->open(endpoints.console, error)) {
            log_event("start_failed",
                      {{"console_listen", options.console.listen}, {"reason", error}});
            return 1;
        }
    }
    std::shared_ptr<Listener> redirect_listener;
    if (endpoints.redirect_enabled) {
        redirect_listener = std::make_shared<Listener>(
            network, *transport, redirect_state, ListenerSpec{kRedirectListener, false, true, {}});
        if (!redirect_listener->open(endpoints.redirect, error)) {
            log_event("start_failed",
                      {{"redirect_listen", options.redirect_listen}, {"reason", error}});
            return 1;
        }
    }
    intake_listener->accept();
    if (metrics_listener) metrics_listener->accept();
    if (console_listener) console_listener->accept();
    if (redirect_listener) redirect_listener->accept();

    // SIGHUP reloads the certificate; SIGTERM and SIGINT stop: no new connections, requests
    // in flight get the grace period, then the process ends with 0.
    net::signal_set signals(network.first(), SIGTERM, SIGINT, SIGHUP);
    net::steady_timer drain(network.first());
    SteadyClock::time_point drain_deadline;
    std::function<void()> check_drained = [&] {
        if (transport->in_flight.load() <= 0 || SteadyClock::now() >= drain_deadline) {
            log_event("stopped", {{"unfinished_requests", transport->in_flight.load()}});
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
                if (tls) {
                    if (tls->load(error)) {
                        log_event("tls_reloaded");
                    } else {
                        log_event("tls_reload_failed", {{"reason", error}});
                    }
                }
                signals.async_wait(on_signal);
                return;
            }
            log_event("stopping", {{"signal", number == SIGTERM ? "SIGTERM" : "SIGINT"}});
            transport->stopping = true;
            intake_listener->stop();
            if (metrics_listener) metrics_listener->stop();
            if (console_listener) console_listener->stop();
            if (redirect_listener) redirect_listener->stop();
            drain_deadline = SteadyClock::now() + std::chrono::seconds(limits.shutdown_grace_s);
            check_drained();
        };
    signals.async_wait(on_signal);

    // "listening" once everything is set up, signal handling included: a supervisor or a test
    // that acts on it (a signal, a lowered descriptor limit) meets the whole service.
    nlohmann::json started = {{"database", describe_database(options.database)},
                              {"listen", options.listen},
                              {"port", intake_listener->port()},
                              {"tls", !options.plain_http},
                              {"descriptor_limit", descriptors.soft},
                              {"network_threads", threads}};
    if (!descriptors.error.empty()) started["descriptor_limit_error"] = descriptors.error;
    if (metrics_listener) started["metrics_port"] = metrics_listener->port();
    if (endpoints.console_enabled) {
        started["console_port"] =
            console_listener ? console_listener->port() : intake_listener->port();
        started["console_assets"] = options.console.assets;
    }
    if (redirect_listener) started["redirect_port"] = redirect_listener->port();
    if (!public_url.empty()) started["public_url"] = public_url;
    if (!options.downloads.empty()) started["downloads"] = options.downloads;
    log_event("listening", std::move(started));
    sender.start();

    network.run();
    committer.stop();
    sender.stop();
    console.stop();
    customer_files.stop();
    return 0;
}
