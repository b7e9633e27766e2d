/*
 * Keeps each shared column list beside the function that reads it back. RowReader goes by position
 * and checks no names, so a column added or moved in a list must move in its reader too, and the
 * counts in rows.h must follow. The listing's SQL pieces start at FROM and need a SELECT list in
 * front.
 */
#include "service/store/rows.h"

#include <chrono>

#include <nlohmann/json.hpp>

namespace store {

const char* filter_text(CaseFilter filter) {
    return filter == CaseFilter::All ? "all" : filter == CaseFilter::Open ? "open" : "closed";
}

// For example, 50%_A becomes %50\%\_a%. Only ASCII letters are lowered; the bytes of other UTF-8
// characters pass through unchanged.
std::string contains_pattern(const std::string& text) {
    std::string pattern = "%";
    for (char c : text) {
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower == '%' || lower == '_' || lower == '\\') pattern += '\\';
        pattern += lower;
    }
    return pattern + "%";
}

const std::string kCaseColumns =
    "c.id, c.token_sha256, c.note, c.state, c.created_at, c.expires_at, c.closed_at,"
    " c.report_count";

void read_case(RowReader& row, CaseRecord& out) {
    out.id = row.text();
    out.token_sha256 = row.text();
    out.note = row.text();
    // Whatever is not exactly "open", NULL included, reads as Closed.
    out.state = row.text() == "open" ? CaseState::Open : CaseState::Closed;
    out.created_at = row.number();
    out.expires_at = row.optional_number();
    out.closed_at = row.optional_number();
    out.report_count = row.number();
}

// Must stay below kCaseColumns: globals of one file are initialised in order of definition.
const std::string kFindCase = "SELECT " + kCaseColumns + " FROM cases c WHERE c.id = $1";

const std::string kSummaryColumns =
    "r.scan_id, r.scan_sha256, r.scan_size, r.received_at, r.scan_time, r.agent_version,"
    " r.machine, r.os, r.scan_status, r.conformed, r.edition";

void read_summary(RowReader& row, ReportSummary& out) {
    out.scan_id = row.text();
    out.scan_sha256 = row.text();
    out.size = row.number();
    out.received_at = row.number();
    out.scan_time = row.text();
    out.agent_version = row.text();
    out.machine = row.text();
    out.os = row.text();
    out.scan_status = row.text();
    out.conformed = row.flag();
    out.edition = row.optional_text();
}

// The left joins keep a case without reports or result, with NULL in those columns.
const std::string kListedCases =
    " FROM cases c LEFT JOIN reports r"
    " ON r.id = (SELECT MAX(l.id) FROM reports l WHERE l.case_id = c.id)"
    " LEFT JOIN case_results cr ON cr.case_id = c.id";
// Each parameter is used twice but passed once; an empty search text gives %%, which matches every
// non-NULL note.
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

std::string case_data(const std::string& case_id) {
    // The JSON library escapes quotes and backslashes in the identifier; dump() throws on invalid
    // UTF-8.
    return nlohmann::json{{"case", case_id}}.dump();
}

}  // namespace store
