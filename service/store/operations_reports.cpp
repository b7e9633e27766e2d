// Reports: a case's summaries, one report's stored bytes, and a case's whole reports.
#include "service/store/rows.h"

namespace store {

// Runs read-only queries for one case and turns their rows into records through RowReader, which
// hands out columns by position, so each SELECT list and the reads behind it must keep the same
// order. The outputs are assigned only once the query has succeeded, so on Failed the caller's
// value stays as it was. Both listings sort by r.id and give Ok with an empty list for a case
// without reports, and equally for one that does not exist; the lookup of a single report answers
// NotFound instead.
StoreStatus Store::report_summaries(const std::string& case_id, std::vector<ReportSummary>& out) {
    std::vector<SqlRow> rows;
    if (db_->run("SELECT " + kSummaryColumns + " FROM reports r WHERE r.case_id = $1 ORDER BY r.id",
                 {sql_text(case_id)}, &rows) != StoreStatus::Ok) {
        return StoreStatus::Failed;
    }
    std::vector<ReportSummary> summaries(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        RowReader row(rows[i]);
        read_summary(row, summaries[i]);
    }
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
    bytes_out = RowReader(rows[0]).text();
    return StoreStatus::Ok;
}

StoreStatus Store::list_reports(const std::string& case_id, std::vector<ReportRecord>& out) {
    std::vector<SqlRow> rows;
    // The inner join leaves out a report that has no report_bytes row, although report_summaries,
    // which reads reports alone, still lists it.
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
        RowReader row(rows[i]);
        ReportRecord& r = reports[i];
        r.case_id = row.text();
        r.scan_id = row.text();
        r.scan_bytes = row.text();
        r.scan_sha256 = row.text();
        r.received_at = row.number();
        r.client_address = row.text();
        r.scan_time = row.text();
        r.agent_version = row.text();
        r.machine = row.text();
        r.os = row.text();
        r.scan_status = row.text();
        r.conformed = row.flag();
        // A NULL edition stays nullopt, whereas text() above turns NULL into an empty string.
        r.edition = row.optional_text();
    }
    out = std::move(reports);
    return StoreStatus::Ok;
}

}  // namespace store
