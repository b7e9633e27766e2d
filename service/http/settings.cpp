/*
 * Holds the service's limits as a table of data and derives the environment variable names and a
 * Markdown table from it. Each row pairs an option name with a pointer to a member of Limits, so
 * code that walks the table can reach a setting without naming its member. Defaults are not
 * repeated in the rows: they stay in the member initializers of Limits, and the Markdown is made
 * by applying the rows to a fresh Limits. The table is built once and then only read, so no order
 * of calls is needed.
 */
#include "service/http/settings.h"

#include <cctype>

namespace http {

// The table is a function-local static: the first call builds it, with other threads waiting if
// they call meanwhile, and later calls return the same vector.
const std::vector<LimitSetting>& limit_settings() {
    static const Limits defaults;
    (void)defaults;
    // Rows are filled by position, in the member order of LimitSetting. A numeric row sets field
    // and leaves text at its null default; webhook-retry-schedule does the opposite, and its 0, 0
    // is no range. Every row needs exactly one of the two pointers, as settings_markdown reads
    // text whenever field is null. The bounds are only stored here, in the row's unit:
    // session-lifetime may reach 604800 seconds, which is 7 days. A minimum of 0 admits zero as a
    // value, as for threads, where it means one per processor. Reasons become Markdown cells
    // unescaped, so a pipe or line break in one would break its table row.
    static const std::vector<LimitSetting> table = {
        {"max-connections", &Limits::max_connections, 1, 1000000, "connections",
         "open connections on the intake's listener (and the console's when it shares the "
         "intake's address); more are closed at once, so that a flood cannot exhaust descriptors "
         "or memory; lowered at start when the descriptor limit is too low for it"},
        {"max-connections-per-address", &Limits::max_connections_per_address, 1, 1000000,
         "connections",
         "open connections from one client address (an IPv6 /64 counts as one) on the intake's "
         "listener, so that one client cannot take every slot; a trusted proxy is not counted, "
         "as every connection through it comes from it"},
        {"console-max-connections", &Limits::console_max_connections, 1, 1000000, "connections",
         "open connections on the console's own listener, counted apart from the intake's so "
         "that a flood of the intake cannot lock the technicians out"},
        {"metrics-max-connections", &Limits::metrics_max_connections, 1, 10000, "connections",
         "open connections on the metrics listener; a scraper needs one or two"},
        {"redirect-max-connections", &Limits::redirect_max_connections, 1, 1000000, "connections",
         "open connections on the plain-HTTP redirect listener (--redirect-listen), counted apart "
         "from the intake's; each address may hold as many as --max-connections-per-address"},
        {"max-reports-per-case", &Limits::max_reports_per_case, 1, 1000000, "reports",
         "reports one case may hold; a leaked code cannot fill the disk"},
        {"max-header-bytes", &Limits::max_header_bytes, 1024, 65536, "bytes",
         "size of a request's head; the agent's is under 300 bytes"},
        {"idle-timeout", &Limits::idle_timeout_s, 1, 3600, "seconds",
         "a connection without a request beginning (after the TLS handshake or the last answer) is "
         "closed"},
        {"header-timeout", &Limits::header_timeout_s, 1, 3600, "seconds",
         "the TLS handshake, and a request's head from its first byte, must arrive within this (a "
         "slow sender cannot hold a connection)"},
        {"body-timeout", &Limits::body_timeout_s, 1, 3600, "seconds",
         "a request's body must arrive within this after its head"},
        {"write-timeout", &Limits::write_timeout_s, 1, 3600, "seconds",
         "an answer must be taken by the client within this"},
        {"failed-auth-limit", &Limits::failed_auth_limit, 1, 1000000, "refusals",
         "refused case codes per client address (an IPv6 /64 counts as one) and window before "
         "the address gets 429; codes still being checked count, so a burst cannot pass it"},
        {"failed-auth-window", &Limits::failed_auth_window_s, 1, 86400, "seconds",
         "the window of the failed-authentication limit; Retry-After is the rest of it"},
        {"password-check-threads", &Limits::password_check_threads, 1, 64, "threads",
         "threads that check the console's passwords (Argon2id), beside the console's own "
         "thread, so that sign-ins never hold up its other requests"},
        {"max-password-checks", &Limits::max_password_checks, 1, 10000, "checks",
         "password checks queued or running (each running one takes 64 MiB); more get 429 with "
         "Retry-After at once, and one account's checks may hold a quarter of them"},
        {"max-queued-submissions", &Limits::max_queued_submissions, 1, 1000000, "submissions",
         "submissions waiting for the writer; more get 503 rather than growing memory"},
        {"max-batch", &Limits::max_batch, 1, 10000, "submissions",
         "submissions committed together in one transaction (group commit)"},
        {"shutdown-grace", &Limits::shutdown_grace_s, 0, 3600, "seconds",
         "after SIGTERM or SIGINT, requests in flight have this long to finish"},
        {"retention-days", &Limits::retention_days, 1, 36500, "days",
         "reports of a case closed (or expired) this long ago are deleted by the service "
         "(checked hourly)"},
        {"viewing-days", &Limits::viewing_days, 0, 36500, "days",
         "the customer can still read a closed (or expired) case, its reports and its result "
         "with the code this long after it ended (never after it is deleted, nor past "
         "--retention-days, when its reports are gone)"},
        {"threads", &Limits::threads, 0, 256, "threads",
         "network threads; 0 means one per processor the service may run on (its CPU "
         "affinity, which taskset or a container's CPU set narrows), at least 2"},
        {"session-idle-timeout", &Limits::session_idle_timeout_s, 60, 86400, "seconds",
         "a console session without a request this long ends"},
        {"session-lifetime", &Limits::session_lifetime_s, 60, 604800, "seconds",
         "a console session ends this long after its sign-in, in use or not"},
        {"sign-in-free-failures", &Limits::sign_in_free_failures, 0, 100, "failures",
         "failed sign-ins per account and per address before each further try has to wait (2, "
         "4, 8 ... seconds)"},
        {"sign-in-max-delay", &Limits::sign_in_max_delay_s, 1, 3600, "seconds",
         "the longest wait between failed sign-ins"},
        {"sign-in-refuse-after", &Limits::sign_in_refuse_after, 1, 1000, "failures",
         "failed sign-ins per address after which its sign-ins are refused until the window "
         "ends (an account's failures only pace its checks)"},
        {"sign-in-window", &Limits::sign_in_window_s, 1, 86400, "seconds",
         "failed sign-ins older than this are forgotten"},
        {"case-list-reports", &Limits::case_list_reports, 0, 10000, "reports",
         "last reports the console's case list reads at once (in one request per page load) to "
         "show each listed case's most severe finding; the cases beyond it show theirs as not "
         "read"},
        {"webhook-timeout", &Limits::webhook_timeout_s, 1, 300, "seconds",
         "a webhook's request and its answer must be done within this; more is a failure, "
         "tried again"},
        {"webhook-retry-schedule", nullptr, 0, 0, "list of waits (s, m, h, d)",
         "the wait before each try of a delivery: the first's after its event, each other's "
         "after the failure before it (each within 10 % either way, none over 24 h); after the "
         "last the delivery has failed and can be replayed from the page",
         &Limits::webhook_retry_schedule},
        {"webhook-probe-interval", &Limits::webhook_probe_interval_s, 1, 86400, "seconds",
         "after 3 failures in a row an endpoint is failing: only its oldest due delivery is "
         "tried, once per this; its first 2xx makes every waiting delivery due"},
        {"webhook-disable-after", &Limits::webhook_disable_after_s, 60, 31536000, "seconds",
         "an endpoint that answers no 2xx for this long (while failing) is disabled"},
        {"webhook-max-waiting", &Limits::webhook_max_waiting, 1, 10000000, "deliveries",
         "deliveries waiting per endpoint; beyond it the oldest fail, counted and audited once"},
        {"webhook-rotation-overlap", &Limits::webhook_rotation_overlap_s, 0, 2592000, "seconds",
         "after `webhook rotate` the old secret signs too for this long, so that a receiver can "
         "change its secret without missing a delivery"},
        {"event-days", &Limits::event_days, 1, 36500, "days",
         "events whose deliveries all ended are deleted this long after they happened (the "
         "page can replay them until then)"},
    };
    // The reference stays good until static objects are destroyed at exit, so callers need not
    // copy the vector.
    return table;
}

// For example, max-batch gives VATRELUXINO_CASES_MAX_BATCH. Pass the name without its leading
// dashes, since each dash turns into an underscore. Names that differ only in case or in dash
// against underscore would share one variable, so the table must not hold such a pair.
std::string environment_name(const std::string& option) {
    std::string name = "VATRELUXINO_CASES_";
    // The cast to unsigned char matters because toupper is undefined for negative values other
    // than EOF, which a signed char can hold. Digits pass through unchanged.
    for (char c : option)
        name += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

// Emits one line per row, in table order, so moving a row in limit_settings moves it in the
// document too. The minimum and maximum are not printed.
std::string settings_markdown() {
    // A fresh Limits, not the running configuration, so the text shows the built-in defaults
    // whatever options were given.
    const Limits defaults;
    std::string text =
        "| option | environment | default | unit | why |\n"
        "|---|---|---|---|---|\n";
    // The cells below must keep the order and number of the five header columns.
    for (const LimitSetting& setting : limit_settings()) {
        // The test of field comes first because reading through a null member pointer is
        // undefined. max-batch takes the numeric branch and yields 256; webhook-retry-schedule has
        // a null field, so its string is read through text and set in backticks as code.
        const std::string value = setting.field ? std::to_string(defaults.*setting.field)
                                                : "`" + defaults.*setting.text + "`";
        // Starting from a std::string makes the first plus a concatenation, as a literal and a
        // const char pointer cannot be added. The dashes missing from the stored name are put back
        // here, so max-batch is shown as --max-batch, while environment_name gets it without them.
        text += std::string("| `--") + setting.option + "` | `" + environment_name(setting.option) +
                "` | " + value + " | " + setting.unit + " | " + setting.reason + " |\n";
    }
    return text;
}

}  // namespace http
