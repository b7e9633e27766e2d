// The technician's result for the customer: its draft saved, published and withdrawn.
#include "service/store/rows.h"

namespace store {

// Keeps a case's result in one case_results row that holds the draft and the published text side
// by side: saving changes the draft, publishing copies it across, and withdrawing clears only the
// published copy. The writers run inside in_transaction and judge by the number of changed rows
// which case they are in. Publishing, and a withdrawal that really removes something, add their
// event in the same transaction, so that change and event are stored together or not at all.
// Reading gives Ok and a default record when there is no row, even for an unknown case.
StoreStatus Store::find_result(const std::string& case_id, ResultRecord& out) {
    std::vector<SqlRow> rows;
    if (db_->run("SELECT draft_text, draft_saved_at, published_text, published_at, edited_by"
                 " FROM case_results WHERE case_id = $1",
                 {sql_text(case_id)}, &rows) != StoreStatus::Ok) {
        return StoreStatus::Failed;
    }
    ResultRecord found;
    if (!rows.empty()) {
        RowReader row(rows[0]);
        // Braced initialisers are evaluated left to right, so these reads take the columns in
        // SELECT order; ordinary function arguments would not promise that.
        found = {row.optional_text(), row.optional_number(), row.optional_text(),
                 row.optional_number(), row.optional_text()};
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
        // A row was already there and now holds the new draft; its published text is untouched.
        if (changed > 0) return StoreStatus::Ok;
        // The first draft of the case (the case must exist: its key is a reference).
        std::vector<SqlRow> rows;
        if (db_->run("SELECT id FROM cases WHERE id = $1", {sql_text(case_id)}, &rows) !=
            StoreStatus::Ok) {
            return StoreStatus::Failed;
        }
        // Checked before the insert, which for a missing case would break the reference and come
        // back as Duplicate from SQLite or Failed from PostgreSQL.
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
        // The draft stays in place after the copy, so publishing again without a new save
        // succeeds, stamps a new time and adds another event.
        if (db_->run("UPDATE case_results SET published_text = draft_text, published_at = $1,"
                     " edited_by = $2 WHERE case_id = $3 AND draft_text IS NOT NULL",
                     {sql_integer(now), sql_text(account), sql_text(case_id)}, nullptr,
                     &changed) != StoreStatus::Ok) {
            return StoreStatus::Failed;
        }
        // Zero means no row or a row without a draft. in_transaction commits on NotFound too, but
        // nothing has been changed here.
        if (changed == 0) return StoreStatus::NotFound;
        std::vector<SqlStatement> event;
        add_event_statements(db_->dialect(), "result.published", case_id, case_data(case_id),
                             now_milliseconds(), event);
        // Both flags are false because in_transaction has already begun and will commit; a failure
        // here rolls the publication back as well.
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
        // Withdrawing twice shows the two paths: the first call changes 1 row and adds the event,
        // the second changes 0, goes on to the update of edited_by and returns Ok without another
        // event.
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
        // An existing case that never had a result is Ok with nothing written.
        return rows.empty() ? StoreStatus::NotFound : StoreStatus::Ok;
    });
}

}  // namespace store
