// SQLite back end: one connection, WAL journal with synchronous=FULL so that a commit is on
// disk before it returns, and secure_delete so that a deleted case leaves no bytes behind: the
// freed pages are overwritten, and after a delete the write-ahead log is checkpointed and
// truncated, since its frames still hold the pages as they were. The database files are the
// service's alone (0600, whatever the umask), in a directory made 0700 when it is made here.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "service/store/store.h"

namespace {

struct DatabaseCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using UniqueDatabase = std::unique_ptr<sqlite3, DatabaseCloser>;

struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using UniqueStatement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Versioned schema steps; a step is never changed once released, only new ones are added.
const char* const kMigrations[] = {
    // 1: cases and their reports.
    "CREATE TABLE cases ("
    " id TEXT PRIMARY KEY,"
    " token_sha256 BLOB NOT NULL,"
    " note TEXT NOT NULL DEFAULT '',"
    " state TEXT NOT NULL CHECK (state IN ('open', 'closed')),"
    " created_at INTEGER NOT NULL,"
    " expires_at INTEGER,"
    " closed_at INTEGER,"
    " report_count INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE reports ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,"
    " scan_id TEXT NOT NULL,"
    " scan_bytes BLOB NOT NULL,"
    " scan_sha256 BLOB NOT NULL,"
    " received_at INTEGER NOT NULL,"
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
    " created_at INTEGER NOT NULL);"
    "CREATE TABLE console_sessions ("
    " id_sha256 TEXT PRIMARY KEY,"
    " account TEXT NOT NULL REFERENCES accounts(name) ON DELETE CASCADE,"
    " created_at INTEGER NOT NULL,"
    " last_seen INTEGER NOT NULL,"
    " address TEXT NOT NULL);"
    "CREATE INDEX console_sessions_account ON console_sessions(account);"
    "CREATE TABLE audit_events ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " time INTEGER NOT NULL,"
    " account TEXT NOT NULL DEFAULT '',"
    " address TEXT NOT NULL DEFAULT '',"
    " kind TEXT NOT NULL,"
    " case_id TEXT NOT NULL DEFAULT '',"
    " detail TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX audit_events_kind ON audit_events(kind, id);",
};

class SqliteStore final : public Store {
  public:
    explicit SqliteStore(UniqueDatabase db) : db_(std::move(db)) {}

    StoreStatus migrate() override {
        if (exec("CREATE TABLE IF NOT EXISTS schema_migrations ("
                 " version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL)") != StoreStatus::Ok) {
            return StoreStatus::Failed;
        }
        const int newest = static_cast<int>(sizeof kMigrations / sizeof kMigrations[0]);
        for (int version = 1; version <= newest; ++version) {
            if (exec("BEGIN IMMEDIATE") != StoreStatus::Ok) return StoreStatus::Failed;
            int applied = 0;
            if (schema_version(applied) != StoreStatus::Ok) return fail_transaction();
            if (applied >= version) {
                if (exec("COMMIT") != StoreStatus::Ok) return fail_transaction();
                continue;
            }
            if (exec(kMigrations[version - 1]) != StoreStatus::Ok) return fail_transaction();
            UniqueStatement statement = prepare(
                "INSERT INTO schema_migrations (version, applied_at) VALUES (?, "
                "CAST(strftime('%s','now') AS INTEGER))");
            if (!statement) return fail_transaction();
            sqlite3_bind_int(statement.get(), 1, version);
            if (step_done(statement.get()) != StoreStatus::Ok) return fail_transaction();
            if (exec("COMMIT") != StoreStatus::Ok) return fail_transaction();
        }
        return StoreStatus::Ok;
    }

    StoreStatus schema_version(int& version) override {
        UniqueStatement statement =
            prepare("SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
        if (!statement) return StoreStatus::Failed;
        if (sqlite3_step(statement.get()) != SQLITE_ROW) return failed();
        version = sqlite3_column_int(statement.get(), 0);
        return StoreStatus::Ok;
    }

    StoreStatus ping() override {
        UniqueStatement statement = prepare("SELECT 1 FROM schema_migrations LIMIT 1");
        if (!statement) return StoreStatus::Failed;
        const int rc = sqlite3_step(statement.get());
        return rc == SQLITE_ROW || rc == SQLITE_DONE ? StoreStatus::Ok : failed();
    }

    // IMMEDIATE: the write lock is taken at once, so that the reads of the transaction see
    // what it will write over.
    StoreStatus begin() override { return exec("BEGIN IMMEDIATE"); }
    StoreStatus commit() override { return exec("COMMIT"); }
    void rollback() override {
        if (!sqlite3_get_autocommit(db_.get())) exec("ROLLBACK");
    }

    StoreStatus find_case(const std::string& id, CaseRecord& out) override {
        UniqueStatement statement =
            prepare("SELECT id, token_sha256, state, expires_at FROM cases WHERE id = ?");
        if (!statement) return StoreStatus::Failed;
        bind_text(statement.get(), 1, id);
        const int rc = sqlite3_step(statement.get());
        if (rc == SQLITE_DONE) return StoreStatus::NotFound;
        if (rc != SQLITE_ROW) return failed();
        out.id = column_bytes(statement.get(), 0);
        out.token_sha256 = column_bytes(statement.get(), 1);
        out.state =
            column_bytes(statement.get(), 2) == "open" ? CaseState::Open : CaseState::Closed;
        out.expires_at = column_optional(statement.get(), 3);
        return StoreStatus::Ok;
    }

    StoreStatus lock_case(const std::string& id, CaseRecord& out) override {
        UniqueStatement statement = prepare(
            "SELECT id, token_sha256, note, state, created_at, expires_at, closed_at,"
            " report_count FROM cases WHERE id = ?");
        if (!statement) return StoreStatus::Failed;
        bind_text(statement.get(), 1, id);
        const int rc = sqlite3_step(statement.get());
        if (rc == SQLITE_DONE) return StoreStatus::NotFound;
        if (rc != SQLITE_ROW) return failed();
        read_case(statement.get(), out);
        return StoreStatus::Ok;
    }

    StoreStatus find_report(const std::string& case_id, const std::string& scan_id,
                            std::string& sha256_out) override {
        UniqueStatement statement =
            prepare("SELECT scan_sha256 FROM reports WHERE case_id = ? AND scan_id = ?");
        if (!statement) return StoreStatus::Failed;
        bind_text(statement.get(), 1, case_id);
        bind_text(statement.get(), 2, scan_id);
        const int rc = sqlite3_step(statement.get());
        if (rc == SQLITE_DONE) return StoreStatus::NotFound;
        if (rc != SQLITE_ROW) return failed();
        sha256_out = column_bytes(statement.get(), 0);
        return StoreStatus::Ok;
    }

    StoreStatus insert_report(const ReportRecord& report) override {
        UniqueStatement statement = prepare(
            "INSERT INTO reports (case_id, scan_id, scan_bytes, scan_sha256, received_at,"
            " client_address, scan_time, agent_version, machine, os, scan_status)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        if (!statement) return StoreStatus::Failed;
        sqlite3_stmt* s = statement.get();
        bind_text(s, 1, report.case_id);
        bind_text(s, 2, report.scan_id);
        bind_blob(s, 3, report.scan_bytes);
        bind_blob(s, 4, report.scan_sha256);
        sqlite3_bind_int64(s, 5, report.received_at);
        bind_text(s, 6, report.client_address);
        bind_text(s, 7, report.scan_time);
        bind_text(s, 8, report.agent_version);
        bind_text(s, 9, report.machine);
        bind_text(s, 10, report.os);
        bind_text(s, 11, report.scan_status);
        const StoreStatus inserted = step_done(s);
        if (inserted != StoreStatus::Ok) return inserted;
        UniqueStatement count =
            prepare("UPDATE cases SET report_count = report_count + 1 WHERE id = ?");
        if (!count) return StoreStatus::Failed;
        bind_text(count.get(), 1, report.case_id);
        return step_done(count.get());
    }

    StoreStatus insert_case(const CaseRecord& record) override {
        UniqueStatement statement = prepare(
            "INSERT INTO cases (id, token_sha256, note, state, created_at, expires_at, closed_at,"
            " report_count) VALUES (?, ?, ?, ?, ?, ?, ?, 0)");
        if (!statement) return StoreStatus::Failed;
        sqlite3_stmt* s = statement.get();
        bind_text(s, 1, record.id);
        bind_blob(s, 2, record.token_sha256);
        bind_text(s, 3, record.note);
        bind_text(s, 4, record.state == CaseState::Open ? "open" : "closed");
        sqlite3_bind_int64(s, 5, record.created_at);
        bind_optional(s, 6, record.expires_at);
        bind_optional(s, 7, record.closed_at);
        return step_done(s);
    }

    StoreStatus list_cases(CaseFilter filter, std::vector<CaseRecord>& out) override {
        UniqueStatement statement = prepare(
            "SELECT id, token_sha256, note, state, created_at, expires_at, closed_at,"
            " report_count FROM cases WHERE ? = 'all' OR state = ? ORDER BY created_at, id");
        if (!statement) return StoreStatus::Failed;
        const char* wanted = filter == CaseFilter::All    ? "all"
                             : filter == CaseFilter::Open ? "open"
                                                          : "closed";
        bind_text(statement.get(), 1, wanted);
        bind_text(statement.get(), 2, wanted);
        std::vector<CaseRecord> cases;
        int rc;
        while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
            CaseRecord record;
            read_case(statement.get(), record);
            cases.push_back(std::move(record));
        }
        if (rc != SQLITE_DONE) return failed();
        out = std::move(cases);
        return StoreStatus::Ok;
    }

    StoreStatus close_case(const std::string& id, int64_t now) override {
        UniqueStatement statement = prepare(
            "UPDATE cases SET state = 'closed', closed_at = COALESCE(closed_at, ?) WHERE id = ?");
        if (!statement) return StoreStatus::Failed;
        sqlite3_bind_int64(statement.get(), 1, now);
        bind_text(statement.get(), 2, id);
        const StoreStatus status = step_done(statement.get());
        if (status != StoreStatus::Ok) return status;
        return sqlite3_changes(db_.get()) == 0 ? StoreStatus::NotFound : StoreStatus::Ok;
    }

    StoreStatus delete_case(const std::string& id) override {
        const StoreStatus deleted = delete_case_rows(id);
        if (deleted != StoreStatus::Ok) return deleted;
        return truncate_log();
    }

    StoreStatus purge_reports(int64_t closed_before, uint64_t& deleted) override {
        // A case that expired and was never closed ended then, as if closed.
        UniqueStatement statement = prepare(
            "DELETE FROM reports WHERE case_id IN (SELECT id FROM cases WHERE"
            " (state = 'closed' AND closed_at <= ?1) OR expires_at <= ?1)");
        if (!statement) return StoreStatus::Failed;
        sqlite3_bind_int64(statement.get(), 1, closed_before);
        const StoreStatus status = step_done(statement.get());
        if (status != StoreStatus::Ok) return status;
        deleted = static_cast<uint64_t>(sqlite3_changes(db_.get()));
        return deleted == 0 ? StoreStatus::Ok : truncate_log();
    }

  private:
    StoreStatus delete_case_rows(const std::string& id) {
        if (begin() != StoreStatus::Ok) return StoreStatus::Failed;
        UniqueStatement reports = prepare("DELETE FROM reports WHERE case_id = ?");
        if (!reports) return fail_transaction();
        bind_text(reports.get(), 1, id);
        if (step_done(reports.get()) != StoreStatus::Ok) return fail_transaction();
        UniqueStatement cases = prepare("DELETE FROM cases WHERE id = ?");
        if (!cases) return fail_transaction();
        bind_text(cases.get(), 1, id);
        if (step_done(cases.get()) != StoreStatus::Ok) return fail_transaction();
        const bool found = sqlite3_changes(db_.get()) != 0;
        if (commit() != StoreStatus::Ok) return fail_transaction();
        return found ? StoreStatus::Ok : StoreStatus::NotFound;
    }

    // Copies every frame of the write-ahead log into the database file and cuts the log to
    // zero bytes: a log that is only restarted keeps old frames (the deleted report's pages
    // among them) until they happen to be overwritten. Waits, within the busy time-out, for
    // readers of older snapshots to finish.
    StoreStatus truncate_log() {
        UniqueStatement statement = prepare("PRAGMA wal_checkpoint(TRUNCATE)");
        if (!statement) return StoreStatus::Failed;
        if (sqlite3_step(statement.get()) != SQLITE_ROW) return failed();
        if (sqlite3_column_int(statement.get(), 0) != 0) {
            error_ =
                "the data is deleted, but the write-ahead log could not be emptied yet (a reader "
                "held the database); the next delete or retention run empties it";
            return StoreStatus::Failed;
        }
        return StoreStatus::Ok;
    }

  public:
    StoreStatus list_reports(const std::string& case_id, std::vector<ReportRecord>& out) override {
        UniqueStatement statement = prepare(
            "SELECT case_id, scan_id, scan_bytes, scan_sha256, received_at, client_address,"
            " scan_time, agent_version, machine, os, scan_status FROM reports WHERE case_id = ?"
            " ORDER BY id");
        if (!statement) return StoreStatus::Failed;
        bind_text(statement.get(), 1, case_id);
        std::vector<ReportRecord> reports;
        int rc;
        while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
            sqlite3_stmt* s = statement.get();
            ReportRecord r;
            r.case_id = column_bytes(s, 0);
            r.scan_id = column_bytes(s, 1);
            r.scan_bytes = column_bytes(s, 2);
            r.scan_sha256 = column_bytes(s, 3);
            r.received_at = sqlite3_column_int64(s, 4);
            r.client_address = column_bytes(s, 5);
            r.scan_time = column_bytes(s, 6);
            r.agent_version = column_bytes(s, 7);
            r.machine = column_bytes(s, 8);
            r.os = column_bytes(s, 9);
            r.scan_status = column_bytes(s, 10);
            reports.push_back(std::move(r));
        }
        if (rc != SQLITE_DONE) return failed();
        out = std::move(reports);
        return StoreStatus::Ok;
    }

    StoreStatus run_sql(const std::string& sql, const std::vector<SqlValue>& params,
                        std::vector<SqlRow>* rows, int64_t* changes) override {
        // $N is SQLite's named parameter "$N"; ?N is the numbered one the text means.
        std::string text = sql;
        for (size_t at = text.find('$'); at != std::string::npos; at = text.find('$', at + 1)) {
            if (at + 1 < text.size() && text[at + 1] >= '0' && text[at + 1] <= '9') text[at] = '?';
        }
        UniqueStatement statement = prepare(text.c_str());
        if (!statement) return StoreStatus::Failed;
        sqlite3_stmt* s = statement.get();
        for (size_t i = 0; i < params.size(); ++i) {
            if (params[i]) {
                bind_text(s, static_cast<int>(i + 1), *params[i]);
            } else {
                sqlite3_bind_null(s, static_cast<int>(i + 1));
            }
        }
        std::vector<SqlRow> found;
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            SqlRow row;
            for (int column = 0; column < sqlite3_column_count(s); ++column) {
                if (sqlite3_column_type(s, column) == SQLITE_NULL) {
                    row.emplace_back(std::nullopt);
                } else {
                    const unsigned char* value = sqlite3_column_text(s, column);
                    row.emplace_back(
                        std::string(reinterpret_cast<const char*>(value),
                                    static_cast<size_t>(sqlite3_column_bytes(s, column))));
                }
            }
            found.push_back(std::move(row));
        }
        if (rc == SQLITE_CONSTRAINT) {
            failed();
            return StoreStatus::Duplicate;
        }
        if (rc != SQLITE_DONE) return failed();
        if (rows) *rows = std::move(found);
        if (changes) *changes = sqlite3_changes(db_.get());
        return StoreStatus::Ok;
    }

    const std::string& last_error() const override { return error_; }

  private:
    StoreStatus failed() {
        error_ = sqlite3_errmsg(db_.get());
        return StoreStatus::Failed;
    }
    StoreStatus fail_transaction() {
        const std::string reason = error_;
        rollback();
        error_ = reason;
        return StoreStatus::Failed;
    }
    StoreStatus exec(const char* sql) {
        char* message = nullptr;
        if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &message) == SQLITE_OK) {
            return StoreStatus::Ok;
        }
        error_ = message ? message : "sqlite3_exec failed";
        sqlite3_free(message);
        return StoreStatus::Failed;
    }
    UniqueStatement prepare(const char* sql) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_.get(), sql, -1, &statement, nullptr) != SQLITE_OK) {
            failed();
            return nullptr;
        }
        return UniqueStatement(statement);
    }
    StoreStatus step_done(sqlite3_stmt* statement) {
        const int rc = sqlite3_step(statement);
        if (rc == SQLITE_DONE) return StoreStatus::Ok;
        if (rc == SQLITE_CONSTRAINT) {
            failed();
            return StoreStatus::Duplicate;
        }
        return failed();
    }
    static void bind_text(sqlite3_stmt* s, int index, const std::string& text) {
        sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    static void bind_blob(sqlite3_stmt* s, int index, const std::string& bytes) {
        sqlite3_bind_blob(s, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    }
    static void bind_optional(sqlite3_stmt* s, int index, const std::optional<int64_t>& value) {
        if (value) {
            sqlite3_bind_int64(s, index, *value);
        } else {
            sqlite3_bind_null(s, index);
        }
    }
    static std::string column_bytes(sqlite3_stmt* s, int column) {
        const void* data = sqlite3_column_blob(s, column);
        const int size = sqlite3_column_bytes(s, column);
        return data ? std::string(static_cast<const char*>(data), static_cast<size_t>(size))
                    : std::string();
    }
    static std::optional<int64_t> column_optional(sqlite3_stmt* s, int column) {
        if (sqlite3_column_type(s, column) == SQLITE_NULL) return std::nullopt;
        return sqlite3_column_int64(s, column);
    }
    static void read_case(sqlite3_stmt* s, CaseRecord& out) {
        out.id = column_bytes(s, 0);
        out.token_sha256 = column_bytes(s, 1);
        out.note = column_bytes(s, 2);
        out.state = column_bytes(s, 3) == "open" ? CaseState::Open : CaseState::Closed;
        out.created_at = sqlite3_column_int64(s, 4);
        out.expires_at = column_optional(s, 5);
        out.closed_at = column_optional(s, 6);
        out.report_count = sqlite3_column_int64(s, 7);
    }

    UniqueDatabase db_;
    std::string error_;
};

// The directories above the database that are missing, made 0700 (the umask can only take
// bits away). False with a reason when one cannot be made.
bool make_private_directories(const std::string& path, std::string& error) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string directory = path.substr(0, slash);
        if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "cannot make the directory " + directory + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// SQLite makes its files 0644 less the umask, and the log and shared-memory files with the
// mode of the database file. The database file is made here first, 0600, so that all three
// are the owner's only; one of ours left readable by others (by an earlier version) is
// narrowed.
bool make_private_files(const std::string& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    if (errno != EEXIST) {
        error = "cannot make the database file: " + std::string(std::strerror(errno));
        return false;
    }
    // By path, never by opening them: closing any descriptor of a file drops every POSIX lock
    // this process holds on it, the locks of its other connections to the database among them.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const std::string file = path + suffix;
        struct stat info {};
        if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
            info.st_uid != ::geteuid() || (info.st_mode & 077) == 0) {
            continue;
        }
        if (::chmod(file.c_str(), info.st_mode & 0700) != 0) {
            error = "cannot make " + file + " private: " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

}  // namespace

std::unique_ptr<Store> open_sqlite_store(const std::string& path, std::string& error) {
    if (path != ":memory:" &&
        (!make_private_directories(path, error) || !make_private_files(path, error))) {
        return nullptr;
    }
    sqlite3* raw = nullptr;
    const int rc =
        sqlite3_open_v2(path.c_str(), &raw,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    UniqueDatabase db(raw);
    if (rc != SQLITE_OK) {
        error = raw ? sqlite3_errmsg(raw) : "out of memory";
        return nullptr;
    }
    // Another connection's write lock is waited for, not reported as an error.
    sqlite3_busy_timeout(db.get(), 10000);
    for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL",
                               "PRAGMA foreign_keys=ON", "PRAGMA secure_delete=ON"}) {
        char* message = nullptr;
        if (sqlite3_exec(db.get(), pragma, nullptr, nullptr, &message) != SQLITE_OK) {
            error = message ? message : "could not set up the database";
            sqlite3_free(message);
            return nullptr;
        }
    }
    return std::make_unique<SqliteStore>(std::move(db));
}
