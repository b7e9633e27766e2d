// Inside store/ only: each back end's parameterised statement primitive, over which the
// operations_*.cpp files write every typed operation once for both databases. Nothing
// outside store/ (tests aside) sees SQL.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/store/store.h"

namespace store {

enum class Dialect { Sqlite, Postgres };

// One parameter of a statement: NULL, a whole number, text, or bytes (BLOB / BYTEA).
struct SqlParam {
    enum class Kind { Null, Integer, Text, Bytes };
    Kind kind = Kind::Null;
    int64_t number = 0;
    std::string text;           // Text and Bytes
    std::string_view borrowed;  // Bytes of the caller's instead (data() set), not copied
    std::string_view value() const {
        return borrowed.data() != nullptr ? borrowed : std::string_view(text);
    }
};
SqlParam sql_text(std::string value);
SqlParam sql_bytes(std::string value);
// Bytes left where they are (a stored report): they must outlive the statement's run.
SqlParam sql_borrowed_bytes(std::string_view value);
SqlParam sql_integer(int64_t value);
SqlParam sql_optional(const std::optional<int64_t>& value);

// A row read back: each column's bytes (a number as its decimal text, bytes as they are
// stored), nullopt for NULL.
using SqlRow = std::vector<std::optional<std::string>>;

// One statement of several run together: its text, its parameters, and the rows it read.
struct SqlStatement {
    std::string sql;
    std::vector<SqlParam> params;
    std::vector<SqlRow> rows;
};

class Database {
  public:
    virtual ~Database() = default;
    virtual Dialect dialect() const = 0;

    // One statement with placeholders $1, $2 ... (SQLite reads them as ?1, ?2 ...). rows and
    // changes may be null. Duplicate when a unique key would be broken; outside a transaction
    // the statement is its own.
    virtual StoreStatus run(const std::string& sql, const std::vector<SqlParam>& params,
                            std::vector<SqlRow>* rows, int64_t* changes = nullptr) = 0;
    // Statements run in order as one exchange with the server where the back end has one
    // (PostgreSQL: a pipeline, one round trip for all of them). With begin, a write
    // transaction begins before the first, as begin() does; with commit, it is committed after
    // the last. The first that fails ends the run (the rest are not run) and gives its status;
    // the caller then rolls back.
    virtual StoreStatus run_all(std::vector<SqlStatement>& statements, bool begin, bool commit);
    // Several statements without parameters (a migration step).
    virtual StoreStatus script(const std::string& sql) = 0;

    // A write transaction; SQLite takes its write lock at once, so that what the
    // transaction reads is what it writes over.
    virtual StoreStatus begin() = 0;
    virtual StoreStatus commit() = 0;
    virtual void rollback() = 0;

    // Held around the migrations, so that instances starting together apply each step once
    // (PostgreSQL: an advisory lock; SQLite: each step's write transaction suffices).
    virtual StoreStatus lock_schema() = 0;
    virtual void unlock_schema() = 0;

    // After rows were deleted: what the back end does so that no copy of them stays where it
    // keeps pages as they were (SQLite: its write-ahead log, checkpointed and truncated).
    // Failed when that could not be done yet; the rows are deleted either way.
    virtual StoreStatus after_delete() = 0;

    virtual const std::string& last_error() const = 0;
};

// Taken first by a PostgreSQL transaction that writes events, so that events take their
// positions in the order they commit (a transaction-level advisory lock).
inline const std::string kEventOrderLock = "SELECT pg_advisory_xact_lock(7340127716400432)";

// The statements that write one event in the transaction they join, appended to `out`: on a
// case, its sequence counted on the case's row. On PostgreSQL the first event of a transaction
// locks its case's row and then takes the order lock; the case of any later event in the same
// transaction must be locked already (the intake's batch locks its cases first).
void add_event_statements(Dialect dialect, const std::string& type,
                          const std::optional<std::string>& case_id, const std::string& data,
                          int64_t now_ms, std::vector<SqlStatement>& out);

// The event that a case was deleted, in the transaction that deleted it (which holds its row):
// its id and its next sequence, and nothing else of it.
void add_deleted_event_statements(Dialect dialect, const std::string& case_id, int64_t sequence,
                                  const std::string& data, int64_t now_ms,
                                  std::vector<SqlStatement>& out);

std::unique_ptr<Database> open_sqlite_database(const std::string& path, std::string& error);
std::unique_ptr<Database> open_postgres_database(const std::string& conninfo, std::string& error);

// The table of the steps applied, made before the first step (written as a step is).
const std::string& migration_table();
// The migration list: step N (1-based) brings the schema from version N-1 to N. Each step is
// written once, with {int64}, {bytes} and {serial} standing for the dialect's types.
const std::vector<std::string>& migration_steps();
// A step's text for one database: the types put in.
std::string migration_text(const std::string& step, Dialect dialect);

}  // namespace store
