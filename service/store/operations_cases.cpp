// Cases: a new one, one read, the lists (the console's with each case's last report), closing,
// deleting, and the retention purge of the reports of cases that ended long enough ago.
#include "service/store/rows.h"

StoreStatus Store::insert_case(const CaseRecord& c) {
    return db_->run(
        "INSERT INTO cases (id, token_sha256, note, state, created_at, expires_at, closed_at,"
        " report_count) VALUES ($1, $2, $3, $4, $5, $6, $7, 0)",
        {sql_text(c.id), sql_bytes(c.token_sha256), sql_text(c.note),
         sql_text(c.state == CaseState::Open ? "open" : "closed"), sql_integer(c.created_at),
         sql_optional(c.expires_at), sql_optional(c.closed_at)},
        nullptr);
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
        if (row.next_present()) {
            read_summary(row, listed[i].latest.emplace());
        } else {
            row.skip(kSummaryColumnCount);
        }
        listed[i].result_published = row.optional_text().has_value();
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
        RowReader row(rows[i]);
        reports[i] = {row.text(), row.text(), row.text()};
    }
    out = std::move(reports);
    return StoreStatus::Ok;
}

StoreStatus Store::close_case(const std::string& id, int64_t now) {
    int64_t changed = 0;
    const StoreStatus status = db_->run(
        "UPDATE cases SET state = 'closed', closed_at = COALESCE(closed_at, $1) WHERE id = $2",
        {sql_integer(now), sql_text(id)}, nullptr, &changed);
    if (status != StoreStatus::Ok) return status;
    return changed == 0 ? StoreStatus::NotFound : StoreStatus::Ok;
}

StoreStatus Store::delete_case(const std::string& id) {
    const StoreStatus deleted = in_transaction(*db_, [&] {
        // The reports' bytes go with their rows (ON DELETE CASCADE).
        if (db_->run("DELETE FROM reports WHERE case_id = $1", {sql_text(id)}, nullptr) !=
            StoreStatus::Ok) {
            return StoreStatus::Failed;
        }
        int64_t changed = 0;
        if (db_->run("DELETE FROM cases WHERE id = $1", {sql_text(id)}, nullptr, &changed) !=
            StoreStatus::Ok) {
            return StoreStatus::Failed;
        }
        return changed == 0 ? StoreStatus::NotFound : StoreStatus::Ok;
    });
    if (deleted != StoreStatus::Ok) return deleted;
    return db_->after_delete();
}

StoreStatus Store::purge_reports(int64_t closed_before, uint64_t& deleted) {
    // A case that expired and was never closed ended then, as if closed.
    int64_t changed = 0;
    const StoreStatus status = db_->run(
        "DELETE FROM reports WHERE case_id IN (SELECT id FROM cases WHERE"
        " (state = 'closed' AND closed_at <= $1) OR expires_at <= $1)",
        {sql_integer(closed_before)}, nullptr, &changed);
    if (status != StoreStatus::Ok) return status;
    deleted = static_cast<uint64_t>(changed);
    return deleted == 0 ? StoreStatus::Ok : db_->after_delete();
}
