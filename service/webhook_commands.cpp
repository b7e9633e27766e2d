/*
 * Declares the `key` and `webhook` subcommands with CLI11 and runs the one that was parsed.
 * add_webhook_commands binds the options to the fields of one shared WebhookCommands; parsing the
 * command line fills them, and run_webhook_commands then picks the handler by asking which
 * subcommand was parsed. The webhook handlers open the store, let webhooks:: or the store do the
 * work and turn the result into an exit code. Refusals and errors go to stderr; ids, secrets, the
 * list and the result of a test go to stdout.
 */
#include "service/webhook_commands.h"

#include <chrono>
#include <iostream>
#include <thread>

#include "service/cases/cases.h"
#include "service/cases/time.h"
#include "service/command_line.h"
#include "service/store/store.h"
#include "service/webhooks/address_policy.h"
#include "service/webhooks/endpoints.h"
#include "service/webhooks/policy.h"
#include "service/webhooks/schedule.h"
#include "service/webhooks/secret_box.h"

using store::Store;
using store::StoreStatus;

// CLI11 keeps references to these fields and writes to them while parsing, so the object has to
// stay alive from add_webhook_commands until the parse is over. Subcommands share fields, such as
// id for rotate, test and remove; that works because exactly one subcommand of `webhook` is
// accepted per run.
struct WebhookCommands {
    std::string database;
    std::string key_file;
    std::string new_key_file;
    std::string allow_networks;
    int64_t rotation_overlap_s = 86'400;
    webhooks::NewEndpoint endpoint;
    std::string id;
    CLI::App* key_new = nullptr;
    CLI::App* add = nullptr;
    CLI::App* list = nullptr;
    CLI::App* rotate = nullptr;
    CLI::App* test = nullptr;
    CLI::App* remove = nullptr;
};

namespace {

// How long `webhook test` waits for the service to try the delivery.
constexpr auto kTestWait = std::chrono::seconds(20);

std::optional<webhooks::SecretKey> key_from(const std::string& path) {
    if (path.empty()) {
        std::cerr << "Give the key file with --secret-key-file (make one with `key new FILE`).\n";
        return std::nullopt;
    }
    webhooks::KeyFile file = webhooks::read_key_file(path);
    if (!file.key) std::cerr << file.error << "\n";
    return file.key;
}

// The exit code of an outcome: 0, or 1 (2 for refused input) after a message.
int report(const webhooks::Outcome& outcome, const std::string& id) {
    if (outcome.status == StoreStatus::Ok) return 0;
    // Tested before the other statuses because refused input also carries StoreStatus::Failed and
    // would otherwise be reported as a database error.
    if (outcome.invalid) {
        std::cerr << "Refused: " << outcome.error << "\n";
        return 2;
    }
    if (outcome.status == StoreStatus::NotFound) {
        std::cerr << "No such endpoint: " << id << "\n";
    } else {
        std::cerr << "The database refused: " << outcome.error << "\n";
    }
    return 1;
}

int key_new(const std::string& path) {
    const std::string error = webhooks::write_new_key_file(path);
    if (!error.empty()) {
        std::cerr << error << "\n";
        return 1;
    }
    return 0;
}

int webhook_add(const WebhookCommands& c) {
    // No networks given yields an empty list, which is valid; only a malformed entry yields
    // nullopt. This and the key are checked before the database is opened, so bad input ends with
    // 2 without touching it.
    const auto allowed = webhooks::parse_networks(c.allow_networks);
    if (!allowed) {
        std::cerr << "--webhook-allow-networks is a comma-separated list of networks "
                     "(ADDRESS/BITS).\n";
        return 2;
    }
    const auto key = key_from(c.key_file);
    if (!key) return 2;
    std::unique_ptr<Store> store = open_migrated(c.database);
    if (!store) return 1;
    webhooks::MadeEndpoint made;
    const webhooks::Outcome outcome = webhooks::add_endpoint(
        *store, command_audit(*store), cases::command_line_actor(), *key,
        {*allowed, c.rotation_overlap_s}, c.endpoint, cases::unix_now(), made);
    if (outcome.status != StoreStatus::Ok) return report(outcome, "");
    // The secret is shown this once: it is stored sealed and never shown again.
    std::cout << made.id << "\n" << made.secret << "\n";
    // A failed write may show only once the buffer is flushed, so the flush has to come before the
    // stream is tested. The endpoint is already stored by then: exit code 1 here means that its
    // secret may not have reached the reader, not that nothing was added.
    std::cout.flush();
    return std::cout ? 0 : 1;
}

// Needs no key file: the masked URL is stored unsealed beside the sealed one.
int webhook_list(const WebhookCommands& c) {
    std::unique_ptr<Store> store = open_migrated(c.database);
    if (!store) return 1;
    std::vector<store::EndpointRecord> endpoints;
    if (store->list_endpoints(endpoints) != StoreStatus::Ok) {
        std::cerr << "Cannot list the endpoints: " << store->last_error() << "\n";
        return 1;
    }
    const webhooks::SendLimits limits;
    std::cout << "endpoint\turl\tevents\tformat\tlanguage\tstate\twaiting\n";
    for (const store::EndpointRecord& e : endpoints) {
        std::cout << e.id << '\t' << e.url_masked << '\t' << e.events << '\t' << e.format << '\t'
                  << e.language << '\t' << webhooks::state_text(e, limits.failing_after) << '\t'
                  << e.waiting << '\n';
    }
    return 0;
}

int webhook_rotate(const WebhookCommands& c) {
    const auto key = key_from(c.key_file);
    if (!key) return 2;
    std::unique_ptr<Store> store = open_migrated(c.database);
    if (!store) return 1;
    std::string secret;
    // The network list stays empty because rotate_endpoint reads only the overlap from the rules;
    // the URL is not checked again.
    const webhooks::Outcome outcome =
        webhooks::rotate_endpoint(*store, command_audit(*store), cases::command_line_actor(), *key,
                                  {{}, c.rotation_overlap_s}, c.id, cases::unix_now(), secret);
    if (outcome.status != StoreStatus::Ok) return report(outcome, c.id);
    std::cout << secret << "\n";
    std::cout.flush();
    return std::cout ? 0 : 1;
}

// Sends nothing itself: it stores a test event, then polls the delivery made for it until that
// leaves Waiting or the time is up. So it needs the database but no key file. Exit code 0 is for
// Delivered alone.
int webhook_test(const WebhookCommands& c) {
    std::unique_ptr<Store> store = open_migrated(c.database);
    if (!store) return 1;
    int64_t delivery_id = 0;
    // Milliseconds, as test_endpoint expects; the other endpoint calls here take seconds from
    // cases::unix_now.
    const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    const webhooks::Outcome outcome = webhooks::test_endpoint(
        *store, command_audit(*store), cases::command_line_actor(), c.id, now_ms, delivery_id);
    if (outcome.status != StoreStatus::Ok) return report(outcome, c.id);
    // The running service sends it; its outcome is read back here.
    const auto until = std::chrono::steady_clock::now() + kTestWait;
    store::DeliveryRecord delivery;
    // The steady clock keeps the wait at its length when the system time is changed. With a pause
    // of 200 ms before each read, 20 s leave room for about 100 reads.
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // A failed read is treated like a delivery still waiting and tried again, so a passing
        // database error does not end the test.
        if (store->find_delivery(delivery_id, delivery) != StoreStatus::Ok) continue;
        if (delivery.state == store::DeliveryState::Waiting) continue;
        if (delivery.state == store::DeliveryState::Delivered) {
            std::cout << "Delivered: HTTP " << delivery.last_status.value_or(0) << "\n";
            return 0;
        }
        // Any state other than Waiting and Delivered ends here. The HTTP status is shown if there
        // is one, otherwise the stored error text.
        std::cout << "Not delivered: "
                  << (delivery.last_status ? "HTTP " + std::to_string(*delivery.last_status)
                                           : delivery.last_error)
                  << "\n";
        return 1;
    }
    // Running out of time says nothing about the endpoint: the delivery is not withdrawn and may
    // still be sent later.
    std::cout << "No outcome within " << kTestWait.count()
              << " s: is the service running with its --secret-key-file?\n";
    return 1;
}

int webhook_remove(const WebhookCommands& c) {
    std::unique_ptr<Store> store = open_migrated(c.database);
    if (!store) return 1;
    return report(webhooks::remove_endpoint(*store, command_audit(*store),
                                            cases::command_line_actor(), c.id, cases::unix_now()),
                  c.id);
}

}  // namespace

// Binds path by reference, so the string has to outlive the parse. The environment variable counts
// only when the option is not on the command line.
void add_secret_key_option(CLI::App& command, std::string& path) {
    command
        .add_option("--secret-key-file", path,
                    "the key that seals the webhooks' URLs and secrets (make one with `key "
                    "new`); the same file on every instance, never in the database's backups")
        ->envname("VATRELUXINO_CASES_SECRET_KEY_FILE");
}

std::shared_ptr<WebhookCommands> add_webhook_commands(CLI::App& app,
                                                      const std::string& default_database) {
    auto c = std::make_shared<WebhookCommands>();
    // Set before the options are added, because capture_default_str records for the help text the
    // value the field has at that moment.
    c->database = default_database;
    const auto database_option = [&c](CLI::App& command) {
        command
            .add_option("--database", c->database,
                        "sqlite:PATH or a PostgreSQL connection string (postgresql://... or "
                        "host=... dbname=...)")
            ->envname("VATRELUXINO_CASES_DATABASE")
            ->capture_default_str();
    };
    CLI::App* key = app.add_subcommand("key", "Make the key file of the webhooks' secrets.");
    key->require_subcommand(1);
    c->key_new = key->add_subcommand(
        "new", "Make a new key file (readable by its owner only; never over an existing file).");
    c->key_new->add_option("FILE", c->new_key_file, "where to write it")->required();

    CLI::App* webhook =
        app.add_subcommand("webhook", "Add, list, rotate, test and remove webhook endpoints.");
    webhook->require_subcommand(1);
    c->add = webhook->add_subcommand("add", "Add an endpoint; prints its id and its secret, once.");
    database_option(*c->add);
    add_secret_key_option(*c->add, c->key_file);
    c->add
        ->add_option("URL", c->endpoint.url, "https://... (plain http only to an allowed network)")
        ->required();
    c->add->add_option("--events", c->endpoint.events,
                       "comma-separated event types; by default every one");
    c->add->add_option("--format", c->endpoint.format, "standard, slack or ntfy")
        ->check(CLI::IsMember({"standard", "slack", "ntfy"}))
        ->capture_default_str();
    c->add->add_option("--language", c->endpoint.language, "es or en")
        ->check(CLI::IsMember({"es", "en"}))
        ->capture_default_str();
    c->add
        ->add_option("--webhook-allow-networks", c->allow_networks,
                     "networks an endpoint may reach although internal, and over plain http "
                     "(CIDR,...)")
        ->envname("VATRELUXINO_CASES_WEBHOOK_ALLOW_NETWORKS");
    c->list = webhook->add_subcommand("list", "List the endpoints (their URLs masked).");
    database_option(*c->list);
    c->rotate = webhook->add_subcommand(
        "rotate", "A new secret, printed once; the old one signs too for the overlap.");
    database_option(*c->rotate);
    add_secret_key_option(*c->rotate, c->key_file);
    c->rotate->add_option("ID", c->id, "the endpoint (whe_...)")->required();
    // From 0 to 30 * 86'400 = 2'592'000 seconds, which is 30 days. Both bounds are int64_t because
    // CLI::Range takes two values of one type, here that of the field.
    c->rotate
        ->add_option("--webhook-rotation-overlap", c->rotation_overlap_s,
                     "seconds both secrets sign after a rotation")
        ->envname("VATRELUXINO_CASES_WEBHOOK_ROTATION_OVERLAP")
        ->check(CLI::Range(int64_t{0}, int64_t{30} * 86'400))
        ->capture_default_str();
    c->test = webhook->add_subcommand(
        "test", "Send a test event through the running service; exit 0 on a 2xx answer.");
    database_option(*c->test);
    c->test->add_option("ID", c->id, "the endpoint (whe_...)")->required();
    c->remove = webhook->add_subcommand("remove", "Remove an endpoint and its deliveries.");
    database_option(*c->remove);
    c->remove->add_option("ID", c->id, "the endpoint (whe_...)")->required();
    return c;
}

std::optional<int> run_webhook_commands(const WebhookCommands& c) {
    // An App converts to true once it has been parsed. The pointers are null until
    // add_webhook_commands sets them, so only an object it returned may be passed, and only after
    // the parse.
    if (*c.key_new) return key_new(c.new_key_file);
    if (*c.add) return webhook_add(c);
    if (*c.list) return webhook_list(c);
    if (*c.rotate) return webhook_rotate(c);
    if (*c.test) return webhook_test(c);
    if (*c.remove) return webhook_remove(c);
    return std::nullopt;
}
