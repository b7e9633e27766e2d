// Every typed operation of the store, written once for both databases over the back end's
// parameterised statements. Where the two dialects differ (row locks), the text says so.
#include <chrono>
#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>

#include "service/store/database.h"
#include "service/store/store.h"

StoreStatus Database::run_all(std::vector<SqlStatement>& statements, bool begin_first,
                              bool commit_after) {
    if (begin_first) {
        const StoreStatus begun = begin();
        if (begun != StoreStatus::Ok) return begun;
    }
    for (SqlStatement& statement : statements) {
        const StoreStatus status = run(statement.sql, statement.params, &statement.rows);
        if (status != StoreStatus::Ok) return status;
    }
    return commit_after ? commit() : StoreStatus::Ok;
}

SqlParam sql_text(std::string value) {
    return {SqlParam::Kind::Text, 0, std::move(value), {}};
}
SqlParam sql_bytes(std::string value) {
    return {SqlParam::Kind::Bytes, 0, std::move(value), {}};
}
SqlParam sql_borrowed_bytes(std::string_view value) {
    return {
        SqlParam::Kind::Bytes, 0, {}, value.data() != nullptr ? value : std::string_view("", 0)};
}
SqlParam sql_integer(int64_t value) {
    return {SqlParam::Kind::Integer, value, {}, {}};
}
SqlParam sql_optional(const std::optional<int64_t>& value) {
    return value ? sql_integer(*value) : SqlParam{};
}

namespace {

// ---- reading rows back ---------------------------------------------------------------------

std::string text_of(const std::optional<std::string>& value) {
    return value.value_or(std::string());
}
int64_t number_of(const std::optional<std::string>& value) {
    return value ? std::atoll(value->c_str()) : 0;
}
std::optional<int64_t> optional_number(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    return std::atoll(value->c_str());
}

const char* filter_text(CaseFilter filter) {
    return filter == CaseFilter::All ? "all" : filter == CaseFilter::Open ? "open" : "closed";
}

// A LIKE pattern that finds text anywhere, case-insensitively (the column is lower()ed too):
// %, _ and the escape character in the text stand for themselves.
std::string contains_pattern(const std::string& text) {
    std::string pattern = "%";
    for (char c : text) {
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower == '%' || lower == '_' || lower == '\\') pattern += '\\';
        pattern += lower;
    }
    return pattern + "%";
}

// ---- columns read together, and how a row becomes a record -----------------------------------

const std::string kCaseColumns =
    "c.id, c.token_sha256, c.note, c.state, c.created_at, c.expires_at, c.closed_at,"
    " c.report_count";
constexpr size_t kCaseColumnCount = 8;

void read_case(const SqlRow& row, size_t first, CaseRecord& out) {
    out.id = text_of(row[first]);
    out.token_sha256 = text_of(row[first + 1]);
    out.note = text_of(row[first + 2]);
    out.state = text_of(row[first + 3]) == "open" ? CaseState::Open : CaseState::Closed;
    out.created_at = number_of(row[first + 4]);
    out.expires_at = optional_number(row[first + 5]);
    out.closed_at = optional_number(row[first + 6]);
    out.report_count = number_of(row[first + 7]);
}

const std::string kSummaryColumns =
    "r.scan_id, r.scan_sha256, r.scan_size, r.received_at, r.scan_time, r.agent_version,"
    " r.machine, r.os, r.scan_status, r.conformed, r.edition";
constexpr size_t kSummaryColumnCount = 11;

void read_summary(const SqlRow& row, size_t first, ReportSummary& out) {
    out.scan_id = text_of(row[first]);
    out.scan_sha256 = text_of(row[first + 1]);
    out.size = number_of(row[first + 2]);
    out.received_at = number_of(row[first + 3]);
    out.scan_time = text_of(row[first + 4]);
    out.agent_version = text_of(row[first + 5]);
    out.machine = text_of(row[first + 6]);
    out.os = text_of(row[first + 7]);
    out.scan_status = text_of(row[first + 8]);
    out.conformed = number_of(row[first + 9]) != 0;
    out.edition = row[first + 10];
}

// The console's list: the cases of a state whose note or identifier holds a text, newest
// first, each joined with its last report ($1: the state or 'all', $2: the LIKE pattern).
const std::string kListedCases =
    " FROM cases c LEFT JOIN reports r"
    " ON r.id = (SELECT MAX(l.id) FROM reports l WHERE l.case_id = c.id)"
    " LEFT JOIN case_results cr ON cr.case_id = c.id";
const std::string kListedWhereAndOrder =
    " WHERE ($1 = 'all' OR c.state = $1)"
    " AND (lower(c.note) LIKE $2 ESCAPE '\\' OR lower(c.id) LIKE $2 ESCAPE '\\')"
    " ORDER BY c.created_at DESC, c.id";

std::vector<SqlParam> listing_params(const CaseQuery& query) {
    return {sql_text(filter_text(query.filter)), sql_text(contains_pattern(query.text))};
}

int64_t now_milliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The data of an event that names only its case.
std::string case_data(const std::string& case_id) {
    return nlohmann::json{{"case", case_id}}.dump();
}

// A statement and its transaction: committed when the body returns Ok, else rolled back.
template <class Body>
StoreStatus in_transaction(Database& db, Body body) {
    if (db.begin() != StoreStatus::Ok) return StoreStatus::Failed;
    StoreStatus status = body();
    if (status == StoreStatus::Ok || status == StoreStatus::NotFound) {
        const StoreStatus committed = db.commit();
        if (committed == StoreStatus::Ok) return status;
        status = committed;
    }
    db.rollback();
    return status;
}

}  // namespace

Store::Store(std::unique_ptr<Database> database) : db_(std::move(database)) {}
Store::~Store() = default;

const std::string& Store::last_error() const {
    return db_->last_error();
}

// ---- schema --------------------------------------------------------------------------------

StoreStatus Store::migrate() {
    const Dialect dialect = db_->dialect();
    if (db_->script(migration_text(migration_table(), dialect)) != StoreStatus::Ok) {
        return StoreStatus::Failed;
    }
    if (db_->lock_schema() != StoreStatus::Ok) return StoreStatus::Failed;
    const std::vector<std::string>& steps = migration_steps();
    StoreStatus status = StoreStatus::Ok;
    for (size_t version = 1; version <= steps.size() && status == StoreStatus::Ok; ++version) {
        status = in_transaction(*db_, [&] {
            int applied = 0;
            if (schema_version(applied) != StoreStatus::Ok) return StoreStatus::Failed;
            if (applied >= static_cast<int>(version)) return StoreStatus::Ok;
            const std::string text = migration_text(steps[version - 1], dialect);
            if (!text.empty() && db_->script(text) != StoreStatus::Ok) return StoreStatus::Failed;
            const int64_t now = static_cast<int64_t>(std::time(nullptr));
            return db_->run("INSERT INTO schema_migrations (version, applied_at) VALUES ($1, $2)",
                            {sql_integer(static_cast<int64_t>(version)), sql_integer(now)},
                            nullptr);
        });
    }
    db_->unlock_schema();
    return status;
}

StoreStatus Store::schema_version(int& version) {
    std::vector<SqlRow> rows;
    if (db_->run("SELECT COALESCE(MAX(version), 0) FROM schema_migrations", {}, &rows) !=
            StoreStatus::Ok ||
        rows.empty()) {
        return StoreStatus::Failed;
    }
    version = static_cast<int>(number_of(rows[0][0]));
    return StoreStatus::Ok;
}

StoreStatus Store::ping() {
    return db_->run("SELECT 1", {}, nullptr);
}

// ---- the intake's batch ------------------------------------------------------------------

namespace {

const std::string kFindCase = "SELECT " + kCaseColumns + " FROM cases c WHERE c.id = $1";

// The statements that store one report: its listing, its bytes, and its count on the case.
void add_insert(const ReportRecord& r, Dialect dialect, std::vector<SqlStatement>& out) {
    static const std::string kInsert =
        "INSERT INTO reports (case_id, scan_id, scan_sha256, scan_size, received_at,"
        " client_address, scan_time, agent_version, machine, os, scan_status, conformed, edition,"
        " source) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14)";
    std::vector<SqlParam> params = {sql_text(r.case_id),
                                    sql_text(r.scan_id),
                                    sql_borrowed_bytes(r.scan_sha256),
                                    sql_integer(static_cast<int64_t>(r.scan_bytes.size())),
                                    sql_integer(r.received_at),
                                    sql_text(r.client_address),
                                    sql_text(r.scan_time),
                                    sql_text(r.agent_version),
                                    sql_text(r.machine),
                                    sql_text(r.os),
                                    sql_text(r.scan_status),
                                    sql_integer(r.conformed ? 1 : 0),
                                    r.edition ? sql_text(*r.edition) : SqlParam{},
                                    sql_text(r.source)};
    if (dialect == Dialect::Postgres) {
        // One statement instead of three: the row, its bytes and the case's count.
        static const std::string kInsertAll =
            "WITH report AS (" + kInsert +
            " RETURNING id), stored AS (INSERT INTO report_bytes (report_id, scan_bytes)"
            " SELECT id, $15 FROM report)"
            " UPDATE cases SET report_count = report_count + 1 WHERE id = $1";
        params.push_back(sql_borrowed_bytes(r.scan_bytes));
        out.push_back({kInsertAll, std::move(params), {}});
        return;
    }
    // SQLite: the new row's key read in the next statement on the same connection (a RETURNING
    // clause would pass it through a temporary table).
    out.push_back({kInsert, std::move(params), {}});
    out.push_back(
        {"INSERT INTO report_bytes (report_id, scan_bytes) VALUES (last_insert_rowid(), $1)",
         {sql_borrowed_bytes(r.scan_bytes)},
         {}});
    out.push_back({"UPDATE cases SET report_count = report_count + 1 WHERE id = $1",
                   {sql_text(r.case_id)},
                   {}});
}

}  // namespace

StoreStatus Store::find_cases(const std::vector<std::string>& ids,
                              std::vector<std::optional<CaseRecord>>& out) {
    std::vector<SqlStatement> statements;
    statements.reserve(ids.size());
    for (const std::string& id : ids) statements.push_back({kFindCase, {sql_text(id)}, {}});
    const StoreStatus status = db_->run_all(statements, false, false);
    if (status != StoreStatus::Ok) return status;
    out.assign(ids.size(), std::nullopt);
    for (size_t i = 0; i < ids.size(); ++i) {
        if (statements[i].rows.empty()) continue;
        read_case(statements[i].rows[0], 0, out[i].emplace());
    }
    return StoreStatus::Ok;
}

StoreStatus Store::lock_cases(const std::vector<std::string>& ids,
                              const std::vector<ScanKey>& scans,
                              std::vector<std::optional<CaseRecord>>& cases,
                              std::vector<std::optional<std::string>>& stored) {
    // SQLite's write transaction (BEGIN IMMEDIATE) holds the whole database; PostgreSQL locks
    // the rows. Each look-up of a report runs after the locks, so that it sees every report
    // committed before them.
    static const std::string kLockRow = kFindCase + " FOR UPDATE";
    const std::string& lock_case = db_->dialect() == Dialect::Postgres ? kLockRow : kFindCase;
    static const std::string kFindReport =
        "SELECT scan_sha256 FROM reports WHERE case_id = $1 AND scan_id = $2";
    std::vector<SqlStatement> statements;
    statements.reserve(ids.size() + scans.size());
    for (const std::string& id : ids) statements.push_back({lock_case, {sql_text(id)}, {}});
    for (const ScanKey& scan : scans) {
        statements.push_back({kFindReport, {sql_text(scan.case_id), sql_text(scan.scan_id)}, {}});
    }
    const StoreStatus status = db_->run_all(statements, true, false);
    if (status != StoreStatus::Ok) return status;
    cases.assign(ids.size(), std::nullopt);
    stored.assign(scans.size(), std::nullopt);
    for (size_t i = 0; i < ids.size(); ++i) {
        if (!statements[i].rows.empty()) read_case(statements[i].rows[0], 0, cases[i].emplace());
    }
    for (size_t i = 0; i < scans.size(); ++i) {
        const std::vector<SqlRow>& rows = statements[ids.size() + i].rows;
        if (!rows.empty()) stored[i] = text_of(rows[0][0]);
    }
    return StoreStatus::Ok;
}

StoreStatus Store::insert_reports_and_commit(const std::vector<const ReportRecord*>& reports,
                                             const std::vector<NewEvent>& events) {
    std::vector<SqlStatement> statements;
    for (const ReportRecord* report : reports) add_insert(*report, db_->dialect(), statements);
    const int64_t now_ms = now_milliseconds();
    for (const NewEvent& event : events) {
        add_event_statements(db_->dialect(), event.type, event.case_id, event.data, now_ms,
                             statements);
    }
    return db_->run_all(statements, false, true);
}

void Store::rollback() {
    db_->rollback();
}

StoreStatus Store::insert_report(const ReportRecord& r) {
    std::vector<SqlStatement> statements;
    add_insert(r, db_->dialect(), statements);
    return db_->run_all(statements, true, true);
}

// ---- cases ---------------------------------------------------------------------------------

StoreStatus Store::insert_case(const CaseRecord& c) {
    std::vector<SqlStatement> statements = {
        {"INSERT INTO cases (id, token_sha256, note, state, created_at, expires_at, closed_at,"
         " report_count) VALUES ($1, $2, $3, $4, $5, $6, $7, 0)",
         {sql_text(c.id), sql_bytes(c.token_sha256), sql_text(c.note),
          sql_text(c.state == CaseState::Open ? "open" : "closed"), sql_integer(c.created_at),
          sql_optional(c.expires_at), sql_optional(c.closed_at)},
         {}}};
    add_event_statements(db_->dialect(), "case.created", c.id, case_data(c.id), now_milliseconds(),
                         statements);
    const StoreStatus status = db_->run_all(statements, true, true);
    if (status != StoreStatus::Ok) db_->rollback();
    return status;
}

StoreStatus Store::find_case(const std::string& id, CaseRecord& out) {
    std::vector<SqlRow> rows;
    if (db_->run(kFindCase, {sql_text(id)}, &rows) != StoreStatus::Ok) {
        return StoreStatus::Failed;
    }
    if (rows.empty()) return StoreStatus::NotFound;
    read_case(rows[0], 0, out);
    return StoreStatus::Ok;
}

StoreStatus Store::list_cases(CaseFilter filter, std::vector<CaseRecord>& out) {
    std::vector<SqlRow> rows;
    if (db_->run("SELECT " + kCaseColumns +
                     " FROM cases c WHERE $1 = 'all' OR c.state = $1 ORDER BY c.created_at, c.id",
                 {sql_text(filter_text(filter))}, &rows) != StoreStatus::Ok) {
        return StoreStatus::Failed;
    }
    std::vector<CaseRecord> cases(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) read_case(rows[i], 0, cases[i]);
    out = std::move(cases);
    return StoreStatus::Ok;
}

StoreStatus Store::list_cases(const CaseQuery& query, std::vector<CaseListing>& out) {
    std::vector<SqlRow> rows;
    if (db_->run("SELECT " + kCaseColumns + ", " + kSummaryColumns + ", cr.published_at" +
                     kListedCases + kListedWhereAndOrder,
                 listing_params(query), &rows) != StoreStatus::Ok) {
        return StoreStatus::Failed;
    }
    std::vector<CaseListing> listed(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        read_case(rows[i], 0, listed[i].record);
        if (rows[i][kCaseColumnCount]) {
            listed[i].latest.emplace();
            read_summary(rows[i], kCaseColumnCount, *listed[i].latest);
        }
        listed[i].result_published = rows[i][kCaseColumnCount + kSummaryColumnCount].has_value();
    }
    out = std::move(listed);
    return StoreStatus::Ok;
}

StoreStatus Store::latest_reports(const CaseQuery& query, int64_t limit,
                                  std::vector<LatestReport>& out) {
    std::vector<SqlParam> params = listing_params(query);
    params.push_back(sql_integer(limit));
    std::vector<SqlRow> rows;
    if (db_->run("SELECT c.id, r.scan_id, b.scan_bytes" + kListedCases +
                     " JOIN report_bytes b ON b.report_id = r.id" + kListedWhereAndOrder +
                     " LIMIT $3",
                 params, &rows) != StoreStatus::Ok) {
        return StoreStatus::Failed;
    }
    std::vector<LatestReport> reports(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        reports[i] = {text_of(rows[i][0]), text_of(rows[i][1]), text_of(rows[i][2])};
    }
    out = std::move(reports);
    return StoreStatus::Ok;
}

StoreStatus Store::close_case(const std::string& id, int64_t now) {
    return in_transaction(*db_, [&] {
        // Closing a closed case changes nothing and says nothing again.
        int64_t changed = 0;
        if (db_->run("UPDATE cases SET state = 'closed', closed_at = COALESCE(closed_at, $1)"
                     " WHERE id = $2 AND state = 'open'",
                     {sql_integer(now), sql_text(id)}, nullptr, &changed) != StoreStatus::Ok) {
            return StoreStatus::Failed;
        }
        if (changed == 0) {
            std::vector<SqlRow> rows;
            if (db_->run("SELECT id FROM cases WHERE id = $1", {sql_text(id)}, &rows) !=
                StoreStatus::Ok) {
                return StoreStatus::Failed;
            }
            return rows.empty() ? StoreStatus::NotFound : StoreStatus::Ok;
        }
        std::vector<SqlStatement> event;
        add_event_statements(db_->dialect(), "case.closed", id, case_data(id), now_milliseconds(),
                             event);
        return db_->run_all(event, false, false);
    });
}

StoreStatus Store::delete_case(const std::string& id) {
    const StoreStatus deleted = in_transaction(*db_, [&] {
        // The reports' bytes go with their rows (ON DELETE CASCADE), the events' deliveries
        // with their events; what is left of the case is one event that says it was deleted.
        std::vector<SqlRow> rows;
        if (db_->run("SELECT event_sequence FROM cases WHERE id = $1", {sql_text(id)}, &rows) !=
            StoreStatus::Ok) {
            return StoreStatus::Failed;
        }
        if (rows.empty()) return StoreStatus::NotFound;
        const int64_t sequence = number_of(rows[0][0]) + 1;
        std::vector<SqlStatement> statements = {
            {"DELETE FROM webhook_deliveries WHERE case_id = $1", {sql_text(id)}, {}},
            {"DELETE FROM events WHERE case_id = $1", {sql_text(id)}, {}},
            {"DELETE FROM reports WHERE case_id = $1", {sql_text(id)}, {}},
            {"DELETE FROM cases WHERE id = $1", {sql_text(id)}, {}}};
        add_deleted_event_statements(db_->dialect(), id, sequence, case_data(id),
                                     now_milliseconds(), statements);
        return db_->run_all(statements, false, false);
    });
    if (deleted != StoreStatus::Ok) return deleted;
    return db_->after_delete();
}

StoreStatus Store::purge_reports(int64_t closed_before, uint64_t& deleted) {
    // A case that expired and was never closed ended then, as if closed.
    int64_t changed = 0;
    static const std::string kEnded =
        " IN (SELECT id FROM cases WHERE (state = 'closed' AND closed_at <= $1) OR expires_at <= $1)";
    const StoreStatus status = in_transaction(*db_, [&] {
        // The events of those reports go with them (their deliveries with the events).
        if (db_->run("DELETE FROM events WHERE case_id" + kEnded, {sql_integer(closed_before)},
                     nullptr) != StoreStatus::Ok) {
            return StoreStatus::Failed;
        }
        return db_->run("DELETE FROM reports WHERE case_id" + kEnded, {sql_integer(closed_before)},
                        nullptr, &changed);
    });
    if (status != StoreStatus::Ok) return status;
    deleted = static_cast<uint64_t>(changed);
    return deleted == 0 ? StoreStatus::Ok : db_->after_delete();
}

// ---- the technician's result ---------------------------------------------------------------

StoreStatus Store::find_result(const std::string& case_id, ResultRecord& out) {
    std::vector<SqlRow> rows;
    if (db_->run("SELECT draft_text, draft_saved_at, published_text, published_at, edited_by"
                 " FROM case_results WHERE case_id = $1",
                 {sql_text(case_id)}, &rows) != StoreStatus::Ok) {
        return StoreStatus::Failed;
    }
    ResultRecord found;
    if (!rows.empty()) {
        const SqlRow& row = rows[0];
        found = {row[0], optional_number(row[1]), row[2], optional_number(row[3]), row[4]};
    }
    out = std::move(found);
    return StoreStatus::Ok;
}

StoreStatus Store::save_result_draft(const std::string& case_id, const std::string& text,
                                     const std::string& account, int64_t now) {
    return in_transaction(*db_, [&] {
        int64_t changed = 0;
        if (db_->run("UPDATE case_results SET draft_text = $1, draft_saved_at = $2,"
                     " edited_by = $3 WHERE case_id = $4",
                     {sql_text(text), sql_integer(now), sql_text(account), sql_text(case_id)},
                     nullptr, &changed) != StoreStatus::Ok) {
            return StoreStatus::Failed;
        }
        if (changed > 0) return StoreStatus::Ok;
        // The first draft of the case (the case must exist: its key is a reference).
        std::vector<SqlRow> rows;
        if (db_->run("SELECT id FROM cases WHERE id = $1", {sql_text(case_id)}, &rows) !=
            StoreStatus::Ok) {
            return StoreStatus::Failed;
        }
        if (rows.empty()) return StoreStatus::NotFound;
        return db_->run(
            "INSERT INTO case_results (case_id, draft_text, draft_saved_at, edited_by)"
            " VALUES ($1, $2, $3, $4)",
            {sql_text(case_id), sql_text(text), sql_integer(now), sql_text(account)}, nullptr);
    });
}

StoreStatus Store::publish_result(const std::string& case_id, const std::string& account,
                                  int64_t now) {
    return in_transaction(*db_, [&] {
        int64_t changed = 0;
        if (db_->run("UPDATE case_results SET published_text = draft_text, published_at = $1,"
                     " edited_by = $2 WHERE case_id = $3 AND draft_text IS NOT NULL",
                     {sql_integer(now), sql_text(account), sql_text(case_id)}, nullptr,
                     &changed) != StoreStatus::Ok) {
            return StoreStatus::Failed;
        }
        if (changed == 0) return StoreStatus::NotFound;
        std::vector<SqlStatement> event;
        add_event_statements(db_->dialect(), "result.published", case_id, case_data(case_id),
                             now_milliseconds(), event);
        return db_->run_all(event, false, false);
    });
}

StoreStatus Store::withdraw_result(const std::string& case_id, const std::string& account) {
    return in_transaction(*db_, [&] {
        // Only a published result is withdrawn, and only that says so.
        int64_t changed = 0;
        if (db_->run("UPDATE case_results SET published_text = NULL, published_at = NULL,"
                     " edited_by = $1 WHERE case_id = $2 AND published_text IS NOT NULL",
                     {sql_text(account), sql_text(case_id)}, nullptr, &changed) !=
            StoreStatus::Ok) {
            return StoreStatus::Failed;
        }
        if (changed > 0) {
            std::vector<SqlStatement> event;
            add_event_statements(db_->dialect(), "result.withdrawn", case_id,
                                 case_data(case_id), now_milliseconds(), event);
            return db_->run_all(event, false, false);
        }
        // Nothing published: the account still becomes the last to have edited it.
        if (db_->run("UPDATE case_results SET edited_by = $1 WHERE case_id = $2",
                     {sql_text(account), sql_text(case_id)}, nullptr, &changed) !=
            StoreStatus::Ok) {
            return StoreStatus::Failed;
        }
        if (changed > 0) return StoreStatus::Ok;
        std::vector<SqlRow> rows;
        if (db_->run("SELECT id FROM cases WHERE id = $1", {sql_text(case_id)}, &rows) !=
            StoreStatus::Ok) {
            return StoreStatus::Failed;
        }
        return rows.empty() ? StoreStatus::NotFound : StoreStatus::Ok;
    });
}

// ---- reports -------------------------------------------------------------------------------

StoreStatus Store::report_summaries(const std::string& case_id, std::vector<ReportSummary>& out) {
    std::vector<SqlRow> rows;
    if (db_->run("SELECT " + kSummaryColumns + " FROM reports r WHERE r.case_id = $1 ORDER BY r.id",
                 {sql_text(case_id)}, &rows) != StoreStatus::Ok) {
        return StoreStatus::Failed;
    }
    std::vector<ReportSummary> summaries(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) read_summary(rows[i], 0, summaries[i]);
    out = std::move(summaries);
    return StoreStatus::Ok;
}

StoreStatus Store::report_bytes(const std::string& case_id, const std::string& scan_id,
                                std::string& bytes_out) {
    std::vector<SqlRow> rows;
    if (db_->run("SELECT b.scan_bytes FROM reports r JOIN report_bytes b ON b.report_id = r.id"
                 " WHERE r.case_id = $1 AND r.scan_id = $2",
                 {sql_text(case_id), sql_text(scan_id)}, &rows) != StoreStatus::Ok) {
        return StoreStatus::Failed;
    }
    if (rows.empty()) return StoreStatus::NotFound;
    bytes_out = text_of(rows[0][0]);
    return StoreStatus::Ok;
}

StoreStatus Store::list_reports(const std::string& case_id, std::vector<ReportRecord>& out) {
    std::vector<SqlRow> rows;
    if (db_->run("SELECT r.case_id, r.scan_id, b.scan_bytes, r.scan_sha256, r.received_at,"
                 " r.client_address, r.scan_time, r.agent_version, r.machine, r.os,"
                 " r.scan_status, r.conformed, r.edition"
                 " FROM reports r JOIN report_bytes b ON b.report_id = r.id"
                 " WHERE r.case_id = $1 ORDER BY r.id",
                 {sql_text(case_id)}, &rows) != StoreStatus::Ok) {
        return StoreStatus::Failed;
    }
    std::vector<ReportRecord> reports(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const SqlRow& row = rows[i];
        ReportRecord& r = reports[i];
        r.case_id = text_of(row[0]);
        r.scan_id = text_of(row[1]);
        r.scan_bytes = text_of(row[2]);
        r.scan_sha256 = text_of(row[3]);
        r.received_at = number_of(row[4]);
        r.client_address = text_of(row[5]);
        r.scan_time = text_of(row[6]);
        r.agent_version = text_of(row[7]);
        r.machine = text_of(row[8]);
        r.os = text_of(row[9]);
        r.scan_status = text_of(row[10]);
        r.conformed = number_of(row[11]) != 0;
        r.edition = row[12];
    }
    out = std::move(reports);
    return StoreStatus::Ok;
}

// ---- accounts ------------------------------------------------------------------------------

StoreStatus Store::add_account(const AccountRecord& a) {
    return db_->run(
        "INSERT INTO accounts (name, password_hash, admin, disabled, created_at)"
        " VALUES ($1, $2, $3, $4, $5)",
        {sql_text(a.name), sql_text(a.password_hash), sql_integer(a.admin ? 1 : 0),
         sql_integer(a.disabled ? 1 : 0), sql_integer(a.created_at)},
        nullptr);
}

StoreStatus Store::find_account(const std::string& name, AccountRecord& out) {
    std::vector<SqlRow> rows;
    if (db_->run("SELECT name, password_hash, admin, disabled, created_at FROM accounts"
                 " WHERE name = $1",
                 {sql_text(name)}, &rows) != StoreStatus::Ok) {
        return StoreStatus::Failed;
    }
    if (rows.empty()) return StoreStatus::NotFound;
    const SqlRow& row = rows[0];
    out = {text_of(row[0]), text_of(row[1]), number_of(row[2]) != 0, number_of(row[3]) != 0,
           number_of(row[4])};
    return StoreStatus::Ok;
}

StoreStatus Store::list_accounts(std::vector<AccountRecord>& out) {
    std::vector<SqlRow> rows;
    if (db_->run("SELECT name, admin, disabled, created_at FROM accounts ORDER BY name", {},
                 &rows) != StoreStatus::Ok) {
        return StoreStatus::Failed;
    }
    std::vector<AccountRecord> accounts;
    for (const SqlRow& row : rows) {
        accounts.push_back({text_of(row[0]), std::string(), number_of(row[1]) != 0,
                            number_of(row[2]) != 0, number_of(row[3])});
    }
    out = std::move(accounts);
    return StoreStatus::Ok;
}

StoreStatus Store::disable_account(const std::string& name) {
    return in_transaction(*db_, [&] {
        int64_t changed = 0;
        if (db_->run("UPDATE accounts SET disabled = 1 WHERE name = $1", {sql_text(name)}, nullptr,
                     &changed) != StoreStatus::Ok) {
            return StoreStatus::Failed;
        }
        if (changed == 0) return StoreStatus::NotFound;
        return db_->run("DELETE FROM console_sessions WHERE account = $1", {sql_text(name)},
                        nullptr);
    });
}

StoreStatus Store::set_password(const std::string& name, const std::string& password_hash,
                                const std::string& keep_session_key) {
    return in_transaction(*db_, [&] {
        int64_t changed = 0;
        if (db_->run("UPDATE accounts SET password_hash = $1 WHERE name = $2",
                     {sql_text(password_hash), sql_text(name)}, nullptr,
                     &changed) != StoreStatus::Ok) {
            return StoreStatus::Failed;
        }
        if (changed == 0) return StoreStatus::NotFound;
        return db_->run("DELETE FROM console_sessions WHERE account = $1 AND id_sha256 <> $2",
                        {sql_text(name), sql_text(keep_session_key)}, nullptr);
    });
}

// ---- sessions ------------------------------------------------------------------------------

StoreStatus Store::insert_session(const SessionRecord& s) {
    return db_->run(
        "INSERT INTO console_sessions (id_sha256, account, created_at, last_seen, address)"
        " VALUES ($1, $2, $3, $4, $5)",
        {sql_text(s.key), sql_text(s.account), sql_integer(s.created_at), sql_integer(s.last_seen),
         sql_text(s.address)},
        nullptr);
}

StoreStatus Store::find_session(const std::string& key, SessionRecord& out) {
    std::vector<SqlRow> rows;
    if (db_->run("SELECT s.id_sha256, s.account, s.created_at, s.last_seen, s.address, a.admin,"
                 " a.disabled FROM console_sessions s JOIN accounts a ON a.name = s.account"
                 " WHERE s.id_sha256 = $1",
                 {sql_text(key)}, &rows) != StoreStatus::Ok) {
        return StoreStatus::Failed;
    }
    if (rows.empty()) return StoreStatus::NotFound;
    const SqlRow& row = rows[0];
    out = {text_of(row[0]), text_of(row[1]),        number_of(row[2]),     number_of(row[3]),
           text_of(row[4]), number_of(row[5]) != 0, number_of(row[6]) != 0};
    return StoreStatus::Ok;
}

StoreStatus Store::touch_session(const std::string& key, int64_t now) {
    return db_->run("UPDATE console_sessions SET last_seen = $1 WHERE id_sha256 = $2",
                    {sql_integer(now), sql_text(key)}, nullptr);
}

StoreStatus Store::delete_session(const std::string& key) {
    return db_->run("DELETE FROM console_sessions WHERE id_sha256 = $1", {sql_text(key)}, nullptr);
}

StoreStatus Store::delete_ended_sessions(int64_t created_before, int64_t seen_before) {
    return db_->run("DELETE FROM console_sessions WHERE created_at < $1 OR last_seen < $2",
                    {sql_integer(created_before), sql_integer(seen_before)}, nullptr);
}

// ---- the audit trail -------------------------------------------------------------------------

StoreStatus Store::insert_audit(const AuditEvent& e) {
    return db_->run(
        "INSERT INTO audit_events (time, account, address, kind, case_id, detail)"
        " VALUES ($1, $2, $3, $4, $5, $6)",
        {sql_integer(e.time), sql_text(e.account), sql_text(e.address), sql_text(e.kind),
         sql_text(e.case_id), sql_text(e.detail)},
        nullptr);
}

StoreStatus Store::insert_audits(const std::vector<AuditEvent>& events) {
    if (events.empty()) return StoreStatus::Ok;
    return in_transaction(*db_, [&] {
        for (const AuditEvent& event : events) {
            if (insert_audit(event) != StoreStatus::Ok) return StoreStatus::Failed;
        }
        return StoreStatus::Ok;
    });
}

StoreStatus Store::audit_page(const AuditQuery& query, std::vector<AuditRecord>& out) {
    std::vector<SqlRow> rows;
    if (db_->run("SELECT id, time, account, address, kind, case_id, detail FROM audit_events"
                 " WHERE id < $1 AND ($2 = '' OR kind = $2)"
                 " AND (lower(account) LIKE $3 ESCAPE '\\' OR lower(address) LIKE $3 ESCAPE '\\'"
                 " OR lower(kind) LIKE $3 ESCAPE '\\' OR lower(case_id) LIKE $3 ESCAPE '\\'"
                 " OR lower(detail) LIKE $3 ESCAPE '\\')"
                 " ORDER BY id DESC LIMIT $4",
                 {sql_integer(query.before_id.value_or(INT64_MAX)), sql_text(query.kind),
                  sql_text(contains_pattern(query.text)), sql_integer(query.limit)},
                 &rows) != StoreStatus::Ok) {
        return StoreStatus::Failed;
    }
    std::vector<AuditRecord> records(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const SqlRow& row = rows[i];
        records[i] = {number_of(row[0]),
                      {number_of(row[1]), text_of(row[2]), text_of(row[3]), text_of(row[4]),
                       text_of(row[5]), text_of(row[6])}};
    }
    out = std::move(records);
    return StoreStatus::Ok;
}
