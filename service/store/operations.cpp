// The store's typed operations, written once for both databases over the back end's
// parameterised statements, one file per area: the intake's batch (operations_batch.cpp),
// cases, the technician's result, reports, accounts and their sessions, the audit trail; here
// the parameters, the store itself and its schema. Where the two dialects differ (row locks),
// the text says so.
#include <ctime>

#include "service/store/rows.h"

namespace store {

// Statements run in list order, and each one's rows land in its own entry, so a caller can match
// results to statements by index. The first failure ends the run without a rollback, so whoever
// opened the transaction has to end it. With begin_first alone the transaction stays open on
// success too, as lock_cases needs.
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
// Only the view is kept, so the caller's bytes must outlive the run of the statement. A null data
// pointer is swapped for an empty literal, so that an empty value is still passed as a real
// pointer of length 0.
SqlParam sql_borrowed_bytes(std::string_view value) {
    return {
        SqlParam::Kind::Bytes, 0, {}, value.data() != nullptr ? value : std::string_view("", 0)};
}
SqlParam sql_integer(int64_t value) {
    return {SqlParam::Kind::Integer, value, {}, {}};
}
// A present 0 stays the integer 0; only an absent value becomes the default SqlParam, as
// add_insert passes for a report without an edition.
SqlParam sql_optional(const std::optional<int64_t>& value) {
    return value ? sql_integer(*value) : SqlParam{};
}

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
    // Each step has a transaction of its own, so a failure keeps the steps before it and the next
    // start resumes there. With version 4 recorded and six steps, 1 to 4 return at once and 5 and
    // 6 run.
    for (size_t version = 1; version <= steps.size() && status == StoreStatus::Ok; ++version) {
        status = in_transaction(*db_, [&] {
            int applied = 0;
            if (schema_version(applied) != StoreStatus::Ok) return StoreStatus::Failed;
            if (applied >= static_cast<int>(version)) return StoreStatus::Ok;
            const std::string text = migration_text(steps[version - 1], dialect);
            // On SQLite step 5 expands to an empty text: no script runs, but its row is still
            // written, which keeps the numbering equal in both databases.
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
    // A new database has no rows and reads as 0, so it starts at step 1.
    if (db_->run("SELECT COALESCE(MAX(version), 0) FROM schema_migrations", {}, &rows) !=
            StoreStatus::Ok ||
        rows.empty()) {
        return StoreStatus::Failed;
    }
    version = static_cast<int>(RowReader(rows[0]).number());
    return StoreStatus::Ok;
}

StoreStatus Store::ping() {
    return db_->run("SELECT 1", {}, nullptr);
}

// A commit may now return before it is on disk, so a crash of the machine can lose the latest
// ones.
StoreStatus Store::relax_durability() {
    return db_->script(db_->dialect() == Dialect::Sqlite ? "PRAGMA synchronous=NORMAL"
                                                         : "SET synchronous_commit = off");
}
}  // namespace store
