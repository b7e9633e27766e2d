// What an administrator does with webhook endpoints, once for the command line and the
// console: add one (its URL checked, its URL and new secret sealed), rotate its secret, test,
// enable again, remove, retry or replay deliveries; each with its audit entry. The secret is
// returned once and never stored in the clear.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/cases/cases.h"
#include "service/store/store.h"
#include "service/webhooks/address_policy.h"
#include "service/webhooks/secret_box.h"

namespace webhooks {

// Every event type an endpoint may take; "webhook.test" goes to the tested endpoint alone.
const std::vector<std::string>& event_types();

// A comma-separated list of event types, blanks allowed, duplicates dropped, in the order of
// event_types(); empty for every type. nullopt names an unknown type in `unknown`.
std::optional<std::string> event_list(std::string_view text, std::string& unknown);

struct EndpointRules {
    std::vector<Network> allowed;  // --webhook-allow-networks
    int64_t rotation_overlap_s = 86'400;
};

struct NewEndpoint {
    std::string url;
    std::string events;  // as event_list reads it
    std::string format = "standard";
    std::string language = "es";
};

struct MadeEndpoint {
    std::string id;
    std::string secret;  // shown once
    std::string masked_url;
};

// Each returns Ok, NotFound (no such endpoint or delivery), Duplicate (an id drawn twice,
// all but impossible), Failed (the database; error says why) or, for bad input, Failed with
// `error` naming what is wrong and `invalid` set.
struct Outcome {
    store::StoreStatus status = store::StoreStatus::Ok;
    bool invalid = false;
    std::string error;  // in English, for the command line
    std::string code;   // with invalid: what the pages put into words
};

Outcome add_endpoint(store::Store& store, const cases::AuditWriter& audit,
                     const cases::Actor& actor, const SecretKey& key, const EndpointRules& rules,
                     const NewEndpoint& request, int64_t now, MadeEndpoint& out);
// A new secret; the old one signs too for rules.rotation_overlap_s.
Outcome rotate_endpoint(store::Store& store, const cases::AuditWriter& audit,
                        const cases::Actor& actor, const SecretKey& key, const EndpointRules& rules,
                        const std::string& id, int64_t now, std::string& secret_out);
Outcome remove_endpoint(store::Store& store, const cases::AuditWriter& audit,
                        const cases::Actor& actor, const std::string& id, int64_t now);
// A disabled endpoint sends again, its waiting deliveries due now.
Outcome enable_endpoint(store::Store& store, const cases::AuditWriter& audit,
                        const cases::Actor& actor, const std::string& id, int64_t now);
// Queues a webhook.test for the endpoint alone; delivery_id names its one delivery.
Outcome test_endpoint(store::Store& store, const cases::AuditWriter& audit,
                      const cases::Actor& actor, const std::string& id, int64_t now_ms,
                      int64_t& delivery_id);
Outcome retry_delivery(store::Store& store, const cases::AuditWriter& audit,
                       const cases::Actor& actor, const std::string& endpoint_id,
                       int64_t delivery_id, int64_t now);
Outcome replay_deliveries(store::Store& store, const cases::AuditWriter& audit,
                          const cases::Actor& actor, const std::string& endpoint_id, int64_t from,
                          int64_t to, int64_t now, int64_t& replayed);

// An endpoint's state in words, as the command line lists it: "working", "failing since
// TIME", "disabled: REASON".
std::string state_text(const store::EndpointRecord& endpoint, int failing_after);

}  // namespace webhooks
