// The audit trail: one row, several in one transaction, and a page of it.
#include "service/store/rows.h"

namespace store {

StoreStatus Store::insert_audit(const AuditEvent& e) {
    return db_->run(
        "INSERT INTO audit_events (time, account, address, kind, case_id, detail)"
        " VALUES ($1, $2, $3, $4, $5, $6)",
        {sql_integer(e.time), sql_text(e.account), sql_text(e.address), sql_text(e.kind),
         sql_text(e.case_id), sql_text(e.detail)},
        nullptr);
}

StoreStatus Store::insert_audits(const std::vector<AuditEvent>& events) {
    // An empty list returns before a transaction is opened for nothing.
    if (events.empty()) return StoreStatus::Ok;
    return in_transaction(*db_, [&] {
        for (const AuditEvent& event : events) {
            // One failed row fails the whole transaction, so the events are stored together or not
            // at all.
            if (insert_audit(event) != StoreStatus::Ok) return StoreStatus::Failed;
        }
        return StoreStatus::Ok;
    });
}

StoreStatus Store::audit_page(const AuditQuery& query, std::vector<AuditRecord>& out) {
    std::vector<SqlRow> rows;
    // Pages run from newest to oldest by id. When a page ends at id 41, passing 41 as before_id
    // continues with 40 and below; without it the bound is INT64_MAX, which starts at the newest.
    // An empty kind matches every kind. The columns are lowered before LIKE, so the pattern has to
    // be in lower case to match letters.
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
        RowReader row(rows[i]);
        // The first number is the row's id; the inner braces then take the event's fields in the
        // order of the SELECT.
        records[i] = {row.number(),
                      {row.number(), row.text(), row.text(), row.text(), row.text(), row.text()}};
    }
    out = std::move(records);
    return StoreStatus::Ok;
}

}  // namespace store
