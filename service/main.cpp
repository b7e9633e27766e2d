// vatreluxino-cases: the case service (serve) and the technician's case commands.
#include <CLI/CLI.hpp>
#include <ctime>
#include <filesystem>
#include <iostream>

#include "service/http/server.h"
#include "service/http/settings.h"
#include "service/intake/committer.h"
#include "service/intake/credentials.h"
#include "service/intake/intake.h"
#include "service/store/store.h"

namespace {

constexpr const char* kDefaultDatabase = "sqlite:out/cases.db";

void add_database_option(CLI::App& command, std::string& database) {
    command
        .add_option("--database", database,
                    "sqlite:PATH or a PostgreSQL connection string (postgresql://... or "
                    "host=... dbname=...)")
        ->envname("VATRELUXINO_CASES_DATABASE")
        ->capture_default_str();
}

// Opens and migrates the store; nullptr after a message on standard error.
std::unique_ptr<Store> open_migrated(const std::string& database) {
    if (database.rfind("sqlite:", 0) == 0) {
        const std::filesystem::path parent =
            std::filesystem::path(database.substr(7)).parent_path();
        std::error_code ignored;
        if (!parent.empty()) std::filesystem::create_directories(parent, ignored);
    }
    std::string error;
    std::unique_ptr<Store> store = open_store(database, error);
    if (!store) {
        std::cerr << "Cannot open the database " << describe_database(database) << ": " << error
                  << "\n";
        return nullptr;
    }
    if (store->migrate() != StoreStatus::Ok) {
        std::cerr << "Cannot prepare the database " << describe_database(database) << ": "
                  << store->last_error() << "\n";
        return nullptr;
    }
    return store;
}

std::string date_text(int64_t seconds, bool with_time) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    gmtime_r(&t, &parts);
    char text[32];
    std::strftime(text, sizeof text, with_time ? "%Y-%m-%dT%H:%M:%SZ" : "%d/%m/%Y", &parts);
    return text;
}

int case_new(const std::string& database, const std::string& note, uint64_t expires_days) {
    std::unique_ptr<Store> store = open_migrated(database);
    if (!store) return 1;
    CaseRecord record;
    record.note = note;
    record.created_at = unix_now();
    record.expires_at = record.created_at + static_cast<int64_t>(expires_days) * 86400;
    NewCredentials credentials;
    // A clash of 64 random bits is all but impossible; a second draw settles it.
    for (int attempt = 0; attempt < 3; ++attempt) {
        credentials = make_credentials();
        record.id = credentials.case_id;
        record.token_sha256 = sha256(credentials.token);
        const StoreStatus status = store->insert_case(record);
        if (status == StoreStatus::Ok) {
            const std::string code = credentials.case_id + ":" + credentials.token;
            std::cout << code << "\n\n"
                      << customer_text(code, date_text(*record.expires_at, false));
            std::cout.flush();
            return std::cout ? 0 : 1;
        }
        if (status != StoreStatus::Duplicate) break;
    }
    std::cerr << "Cannot create the case: " << store->last_error() << "\n";
    return 1;
}

int case_list(const std::string& database, const std::string& state) {
    std::unique_ptr<Store> store = open_migrated(database);
    if (!store) return 1;
    const CaseFilter filter = state == "open"     ? CaseFilter::Open
                              : state == "closed" ? CaseFilter::Closed
                                                  : CaseFilter::All;
    std::vector<CaseRecord> cases;
    if (store->list_cases(filter, cases) != StoreStatus::Ok) {
        std::cerr << "Cannot list the cases: " << store->last_error() << "\n";
        return 1;
    }
    std::cout << "case\tstate\tcreated\texpires\tclosed\treports\tnote\n";
    for (const CaseRecord& c : cases) {
        std::cout << c.id << '\t' << (c.state == CaseState::Open ? "open" : "closed") << '\t'
                  << date_text(c.created_at, true) << '\t'
                  << (c.expires_at ? date_text(*c.expires_at, true) : "-") << '\t'
                  << (c.closed_at ? date_text(*c.closed_at, true) : "-") << '\t' << c.report_count
                  << '\t' << c.note << '\n';
    }
    return 0;
}

int case_change(const std::string& database, const std::string& id, bool remove) {
    std::unique_ptr<Store> store = open_migrated(database);
    if (!store) return 1;
    const StoreStatus status = remove ? store->delete_case(id) : store->close_case(id, unix_now());
    if (status == StoreStatus::NotFound) {
        std::cerr << "No such case: " << id << "\n";
        return 1;
    }
    if (status != StoreStatus::Ok) {
        std::cerr << "Cannot " << (remove ? "delete" : "close")
                  << " the case: " << store->last_error() << "\n";
        return 1;
    }
    return 0;
}

std::string status_markdown() {
    std::string text = "| status | error | when |\n|---|---|---|\n";
    for (const OutcomeInfo& info : outcome_table()) {
        text += "| " + std::to_string(info.status) + " | " +
                (info.error[0] ? std::string("`") + info.error + "`" : std::string("-")) + " | " +
                info.meaning + " |\n";
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (!initialise_credentials()) {
        std::cerr << "The system's secure random source cannot be used.\n";
        return 1;
    }
    CLI::App app{"Vatreluxino case service: receives the agent's reports for support cases."};
    app.require_subcommand(1);

    ServeOptions serve_options;
    serve_options.database = kDefaultDatabase;
    CLI::App* serve_command = app.add_subcommand("serve", "Run the HTTPS service.");
    add_database_option(*serve_command, serve_options.database);
    serve_command
        ->add_option("--listen", serve_options.listen, "ADDRESS:PORT ([::1]:PORT for IPv6)")
        ->envname("VATRELUXINO_CASES_LISTEN")
        ->capture_default_str();
    serve_command
        ->add_option("--tls-certificate", serve_options.tls_certificate,
                     "certificate chain (PEM), reloaded on SIGHUP")
        ->envname("VATRELUXINO_CASES_TLS_CERTIFICATE");
    serve_command
        ->add_option("--tls-key", serve_options.tls_key, "private key (PEM), reloaded on SIGHUP")
        ->envname("VATRELUXINO_CASES_TLS_KEY");
    serve_command
        ->add_flag("--plain-http", serve_options.plain_http,
                   "plain HTTP behind a reverse proxy; only on a loopback address")
        ->envname("VATRELUXINO_CASES_PLAIN_HTTP");
    serve_command
        ->add_option("--trusted-proxy", serve_options.trusted_proxies,
                     "a proxy's address whose X-Forwarded-For is believed (repeatable; "
                     "comma-separated in the environment)")
        ->envname("VATRELUXINO_CASES_TRUSTED_PROXY")
        ->delimiter(',');
    serve_command
        ->add_option("--metrics-listen", serve_options.metrics_listen,
                     "ADDRESS:PORT of the Prometheus listener (plain HTTP, GET /metrics); "
                     "empty: none")
        ->envname("VATRELUXINO_CASES_METRICS_LISTEN")
        ->capture_default_str();
    for (const LimitSetting& setting : limit_settings()) {
        serve_command
            ->add_option("--" + std::string(setting.option), serve_options.limits.*setting.field,
                         std::string(setting.reason) + " (" + setting.unit + ")")
            ->envname(environment_name(setting.option))
            ->check(CLI::Range(setting.minimum, setting.maximum))
            ->capture_default_str();
    }

    CLI::App* case_command = app.add_subcommand("case", "Create, list, close and delete cases.");
    case_command->require_subcommand(1);
    std::string database = kDefaultDatabase;
    std::string note;
    uint64_t expires_days = 30;
    CLI::App* case_new_command = case_command->add_subcommand(
        "new", "Create a case; prints its code once, with a text for the customer.");
    add_database_option(*case_new_command, database);
    case_new_command->add_option("--note", note, "a note for the technicians (not sent anywhere)");
    case_new_command->add_option("--expires-days", expires_days, "days the code can be used")
        ->check(CLI::Range(1, 3650))
        ->capture_default_str();
    std::string state = "open";
    CLI::App* case_list_command = case_command->add_subcommand("list", "List the cases.");
    add_database_option(*case_list_command, database);
    case_list_command->add_option("--state", state, "open, closed or all")
        ->check(CLI::IsMember({"open", "closed", "all"}))
        ->capture_default_str();
    std::string id;
    CLI::App* case_close_command =
        case_command->add_subcommand("close", "Close a case: its code stops working.");
    add_database_option(*case_close_command, database);
    case_close_command->add_option("ID", id, "the case identifier (QRT-C-...)")->required();
    CLI::App* case_delete_command =
        case_command->add_subcommand("delete", "Delete a case and every report of it.");
    add_database_option(*case_delete_command, database);
    case_delete_command->add_option("ID", id, "the case identifier (QRT-C-...)")->required();

    CLI::App* tables_command = app.add_subcommand(
        "tables", "Print the settings and status tables of the README (Markdown).");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }

    if (*serve_command) return serve(serve_options);
    if (*case_new_command) return case_new(database, note, expires_days);
    if (*case_list_command) return case_list(database, state);
    if (*case_close_command) return case_change(database, id, false);
    if (*case_delete_command) return case_change(database, id, true);
    if (*tables_command) {
        std::cout << settings_markdown() << "\n" << status_markdown();
        return 0;
    }
    return 2;
}
