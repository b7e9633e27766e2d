// The case service's storage: one interface, one back end per database (SQLite, PostgreSQL).
// A Store is one connection; it is used by one thread at a time. Errors are numbers
// (StoreStatus) with a short text in last_error() that never holds a token or a report.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

enum class StoreStatus {
    Ok,
    NotFound,   // no such case (or report)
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

// One stored report: the scan's bytes exactly as received and what a listing shows.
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
};

enum class CaseFilter { Open, Closed, All };

using SqlValue = std::optional<std::string>;
using SqlRow = std::vector<SqlValue>;

class Store {
  public:
    virtual ~Store() = default;

    // Brings the schema to the newest version, each step in its own transaction; safe when
    // several processes start at once.
    virtual StoreStatus migrate() = 0;
    // The newest schema version applied, 0 before the first migration.
    virtual StoreStatus schema_version(int& version) = 0;
    // A cheap round trip: Ok when the database answers.
    virtual StoreStatus ping() = 0;

    // One write transaction. Only one is open per Store at a time.
    virtual StoreStatus begin() = 0;
    virtual StoreStatus commit() = 0;
    virtual void rollback() = 0;

    // Inside a transaction: what deciding on a code needs of a case (id, token hash, state,
    // expiry), read without a lock, so that a refused code costs the same work whether its case
    // exists or not.
    virtual StoreStatus find_case(const std::string& id, CaseRecord& out) = 0;
    // Inside a transaction: reads the case and keeps others from changing it until the end
    // of the transaction.
    virtual StoreStatus lock_case(const std::string& id, CaseRecord& out) = 0;
    // Inside a transaction: the SHA-256 of the report stored under (case, scan id).
    virtual StoreStatus find_report(const std::string& case_id, const std::string& scan_id,
                                    std::string& sha256_out) = 0;
    // Inside a transaction: stores the report and counts it on its case.
    virtual StoreStatus insert_report(const ReportRecord& report) = 0;

    // Each of these is its own transaction.
    virtual StoreStatus insert_case(const CaseRecord& record) = 0;
    virtual StoreStatus list_cases(CaseFilter filter, std::vector<CaseRecord>& out) = 0;
    virtual StoreStatus close_case(const std::string& id, int64_t now) = 0;
    // The case and every report of it are deleted (and their pages overwritten on SQLite).
    virtual StoreStatus delete_case(const std::string& id) = 0;
    // Deletes the reports of cases closed at or before closed_before.
    virtual StoreStatus purge_reports(int64_t closed_before, uint64_t& deleted) = 0;
    // The reports of one case, bytes included, oldest first.
    virtual StoreStatus list_reports(const std::string& case_id,
                                     std::vector<ReportRecord>& out) = 0;

    // A parameterised statement over the console's tables (accounts, sessions, audit) and
    // the case listings: placeholders $1, $2 ..., every value passed as text (nullopt: NULL)
    // and every column read back as text. rows and changes may be null. Its own transaction.
    virtual StoreStatus run_sql(const std::string& sql, const std::vector<SqlValue>& params,
                                std::vector<SqlRow>* rows, int64_t* changes = nullptr) = 0;

    virtual const std::string& last_error() const = 0;
};

// "sqlite:PATH" or a PostgreSQL connection string ("postgresql://..." or "host=... dbname=...").
// Returns nullptr with a reason in error when the URL is not understood or the connection
// cannot be opened.
std::unique_ptr<Store> open_store(const std::string& url, std::string& error);

std::unique_ptr<Store> open_sqlite_store(const std::string& path, std::string& error);
std::unique_ptr<Store> open_postgres_store(const std::string& conninfo, std::string& error);

// The URL with any password removed, for messages.
std::string describe_database(const std::string& url);
