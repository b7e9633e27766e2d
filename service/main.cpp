// vatreluxino-cases: the case service (serve) and the technician's case commands.
#include <sodium.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <iostream>

#include "service/cases/cases.h"
#include "service/cases/codes.h"
#include "service/cases/credentials.h"
#include "service/cases/customer_text.h"
#include "service/cases/public_url.h"
#include "service/cases/time.h"
#include "service/command_line.h"
#include "service/console/auth.h"
#include "service/console/console.h"
#include "service/http/settings.h"
#include "service/intake/intake.h"
#include "service/serve.h"
#include "service/store/store.h"
#include "service/webhook_commands.h"

using store::AuditEvent;
using store::CaseFilter;
using store::Store;
using store::StoreStatus;

namespace {

constexpr const char* kDefaultDatabase = "sqlite:out/cases.db";

// The same setting for serve and case new, so that the text of a case made on the command line
// names the pages of the service that runs with it.
void add_public_url_option(CLI::App& command, std::string& public_url) {
    command
        .add_option("--public-url", public_url,
                    "https://HOST[:PORT]: the address customers and the agent reach; the "
                    "customer's text names its /descargas and /diagnostico")
        ->envname("VATRELUXINO_CASES_PUBLIC_URL");
}

void add_database_option(CLI::App& command, std::string& database) {
    command
        .add_option("--database", database,
                    "sqlite:PATH or a PostgreSQL connection string (postgresql://... or "
                    "host=... dbname=...)")
        ->envname("VATRELUXINO_CASES_DATABASE")
        ->capture_default_str();
}

// The password for user add: generated (user_add prints it once, after the account is stored),
// or the first line of standard input.
bool read_password(bool generate, std::string& password) {
    if (generate) {
        password = console::generate_password();
        return true;
    }
    if (!std::getline(std::cin, password) && password.empty()) {
        std::cerr << "Give the password as the first line of standard input, or use --generate.\n";
        return false;
    }
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (!console::acceptable_password(password)) {
        sodium_memzero(password.data(), password.size());
        std::cerr << "A password has " << console::kMinPasswordLength << " to "
                  << console::kMaxPasswordLength
                  << " bytes of UTF-8 text without control characters.\n";
        return false;
    }
    return true;
}

int user_add(const std::string& database, const std::string& name, bool admin, bool generate) {
    if (!console::valid_account_name(name)) {
        std::cerr << "An account name has 1 to 64 of a-z, 0-9, '.', '_' and '-', starting with a "
                     "letter or digit.\n";
        return 2;
    }
    std::unique_ptr<Store> store = open_migrated(database);
    if (!store) return 1;
    std::string password;
    if (!read_password(generate, password)) return 2;
    const std::string hash = console::hash_password(password);
    if (!generate) sodium_memzero(password.data(), password.size());
    if (hash.empty()) {
        sodium_memzero(password.data(), password.size());
        std::cerr << "Cannot hash the password (out of memory).\n";
        return 1;
    }
    const StoreStatus status =
        cases::add_account(*store, command_audit(*store), cases::command_line_actor(), name, hash,
                           admin, cases::unix_now());
    if (status != StoreStatus::Ok) {
        sodium_memzero(password.data(), password.size());
        if (status == StoreStatus::Duplicate) {
            std::cerr << "The account " << name << " exists already.\n";
        } else {
            std::cerr << "Cannot add the account: " << store->last_error() << "\n";
        }
        return 1;
    }
    if (generate) {
        // Shown once, only for an account that exists: it is never stored or shown again.
        std::cout << password << "\n";
        sodium_memzero(password.data(), password.size());
        if (!std::cout.flush()) return 1;
    }
    return 0;
}

int user_disable(const std::string& database, const std::string& name) {
    std::unique_ptr<Store> store = open_migrated(database);
    if (!store) return 1;
    const StoreStatus status = cases::disable_account(
        *store, command_audit(*store), cases::command_line_actor(), name, cases::unix_now());
    if (status == StoreStatus::NotFound) {
        std::cerr << "No such account: " << name << "\n";
        return 1;
    }
    if (status != StoreStatus::Ok) {
        std::cerr << "Cannot disable the account: " << store->last_error() << "\n";
        return 1;
    }
    return 0;
}

int user_list(const std::string& database) {
    std::unique_ptr<Store> store = open_migrated(database);
    if (!store) return 1;
    std::vector<store::AccountRecord> accounts;
    if (store->list_accounts(accounts) != StoreStatus::Ok) {
        std::cerr << "Cannot list the accounts: " << store->last_error() << "\n";
        return 1;
    }
    std::cout << "account\tadmin\tdisabled\tcreated\n";
    for (const store::AccountRecord& account : accounts) {
        std::cout << account.name << '\t' << (account.admin ? "yes" : "no") << '\t'
                  << (account.disabled ? "yes" : "no") << '\t'
                  << cases::utc_text(account.created_at) << '\n';
    }
    return 0;
}

int case_new(const std::string& database, const std::string& note, uint64_t expires_days,
             const std::string& public_url) {
    std::string origin;
    if (!public_url.empty()) {
        const std::optional<std::string> parsed = cases::parse_public_url(public_url);
        if (!parsed) {
            std::cerr << "--public-url must be https://HOST or https://HOST:PORT, without a path, "
                         "query or user: "
                      << public_url << "\n";
            return 2;
        }
        origin = *parsed;
    }
    std::unique_ptr<Store> store = open_migrated(database);
    if (!store) return 1;
    cases::CreatedCase created;
    if (cases::create_case(*store, command_audit(*store), cases::command_line_actor(), note,
                           static_cast<int64_t>(expires_days), cases::unix_now(),
                           created) != StoreStatus::Ok) {
        std::cerr << "Cannot create the case: " << store->last_error() << "\n";
        return 1;
    }
    // Without the service's public address the text names the pages in words.
    std::cout << created.code << "\n\n"
              << cases::customer_text(cases::TextLanguage::Spanish, created.code,
                                      created.expires_at, cases::customer_addresses(origin));
    std::cout.flush();
    return std::cout ? 0 : 1;
}

int case_list(const std::string& database, const std::string& state) {
    std::unique_ptr<Store> store = open_migrated(database);
    if (!store) return 1;
    const CaseFilter filter = state == "open"     ? CaseFilter::Open
                              : state == "closed" ? CaseFilter::Closed
                                                  : CaseFilter::All;
    std::vector<store::CaseRecord> cases;
    if (store->list_cases(filter, cases) != StoreStatus::Ok) {
        std::cerr << "Cannot list the cases: " << store->last_error() << "\n";
        return 1;
    }
    std::cout << "case\tstate\tcreated\texpires\tclosed\treports\tnote\n";
    for (const store::CaseRecord& c : cases) {
        std::cout << c.id << '\t' << (c.state == store::CaseState::Open ? "open" : "closed") << '\t'
                  << cases::utc_text(c.created_at) << '\t'
                  << (c.expires_at ? cases::utc_text(*c.expires_at) : "-") << '\t'
                  << (c.closed_at ? cases::utc_text(*c.closed_at) : "-") << '\t' << c.report_count
                  << '\t' << c.note << '\n';
    }
    return 0;
}

int case_change(const std::string& database, const std::string& id, bool remove) {
    std::unique_ptr<Store> store = open_migrated(database);
    if (!store) return 1;
    const cases::AuditWriter audit = command_audit(*store);
    const StoreStatus status =
        remove
            ? cases::delete_case(*store, audit, cases::command_line_actor(), id, cases::unix_now())
            : cases::close_case(*store, audit, cases::command_line_actor(), id, cases::unix_now());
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
    for (const intake::OutcomeInfo& info : intake::outcome_table()) {
        text += "| " + std::to_string(info.status) + " | " +
                (info.error[0] ? std::string("`") + info.error + "`" : std::string("-")) + " | " +
                info.meaning + " |\n";
    }
    return text;
}

// `serve` and its options, every limit of the settings table among them.
CLI::App* add_serve_command(CLI::App& app, ServeOptions& options, CLI::Option*& assets_option) {
    CLI::App* serve_command = app.add_subcommand("serve", "Run the HTTPS service.");
    add_database_option(*serve_command, options.database);
    serve_command->add_option("--listen", options.listen, "ADDRESS:PORT ([::1]:PORT for IPv6)")
        ->envname("VATRELUXINO_CASES_LISTEN")
        ->capture_default_str();
    serve_command
        ->add_option("--tls-certificate", options.tls_certificate,
                     "certificate chain (PEM), reloaded on SIGHUP")
        ->envname("VATRELUXINO_CASES_TLS_CERTIFICATE");
    serve_command->add_option("--tls-key", options.tls_key, "private key (PEM), reloaded on SIGHUP")
        ->envname("VATRELUXINO_CASES_TLS_KEY");
    serve_command
        ->add_flag("--plain-http", options.plain_http,
                   "plain HTTP behind a reverse proxy; only on a loopback address")
        ->envname("VATRELUXINO_CASES_PLAIN_HTTP");
    serve_command
        ->add_option("--trusted-proxy", options.trusted_proxies,
                     "a proxy's address whose X-Forwarded-For is believed (repeatable; "
                     "comma-separated in the environment)")
        ->envname("VATRELUXINO_CASES_TRUSTED_PROXY")
        ->delimiter(',');
    serve_command
        ->add_option("--metrics-listen", options.metrics_listen,
                     "ADDRESS:PORT of the Prometheus listener (plain HTTP, GET /metrics); "
                     "empty: none")
        ->envname("VATRELUXINO_CASES_METRICS_LISTEN")
        ->capture_default_str();
    serve_command
        ->add_option("--downloads", options.downloads,
                     "directory of /descargas: SHA256SUMS and the packages it names (each served "
                     "only while its bytes match); empty: no downloads offered")
        ->envname("VATRELUXINO_CASES_DOWNLOADS");
    add_public_url_option(*serve_command, options.public_url);
    serve_command
        ->add_option("--redirect-listen", options.redirect_listen,
                     "ADDRESS:PORT of a plain-HTTP listener that answers every request 308 to "
                     "the same path on --public-url; empty: none")
        ->envname("VATRELUXINO_CASES_REDIRECT_LISTEN");
    for (const http::LimitSetting& setting : http::limit_settings()) {
        const std::string help = std::string(setting.reason) + " (" + setting.unit + ")";
        if (!setting.field) {
            serve_command
                ->add_option("--" + std::string(setting.option), options.limits.*setting.text, help)
                ->envname(http::environment_name(setting.option))
                ->capture_default_str();
            continue;
        }
        serve_command
            ->add_option("--" + std::string(setting.option), options.limits.*setting.field, help)
            ->envname(http::environment_name(setting.option))
            ->check(CLI::Range(setting.minimum, setting.maximum))
            ->capture_default_str();
    }

    add_secret_key_option(*serve_command, options.webhooks.secret_key_file);
    serve_command
        ->add_option("--webhook-allow-networks", options.webhooks.allow_networks,
                     "networks (CIDR,...) a webhook may reach although internal, and the only "
                     "ones it may reach over plain http; empty: none")
        ->envname("VATRELUXINO_CASES_WEBHOOK_ALLOW_NETWORKS");
    serve_command
        ->add_option("--webhook-ca-file", options.webhooks.ca_file,
                     "a private CA (PEM) that webhooks' certificates may chain to, besides the "
                     "system's roots")
        ->envname("VATRELUXINO_CASES_WEBHOOK_CA_FILE");
    serve_command
        ->add_option("--console-url", options.webhooks.console_url,
                     "https://HOST[:PORT]: the console's address, for the links in webhooks' "
                     "events; empty: no links")
        ->envname("VATRELUXINO_CASES_CONSOLE_URL");

    console::ConsoleSettings& console = options.console;
    serve_command
        ->add_option("--console-listen", console.listen,
                     "ADDRESS:PORT of the technicians' console (the intake's own address "
                     "serves both); empty: no console")
        ->envname("VATRELUXINO_CASES_CONSOLE_LISTEN");
    assets_option =
        serve_command
            ->add_option(
                "--console-assets", console.assets,
                "directory of the built pages (console.html, the customer's diagnostico.html "
                "and descargas.html, which the intake's listener serves, and assets/); by "
                "default build/viewer/console here, else the one beside the program's "
                "build directory")
            ->envname("VATRELUXINO_CASES_CONSOLE_ASSETS")
            ->capture_default_str();
    return serve_command;
}

// `serve` with what its options leave to the program: the pages' directory when none was
// given, and the console's limits from the settings table.
int run_serve(ServeOptions& options, const CLI::Option* assets_option) {
    console::ConsoleSettings& console = options.console;
    // Not given: the pages of this checkout, or those built next to the program
    // (build/native/vatreluxino-cases and build/viewer/console), wherever it is started.
    std::error_code ec;
    if (assets_option->count() == 0 && !std::filesystem::is_directory(console.assets, ec)) {
        const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
        const std::filesystem::path beside =
            program.parent_path().parent_path() / "viewer" / "console";
        if (!ec && std::filesystem::is_directory(beside, ec)) console.assets = beside.string();
    }
    const http::Limits& limits = options.limits;
    console.sessions = {static_cast<int64_t>(limits.session_idle_timeout_s),
                        static_cast<int64_t>(limits.session_lifetime_s)};
    console.sign_in = {limits.sign_in_free_failures,
                       static_cast<int64_t>(limits.sign_in_max_delay_s),
                       limits.sign_in_refuse_after, static_cast<int64_t>(limits.sign_in_window_s)};
    console.case_list_reports = static_cast<int64_t>(limits.case_list_reports);
    return serve(options);
}

}  // namespace

int main(int argc, char** argv) {
    if (!cases::initialise_credentials()) {
        std::cerr << "The system's secure random source cannot be used.\n";
        return 1;
    }
    CLI::App app{"Vatreluxino case service: receives the agent's reports for support cases."};
    app.require_subcommand(1);

    ServeOptions serve_options;
    std::string database_for_users = kDefaultDatabase;
    serve_options.database = kDefaultDatabase;
    CLI::Option* assets_option = nullptr;
    CLI::App* serve_command = add_serve_command(app, serve_options, assets_option);

    CLI::App* user_command = app.add_subcommand("user", "Add, disable and list console accounts.");
    user_command->require_subcommand(1);
    std::string user_name;
    bool user_admin = false;
    bool user_generate = false;
    CLI::App* user_add_command = user_command->add_subcommand(
        "add",
        "Add an account. The password is the first line of standard input, or with --generate "
        "one is made and printed once.");
    add_database_option(*user_add_command, database_for_users);
    user_add_command->add_option("NAME", user_name, "the account's name (a-z, 0-9, . _ -)")
        ->required();
    user_add_command->add_flag("--admin", user_admin,
                               "may read the audit trail and disable accounts");
    user_add_command->add_flag("--generate", user_generate,
                               "make a random password and print it once");
    CLI::App* user_disable_command = user_command->add_subcommand(
        "disable", "Disable an account: it cannot sign in, and its open sessions end at once.");
    add_database_option(*user_disable_command, database_for_users);
    user_disable_command->add_option("NAME", user_name, "the account's name")->required();
    CLI::App* user_list_command = user_command->add_subcommand("list", "List the accounts.");
    add_database_option(*user_list_command, database_for_users);

    CLI::App* case_command = app.add_subcommand("case", "Create, list, close and delete cases.");
    case_command->require_subcommand(1);
    std::string database = kDefaultDatabase;
    std::string note;
    uint64_t expires_days = cases::kDefaultCaseExpiresDays;
    CLI::App* case_new_command = case_command->add_subcommand(
        "new", "Create a case; prints its code once, with a text for the customer.");
    add_database_option(*case_new_command, database);
    case_new_command->add_option("--note", note, "a note for the technicians (not sent anywhere)");
    case_new_command->add_option("--expires-days", expires_days, "days the code can be used")
        ->check(CLI::Range(int64_t{1}, cases::kMaxCaseExpiresDays))
        ->capture_default_str();
    std::string case_public_url;
    add_public_url_option(*case_new_command, case_public_url);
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

    const auto webhook_commands = add_webhook_commands(app, kDefaultDatabase);

    CLI::App* tables_command = app.add_subcommand(
        "tables", "Print the settings and status tables of the README (Markdown).");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }

    if (*serve_command) return run_serve(serve_options, assets_option);
    if (*case_new_command) return case_new(database, note, expires_days, case_public_url);
    if (*case_list_command) return case_list(database, state);
    if (*case_close_command) return case_change(database, id, false);
    if (*case_delete_command) return case_change(database, id, true);
    if (*user_add_command)
        return user_add(database_for_users, user_name, user_admin, user_generate);
    if (*user_disable_command) return user_disable(database_for_users, user_name);
    if (*user_list_command) return user_list(database_for_users);
    if (const auto code = run_webhook_commands(*webhook_commands)) return *code;
    if (*tables_command) {
        std::cout << http::settings_markdown() << "\n" << status_markdown();
        return 0;
    }
    return 2;
}
