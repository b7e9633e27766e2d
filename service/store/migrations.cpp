// The one migration list of both databases. A step is never changed once released, only new
// ones are added. The few types that differ are written as {int64} (INTEGER / BIGINT),
// {bytes} (BLOB / BYTEA) and {serial} (a growing 64-bit key); a statement that only one of
// them has is a name of its own, empty for the other (a step left empty is only recorded).
#include "service/store/database.h"

namespace store {

const std::string& migration_table() {
    static const std::string text =
        "CREATE TABLE IF NOT EXISTS schema_migrations ("
        " version INTEGER PRIMARY KEY, applied_at {int64} NOT NULL)";
    return text;
}

const std::vector<std::string>& migration_steps() {
    static const std::vector<std::string> steps = {
        // 1: cases and their reports.
        "CREATE TABLE cases ("
        " id TEXT PRIMARY KEY,"
        " token_sha256 {bytes} NOT NULL,"
        " note TEXT NOT NULL DEFAULT '',"
        " state TEXT NOT NULL CHECK (state IN ('open', 'closed')),"
        " created_at {int64} NOT NULL,"
        " expires_at {int64},"
        " closed_at {int64},"
        " report_count {int64} NOT NULL DEFAULT 0);"
        "CREATE TABLE reports ("
        " id {serial},"
        " case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,"
        " scan_id TEXT NOT NULL,"
        " scan_bytes {bytes} NOT NULL,"
        " scan_sha256 {bytes} NOT NULL,"
        " received_at {int64} NOT NULL,"
        " client_address TEXT NOT NULL,"
        " scan_time TEXT NOT NULL,"
        " agent_version TEXT NOT NULL,"
        " machine TEXT NOT NULL,"
        " os TEXT NOT NULL,"
        " scan_status TEXT NOT NULL,"
        " UNIQUE (case_id, scan_id));"
        "CREATE INDEX cases_closed_at ON cases(closed_at);",
        // 2: the console's accounts, sign-in sessions (only their SHA-256) and the audit trail.
        "CREATE TABLE accounts ("
        " name TEXT PRIMARY KEY,"
        " password_hash TEXT NOT NULL,"
        " admin INTEGER NOT NULL DEFAULT 0,"
        " disabled INTEGER NOT NULL DEFAULT 0,"
        " created_at {int64} NOT NULL);"
        "CREATE TABLE console_sessions ("
        " id_sha256 TEXT PRIMARY KEY,"
        " account TEXT NOT NULL REFERENCES accounts(name) ON DELETE CASCADE,"
        " created_at {int64} NOT NULL,"
        " last_seen {int64} NOT NULL,"
        " address TEXT NOT NULL);"
        "CREATE INDEX console_sessions_account ON console_sessions(account);"
        "CREATE TABLE audit_events ("
        " id {serial},"
        " time {int64} NOT NULL,"
        " account TEXT NOT NULL DEFAULT '',"
        " address TEXT NOT NULL DEFAULT '',"
        " kind TEXT NOT NULL,"
        " case_id TEXT NOT NULL DEFAULT '',"
        " detail TEXT NOT NULL DEFAULT '');"
        "CREATE INDEX audit_events_kind ON audit_events(kind, id);",
        // 3: a report's bytes in a table of their own, so that a listing never reads them
        // (SQLite keeps a large value in a chain of overflow pages that a read of any later
        // column of the row walks); the listing gains the size and whether the scan conformed
        // when it was stored, so that nothing is checked again at each read.
        "CREATE TABLE report_bytes ("
        " report_id {int64} PRIMARY KEY REFERENCES reports(id) ON DELETE CASCADE,"
        " scan_bytes {bytes} NOT NULL);"
        "INSERT INTO report_bytes (report_id, scan_bytes) SELECT id, scan_bytes FROM reports;"
        "ALTER TABLE reports ADD COLUMN scan_size {int64} NOT NULL DEFAULT 0;"
        "ALTER TABLE reports ADD COLUMN conformed INTEGER NOT NULL DEFAULT 1;"
        "UPDATE reports SET scan_size = length(scan_bytes);"
        "ALTER TABLE reports DROP COLUMN scan_bytes;",
        // 4: the technician's result for the customer (the draft kept apart from what the
        // customer sees), and the edition a report's operating system names, read at intake.
        "CREATE TABLE case_results ("
        " case_id TEXT PRIMARY KEY REFERENCES cases(id) ON DELETE CASCADE,"
        " draft_text TEXT,"
        " draft_saved_at {int64},"
        " published_text TEXT,"
        " published_at {int64},"
        " edited_by TEXT);"
        "ALTER TABLE reports ADD COLUMN edition TEXT;",
        // 5: PostgreSQL compresses a report's bytes with LZ4 rather than its default pglz,
        // which costs the server several times more per stored report for little more space.
        // A server built without LZ4 keeps its default.
        "{report_bytes_lz4}",
        // 6: what happened, written with the change that made it, and the webhooks that carry
        // it out: each endpoint's URL and secrets sealed (never in the clear), a cursor of the
        // last event fanned out to it, and one delivery row per event and endpoint. An event
        // has no key to its case: a case's deletion is an event that outlives the case.
        "ALTER TABLE cases ADD COLUMN event_sequence {int64} NOT NULL DEFAULT 0;"
        "ALTER TABLE reports ADD COLUMN source TEXT NOT NULL DEFAULT 'agent';"
        "CREATE TABLE events ("
        " position {serial},"
        " id TEXT NOT NULL UNIQUE,"
        " type TEXT NOT NULL,"
        " case_id TEXT,"
        " sequence {int64},"
        " created_at {int64} NOT NULL,"
        " data TEXT NOT NULL);"
        "CREATE INDEX events_case ON events(case_id);"
        "CREATE INDEX events_created ON events(created_at);"
        "CREATE TABLE webhook_endpoints ("
        " id TEXT PRIMARY KEY,"
        " url_sealed {bytes} NOT NULL,"
        " url_masked TEXT NOT NULL,"
        " secret_sealed {bytes} NOT NULL,"
        " previous_secret_sealed {bytes},"
        " previous_secret_until {int64},"
        " events TEXT NOT NULL,"
        " format TEXT NOT NULL,"
        " language TEXT NOT NULL,"
        " created_at {int64} NOT NULL,"
        " cursor {int64} NOT NULL,"
        " disabled_at {int64},"
        " disabled_reason TEXT NOT NULL DEFAULT '',"
        " failures_in_a_row {int64} NOT NULL DEFAULT 0,"
        " first_failure_at {int64},"
        " last_attempt_at {int64},"
        " last_success_at {int64},"
        " dropped {int64} NOT NULL DEFAULT 0);"
        "CREATE TABLE webhook_deliveries ("
        " id {serial},"
        " endpoint_id TEXT NOT NULL REFERENCES webhook_endpoints(id) ON DELETE CASCADE,"
        " event_position {int64} NOT NULL REFERENCES events(position) ON DELETE CASCADE,"
        " case_id TEXT,"
        " state TEXT NOT NULL CHECK (state IN ('waiting', 'delivered', 'failed')),"
        " single_try INTEGER NOT NULL DEFAULT 0,"
        " failures {int64} NOT NULL DEFAULT 0,"
        " due_at {int64} NOT NULL,"
        " lease_until {int64},"
        " last_attempt_at {int64},"
        " last_status {int64},"
        " last_answer TEXT NOT NULL DEFAULT '',"
        " last_error TEXT NOT NULL DEFAULT '',"
        " UNIQUE (endpoint_id, event_position));"
        "CREATE INDEX webhook_deliveries_endpoint"
        " ON webhook_deliveries(endpoint_id, state, single_try, event_position);"
        "CREATE INDEX webhook_deliveries_case ON webhook_deliveries(case_id);"
        "CREATE INDEX webhook_deliveries_event ON webhook_deliveries(event_position);",
    };
    return steps;
}

std::string migration_text(const std::string& step, Dialect dialect) {
    struct Type {
        const char* name;
        const char* sqlite;
        const char* postgres;
    };
    static const Type types[] = {
        {"{int64}", "INTEGER", "BIGINT"},
        {"{bytes}", "BLOB", "BYTEA"},
        {"{serial}", "INTEGER PRIMARY KEY AUTOINCREMENT", "BIGSERIAL PRIMARY KEY"},
        {"{report_bytes_lz4}", "",
         "DO $$ BEGIN"
         " EXECUTE 'ALTER TABLE report_bytes ALTER COLUMN scan_bytes SET COMPRESSION lz4';"
         " EXCEPTION WHEN feature_not_supported THEN NULL;"
         " END $$"},
    };
    std::string text;
    for (size_t at = 0; at < step.size();) {
        const Type* found = nullptr;
        if (step[at] == '{') {
            for (const Type& type : types) {
                if (step.compare(at, std::char_traits<char>::length(type.name), type.name) == 0) {
                    found = &type;
                }
            }
        }
        if (!found) {
            text += step[at++];
            continue;
        }
        text += dialect == Dialect::Sqlite ? found->sqlite : found->postgres;
        at += std::char_traits<char>::length(found->name);
    }
    return text;
}

}  // namespace store
