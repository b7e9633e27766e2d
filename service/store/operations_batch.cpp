// The intake's batch: the cases of a batch read, then locked with their reports' digests, and
// the accepted reports inserted and committed in one transaction.
#include "service/store/rows.h"

namespace store {

namespace {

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
        RowReader row(statements[i].rows[0]);
        read_case(row, out[i].emplace());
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
        if (statements[i].rows.empty()) continue;
        RowReader row(statements[i].rows[0]);
        read_case(row, cases[i].emplace());
    }
    for (size_t i = 0; i < scans.size(); ++i) {
        const std::vector<SqlRow>& rows = statements[ids.size() + i].rows;
        if (!rows.empty()) stored[i] = RowReader(rows[0]).text();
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

}  // namespace store
