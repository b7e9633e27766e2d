// SQLite back end: one connection, WAL journal with synchronous=FULL so that a commit is on
// disk before it returns, and secure_delete so that a deleted case leaves no bytes behind: the
// freed pages are overwritten, and after a delete the write-ahead log is checkpointed and
// truncated, since its frames still hold the pages as they were. The database files are the
// service's alone (0600, whatever the umask), in a directory made 0700 when it is made here.
// Statements are prepared once per connection and kept. The log is copied into the database
// file by a thread of its own (below), never by a commit.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "service/store/database.h"

namespace store {

namespace {

struct DatabaseCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using UniqueDatabase = std::unique_ptr<sqlite3, DatabaseCloser>;

struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using UniqueStatement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// A kept statement is reset and its values cleared however its use ends, so that it holds no
// read transaction open and no bytes of the last call.
class StatementUse {
  public:
    explicit StatementUse(sqlite3_stmt* statement) : statement_(statement) {}
    ~StatementUse() {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;
    sqlite3_stmt* get() const { return statement_; }

  private:
    sqlite3_stmt* statement_;
};

// $N is SQLite's named parameter "$N"; ?N is the numbered one the text means.
std::string numbered_parameters(const std::string& sql) {
    std::string text = sql;
    for (size_t at = text.find('$'); at != std::string::npos; at = text.find('$', at + 1)) {
        if (at + 1 < text.size() && text[at + 1] >= '0' && text[at + 1] <= '9') text[at] = '?';
    }
    return text;
}

// Frames in the write-ahead log past which it is copied into the database file (SQLite's own
// default for a commit that does it itself).
constexpr int kCheckpointFrames = 1000;
// Passive copies in a row while the log keeps growing under them.
constexpr int kCheckpointRounds = 16;

// Copies the write-ahead log into the database file on a thread of its own, for every
// connection of this process to one file. A commit that leaves the log long only wakes it:
// copying and syncing megabytes would otherwise hold the writer, and every submission waiting
// for the next commit, for as long. Passive copies never wait for a reader or the writer; the
// log goes on growing meanwhile, and is started again from its beginning by the next commit
// once all of it is in the database file and no reader still needs it.
class Checkpointer {
  public:
    explicit Checkpointer(std::string path) : path_(std::move(path)) {}
    ~Checkpointer() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
    }
    Checkpointer(const Checkpointer&) = delete;
    Checkpointer& operator=(const Checkpointer&) = delete;

    // The one of this file, made on first use; the connections to it keep it.
    static std::shared_ptr<Checkpointer> of(const std::string& path) {
        static std::mutex mutex;
        static std::map<std::string, std::weak_ptr<Checkpointer>> made;
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = made.begin(); it != made.end();) {
            it = it->second.expired() && it->first != path ? made.erase(it) : std::next(it);
        }
        std::shared_ptr<Checkpointer> found = made[path].lock();
        if (!found) {
            found = std::make_shared<Checkpointer>(path);
            made[path] = found;
        }
        return found;
    }

    // After a commit (SQLite's log hook): frames is the log's length.
    static int committed(void* checkpointer, sqlite3*, const char*, int frames) {
        if (frames >= kCheckpointFrames) static_cast<Checkpointer*>(checkpointer)->wake();
        return SQLITE_OK;
    }

  private:
    void wake() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
            due_ = true;
            if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        }
        wake_.notify_one();
    }

    void run() {
        UniqueDatabase db;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || due_; });
                if (stopping_) return;
                due_ = false;
            }
            if (!db) db = open();
            if (!db) continue;  // tried again at the next wake
            int copied_before = -1;
            for (int round = 0; round < kCheckpointRounds; ++round) {
                int frames = 0;
                int copied = 0;
                if (sqlite3_wal_checkpoint_v2(db.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames,
                                              &copied) != SQLITE_OK) {
                    break;
                }
                // All of it copied, or a reader holds the rest where it is.
                if (copied >= frames || copied == copied_before) break;
                copied_before = copied;
            }
        }
    }

    UniqueDatabase open() const {
        sqlite3* raw = nullptr;
        const int rc = sqlite3_open_v2(path_.c_str(), &raw,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        UniqueDatabase db(raw);
        if (rc != SQLITE_OK) return nullptr;
        // The database file is synced before the log is started again.
        if (sqlite3_exec(db.get(), "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr) !=
            SQLITE_OK) {
            return nullptr;
        }
        return db;
    }

    const std::string path_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool due_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

class SqliteDatabase final : public Database {
  public:
    SqliteDatabase(UniqueDatabase db, std::shared_ptr<Checkpointer> checkpointer)
        : checkpointer_(std::move(checkpointer)), db_(std::move(db)) {}

    Dialect dialect() const override { return Dialect::Sqlite; }

    StoreStatus run(const std::string& sql, const std::vector<SqlParam>& params,
                    std::vector<SqlRow>* rows, int64_t* changes) override {
        sqlite3_stmt* prepared = statement(sql);
        if (!prepared) return StoreStatus::Failed;
        StatementUse use(prepared);
        sqlite3_stmt* s = use.get();
        for (size_t i = 0; i < params.size(); ++i) bind(s, static_cast<int>(i + 1), params[i]);
        std::vector<SqlRow> found;
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            if (!rows) continue;
            SqlRow row;
            for (int column = 0; column < sqlite3_column_count(s); ++column) {
                row.push_back(column_value(s, column));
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

    // Statements run outside a transaction share one read transaction: one snapshot, and the
    // log's read lock taken once rather than by each of them.
    StoreStatus run_all(std::vector<SqlStatement>& statements, bool begin_first,
                        bool commit_after) override {
        if (begin_first || commit_after || statements.size() < 2 ||
            !sqlite3_get_autocommit(db_.get())) {
            return Database::run_all(statements, begin_first, commit_after);
        }
        if (exec("BEGIN") != StoreStatus::Ok) return StoreStatus::Failed;
        const StoreStatus status = Database::run_all(statements, false, false);
        if (status != StoreStatus::Ok) {
            rollback();
            return status;
        }
        return exec("COMMIT");
    }

    StoreStatus script(const std::string& sql) override { return exec(sql.c_str()); }

    // IMMEDIATE: the write lock is taken at once, so that the reads of the transaction see
    // what it will write over.
    StoreStatus begin() override { return exec("BEGIN IMMEDIATE"); }
    StoreStatus commit() override { return exec("COMMIT"); }
    void rollback() override {
        if (sqlite3_get_autocommit(db_.get())) return;
        const std::string reason = error_;
        exec("ROLLBACK");
        error_ = reason;
    }

    StoreStatus lock_schema() override { return StoreStatus::Ok; }
    void unlock_schema() override {}

    // Copies every frame of the write-ahead log into the database file and cuts the log to
    // zero bytes: a log that is only restarted keeps old frames (the deleted report's pages
    // among them) until they happen to be overwritten. Waits, within the busy time-out, for
    // readers of older snapshots to finish.
    StoreStatus after_delete() override {
        sqlite3_stmt* checkpoint = statement("PRAGMA wal_checkpoint(TRUNCATE)");
        if (!checkpoint) return StoreStatus::Failed;
        StatementUse use(checkpoint);
        if (sqlite3_step(checkpoint) != SQLITE_ROW) return failed();
        if (sqlite3_column_int(checkpoint, 0) != 0) {
            error_ =
                "the data is deleted, but the write-ahead log could not be emptied yet (a reader "
                "held the database); the next delete or retention run empties it";
            return StoreStatus::Failed;
        }
        return StoreStatus::Ok;
    }

    const std::string& last_error() const override { return error_; }

  private:
    StoreStatus failed() {
        error_ = sqlite3_errmsg(db_.get());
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
    // The statement of this text, prepared on its first use; nullptr after a failure.
    sqlite3_stmt* statement(const std::string& sql) {
        const auto kept = statements_.find(sql);
        if (kept != statements_.end()) return kept->second.get();
        const std::string text = numbered_parameters(sql);
        sqlite3_stmt* prepared = nullptr;
        if (sqlite3_prepare_v3(db_.get(), text.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &prepared,
                               nullptr) != SQLITE_OK) {
            sqlite3_finalize(prepared);
            failed();
            return nullptr;
        }
        return statements_.emplace(sql, UniqueStatement(prepared)).first->second.get();
    }
    // Text and bytes are bound where they are (SQLITE_STATIC), not copied: the parameters
    // outlive the statement's run, and the bindings are cleared when it ends.
    static void bind(sqlite3_stmt* s, int index, const SqlParam& param) {
        const std::string_view value = param.value();
        switch (param.kind) {
            case SqlParam::Kind::Null:
                sqlite3_bind_null(s, index);
                break;
            case SqlParam::Kind::Integer:
                sqlite3_bind_int64(s, index, param.number);
                break;
            case SqlParam::Kind::Text:
                sqlite3_bind_text(s, index, value.data(), static_cast<int>(value.size()),
                                  SQLITE_STATIC);
                break;
            case SqlParam::Kind::Bytes:
                sqlite3_bind_blob(s, index, value.data(), static_cast<int>(value.size()),
                                  SQLITE_STATIC);
                break;
        }
    }
    static std::optional<std::string> column_value(sqlite3_stmt* s, int column) {
        switch (sqlite3_column_type(s, column)) {
            case SQLITE_NULL:
                return std::nullopt;
            case SQLITE_BLOB: {
                const void* data = sqlite3_column_blob(s, column);
                const int size = sqlite3_column_bytes(s, column);
                return data ? std::string(static_cast<const char*>(data), static_cast<size_t>(size))
                            : std::string();
            }
            default: {
                const unsigned char* text = sqlite3_column_text(s, column);
                const int size = sqlite3_column_bytes(s, column);
                return text ? std::string(reinterpret_cast<const char*>(text),
                                          static_cast<size_t>(size))
                            : std::string();
            }
        }
    }

    // Outlives the connection, whose log hook points to it (members are destroyed in reverse
    // order).
    std::shared_ptr<Checkpointer> checkpointer_;
    UniqueDatabase db_;
    std::string error_;
    // Finalized before the connection is closed.
    std::unordered_map<std::string, UniqueStatement> statements_;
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

// How long a statement waits for another connection's write lock before it fails.
constexpr int64_t kBusyTimeoutUs = 10'000'000;

// Waits for another connection's lock in short steps (50 µs doubling to 1 ms), so that a
// writer resumes within a millisecond of the lock's release: SQLite's own time-out sleeps up
// to 100 ms at a time, which turns each short overlap of the service's two writers (the
// intake's and the webhooks' sender's) into a long pause of the intake.
int wait_for_lock(void*, int count) {
    const int64_t step = std::min<int64_t>(1000, int64_t{50} << std::min(count, 5));
    // The time waited so far, the sum of the steps before this one: 50, 100, 200, 400, 800,
    // then 1000 each.
    const int64_t waited =
        count <= 5 ? 50 * ((int64_t{1} << count) - 1) : 1550 + int64_t{1000} * (count - 5);
    if (waited >= kBusyTimeoutUs) return 0;
    std::this_thread::sleep_for(std::chrono::microseconds(step));
    return 1;
}

}  // namespace

std::unique_ptr<Database> open_sqlite_database(const std::string& path, std::string& error) {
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
    sqlite3_busy_handler(db.get(), wait_for_lock, nullptr);
    // A new database gets 16 KiB pages (an existing one keeps its own): a report of tens of
    // kilobytes then fills two or three pages instead of a dozen, and each commit writes and
    // later checkpoints that many fewer pages.
    for (const char* pragma :
         {"PRAGMA page_size=16384", "PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL",
          "PRAGMA foreign_keys=ON", "PRAGMA secure_delete=ON"}) {
        char* message = nullptr;
        if (sqlite3_exec(db.get(), pragma, nullptr, nullptr, &message) != SQLITE_OK) {
            error = message ? message : "could not set up the database";
            sqlite3_free(message);
            return nullptr;
        }
    }
    // The commit that leaves the log long wakes the copier instead of copying it itself.
    std::shared_ptr<Checkpointer> checkpointer = Checkpointer::of(path);
    sqlite3_wal_hook(db.get(), &Checkpointer::committed, checkpointer.get());
    return std::make_unique<SqliteDatabase>(std::move(db), std::move(checkpointer));
}

std::unique_ptr<Store> open_sqlite_store(const std::string& path, std::string& error) {
    std::unique_ptr<Database> database = open_sqlite_database(path, error);
    return database ? std::make_unique<Store>(std::move(database)) : nullptr;
}

}  // namespace store
