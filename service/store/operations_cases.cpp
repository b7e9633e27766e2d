// Cases: a new one, one read, the lists (the console's with each case's last report), closing,
// deleting, and the retention purge of the reports of cases that ended long enough ago.
#include "service/store/rows.h"

namespace store {

// Stores the case and its "case.created" event in one transaction, so neither exists without the
// other. The report count starts at 0, whatever the record holds.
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
    // run_all leaves its transaction open when a statement fails; without this rollback the next
    // begin on the connection would meet it.
    if (status != StoreStatus::Ok) db_->rollback();
    return status;
}

StoreStatus Store::find_case(const std::string& id, CaseRecord& out) {
    std::vector<SqlRow> rows;
    if (db_->run(kFindCase, {sql_text(id)}, &rows) != StoreStatus::Ok) {
        return StoreStatus::Failed;
    }
    if (rows.empty()) return StoreStatus::NotFound;
    RowReader row(rows[0]);
    read_case(row, out);
    return StoreStatus::Ok;
}

StoreStatus Store::list_cases(CaseFilter filter, std::vector<CaseRecord>& out) {
    std::vector<SqlRow> rows;
    // The one parameter does both jobs: 'all' makes the first test true for every row, any other
    // text is compared with the state. The id settles the order of cases created at the same time.
    if (db_->run("SELECT " + kCaseColumns +
                     " FROM cases c WHERE $1 = 'all' OR c.state = $1 ORDER BY c.created_at, c.id",
                 {sql_text(filter_text(filter))}, &rows) != StoreStatus::Ok) {
        return StoreStatus::Failed;
    }
    std::vector<CaseRecord> cases(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        RowReader row(rows[i]);
        read_case(row, cases[i]);
    }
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
        RowReader row(rows[i]);
        read_case(row, listed[i].record);
        // A case without a report has NULLs in the summary columns. Both branches must move past
        // the same number of columns, or published_at below would be read from the wrong one.
        if (row.next_present()) {
            read_summary(row, listed[i].latest.emplace());
        } else {
            row.skip(kSummaryColumnCount);
        }
        // Only whether the column is NULL matters here, so the time is read as text and not
        // parsed.
        listed[i].result_published = row.optional_text().has_value();
    }
    out = std::move(listed);
    return StoreStatus::Ok;
}

StoreStatus Store::latest_reports(const CaseQuery& query, int64_t limit,
                                  std::vector<LatestReport>& out) {
    std::vector<SqlParam> params = listing_params(query);
    // The limit is bound as $3, so listing_params must give exactly two parameters.
    params.push_back(sql_integer(limit));
    std::vector<SqlRow> rows;
    // The inner join to report_bytes drops cases that have no report, which list_cases keeps, so
    // the limit counts only cases with something to return.
    if (db_->run("SELECT c.id, r.scan_id, b.scan_bytes" + kListedCases +
                     " JOIN report_bytes b ON b.report_id = r.id" + kListedWhereAndOrder +
                     " LIMIT $3",
                 params, &rows) != StoreStatus::Ok) {
        return StoreStatus::Failed;
    }
    std::vector<LatestReport> reports(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        RowReader row(rows[i]);
        reports[i] = {row.text(), row.text(), row.text()};
    }
    out = std::move(reports);
    return StoreStatus::Ok;
}

StoreStatus Store::close_case(const std::string& id, int64_t now) {
    return in_transaction(*db_, [&] {
        // Closing a closed case changes nothing and says nothing again.
        int64_t changed = 0;
        // The state test makes a second closing match no row, so the first closing time stands and
        // no second event is written.
        if (db_->run("UPDATE cases SET state = 'closed', closed_at = COALESCE(closed_at, $1)"
                     " WHERE id = $2 AND state = 'open'",
                     {sql_integer(now), sql_text(id)}, nullptr, &changed) != StoreStatus::Ok) {
            return StoreStatus::Failed;
        }
        // No changed row means either a case already closed, which is Ok, or no such case; this
        // second query tells them apart.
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
        // in_transaction already holds the transaction, so run_all must neither begin nor commit;
        // the event is committed with the new state.
        return db_->run_all(event, false, false);
    });
}

StoreStatus Store::delete_case(const std::string& id) {
    const StoreStatus deleted = in_transaction(*db_, [&] {
        // The reports' bytes go with their rows (ON DELETE CASCADE), the events' deliveries
        // with their events; what is left of the case is one event that says it was deleted.
        std::vector<SqlRow> rows;
        // The counter is a column of the case's own row, so it has to be read before the deletes.
        // If it stands at 7, the deletion event gets 8.
        if (db_->run("SELECT event_sequence FROM cases WHERE id = $1", {sql_text(id)}, &rows) !=
            StoreStatus::Ok) {
            return StoreStatus::Failed;
        }
        if (rows.empty()) return StoreStatus::NotFound;
        const int64_t sequence = RowReader(rows[0]).number() + 1;
        std::vector<SqlStatement> statements = {
            {"DELETE FROM webhook_deliveries WHERE case_id = $1", {sql_text(id)}, {}},
            {"DELETE FROM events WHERE case_id = $1", {sql_text(id)}, {}},
            {"DELETE FROM reports WHERE case_id = $1", {sql_text(id)}, {}},
            {"DELETE FROM cases WHERE id = $1", {sql_text(id)}, {}}};
        // Appended after the deletes, so that the removal of the case's events can't take this one
        // with it.
        add_deleted_event_statements(db_->dialect(), id, sequence, case_data(id),
                                     now_milliseconds(), statements);
        return db_->run_all(statements, false, false);
    });
    // after_delete runs once the transaction has committed. If it fails, its status is returned
    // although the case is already gone.
    if (deleted != StoreStatus::Ok) return deleted;
    return db_->after_delete();
}

StoreStatus Store::purge_reports(int64_t closed_before, uint64_t& deleted) {
    // A case that expired and was never closed ended then, as if closed.
    int64_t changed = 0;
    // With closed_before 1000, a case closed at 900 has ended, and so has an open one that expired
    // at 1000. An open case without an expiry stays, since a comparison with NULL is not true. The
    // case rows themselves are kept.
    static const std::string kEnded =
        " IN (SELECT id FROM cases WHERE (state = 'closed' AND closed_at <= $1) OR expires_at <= $1)";
    const StoreStatus status = in_transaction(*db_, [&] {
        // The events of those reports go with them (their deliveries with the events).
        if (db_->run("DELETE FROM events WHERE case_id" + kEnded, {sql_integer(closed_before)},
                     nullptr) != StoreStatus::Ok) {
            return StoreStatus::Failed;
        }
        // Only this statement fills the count, so it gives reports, not events or the rows that
        // cascade from them.
        return db_->run("DELETE FROM reports WHERE case_id" + kEnded, {sql_integer(closed_before)},
                        nullptr, &changed);
    });
    if (status != StoreStatus::Ok) return status;
    // Set before after_delete, so the caller has the count even when that call fails; if the
    // transaction fails, it is left untouched.
    deleted = static_cast<uint64_t>(changed);
    return deleted == 0 ? StoreStatus::Ok : db_->after_delete();
}

}  // namespace store
