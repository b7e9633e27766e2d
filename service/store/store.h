// The case service's storage: typed operations over one connection to SQLite or PostgreSQL.
// Each operation's SQL is written once for both databases (operations_*.cpp, one file per
// area) over the back ends' parameterised statements (database.h, private to store/). A Store
// is used by one thread at a time. Errors are numbers (StoreStatus) with a short text in
// last_error() that never holds a token or a report.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace store {

enum class StoreStatus {
    Ok,
    NotFound,   // no such case, report, account or session
    Duplicate,  // the key exists already
    Failed,     // the database refused or is unreachable; last_error() says why
};

enum class CaseState { Open, Closed };

struct CaseRecord {
    std::string id;            // "QRT-C-" and 16 upper-case hex digits
    std::string token_sha256;  // 32 raw bytes: SHA-256 of the 64-digit token text
    std::string note;
    CaseState state = CaseState::Open;
    int64_t created_at = 0;  // seconds since the Unix epoch, UTC
    std::optional<int64_t> expires_at;
    std::optional<int64_t> closed_at;
    int64_t report_count = 0;
};

// One report as the intake stores it: the scan's bytes exactly as received and what a
// listing shows. A stored report is never changed.
struct ReportRecord {
    std::string case_id;
    std::string scan_id;
    std::string scan_bytes;
    std::string scan_sha256;  // 32 raw bytes
    int64_t received_at = 0;
    std::string client_address;
    std::string scan_time;
    std::string agent_version;
    std::string machine;
    std::string os;
    std::string scan_status;
    bool conformed = true;  // the scan conformed to the report schema when it was stored
    std::optional<std::string> edition;  // the edition words of the system's name, if any
    std::string source = "agent";        // "customer_page" when posted from a page
    std::string build;  // the system's build, for the report's event (no column of its own)
};

// A report as a listing shows it: everything stored at intake but its bytes.
struct ReportSummary {
    std::string scan_id;
    std::string scan_sha256;  // 32 raw bytes
    int64_t size = 0;         // of the stored bytes
    int64_t received_at = 0;
    std::string scan_time;
    std::string agent_version;
    std::string machine;
    std::string os;
    std::string scan_status;
    bool conformed = true;
    std::optional<std::string> edition;
};

enum class CaseFilter { Open, Closed, All };

// The console's case list: a state and a text found in the note or the identifier, in any
// case; newest case first.
struct CaseQuery {
    CaseFilter filter = CaseFilter::All;
    std::string text;
};
struct CaseListing {
    CaseRecord record;
    std::optional<ReportSummary> latest;  // the case's last report received
    bool result_published = false;        // the customer can read a result
};

// The technician's result for the customer: a draft the technician edits, and the text the
// customer reads once published (publishing copies the draft; withdrawing removes only the
// published text). No row: neither yet.
struct ResultRecord {
    std::optional<std::string> draft;
    std::optional<int64_t> draft_saved_at;
    std::optional<std::string> published;
    std::optional<int64_t> published_at;
    std::optional<std::string> edited_by;  // the account that last saved, published or withdrew
};
// The bytes of a listed case's last report.
struct LatestReport {
    std::string case_id;
    std::string scan_id;
    std::string scan_bytes;
};

struct AccountRecord {
    std::string name;
    std::string password_hash;  // Argon2id string; filled by find_account only
    bool admin = false;
    bool disabled = false;
    int64_t created_at = 0;
};

// A console sign-in session, known by the SHA-256 of its token (hex) only.
struct SessionRecord {
    std::string key;
    std::string account;
    int64_t created_at = 0;
    int64_t last_seen = 0;
    std::string address;
    // Of the account, read with the session.
    bool admin = false;
    bool disabled = false;
};

struct AuditEvent {
    int64_t time = 0;
    std::string account;
    std::string address;
    std::string kind;
    std::string case_id;
    std::string detail;
};
struct AuditRecord {
    int64_t id = 0;
    AuditEvent event;
};
// A page of the audit trail, newest first: events older than before_id (none: from the
// newest), of one kind (empty: any), with text in any field (empty: any), at most limit.
struct AuditQuery {
    std::optional<int64_t> before_id;
    std::string kind;
    std::string text;
    int64_t limit = 100;
};

// An event: what changed, written in the change's own transaction. `position` is the order
// events were committed in (the webhooks' cursors follow it); `sequence` counts the events of
// one case.
struct EventRecord {
    int64_t position = 0;
    std::string id;  // "evt_" and a ULID
    std::string type;
    std::optional<std::string> case_id;
    std::optional<int64_t> sequence;
    int64_t created_at = 0;
    std::string data;  // a JSON object: never a code, token, report, note, password or session
};

// An event a change writes in its own transaction; the store gives it its id, time and (on a
// case) sequence.
struct NewEvent {
    std::string type;
    std::optional<std::string> case_id;
    std::string data;  // a JSON object
};

// A webhook endpoint: its URL and secrets sealed by the caller (the store never sees them in
// the clear), the event types it takes (a comma-separated list) and its sending state.
struct EndpointRecord {
    std::string id;  // "whe_" and 16 hex digits
    std::string url_sealed;
    std::string url_masked;
    std::string secret_sealed;
    std::optional<std::string> previous_secret_sealed;
    std::optional<int64_t> previous_secret_until;
    std::string events;
    std::string format;
    std::string language;
    int64_t created_at = 0;
    int64_t cursor = 0;  // the position of the last event fanned out to it
    std::optional<int64_t> disabled_at;
    std::string disabled_reason;
    int64_t failures_in_a_row = 0;
    std::optional<int64_t> first_failure_at;
    std::optional<int64_t> last_attempt_at;
    std::optional<int64_t> last_success_at;
    int64_t dropped = 0;  // deliveries failed because too many waited
    // Read with the endpoint.
    int64_t waiting = 0;
    std::optional<int64_t> oldest_waiting_at;  // the creation time of its oldest waiting event
};

enum class DeliveryState { Waiting, Delivered, Failed };

struct DeliveryRecord {
    int64_t id = 0;
    std::string endpoint_id;
    int64_t event_position = 0;
    std::optional<std::string> case_id;
    DeliveryState state = DeliveryState::Waiting;
    bool single_try = false;  // a test: tried once
    int64_t failures = 0;
    int64_t due_at = 0;
    std::optional<int64_t> last_attempt_at;
    std::optional<int64_t> last_status;
    std::string last_answer;
    std::string last_error;
};

// A delivery claimed for sending, with its event.
struct ClaimedDelivery {
    DeliveryRecord delivery;
    EventRecord event;
};

// What one attempt made of its delivery (and, with endpoint set, of its endpoint).
struct AttemptRecord {
    int64_t delivery_id = 0;
    DeliveryState state = DeliveryState::Waiting;
    int64_t failures = 0;
    int64_t due_at = 0;
    int64_t attempted_at = 0;
    std::optional<int64_t> status;
    std::string answer;
    std::string error;
};
struct EndpointUpdate {
    std::string id;
    int64_t failures_in_a_row = 0;
    std::optional<int64_t> first_failure_at;
    std::optional<int64_t> last_attempt_at;
    std::optional<int64_t> last_success_at;
    bool all_due = false;  // every waiting delivery of it is due now (it recovered)
    std::optional<std::string> disable_reason;
};

// What a fan-out made: deliveries added, those failed past the waiting bound per endpoint, and
// whether an endpoint has events left past the limit.
struct FanOutResult {
    int64_t added = 0;
    std::vector<std::pair<std::string, int64_t>> dropped;
    bool more = false;
};

// One turn of the webhook sender with the database.
struct SenderExchange {
    std::vector<AttemptRecord> attempts;
    std::vector<EndpointUpdate> endpoints;
    std::vector<int64_t> released;
    bool fan_out = false;
    int64_t fan_out_limit = 1000;
    int64_t max_waiting = 100000;
    std::vector<std::pair<std::string, int64_t>> claim;  // endpoint, how many
    int64_t lease = 0;
};
struct SenderExchangeResult {
    FanOutResult fanned;
    std::vector<ClaimedDelivery> claimed;
};

class Database;

// Where a report is kept: its case and its scan id, unique together.
struct ScanKey {
    std::string case_id;
    std::string scan_id;
};

class Store {
  public:
    explicit Store(std::unique_ptr<Database> database);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Brings the schema to the newest version, each step in its own transaction; safe when
    // several processes start at once.
    StoreStatus migrate();
    // The newest schema version applied, 0 before the first migration.
    StoreStatus schema_version(int& version);
    // A cheap round trip: Ok when the database answers.
    StoreStatus ping();
    // This connection's commits may be lost in a crash of the machine (never half applied):
    // for a writer whose lost work is only done again, as the webhooks' sender's is, so that
    // its commits do not wait for the disk (SQLite: synchronous=NORMAL; PostgreSQL:
    // synchronous_commit off).
    StoreStatus relax_durability();

    // The intake's batch, in three exchanges with the database (with PostgreSQL three round
    // trips, whatever the batch's size). Only one batch is under way per Store at a time.
    // 1. The case of each id as it is, read without a lock and outside a transaction (a
    //    refused code costs the same work whether its case exists or not); nullopt for none.
    StoreStatus find_cases(const std::vector<std::string>& ids,
                           std::vector<std::optional<CaseRecord>>& out);
    // 2. A write transaction begins: the cases of ids (in ascending order, so that two
    //    instances cannot deadlock) are locked against change until its end and read again;
    //    then, for each scan, the SHA-256 of the report stored under it, nullopt for none.
    StoreStatus lock_cases(const std::vector<std::string>& ids, const std::vector<ScanKey>& scans,
                           std::vector<std::optional<CaseRecord>>& cases,
                           std::vector<std::optional<std::string>>& stored);
    // 3. The reports stored (their bytes and listings, each counted on its case), the events
    //    of the batch written, and the transaction committed.
    StoreStatus insert_reports_and_commit(const std::vector<const ReportRecord*>& reports,
                                          const std::vector<NewEvent>& events = {});
    // After a step failed: the transaction's work undone.
    void rollback();
    // One report stored in a transaction of its own (data for tests and tools).
    StoreStatus insert_report(const ReportRecord& report);

    // Each of the rest is its own transaction.

    // Cases.
    StoreStatus insert_case(const CaseRecord& record);
    StoreStatus find_case(const std::string& id, CaseRecord& out);
    // Oldest first (the command line's list).
    StoreStatus list_cases(CaseFilter filter, std::vector<CaseRecord>& out);
    // Newest first, each with its last report's summary (the console's list).
    StoreStatus list_cases(const CaseQuery& query, std::vector<CaseListing>& out);
    // The last report of each case that list_cases(query) lists, bytes included, in the same
    // order, at most limit of them.
    StoreStatus latest_reports(const CaseQuery& query, int64_t limit,
                               std::vector<LatestReport>& out);
    StoreStatus close_case(const std::string& id, int64_t now);
    // The case and every report of it are deleted (and their pages overwritten on SQLite).
    StoreStatus delete_case(const std::string& id);
    // Deletes the reports of cases closed, or expired, at or before closed_before.
    StoreStatus purge_reports(int64_t closed_before, uint64_t& deleted);

    // The technician's result. find_result: an empty record when the case has none yet.
    StoreStatus find_result(const std::string& case_id, ResultRecord& out);
    // Saves the draft; NotFound without such a case.
    StoreStatus save_result_draft(const std::string& case_id, const std::string& text,
                                  const std::string& account, int64_t now);
    // The draft becomes what the customer reads; NotFound without a draft (or a case).
    StoreStatus publish_result(const std::string& case_id, const std::string& account, int64_t now);
    // The customer reads no result any more; the draft stays. NotFound without such a case.
    StoreStatus withdraw_result(const std::string& case_id, const std::string& account);

    // Reports.
    // A case's reports without their bytes, oldest first.
    StoreStatus report_summaries(const std::string& case_id, std::vector<ReportSummary>& out);
    // One report's stored bytes; NotFound without such a report.
    StoreStatus report_bytes(const std::string& case_id, const std::string& scan_id,
                             std::string& bytes_out);
    // A case's reports, bytes included, oldest first.
    StoreStatus list_reports(const std::string& case_id, std::vector<ReportRecord>& out);

    // Accounts. Duplicate when the name is taken.
    StoreStatus add_account(const AccountRecord& account);
    // The account with its password hash.
    StoreStatus find_account(const std::string& name, AccountRecord& out);
    // By name, without their hashes.
    StoreStatus list_accounts(std::vector<AccountRecord>& out);
    // Marks the account disabled and ends every session of it.
    StoreStatus disable_account(const std::string& name);
    // A new password hash; every session of the account but keep_session_key ends.
    StoreStatus set_password(const std::string& name, const std::string& password_hash,
                             const std::string& keep_session_key);

    // Console sessions.
    StoreStatus insert_session(const SessionRecord& session);
    // The session with its account's admin and disabled flags.
    StoreStatus find_session(const std::string& key, SessionRecord& out);
    StoreStatus touch_session(const std::string& key, int64_t now);
    StoreStatus delete_session(const std::string& key);
    // Sessions signed in before created_before or last used before seen_before.
    StoreStatus delete_ended_sessions(int64_t created_before, int64_t seen_before);

    // The audit trail.
    StoreStatus insert_audit(const AuditEvent& event);
    // Several rows in one transaction (nothing stored when it fails).
    StoreStatus insert_audits(const std::vector<AuditEvent>& events);
    StoreStatus audit_page(const AuditQuery& query, std::vector<AuditRecord>& out);

    // Events. Each change above writes its own; these read them and write the one that
    // belongs to no change (an endpoint's test, with its one delivery).
    StoreStatus insert_test_event(const std::string& endpoint_id, const std::string& data,
                                  int64_t now_ms, EventRecord& event, int64_t& delivery_id);
    // Events after a position, in order, at most limit.
    StoreStatus events_after(int64_t position, int64_t limit, std::vector<EventRecord>& out);
    // Events older than before whose deliveries all ended, with their deliveries.
    StoreStatus purge_events(int64_t before, uint64_t& deleted);

    // Webhook endpoints. add_endpoint sets the cursor after the newest event, so an endpoint
    // receives what happens from its creation on.
    StoreStatus add_endpoint(const EndpointRecord& endpoint);
    StoreStatus list_endpoints(std::vector<EndpointRecord>& out);
    StoreStatus find_endpoint(const std::string& id, EndpointRecord& out);
    StoreStatus remove_endpoint(const std::string& id);
    // A new secret; the one it replaces keeps signing until previous_until.
    StoreStatus rotate_endpoint_secret(const std::string& id, const std::string& secret_sealed,
                                       int64_t previous_until);
    // Disabled (with a reason) or enabled again (reason empty: its deliveries due now).
    StoreStatus set_endpoint_disabled(const std::string& id, const std::string& reason,
                                      int64_t now);

    // Deliveries. fan_out: for each enabled endpoint, a waiting delivery (due at now) for each
    // event after its cursor of a type it takes, at most limit events per endpoint; beyond
    // max_waiting the oldest waiting fail. All endpoints in one transaction.
    StoreStatus fan_out(int64_t now, int64_t limit, int64_t max_waiting, FanOutResult& out);
    // Claims for lease seconds, of each endpoint named, at most the number given of its oldest
    // due deliveries that no one holds (a test besides them), with their events: on PostgreSQL
    // rows another instance is claiming are skipped, and due and lease times are the server's.
    StoreStatus claim_deliveries(const std::vector<std::pair<std::string, int64_t>>& wanted,
                                 int64_t now, int64_t lease, std::vector<ClaimedDelivery>& out);
    // Claims given back unsent.
    StoreStatus release_deliveries(const std::vector<int64_t>& ids);
    // Attempts' outcomes, their endpoints' state and claims given back, in one transaction.
    StoreStatus record_attempts(const std::vector<AttemptRecord>& attempts,
                                const std::vector<EndpointUpdate>& endpoints,
                                const std::vector<int64_t>& released, int64_t now);
    // The sender's turn in one transaction: its outcomes written, then (when asked) events
    // fanned out and due deliveries claimed, so that a turn costs one commit.
    StoreStatus exchange_deliveries(const SenderExchange& in, int64_t now,
                                    SenderExchangeResult& out);
    StoreStatus find_delivery(int64_t id, DeliveryRecord& out);
    // An endpoint's deliveries in one state with their events, newest event first, at most
    // limit.
    StoreStatus list_deliveries(const std::string& endpoint_id, DeliveryState state,
                                int64_t limit, std::vector<ClaimedDelivery>& out);
    // A failed delivery waits again from its first try; NotFound unless it failed.
    StoreStatus retry_delivery(int64_t id, int64_t now);
    // Every delivery of the endpoint whose event was made from `from` to `to` waits again.
    StoreStatus replay_deliveries(const std::string& endpoint_id, int64_t from, int64_t to,
                                  int64_t now, int64_t& replayed);

    const std::string& last_error() const;

  private:
    std::unique_ptr<Database> db_;
};

// "sqlite:PATH" or a PostgreSQL connection string ("postgresql://..." or "host=... dbname=...").
// Returns nullptr with a reason in error when the URL is not understood or the connection
// cannot be opened.
std::unique_ptr<Store> open_store(const std::string& url, std::string& error);

std::unique_ptr<Store> open_sqlite_store(const std::string& path, std::string& error);
std::unique_ptr<Store> open_postgres_store(const std::string& conninfo, std::string& error);

// The URL with any password removed, for messages.
std::string describe_database(const std::string& url);

}  // namespace store
