#include "service/webhooks/sender.h"

#include <pthread.h>
#include <sodium.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "service/cases/codes.h"
#include "service/cases/time.h"
#include "service/http/log.h"
#include "service/webhooks/formats.h"
#include "service/webhooks/signature.h"

namespace webhooks {

using store::ClaimedDelivery;
using store::DeliveryState;
using store::EndpointRecord;
using store::StoreStatus;

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// How long the sender waits for transfers before it looks at the database again, and how often
// it looks for events other instances wrote.
constexpr std::chrono::milliseconds kTurn{50};
// Events are fanned out at once when the writer says so, but at most this often, and at least
// once a second for what other instances wrote; due deliveries are claimed as often.
constexpr int64_t kFanOutSoonestMs = 200;
constexpr int64_t kFanOutEveryMs = 1000;
constexpr int64_t kClaimSoonestMs = 50;
constexpr int64_t kClaimEveryMs = 1000;
// Each endpoint's deliveries are claimed a few dozen at a time and sent from memory, so that a
// claim's commit serves many requests; a queue shorter than kRefillBelow is filled again.
constexpr int64_t kClaimPerEndpoint = 128;
constexpr size_t kRefillBelow = 32;
// Outcomes are written at the latest when this many wait, or this long after the first.
constexpr size_t kOutcomeBatch = 100;
constexpr int64_t kOutcomeWaitMs = 50;
constexpr int64_t kFanOutEvents = 1000;
constexpr int64_t kPurgeEveryS = 3600;
// A claim outlives the longest wait of its last delivery in the queue by this much.
constexpr int64_t kLeaseMarginS = 30;

int64_t milliseconds_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A fraction in [-0.1, 0.1].
double jitter() {
    return static_cast<double>(randombytes_uniform(20001)) / 100000.0 - 0.1;
}

// An endpoint ready to send: its URL and signing keys opened.
struct LiveEndpoint {
    EndpointRecord record;
    std::string url;
    std::vector<std::string> keys;  // the newest first
    Format format = Format::standard;
    Language language = Language::es;
    EndpointStatus status;
};

std::optional<LiveEndpoint> open_endpoint(const EndpointRecord& record, const SecretKey& key,
                                          int64_t now) {
    LiveEndpoint out;
    out.record = record;
    const auto url = unseal(key, record.url_sealed, record.id);
    const auto secret = unseal(key, record.secret_sealed, record.id);
    const auto format = parse_format(record.format);
    const auto language = parse_language(record.language);
    if (!url || !secret || !format || !language) return std::nullopt;
    const auto current = secret_key(*secret);
    if (!current) return std::nullopt;
    out.url = *url;
    out.keys.push_back(*current);
    if (record.previous_secret_sealed && record.previous_secret_until &&
        *record.previous_secret_until > now) {
        const auto previous = unseal(key, *record.previous_secret_sealed, record.id);
        if (previous) {
            if (const auto previous_key = secret_key(*previous)) out.keys.push_back(*previous_key);
        }
    }
    out.format = *format;
    out.language = *language;
    out.status.id = record.id;
    out.status.failures_in_a_row = static_cast<int>(record.failures_in_a_row);
    out.status.first_failure_at = record.first_failure_at;
    out.status.last_attempt_at = record.last_attempt_at;
    return out;
}

EventMessage message_of(const store::EventRecord& event, const std::string& console_url) {
    EventMessage out;
    out.id = event.id;
    out.type = event.type;
    out.timestamp = cases::utc_text(event.created_at);
    out.sequence = event.sequence;
    out.data = json::parse(event.data, nullptr, false);
    if (!out.data.is_object()) out.data = json::object();
    if (!console_url.empty() && event.case_id) {
        out.data["console_link"] = console_url + "/#/case/" + *event.case_id;
    }
    return out;
}

}  // namespace

// The sender's thread: what it knows between turns, and each step of a turn.
struct Sender::Loop {
    explicit Loop(Sender& owner)
        : sender(owner),
          limits(owner.settings_.limits),
          // The last of a queue is sent after the others, two at a time, each at most a
          // time-out.
          lease(owner.settings_.transfer.timeout_seconds *
                    (kClaimPerEndpoint /
                         static_cast<int64_t>(std::max<size_t>(1, limits.in_flight_per_endpoint)) +
                     1) +
                kLeaseMarginS) {}

    // An endpoint's queue given back, when it stops sending for a while.
    void give_back(const std::string& id) {
        auto found = queued.find(id);
        if (found == queued.end()) return;
        for (const ClaimedDelivery& c : found->second) released.push_back(c.delivery.id);
        queued.erase(found);
        if (!first_pending) first_pending = Clock::now();
    }

    // One turn's exchange with the database, in one transaction: the outcomes known (when
    // write_outcomes), a fan-out (when fan), and claims for the queues that run short (when
    // take). Outcomes that could not be written are kept for the next turn; a claim that runs
    // out meanwhile is sent again.
    void exchange(bool write_outcomes, bool fan, bool take) {
        store::SenderExchange in;
        if (write_outcomes) {
            in.attempts = attempts;
            for (auto& [id, update] : updates) in.endpoints.push_back(update);
            in.released = released;
        }
        in.fan_out = fan && !endpoints.empty();
        in.fan_out_limit = kFanOutEvents;
        in.max_waiting = sender.settings_.max_waiting;
        if (take) in.claim = wanted_claims();
        in.lease = lease;
        const bool outcomes = !in.attempts.empty() || !in.endpoints.empty() || !in.released.empty();
        if (!outcomes && !in.fan_out && in.claim.empty()) {
            if (write_outcomes) first_pending.reset();
        } else {
            store::SenderExchangeResult out;
            if (sender.store_->exchange_deliveries(in, cases::unix_now(), out) != StoreStatus::Ok) {
                http::log_event("webhook_exchange_failed",
                                {{"error", sender.store_->last_error()}});
                return;
            }
            if (write_outcomes) {
                attempts.clear();
                updates.clear();
                released.clear();
                first_pending.reset();
            }
            for (const auto& [id, count] : out.fanned.dropped) {
                http::log_event("webhook_deliveries_dropped", {{"endpoint", id}, {"count", count}});
                if (drop_audited.insert(id).second) {
                    audits.push_back(store::AuditEvent{
                        cases::unix_now(), "", "", cases::audit_kind::webhook_dropped, "",
                        std::string(cases::audit_detail::endpoint) + ":" + id});
                }
            }
            if (out.fanned.added > 0) claim_now = true;
            // A backlog is fanned out a bounded piece at a time, one piece per turn.
            if (out.fanned.more) sender.notified_ = true;
            for (ClaimedDelivery& c : out.claimed) {
                queued[c.delivery.endpoint_id].push_back(std::move(c));
            }
        }
        if (!audits.empty()) {
            if (sender.store_->insert_audits(audits) != StoreStatus::Ok) {
                http::log_event("audit_not_written", {{"error", sender.store_->last_error()}});
            }
            audits.clear();
        }
    }

    // The endpoints as the database has them now, their URLs and keys opened.
    void reload() {
        std::vector<EndpointRecord> records;
        if (sender.store_->list_endpoints(records) != StoreStatus::Ok) {
            http::log_event("webhook_endpoints_not_read", {{"error", sender.store_->last_error()}});
            return;
        }
        const int64_t now = cases::unix_now();
        std::map<std::string, LiveEndpoint> live;
        int64_t waiting = 0;
        std::optional<int64_t> oldest;
        for (const EndpointRecord& record : records) {
            waiting += record.waiting;
            if (record.oldest_waiting_at && (!oldest || *record.oldest_waiting_at < *oldest)) {
                oldest = record.oldest_waiting_at;
            }
            if (record.disabled_at || !sender.settings_.key) continue;
            auto opened = open_endpoint(record, *sender.settings_.key, now);
            if (!opened) {
                if (held_logged.insert(record.id).second) {
                    http::log_event("webhook_endpoint_held",
                                    {{"endpoint", record.id},
                                     {"reason", "its URL or secret does not open with this key"}});
                }
                continue;
            }
            // What this sender knows newer than the database (attempts in flight, outcomes not
            // written yet) stays.
            if (const auto known = endpoints.find(record.id); known != endpoints.end()) {
                opened->status = known->second.status;
            }
            live.emplace(record.id, std::move(*opened));
        }
        const bool held = !sender.settings_.key && !records.empty();
        if (held && !no_key_logged) {
            http::log_event("webhooks_held", {{"endpoints", records.size()},
                                              {"reason", "no --secret-key-file: nothing is sent"}});
        }
        no_key_logged = held;
        endpoints = std::move(live);
        std::vector<std::string> gone;
        for (const auto& [id, queue] : queued) {
            if (!endpoints.count(id)) gone.push_back(id);
        }
        for (const std::string& id : gone) give_back(id);
        std::lock_guard<std::mutex> lock(sender.metrics_mutex_);
        sender.waiting_ = waiting;
        sender.oldest_waiting_at_ = oldest;
        sender.held_ = held;
    }

    // The claims the queues that run short want: a failing endpoint its oldest due delivery
    // alone, once it has rested and nothing of it is in flight or queued.
    std::vector<std::pair<std::string, int64_t>> wanted_claims() {
        std::vector<std::pair<std::string, int64_t>> wanted;
        const int64_t now = cases::unix_now();
        for (const auto& [id, endpoint] : endpoints) {
            const auto queue = queued.find(id);
            const size_t waiting = queue == queued.end() ? 0 : queue->second.size();
            if (is_failing(endpoint.status, limits)) {
                if (waiting == 0 && endpoint.status.in_flight == 0 &&
                    is_rested(endpoint.status, now, limits))
                    wanted.emplace_back(id, 1);
            } else if (waiting < kRefillBelow) {
                wanted.emplace_back(id, kClaimPerEndpoint - static_cast<int64_t>(waiting));
            }
        }
        return wanted;
    }

    // One delivery signed and started.
    void start_delivery(const ClaimedDelivery& claimed, const LiveEndpoint& endpoint) {
        const EventMessage message = message_of(claimed.event, sender.settings_.console_url);
        const Rendered rendered = render(message, endpoint.format, endpoint.language);
        const int64_t timestamp = cases::unix_now();
        OutboundRequest request;
        request.url = endpoint.url;
        request.body = rendered.body;
        request.headers = rendered.headers;
        request.headers.emplace_back("webhook-id", claimed.event.id);
        request.headers.emplace_back("webhook-timestamp", std::to_string(timestamp));
        request.headers.emplace_back(
            "webhook-signature",
            signature_header(endpoint.keys, claimed.event.id, timestamp, rendered.body));
        const uint64_t tag = next_tag++;
        in_flight.emplace(tag, claimed);
        sender.transfers_->start(tag, request);
    }

    // Starts what the limits in flight allow from the queues, the oldest event first.
    void start_queued() {
        const int64_t now = cases::unix_now();
        std::vector<WaitingDelivery> waiting;
        std::vector<std::pair<std::string, size_t>> where;
        std::vector<EndpointStatus> statuses;
        for (const auto& [id, queue] : queued) {
            const auto endpoint = endpoints.find(id);
            if (endpoint == endpoints.end()) continue;
            statuses.push_back(endpoint->second.status);
            for (size_t i = 0; i < queue.size(); ++i) {
                const ClaimedDelivery& c = queue[i];
                // A test goes at once whatever its endpoint's state: it is picked as due, on an
                // endpoint seen as healthy.
                waiting.push_back({c.delivery.id, id, c.delivery.single_try ? 0 : c.event.position,
                                   std::min(c.delivery.due_at, now),
                                   static_cast<int>(c.delivery.failures)});
                where.emplace_back(id, i);
            }
        }
        if (waiting.empty()) return;
        std::vector<size_t> picked =
            pick(waiting, statuses, sender.transfers_->in_flight(), now, limits);
        if (picked.empty()) return;
        std::map<std::string, std::vector<size_t>> taken;
        for (size_t index : picked) taken[where[index].first].push_back(where[index].second);
        for (auto& [id, positions] : taken) {
            std::deque<ClaimedDelivery>& queue = queued[id];
            LiveEndpoint& endpoint = endpoints.at(id);
            std::sort(positions.rbegin(), positions.rend());
            std::vector<ClaimedDelivery> starting;
            for (size_t position : positions) {
                starting.push_back(std::move(queue[position]));
                queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(position));
            }
            for (auto it = starting.rbegin(); it != starting.rend(); ++it) {
                ++endpoint.status.in_flight;
                start_delivery(*it, endpoint);
            }
            if (queue.size() < kRefillBelow) claim_now = true;
        }
    }

    // What an attempt's answer makes of its delivery and endpoint, kept for the next write.
    void finished(const TransferResult& result) {
        const auto found = in_flight.find(result.tag);
        if (found == in_flight.end()) return;
        const ClaimedDelivery claimed = found->second;
        in_flight.erase(found);
        const int64_t now = cases::unix_now();
        const std::string& endpoint_id = claimed.delivery.endpoint_id;
        auto endpoint = endpoints.find(endpoint_id);
        EndpointStatus status;
        status.id = endpoint_id;
        if (endpoint != endpoints.end()) {
            status = endpoint->second.status;
            if (status.in_flight > 0) --status.in_flight;
        }
        const Answer answer{result.status, result.retry_after};
        const WaitingDelivery delivery{claimed.delivery.id, endpoint_id, claimed.event.position,
                                       claimed.delivery.due_at,
                                       static_cast<int>(claimed.delivery.failures)};
        AttemptOutcome outcome = after_attempt(delivery, status, answer, now, jitter(), limits);
        if (claimed.delivery.single_try && outcome.state == DeliveryState::Waiting) {
            outcome.state = DeliveryState::Failed;
        }
        store::AttemptRecord record;
        record.delivery_id = claimed.delivery.id;
        record.state = outcome.state;
        record.failures = outcome.failures;
        record.due_at = outcome.next_try_at.value_or(now);
        record.attempted_at = now;
        if (result.status > 0) record.status = result.status;
        record.answer = readable_text(result.answer, kKeptAnswer, false);
        record.error = result.error;
        attempts.push_back(std::move(record));

        store::EndpointUpdate& update = updates[endpoint_id];
        update.id = endpoint_id;
        update.failures_in_a_row = outcome.endpoint.failures_in_a_row;
        update.first_failure_at = outcome.endpoint.first_failure_at;
        update.last_attempt_at = now;
        if (outcome.state == DeliveryState::Delivered) update.last_success_at = now;
        if (outcome.change == EndpointChange::recovered) {
            update.all_due = true;
            drop_audited.erase(endpoint_id);
        }
        // A failing endpoint is only probed from now on: what it had queued waits again.
        if (outcome.change == EndpointChange::became_failing) give_back(endpoint_id);
        const char* disabled = outcome.change == EndpointChange::disabled_gone ? "gone"
                               : outcome.change == EndpointChange::disabled_no_success
                                   ? "no_success"
                                   : nullptr;
        if (disabled) {
            give_back(endpoint_id);
            update.disable_reason = disabled;
            audits.push_back(store::AuditEvent{
                now, "", "",
                outcome.change == EndpointChange::disabled_gone
                    ? cases::audit_kind::webhook_gone
                    : cases::audit_kind::webhook_unreachable,
                "", std::string(cases::audit_detail::endpoint) + ":" + endpoint_id});
            http::log_event("webhook_disabled", {{"endpoint", endpoint_id}, {"reason", disabled}});
        }
        const std::string masked_url =
            endpoint != endpoints.end() ? endpoint->second.record.url_masked : std::string();
        if (endpoint != endpoints.end()) {
            endpoint->second.status = outcome.endpoint;
            endpoint->second.status.in_flight = status.in_flight;
            if (disabled) endpoints.erase(endpoint);
        }
        if (outcome.state != DeliveryState::Delivered) {
            http::log_event("webhook_attempt_failed",
                            {{"endpoint", endpoint_id},
                             {"url", masked_url},
                             {"status", result.status},
                             {"error", result.error},
                             {"failures", outcome.failures},
                             {"final", outcome.state == DeliveryState::Failed}});
        }
        {
            std::lock_guard<std::mutex> lock(sender.metrics_mutex_);
            if (outcome.state == DeliveryState::Delivered)
                ++sender.delivered_;
            else if (result.refused_address)
                ++sender.refused_;
            else if (judge(answer) == Verdict::gone)
                ++sender.gone_;
            else
                ++sender.failed_;
        }
        if (!first_pending) first_pending = Clock::now();
        claim_now = true;
    }

    // One turn: the endpoints read again when due, one exchange with the database when
    // anything is due, transfers started and moved on, the hourly purge.
    void turn() {
        const auto turn = Clock::now();
        if (!last_reload ||
            milliseconds_since(*last_reload) >= sender.settings_.reload_interval_ms) {
            reload();
            last_reload = turn;
            claim_now = true;
        }
        const int64_t since_fan_out =
            last_fan_out ? milliseconds_since(*last_fan_out) : kFanOutEveryMs;
        const bool fan = (sender.notified_ && since_fan_out >= kFanOutSoonestMs) ||
                         since_fan_out >= kFanOutEveryMs;
        const bool write = first_pending && (attempts.size() >= kOutcomeBatch ||
                                             milliseconds_since(*first_pending) >= kOutcomeWaitMs);
        // A claim rides along with a write or a fan-out that happens anyway.
        const int64_t since_claim = last_claim ? milliseconds_since(*last_claim) : kClaimEveryMs;
        const bool take = (claim_now && (since_claim >= kClaimSoonestMs || write || fan)) ||
                          since_claim >= kClaimEveryMs;
        if (fan || take || write) {
            if (fan) {
                sender.notified_ = false;
                last_fan_out = turn;
            }
            if (take) {
                claim_now = false;
                last_claim = turn;
            }
            exchange(write, fan, take);
        }
        start_queued();
        for (const TransferResult& result : sender.transfers_->run(kTurn)) finished(result);
        start_queued();
        const int64_t now = cases::unix_now();
        if (now - last_purge >= kPurgeEveryS) {
            last_purge = now;
            uint64_t purged = 0;
            if (sender.store_->purge_events(now - sender.settings_.event_days * 86400, purged) !=
                StoreStatus::Ok) {
                http::log_event("event_purge_failed", {{"error", sender.store_->last_error()}});
            } else if (purged > 0) {
                http::log_event("events_purged", {{"count", purged}});
            }
        }
    }

    // What was claimed and not sent is given back with the last outcomes.
    void finish() {
        for (auto& [id, queue] : queued) {
            for (const ClaimedDelivery& c : queue) released.push_back(c.delivery.id);
        }
        queued.clear();
        exchange(true, false, false);
    }

    Sender& sender;
    const SendLimits& limits;
    const int64_t lease;
    std::map<std::string, LiveEndpoint> endpoints;
    std::set<std::string> held_logged;  // endpoints whose secrets do not open, said once
    bool no_key_logged = false;
    std::optional<Clock::time_point> last_reload, last_fan_out, last_claim;
    int64_t last_purge = 0;
    uint64_t next_tag = 1;
    std::map<uint64_t, ClaimedDelivery> in_flight;
    // Claimed and not sent yet, per endpoint, oldest event first; and claims to give back.
    std::map<std::string, std::deque<ClaimedDelivery>> queued;
    std::vector<int64_t> released;
    std::vector<store::AttemptRecord> attempts;
    std::map<std::string, store::EndpointUpdate> updates;
    std::vector<store::AuditEvent> audits;
    std::optional<Clock::time_point> first_pending;
    std::set<std::string> drop_audited;
    bool claim_now = true;
};

Sender::Sender(std::unique_ptr<store::Store> store, SenderSettings settings)
    : store_(std::move(store)),
      settings_(std::move(settings)),
      transfers_(std::make_unique<Transfers>(settings_.transfer)) {}

Sender::~Sender() {
    stop();
}

void Sender::start() {
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

void Sender::stop() {
    stopping_ = true;
    transfers_->wake();
    if (thread_.joinable()) thread_.join();
}

void Sender::notify() {
    notified_ = true;
    transfers_->wake();
}

std::string Sender::metrics_text() const {
    std::lock_guard<std::mutex> lock(metrics_mutex_);
    std::string out =
        "# HELP vatreluxino_cases_webhook_attempts_total Webhook deliveries tried, by result.\n"
        "# TYPE vatreluxino_cases_webhook_attempts_total counter\n";
    const std::pair<const char*, uint64_t> results[] = {
        {"delivered", delivered_}, {"failed", failed_}, {"gone", gone_}, {"refused", refused_}};
    for (const auto& [name, count] : results) {
        out += "vatreluxino_cases_webhook_attempts_total{result=\"" + std::string(name) + "\"} " +
               std::to_string(count) + "\n";
    }
    const int64_t age =
        oldest_waiting_at_ ? std::max<int64_t>(0, cases::unix_now() - *oldest_waiting_at_) : 0;
    out +=
        "# HELP vatreluxino_cases_webhook_waiting_deliveries Deliveries waiting, every "
        "endpoint.\n# TYPE vatreluxino_cases_webhook_waiting_deliveries gauge\n"
        "vatreluxino_cases_webhook_waiting_deliveries " +
        std::to_string(waiting_) +
        "\n"
        "# HELP vatreluxino_cases_webhook_oldest_waiting_seconds Age of the oldest waiting "
        "delivery's event.\n# TYPE vatreluxino_cases_webhook_oldest_waiting_seconds gauge\n"
        "vatreluxino_cases_webhook_oldest_waiting_seconds " +
        std::to_string(age) +
        "\n"
        "# HELP vatreluxino_cases_webhooks_held 1 while endpoints exist and no key opens "
        "them.\n# TYPE vatreluxino_cases_webhooks_held gauge\n"
        "vatreluxino_cases_webhooks_held " +
        std::string(held_ ? "1" : "0") + "\n";
    return out;
}

void Sender::run() {
    // Its name in ps and /proc, so that its share of the CPU can be told apart.
    pthread_setname_np(pthread_self(), "webhooks");
    Loop loop(*this);
    while (!stopping_) loop.turn();
    loop.finish();
}

}  // namespace webhooks
