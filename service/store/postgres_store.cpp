// PostgreSQL back end: one libpq connection with synchronous_commit=on, every value passed as
// a parameter (bytes in binary form). Each statement text is prepared once per connection and
// then only executed, so that the server parses and plans it once. Rows that a submission reads are
// locked (SELECT ... FOR UPDATE), so that several service instances on one database serialise per
// case.
#include <libpq-fe.h>

#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "service/store/database.h"

namespace store {

namespace {

// A commit returns only once it is on disk (and on a synchronous standby, where one is set).
bool apply_settings(PGconn* connection);

struct ConnectionCloser {
    void operator()(PGconn* connection) const { PQfinish(connection); }
};
using UniqueConnection = std::unique_ptr<PGconn, ConnectionCloser>;

struct ResultClearer {
    void operator()(PGresult* result) const { PQclear(result); }
};
using UniqueResult = std::unique_ptr<PGresult, ResultClearer>;

// Held while migrating, so that instances starting together apply each step once.
constexpr int64_t kMigrationLock = 7340127716400431;
// The type of bytea columns: read back in the text form's hex escape, unescaped here.
constexpr Oid kByteaOid = 17;

class PostgresDatabase final : public Database {
  public:
    explicit PostgresDatabase(UniqueConnection connection) : connection_(std::move(connection)) {}

    Dialect dialect() const override { return Dialect::Postgres; }

    StoreStatus run(const std::string& sql, const std::vector<SqlParam>& params,
                    std::vector<SqlRow>* rows, int64_t* changes) override {
        if (!session_ready(false)) return failed();
        const char* name = prepared(sql, static_cast<int>(params.size()));
        if (!name) return failed();
        Parameters values(params);
        UniqueResult result(PQexecPrepared(connection_.get(), name, values.count(),
                                           values.values.data(), values.lengths.data(),
                                           values.formats.data(), 0));
        const StoreStatus status = status_of(result.get());
        if (status != StoreStatus::Ok) return status;
        PGresult* res = result.get();
        if (rows) read_rows(res, *rows);
        if (changes) *changes = std::atoll(PQcmdTuples(res));
        return StoreStatus::Ok;
    }

    // One pipeline: every statement sent, then one synchronisation point, then every result
    // read in order. After a failure the server skips the rest up to that point.
    StoreStatus run_all(std::vector<SqlStatement>& statements, bool begin, bool commit) override {
        if (!session_ready(begin)) return failed();
        // Texts not yet prepared on this connection are prepared first, outside the pipeline.
        static const std::string kBegin = "BEGIN";
        static const std::string kCommit = "COMMIT";
        static const std::vector<SqlParam> kNone;
        struct Query {
            const char* name;
            const std::vector<SqlParam>* params;
            std::vector<SqlRow>* rows;
        };
        std::vector<Query> queries;
        queries.reserve(statements.size() + 2);
        if (begin) queries.push_back({prepared(kBegin, 0), &kNone, nullptr});
        for (SqlStatement& statement : statements) {
            statement.rows.clear();
            queries.push_back({prepared(statement.sql, static_cast<int>(statement.params.size())),
                               &statement.params, &statement.rows});
        }
        if (commit) queries.push_back({prepared(kCommit, 0), &kNone, nullptr});
        for (const Query& query : queries) {
            if (!query.name) return failed();
        }

        PGconn* connection = connection_.get();
        if (PQenterPipelineMode(connection) != 1) return failed();
        size_t sent = 0;
        for (; sent < queries.size(); ++sent) {
            Parameters values(*queries[sent].params);
            if (PQsendQueryPrepared(connection, queries[sent].name, values.count(),
                                    values.values.data(), values.lengths.data(),
                                    values.formats.data(), 0) != 1) {
                break;
            }
        }
        if (begin && sent > 0) in_transaction_ = true;
        StoreStatus status = StoreStatus::Ok;
        bool whole = sent == queries.size() && PQpipelineSync(connection) == 1;
        if (!whole) status = failed();
        // Each query's results end with a null; the synchronisation point ends the pipeline.
        for (size_t query = 0; whole;) {
            UniqueResult result(PQgetResult(connection));
            if (!result) {
                if (PQstatus(connection) != CONNECTION_OK || ++query > sent) whole = false;
                continue;
            }
            const ExecStatusType kind = PQresultStatus(result.get());
            if (kind == PGRES_PIPELINE_SYNC) break;
            if (kind == PGRES_PIPELINE_ABORTED || query >= sent) {
                if (status == StoreStatus::Ok) status = failed();
                continue;
            }
            const StoreStatus outcome = status_of(result.get());
            if (outcome != StoreStatus::Ok) {
                if (status == StoreStatus::Ok) status = outcome;
            } else if (queries[query].rows) {
                read_rows(result.get(), *queries[query].rows);
            }
        }
        // A pipeline left unfinished leaves the session unusable: it is opened again before
        // its next transaction.
        if (PQexitPipelineMode(connection) != 1) {
            settings_applied_ = false;
            if (status == StoreStatus::Ok) status = failed();
        }
        if (!whole && status == StoreStatus::Ok) status = failed();
        if (commit && status == StoreStatus::Ok) in_transaction_ = false;
        return status;
    }

    StoreStatus script(const std::string& sql) override {
        // Several statements in one text: the simple protocol, no parameters.
        UniqueResult result(PQexec(connection_.get(), sql.c_str()));
        if (PQresultStatus(result.get()) != PGRES_COMMAND_OK &&
            PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
            return failed();
        }
        return StoreStatus::Ok;
    }

    StoreStatus begin() override {
        if (!session_ready(true)) return failed();
        const StoreStatus status = run("BEGIN", {}, nullptr, nullptr);
        in_transaction_ = status == StoreStatus::Ok;
        return status;
    }
    StoreStatus commit() override {
        const StoreStatus status = run("COMMIT", {}, nullptr, nullptr);
        in_transaction_ = false;
        return status;
    }
    void rollback() override {
        in_transaction_ = false;
        // Nothing to undo when no transaction is open, or when the session is gone with it.
        const PGTransactionStatusType state = PQtransactionStatus(connection_.get());
        if (state == PQTRANS_IDLE || state == PQTRANS_UNKNOWN) return;
        const std::string reason = error_;
        run("ROLLBACK", {}, nullptr, nullptr);
        error_ = reason;
    }

    StoreStatus lock_schema() override {
        return run("SELECT pg_advisory_lock($1)", {sql_integer(kMigrationLock)}, nullptr, nullptr);
    }
    void unlock_schema() override {
        const std::string reason = error_;
        run("SELECT pg_advisory_unlock($1)", {sql_integer(kMigrationLock)}, nullptr, nullptr);
        error_ = reason;
    }

    // Deleted rows stay in the table files until vacuum reuses their space, and in the WAL
    // archives and backups a deployment keeps: README says so.
    StoreStatus after_delete() override { return StoreStatus::Ok; }

    const std::string& last_error() const override { return error_; }

  private:
    // A connection lost since the last statement is opened again, unless a transaction was
    // under way (what it did is gone; it fails and is retried by its caller); beginning: a
    // new transaction starts here, so none is. Nothing runs on a session without the
    // durable-commit setting.
    bool session_ready(bool beginning) {
        if ((beginning || !in_transaction_) &&
            (PQstatus(connection_.get()) != CONNECTION_OK || !settings_applied_)) {
            reopen();
        }
        return settings_applied_;
    }

    // A statement's parameters as libpq takes them: text in text form, which libpq reads up
    // to its NUL (an owned string's); bytes, borrowed or not, in binary form with their
    // length. Only valid while params is.
    struct Parameters {
        explicit Parameters(const std::vector<SqlParam>& params) : numbers(params.size()) {
            for (size_t i = 0; i < params.size(); ++i) {
                const SqlParam& p = params[i];
                std::string_view value = p.value();
                if (p.kind == SqlParam::Kind::Integer) {
                    numbers[i] = std::to_string(p.number);
                    value = numbers[i];
                }
                values.push_back(p.kind == SqlParam::Kind::Null ? nullptr : value.data());
                lengths.push_back(static_cast<int>(value.size()));
                formats.push_back(p.kind == SqlParam::Kind::Bytes ? 1 : 0);
            }
        }
        int count() const { return static_cast<int>(values.size()); }
        std::vector<std::string> numbers;
        std::vector<const char*> values;
        std::vector<int> lengths;
        std::vector<int> formats;
    };

    // Ok for a statement that ran; Duplicate when it would have broken a unique key.
    StoreStatus status_of(PGresult* result) {
        const ExecStatusType status = PQresultStatus(result);
        if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) return StoreStatus::Ok;
        const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
        failed();
        if (result && *PQresultErrorMessage(result) != '\0') {
            error_ = PQresultErrorMessage(result);
            while (!error_.empty() && error_.back() == '\n') error_.pop_back();
        }
        return state && std::strcmp(state, "23505") == 0 ? StoreStatus::Duplicate
                                                         : StoreStatus::Failed;
    }

    static void read_rows(PGresult* res, std::vector<SqlRow>& rows) {
        std::vector<SqlRow> found(static_cast<size_t>(PQntuples(res)));
        for (int row = 0; row < PQntuples(res); ++row) {
            SqlRow& out = found[static_cast<size_t>(row)];
            for (int column = 0; column < PQnfields(res); ++column) {
                if (PQgetisnull(res, row, column)) {
                    out.emplace_back(std::nullopt);
                } else if (PQftype(res, column) == kByteaOid) {
                    out.emplace_back(bytea(res, row, column));
                } else {
                    out.emplace_back(
                        std::string(PQgetvalue(res, row, column),
                                    static_cast<size_t>(PQgetlength(res, row, column))));
                }
            }
        }
        rows = std::move(found);
    }

    StoreStatus failed() {
        error_ = PQerrorMessage(connection_.get());
        while (!error_.empty() && error_.back() == '\n') error_.pop_back();
        return StoreStatus::Failed;
    }
    // A lost connection opened again: a new session, which has none of the prepared
    // statements and none of the settings of the old one.
    void reopen() {
        prepared_.clear();
        PQreset(connection_.get());
        settings_applied_ =
            PQstatus(connection_.get()) == CONNECTION_OK && apply_settings(connection_.get());
    }
    // The name of the prepared statement of this text, prepared on its first use on this
    // connection; nullptr when it could not be prepared (nothing is kept then).
    const char* prepared(const std::string& sql, int parameters) {
        const auto kept = prepared_.find(sql);
        if (kept != prepared_.end()) return kept->second.c_str();
        std::string name = "s" + std::to_string(prepared_.size() + 1);
        UniqueResult result(
            PQprepare(connection_.get(), name.c_str(), sql.c_str(), parameters, nullptr));
        if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) return nullptr;
        return prepared_.emplace(sql, std::move(name)).first->second.c_str();
    }
    static std::string bytea(PGresult* result, int row, int column) {
        size_t size = 0;
        unsigned char* raw = PQunescapeBytea(
            reinterpret_cast<const unsigned char*>(PQgetvalue(result, row, column)), &size);
        if (!raw) return {};
        std::string out(reinterpret_cast<const char*>(raw), size);
        PQfreemem(raw);
        return out;
    }

    UniqueConnection connection_;
    std::string error_;
    bool in_transaction_ = false;
    bool settings_applied_ = true;  // open_postgres_database applied them to the first session
    std::unordered_map<std::string, std::string> prepared_;  // statement text -> its name
};

bool apply_settings(PGconn* connection) {
    UniqueResult result(
        PQexec(connection, "SET synchronous_commit = on; SET client_min_messages = warning"));
    return PQresultStatus(result.get()) == PGRES_COMMAND_OK;
}

}  // namespace

std::unique_ptr<Database> open_postgres_database(const std::string& conninfo, std::string& error) {
    UniqueConnection connection(PQconnectdb(conninfo.c_str()));
    if (!connection || PQstatus(connection.get()) != CONNECTION_OK) {
        error = connection ? PQerrorMessage(connection.get()) : "out of memory";
        while (!error.empty() && error.back() == '\n') error.pop_back();
        return nullptr;
    }
    if (!apply_settings(connection.get())) {
        error = PQerrorMessage(connection.get());
        return nullptr;
    }
    return std::make_unique<PostgresDatabase>(std::move(connection));
}

std::unique_ptr<Store> open_postgres_store(const std::string& conninfo, std::string& error) {
    std::unique_ptr<Database> database = open_postgres_database(conninfo, error);
    return database ? std::make_unique<Store>(std::move(database)) : nullptr;
}

}  // namespace store
