// PostgreSQL back end: one libpq connection with synchronous_commit=on, every value passed as
// a parameter. Rows that a submission reads are locked (SELECT ... FOR UPDATE), so that
// several service instances on one database serialise per case.
#include <libpq-fe.h>

#include <cstdlib>
#include <cstring>

#include "service/store/store.h"

namespace {

struct ConnectionCloser {
    void operator()(PGconn* connection) const { PQfinish(connection); }
};
using UniqueConnection = std::unique_ptr<PGconn, ConnectionCloser>;

struct ResultClearer {
    void operator()(PGresult* result) const { PQclear(result); }
};
using UniqueResult = std::unique_ptr<PGresult, ResultClearer>;

// Held while migrating, so that instances starting together apply each step once.
constexpr const char* kMigrationLock = "7340127716400431";

const char* const kMigrations[] = {
    // 1: cases and their reports.
    "CREATE TABLE cases ("
    " id TEXT PRIMARY KEY,"
    " token_sha256 BYTEA NOT NULL,"
    " note TEXT NOT NULL DEFAULT '',"
    " state TEXT NOT NULL CHECK (state IN ('open', 'closed')),"
    " created_at BIGINT NOT NULL,"
    " expires_at BIGINT,"
    " closed_at BIGINT,"
    " report_count BIGINT NOT NULL DEFAULT 0);"
    "CREATE TABLE reports ("
    " id BIGSERIAL PRIMARY KEY,"
    " case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,"
    " scan_id TEXT NOT NULL,"
    " scan_bytes BYTEA NOT NULL,"
    " scan_sha256 BYTEA NOT NULL,"
    " received_at BIGINT NOT NULL,"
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
    " created_at BIGINT NOT NULL);"
    "CREATE TABLE console_sessions ("
    " id_sha256 TEXT PRIMARY KEY,"
    " account TEXT NOT NULL REFERENCES accounts(name) ON DELETE CASCADE,"
    " created_at BIGINT NOT NULL,"
    " last_seen BIGINT NOT NULL,"
    " address TEXT NOT NULL);"
    "CREATE INDEX console_sessions_account ON console_sessions(account);"
    "CREATE TABLE audit_events ("
    " id BIGSERIAL PRIMARY KEY,"
    " time BIGINT NOT NULL,"
    " account TEXT NOT NULL DEFAULT '',"
    " address TEXT NOT NULL DEFAULT '',"
    " kind TEXT NOT NULL,"
    " case_id TEXT NOT NULL DEFAULT '',"
    " detail TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX audit_events_kind ON audit_events(kind, id);",
};

// One parameter: text, or bytes sent in binary form.
struct Param {
    std::string value;
    bool binary = false;
    bool null = false;
};
Param text(const std::string& value) {
    return {value, false, false};
}
Param bytes(const std::string& value) {
    return {value, true, false};
}
Param number(int64_t value) {
    return {std::to_string(value), false, false};
}
Param optional_number(const std::optional<int64_t>& value) {
    return value ? number(*value) : Param{"", false, true};
}

class PostgresStore final : public Store {
  public:
    explicit PostgresStore(UniqueConnection connection) : connection_(std::move(connection)) {}

    StoreStatus migrate() override {
        if (!query("SELECT pg_advisory_lock($1)", {number(std::atoll(kMigrationLock))},
                   PGRES_TUPLES_OK)) {
            return StoreStatus::Failed;
        }
        const StoreStatus status = migrate_locked();
        const std::string reason = error_;
        query("SELECT pg_advisory_unlock($1)", {number(std::atoll(kMigrationLock))},
              PGRES_TUPLES_OK);
        error_ = reason;
        return status;
    }

    StoreStatus schema_version(int& version) override {
        UniqueResult result =
            query("SELECT COALESCE(MAX(version), 0) FROM schema_migrations", {}, PGRES_TUPLES_OK);
        if (!result) return StoreStatus::Failed;
        version = std::atoi(PQgetvalue(result.get(), 0, 0));
        return StoreStatus::Ok;
    }

    StoreStatus ping() override {
        if (PQstatus(connection_.get()) != CONNECTION_OK) PQreset(connection_.get());
        return query("SELECT 1", {}, PGRES_TUPLES_OK) ? StoreStatus::Ok : StoreStatus::Failed;
    }

    StoreStatus begin() override {
        // A connection lost since the last transaction is opened again before this one.
        if (PQstatus(connection_.get()) != CONNECTION_OK) PQreset(connection_.get());
        return command("BEGIN");
    }
    StoreStatus commit() override { return command("COMMIT"); }
    void rollback() override {
        if (PQtransactionStatus(connection_.get()) != PQTRANS_IDLE) command("ROLLBACK");
    }

    // No FOR UPDATE: a locked row makes the transaction write (and wait for its commit to
    // reach the disk), which a refused code for a case that does not exist would not.
    StoreStatus find_case(const std::string& id, CaseRecord& out) override {
        UniqueResult result =
            query("SELECT id, token_sha256, state, expires_at FROM cases WHERE id = $1", {text(id)},
                  PGRES_TUPLES_OK);
        if (!result) return StoreStatus::Failed;
        if (PQntuples(result.get()) == 0) return StoreStatus::NotFound;
        out.id = PQgetvalue(result.get(), 0, 0);
        out.token_sha256 = bytea(result.get(), 0, 1);
        out.state = std::strcmp(PQgetvalue(result.get(), 0, 2), "open") == 0 ? CaseState::Open
                                                                             : CaseState::Closed;
        out.expires_at = optional_value(result.get(), 0, 3);
        return StoreStatus::Ok;
    }

    StoreStatus lock_case(const std::string& id, CaseRecord& out) override {
        UniqueResult result = query(
            "SELECT id, token_sha256, note, state, created_at, expires_at, closed_at, report_count"
            " FROM cases WHERE id = $1 FOR UPDATE",
            {text(id)}, PGRES_TUPLES_OK);
        if (!result) return StoreStatus::Failed;
        if (PQntuples(result.get()) == 0) return StoreStatus::NotFound;
        read_case(result.get(), 0, out);
        return StoreStatus::Ok;
    }

    StoreStatus find_report(const std::string& case_id, const std::string& scan_id,
                            std::string& sha256_out) override {
        UniqueResult result =
            query("SELECT scan_sha256 FROM reports WHERE case_id = $1 AND scan_id = $2",
                  {text(case_id), text(scan_id)}, PGRES_TUPLES_OK);
        if (!result) return StoreStatus::Failed;
        if (PQntuples(result.get()) == 0) return StoreStatus::NotFound;
        sha256_out = bytea(result.get(), 0, 0);
        return StoreStatus::Ok;
    }

    StoreStatus insert_report(const ReportRecord& r) override {
        const StoreStatus inserted = command(
            "INSERT INTO reports (case_id, scan_id, scan_bytes, scan_sha256, received_at,"
            " client_address, scan_time, agent_version, machine, os, scan_status)"
            " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)",
            {text(r.case_id), text(r.scan_id), bytes(r.scan_bytes), bytes(r.scan_sha256),
             number(r.received_at), text(r.client_address), text(r.scan_time),
             text(r.agent_version), text(r.machine), text(r.os), text(r.scan_status)});
        if (inserted != StoreStatus::Ok) return inserted;
        return command("UPDATE cases SET report_count = report_count + 1 WHERE id = $1",
                       {text(r.case_id)});
    }

    StoreStatus insert_case(const CaseRecord& c) override {
        return command(
            "INSERT INTO cases (id, token_sha256, note, state, created_at, expires_at, closed_at,"
            " report_count) VALUES ($1, $2, $3, $4, $5, $6, $7, 0)",
            {text(c.id), bytes(c.token_sha256), text(c.note),
             text(c.state == CaseState::Open ? "open" : "closed"), number(c.created_at),
             optional_number(c.expires_at), optional_number(c.closed_at)});
    }

    StoreStatus list_cases(CaseFilter filter, std::vector<CaseRecord>& out) override {
        const char* wanted = filter == CaseFilter::All    ? "all"
                             : filter == CaseFilter::Open ? "open"
                                                          : "closed";
        UniqueResult result = query(
            "SELECT id, token_sha256, note, state, created_at, expires_at, closed_at, report_count"
            " FROM cases WHERE $1 = 'all' OR state = $1 ORDER BY created_at, id",
            {text(wanted)}, PGRES_TUPLES_OK);
        if (!result) return StoreStatus::Failed;
        std::vector<CaseRecord> cases(static_cast<size_t>(PQntuples(result.get())));
        for (size_t row = 0; row < cases.size(); ++row) {
            read_case(result.get(), static_cast<int>(row), cases[row]);
        }
        out = std::move(cases);
        return StoreStatus::Ok;
    }

    StoreStatus close_case(const std::string& id, int64_t now) override {
        UniqueResult result = query(
            "UPDATE cases SET state = 'closed', closed_at = COALESCE(closed_at, $1) WHERE id = $2",
            {number(now), text(id)}, PGRES_COMMAND_OK);
        if (!result) return StoreStatus::Failed;
        return std::strcmp(PQcmdTuples(result.get()), "0") == 0 ? StoreStatus::NotFound
                                                                : StoreStatus::Ok;
    }

    StoreStatus delete_case(const std::string& id) override {
        if (begin() != StoreStatus::Ok) return StoreStatus::Failed;
        if (command("DELETE FROM reports WHERE case_id = $1", {text(id)}) != StoreStatus::Ok) {
            return fail_transaction();
        }
        UniqueResult result =
            query("DELETE FROM cases WHERE id = $1", {text(id)}, PGRES_COMMAND_OK);
        if (!result) return fail_transaction();
        const bool found = std::strcmp(PQcmdTuples(result.get()), "0") != 0;
        if (commit() != StoreStatus::Ok) return fail_transaction();
        return found ? StoreStatus::Ok : StoreStatus::NotFound;
    }

    StoreStatus purge_reports(int64_t closed_before, uint64_t& deleted) override {
        // A case that expired and was never closed ended then, as if closed.
        UniqueResult result = query(
            "DELETE FROM reports WHERE case_id IN (SELECT id FROM cases WHERE"
            " (state = 'closed' AND closed_at <= $1) OR expires_at <= $1)",
            {number(closed_before)}, PGRES_COMMAND_OK);
        if (!result) return StoreStatus::Failed;
        deleted = std::strtoull(PQcmdTuples(result.get()), nullptr, 10);
        return StoreStatus::Ok;
    }

    StoreStatus list_reports(const std::string& case_id, std::vector<ReportRecord>& out) override {
        UniqueResult result = query(
            "SELECT case_id, scan_id, scan_bytes, scan_sha256, received_at, client_address,"
            " scan_time, agent_version, machine, os, scan_status FROM reports WHERE case_id = $1"
            " ORDER BY id",
            {text(case_id)}, PGRES_TUPLES_OK);
        if (!result) return StoreStatus::Failed;
        PGresult* res = result.get();
        std::vector<ReportRecord> reports(static_cast<size_t>(PQntuples(res)));
        for (size_t i = 0; i < reports.size(); ++i) {
            const int row = static_cast<int>(i);
            ReportRecord& r = reports[i];
            r.case_id = PQgetvalue(res, row, 0);
            r.scan_id = PQgetvalue(res, row, 1);
            r.scan_bytes = bytea(res, row, 2);
            r.scan_sha256 = bytea(res, row, 3);
            r.received_at = std::atoll(PQgetvalue(res, row, 4));
            r.client_address = PQgetvalue(res, row, 5);
            r.scan_time = PQgetvalue(res, row, 6);
            r.agent_version = PQgetvalue(res, row, 7);
            r.machine = PQgetvalue(res, row, 8);
            r.os = PQgetvalue(res, row, 9);
            r.scan_status = PQgetvalue(res, row, 10);
        }
        out = std::move(reports);
        return StoreStatus::Ok;
    }

    StoreStatus run_sql(const std::string& sql, const std::vector<SqlValue>& params,
                        std::vector<SqlRow>* rows, int64_t* changes) override {
        std::vector<const char*> values;
        std::vector<int> lengths;
        for (const SqlValue& value : params) {
            values.push_back(value ? value->c_str() : nullptr);
            lengths.push_back(value ? static_cast<int>(value->size()) : 0);
        }
        if (PQstatus(connection_.get()) != CONNECTION_OK) PQreset(connection_.get());
        UniqueResult result(PQexecParams(connection_.get(), sql.c_str(),
                                         static_cast<int>(values.size()), nullptr, values.data(),
                                         lengths.data(), nullptr, 0));
        const ExecStatusType status = PQresultStatus(result.get());
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
            const char* state =
                result ? PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) : nullptr;
            error_ = PQerrorMessage(connection_.get());
            while (!error_.empty() && error_.back() == '\n') error_.pop_back();
            return state && std::strcmp(state, "23505") == 0 ? StoreStatus::Duplicate
                                                             : StoreStatus::Failed;
        }
        PGresult* res = result.get();
        if (rows) {
            std::vector<SqlRow> found(static_cast<size_t>(PQntuples(res)));
            for (int row = 0; row < PQntuples(res); ++row) {
                for (int column = 0; column < PQnfields(res); ++column) {
                    found[static_cast<size_t>(row)].emplace_back(
                        PQgetisnull(res, row, column) ? SqlValue()
                                                      : SqlValue(PQgetvalue(res, row, column)));
                }
            }
            *rows = std::move(found);
        }
        if (changes) *changes = std::atoll(PQcmdTuples(res));
        return StoreStatus::Ok;
    }

    const std::string& last_error() const override { return error_; }

  private:
    StoreStatus migrate_locked() {
        if (command("CREATE TABLE IF NOT EXISTS schema_migrations ("
                    " version INTEGER PRIMARY KEY, applied_at BIGINT NOT NULL)") !=
            StoreStatus::Ok) {
            return StoreStatus::Failed;
        }
        int applied = 0;
        if (schema_version(applied) != StoreStatus::Ok) return StoreStatus::Failed;
        const int newest = static_cast<int>(sizeof kMigrations / sizeof kMigrations[0]);
        for (int version = applied + 1; version <= newest; ++version) {
            if (command("BEGIN") != StoreStatus::Ok) return StoreStatus::Failed;
            // Several statements in one text: the simple protocol, no parameters.
            UniqueResult step(PQexec(connection_.get(), kMigrations[version - 1]));
            if (PQresultStatus(step.get()) != PGRES_COMMAND_OK) {
                error_ = PQerrorMessage(connection_.get());
                return fail_transaction();
            }
            if (command("INSERT INTO schema_migrations (version, applied_at) VALUES ($1,"
                        " EXTRACT(EPOCH FROM now())::BIGINT)",
                        {number(version)}) != StoreStatus::Ok) {
                return fail_transaction();
            }
            if (commit() != StoreStatus::Ok) return fail_transaction();
        }
        return StoreStatus::Ok;
    }

    StoreStatus fail_transaction() {
        const std::string reason = error_;
        rollback();
        error_ = reason;
        return StoreStatus::Failed;
    }

    UniqueResult query(const char* sql, const std::vector<Param>& params, ExecStatusType expected) {
        std::vector<const char*> values;
        std::vector<int> lengths;
        std::vector<int> formats;
        for (const Param& p : params) {
            values.push_back(p.null ? nullptr : p.value.data());
            lengths.push_back(static_cast<int>(p.value.size()));
            formats.push_back(p.binary ? 1 : 0);
        }
        UniqueResult result(PQexecParams(connection_.get(), sql, static_cast<int>(params.size()),
                                         nullptr, values.data(), lengths.data(), formats.data(),
                                         0));
        if (PQresultStatus(result.get()) != expected) {
            const char* state =
                result ? PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) : nullptr;
            last_state_ = state ? state : "";
            error_ = PQerrorMessage(connection_.get());
            while (!error_.empty() && error_.back() == '\n') error_.pop_back();
            return nullptr;
        }
        last_state_.clear();
        return result;
    }

    StoreStatus command(const char* sql, const std::vector<Param>& params = {}) {
        if (query(sql, params, PGRES_COMMAND_OK)) return StoreStatus::Ok;
        return last_state_ == "23505" ? StoreStatus::Duplicate : StoreStatus::Failed;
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
    static std::optional<int64_t> optional_value(PGresult* result, int row, int column) {
        if (PQgetisnull(result, row, column)) return std::nullopt;
        return std::atoll(PQgetvalue(result, row, column));
    }
    static void read_case(PGresult* result, int row, CaseRecord& out) {
        out.id = PQgetvalue(result, row, 0);
        out.token_sha256 = bytea(result, row, 1);
        out.note = PQgetvalue(result, row, 2);
        out.state = std::strcmp(PQgetvalue(result, row, 3), "open") == 0 ? CaseState::Open
                                                                         : CaseState::Closed;
        out.created_at = std::atoll(PQgetvalue(result, row, 4));
        out.expires_at = optional_value(result, row, 5);
        out.closed_at = optional_value(result, row, 6);
        out.report_count = std::atoll(PQgetvalue(result, row, 7));
    }

    UniqueConnection connection_;
    std::string error_;
    std::string last_state_;
};

}  // namespace

std::unique_ptr<Store> open_postgres_store(const std::string& conninfo, std::string& error) {
    UniqueConnection connection(PQconnectdb(conninfo.c_str()));
    if (!connection || PQstatus(connection.get()) != CONNECTION_OK) {
        error = connection ? PQerrorMessage(connection.get()) : "out of memory";
        while (!error.empty() && error.back() == '\n') error.pop_back();
        return nullptr;
    }
    // A commit returns only once it is on disk (and on a synchronous standby, where one is set).
    UniqueResult result(
        PQexec(connection.get(), "SET synchronous_commit = on; SET client_min_messages = warning"));
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
        error = PQerrorMessage(connection.get());
        return nullptr;
    }
    return std::make_unique<PostgresStore>(std::move(connection));
}
