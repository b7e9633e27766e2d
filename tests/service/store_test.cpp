// The same store tests against SQLite and, when VATRELUXINO_TEST_POSTGRES holds a connection
// string to a throw-away database, PostgreSQL: a behaviour that differs between them is a fault.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "service/cases/credentials.h"
#include "service/intake/committer.h"
#include "service/store/database.h"
#include "service/store/store.h"
#include "tests/service/fixtures/old_migrations.h"

namespace store {
namespace {

// An empty directory of this test process, made anew.
std::filesystem::path fresh_directory(const std::string& name) {
    const auto directory = std::filesystem::temp_directory_path() /
                           ("vatreluxino-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
    return directory;
}

std::string database_of(const std::string& kind) {
    if (kind == "sqlite") return "sqlite:" + (fresh_directory("store") / "cases.db").string();
    const char* url = std::getenv("VATRELUXINO_TEST_POSTGRES");
    return url ? url : "";
}

class StoreTest : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(cases::initialise_credentials());
        url_ = database_of(GetParam());
        if (url_.empty()) GTEST_SKIP() << "VATRELUXINO_TEST_POSTGRES is not set";
        std::string error;
        store_ = open_store(url_, error);
        ASSERT_TRUE(store_) << error;
        ASSERT_EQ(store_->migrate(), StoreStatus::Ok) << store_->last_error();
        // A clean slate on a shared database.
        std::vector<CaseRecord> cases;
        ASSERT_EQ(store_->list_cases(CaseFilter::All, cases), StoreStatus::Ok);
        for (const CaseRecord& c : cases) store_->delete_case(c.id);
    }

    CaseRecord add_case(const std::string& token, std::optional<int64_t> expires = std::nullopt) {
        CaseRecord record;
        record.id = cases::make_credentials().case_id;
        record.token_sha256 = cases::sha256(token);
        record.note = "note with 'quotes' and ; DROP TABLE cases; --";
        record.created_at = 1000;
        record.expires_at = expires;
        EXPECT_EQ(store_->insert_case(record), StoreStatus::Ok) << store_->last_error();
        return record;
    }

    static intake::PendingSubmission pending(const CaseRecord& c, const std::string& token,
                                             const std::string& scan_id, const std::string& bytes) {
        intake::PendingSubmission item;
        item.submission.case_id = c.id;
        item.submission.token = token;
        ReportRecord& r = item.submission.report;
        r.case_id = c.id;
        r.scan_id = scan_id;
        r.scan_bytes = bytes;
        r.scan_sha256 = cases::sha256(bytes);
        r.received_at = 2000;
        r.client_address = "192.0.2.1";
        r.scan_time = "2026-01-01T00:00:00Z";
        r.agent_version = "0.2.0";
        r.machine = "Maker Model";
        r.os = "Windows 11 Pro";
        r.scan_status = "COMPLETE";
        return item;
    }

    std::vector<intake::Outcome> commit(std::vector<intake::PendingSubmission>& items,
                                        uint64_t cap = 3) {
        std::vector<intake::PendingSubmission*> batch;
        for (intake::PendingSubmission& item : items) batch.push_back(&item);
        intake::commit_batch(*store_, batch, cap, 1500);
        std::vector<intake::Outcome> outcomes;
        for (const intake::PendingSubmission& item : items) outcomes.push_back(item.outcome);
        return outcomes;
    }

    // A connection of its own to the test's database.
    std::unique_ptr<Database> own_database() {
        std::string error;
        std::unique_ptr<Database> db = GetParam() == "sqlite"
                                           ? open_sqlite_database(url_.substr(7), error)
                                           : open_postgres_database(url_, error);
        EXPECT_TRUE(db) << error;
        return db;
    }

    // A fresh, empty place for tables beside the test's database: a new SQLite file, or a
    // new PostgreSQL schema that the connection's search_path selects. url_out: its URL.
    std::unique_ptr<Database> fresh_database(const std::string& name, std::string& url_out) {
        std::string error;
        std::unique_ptr<Database> opened;
        if (GetParam() == "sqlite") {
            const auto path = std::filesystem::path(url_.substr(7)).parent_path() / (name + ".db");
            std::filesystem::remove(path);
            url_out = "sqlite:" + path.string();
            opened = open_sqlite_database(path.string(), error);
        } else {
            std::unique_ptr<Database> admin = open_postgres_database(url_, error);
            EXPECT_TRUE(admin) << error;
            if (!admin) return nullptr;
            EXPECT_EQ(
                admin->script("DROP SCHEMA IF EXISTS " + name + " CASCADE; CREATE SCHEMA " + name),
                StoreStatus::Ok)
                << admin->last_error();
            url_out = with_search_path(url_, name);
            opened = open_postgres_database(url_out, error);
        }
        EXPECT_TRUE(opened) << error;
        return opened;
    }

    // libpq's options parameter selects the schema for every statement of the connection.
    static std::string with_search_path(const std::string& url, const std::string& schema) {
        if (url.rfind("postgres", 0) == 0) {
            return url + (url.find('?') == std::string::npos ? "?" : "&") +
                   "options=-csearch_path%3D" + schema;
        }
        return url + " options='-csearch_path=" + schema + "'";
    }

    // What a database says of its tables, columns, keys and indexes, one line each, sorted.
    static std::vector<std::string> describe_tables(Database& db) {
        const char* sqlite =
            "SELECT type || ' ' || name || ': ' || sql FROM sqlite_master WHERE sql IS NOT NULL"
            " UNION ALL SELECT m.name || '.' || p.name || ' ' || p.cid || ' ' || p.type || ' ' ||"
            " p.\"notnull\" || ' ' || COALESCE(p.dflt_value, '-') || ' ' || p.pk"
            " FROM sqlite_master m, pragma_table_info(m.name) p WHERE m.type = 'table'"
            " UNION ALL SELECT m.name || ' index ' || i.name || ' ' || i.\"unique\" || ' ' ||"
            " i.origin || ' ' || (SELECT group_concat(c.name, ',') FROM pragma_index_info(i.name) "
            "c)"
            " FROM sqlite_master m, pragma_index_list(m.name) i WHERE m.type = 'table'"
            " UNION ALL SELECT m.name || '.' || f.\"from\" || ' references ' || f.\"table\" || '(' "
            "||"
            " f.\"to\" || ') ' || f.on_delete"
            " FROM sqlite_master m, pragma_foreign_key_list(m.name) f WHERE m.type = 'table'";
        const char* postgres =
            "SELECT table_name || '.' || column_name || ' ' || ordinal_position || ' ' ||"
            " data_type || ' ' || is_nullable || ' ' || COALESCE(column_default, '-')"
            " FROM information_schema.columns WHERE table_schema = current_schema()"
            " UNION ALL SELECT 'index ' || indexname || ': ' ||"
            " replace(indexdef, current_schema() || '.', '')"
            " FROM pg_indexes WHERE schemaname = current_schema()"
            " UNION ALL SELECT 'constraint ' || conrelid::regclass::text || ' ' || conname || ': ' "
            "||"
            " pg_get_constraintdef(oid) FROM pg_constraint"
            " WHERE connamespace = current_schema()::regnamespace";
        std::vector<SqlRow> rows;
        EXPECT_EQ(db.run(db.dialect() == Dialect::Sqlite ? sqlite : postgres, {}, &rows),
                  StoreStatus::Ok)
            << db.last_error();
        std::vector<std::string> lines;
        for (const SqlRow& row : rows) lines.push_back(row[0].value_or("NULL"));
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    std::string url_;
    std::unique_ptr<Store> store_;
};

TEST_P(StoreTest, MigrationIsVersionedAndRunsOnce) {
    int version = 0;
    ASSERT_EQ(store_->schema_version(version), StoreStatus::Ok);
    // Cases and reports; the console's accounts, sessions and audit; the reports' bytes apart;
    // the technician's result and the edition; PostgreSQL's compression of the reports' bytes;
    // events and webhooks.
    EXPECT_EQ(version, 6);
    std::string error;
    std::unique_ptr<Store> second = open_store(url_, error);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->migrate(), StoreStatus::Ok);
    EXPECT_EQ(second->schema_version(version), StoreStatus::Ok);
    EXPECT_EQ(version, 6);
    EXPECT_EQ(second->ping(), StoreStatus::Ok);
}

TEST_P(StoreTest, OneBatchGivesEachSubmissionItsOutcome) {
    const std::string token(64, 'a');
    const CaseRecord open = add_case(token);
    const CaseRecord other = add_case(std::string(64, 'b'));
    const CaseRecord expired = add_case(token, 1200);
    const CaseRecord closed = add_case(token);
    ASSERT_EQ(store_->close_case(closed.id, 1100), StoreStatus::Ok);
    CaseRecord unknown = open;
    unknown.id = "QRT-C-FFFFFFFFFFFFFFFF";

    struct Row {
        const char* name;
        intake::PendingSubmission item;
        intake::Outcome expected;
    };
    std::vector<Row> rows = {
        {"first report", pending(open, token, "QRT-1", "one"), intake::Outcome::Accepted},
        {"same bytes in the same batch", pending(open, token, "QRT-1", "one"),
         intake::Outcome::AlreadyStored},
        {"same id, other bytes", pending(open, token, "QRT-1", "uno"),
         intake::Outcome::ScanConflict},
        {"second report", pending(open, token, "QRT-2", "two"), intake::Outcome::Accepted},
        {"third report", pending(open, token, "QRT-3", "three"), intake::Outcome::Accepted},
        {"over the cap", pending(open, token, "QRT-4", "four"), intake::Outcome::ReportLimit},
        {"wrong token", pending(other, token, "QRT-5", "five"), intake::Outcome::CaseRefused},
        {"expired", pending(expired, token, "QRT-6", "six"), intake::Outcome::CaseRefused},
        {"closed", pending(closed, token, "QRT-7", "seven"), intake::Outcome::CaseRefused},
        {"unknown", pending(unknown, token, "QRT-8", "eight"), intake::Outcome::CaseRefused},
    };
    std::vector<intake::PendingSubmission> items;
    for (Row& row : rows) items.push_back(row.item);
    const std::vector<intake::Outcome> outcomes = commit(items);
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(outcomes[i], rows[i].expected) << rows[i].name;

    // The batch's events, in its transaction: each stored report, and each refusal that
    // concerns a real case (not a wrong token or an unknown case, nor a repeat).
    std::vector<EventRecord> events;
    ASSERT_EQ(store_->events_after(0, 1'000'000, events), StoreStatus::Ok);
    std::vector<std::string> written;
    for (const EventRecord& e : events) {
        if (e.type == "case.created" || e.type == "case.closed") continue;
        const auto data = nlohmann::json::parse(e.data);
        written.push_back(e.type + " " + data.value("scan_id", "") + " " +
                          data.value("reason", std::to_string(data.value("reports", 0))));
    }
    EXPECT_EQ(written, (std::vector<std::string>{
                           "submission.refused QRT-6 case_expired",
                           "submission.refused QRT-7 case_closed",
                           "report.received QRT-1 1",
                           "submission.refused QRT-1 scan_id_conflict",
                           "report.received QRT-2 2",
                           "report.received QRT-3 3",
                           "submission.refused QRT-4 report_cap",
                       }));

    std::vector<ReportRecord> reports;
    ASSERT_EQ(store_->list_reports(open.id, reports), StoreStatus::Ok);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].scan_bytes, "one");
    EXPECT_EQ(reports[0].scan_sha256, cases::sha256("one"));
    EXPECT_EQ(reports[0].client_address, "192.0.2.1");
    EXPECT_EQ(reports[0].machine, "Maker Model");
    for (const CaseRecord* c : {&other, &expired, &closed}) {
        ASSERT_EQ(store_->list_reports(c->id, reports), StoreStatus::Ok);
        EXPECT_TRUE(reports.empty());
    }
    // A later batch sees the stored copy and the cap.
    std::vector<intake::PendingSubmission> again = {pending(open, token, "QRT-1", "one"),
                                                    pending(open, token, "QRT-9", "nine")};
    EXPECT_EQ(commit(again), (std::vector<intake::Outcome>{intake::Outcome::AlreadyStored,
                                                           intake::Outcome::ReportLimit}));
}

// Statements run together (one round trip on PostgreSQL) stop at the first that fails, leave
// nothing behind once rolled back, and leave the connection usable; one whose session was cut
// fails once and runs again on a new one.
TEST_P(StoreTest, StatementsRunTogetherStopAtTheFirstFailure) {
    std::unique_ptr<Database> db = own_database();
    ASSERT_TRUE(db);
    const auto insert_case = [](const std::string& id) {
        return SqlStatement{
            "INSERT INTO cases (id, token_sha256, state, created_at)"
            " VALUES ($1, $2, 'open', 1)",
            {sql_text(id), sql_bytes(std::string(32, 'x'))},
            {}};
    };
    const std::string first = "QRT-C-00000000000000A1";
    const std::string second = "QRT-C-00000000000000A2";
    std::vector<SqlStatement> statements = {insert_case(first), insert_case(first),
                                            insert_case(second)};
    EXPECT_EQ(db->run_all(statements, true, true), StoreStatus::Duplicate);
    db->rollback();
    CaseRecord found;
    for (const std::string& id : {first, second}) {
        EXPECT_EQ(store_->find_case(id, found), StoreStatus::NotFound) << id;
    }
    std::vector<SqlStatement> reads = {{"SELECT 1", {}, {}}, {"SELECT 2", {}, {}}};
    ASSERT_EQ(db->run_all(reads, false, false), StoreStatus::Ok) << db->last_error();
    ASSERT_EQ(reads[1].rows.size(), 1u);
    EXPECT_EQ(reads[1].rows[0][0], "2");

    if (GetParam() != "postgres") return;
    std::vector<SqlRow> rows;
    ASSERT_EQ(db->run("SELECT pg_backend_pid()", {}, &rows), StoreStatus::Ok);
    std::unique_ptr<Database> admin = own_database();
    ASSERT_TRUE(admin);
    ASSERT_EQ(admin->run("SELECT pg_terminate_backend($1)", {sql_integer(std::stoll(*rows[0][0]))},
                         nullptr),
              StoreStatus::Ok);
    statements = {insert_case(first)};
    StoreStatus status = db->run_all(statements, true, true);
    if (status != StoreStatus::Ok) {
        db->rollback();
        statements = {insert_case(first)};
        status = db->run_all(statements, true, true);
    }
    EXPECT_EQ(status, StoreStatus::Ok) << db->last_error();
    EXPECT_EQ(store_->find_case(first, found), StoreStatus::Ok);
}

TEST_P(StoreTest, BytesAreKeptExactly) {
    const std::string token(64, 'c');
    const CaseRecord c = add_case(token);
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    std::vector<intake::PendingSubmission> items = {pending(c, token, "QRT-B", bytes)};
    EXPECT_EQ(commit(items), std::vector<intake::Outcome>{intake::Outcome::Accepted});
    std::vector<ReportRecord> reports;
    ASSERT_EQ(store_->list_reports(c.id, reports), StoreStatus::Ok);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].scan_bytes, bytes);
}

TEST_P(StoreTest, CasesAreListedClosedAndDeleted) {
    const CaseRecord a = add_case(std::string(64, 'a'));
    const CaseRecord b = add_case(std::string(64, 'b'), 5000);
    CaseRecord clash = a;
    EXPECT_EQ(store_->insert_case(clash), StoreStatus::Duplicate);
    EXPECT_EQ(store_->close_case(b.id, 3000), StoreStatus::Ok);
    EXPECT_EQ(store_->close_case("QRT-C-0000000000000000", 3000), StoreStatus::NotFound);
    std::vector<CaseRecord> cases;
    ASSERT_EQ(store_->list_cases(CaseFilter::Open, cases), StoreStatus::Ok);
    ASSERT_EQ(cases.size(), 1u);
    EXPECT_EQ(cases[0].id, a.id);
    EXPECT_EQ(cases[0].note, a.note);
    EXPECT_EQ(cases[0].token_sha256, a.token_sha256);
    EXPECT_FALSE(cases[0].expires_at);
    ASSERT_EQ(store_->list_cases(CaseFilter::Closed, cases), StoreStatus::Ok);
    ASSERT_EQ(cases.size(), 1u);
    EXPECT_EQ(cases[0].closed_at, std::optional<int64_t>(3000));
    EXPECT_EQ(cases[0].expires_at, std::optional<int64_t>(5000));
    ASSERT_EQ(store_->list_cases(CaseFilter::All, cases), StoreStatus::Ok);
    EXPECT_EQ(cases.size(), 2u);

    std::vector<intake::PendingSubmission> items = {
        pending(a, std::string(64, 'a'), "QRT-1", "one")};
    EXPECT_EQ(commit(items), std::vector<intake::Outcome>{intake::Outcome::Accepted});
    EXPECT_EQ(store_->delete_case(a.id), StoreStatus::Ok);
    EXPECT_EQ(store_->delete_case(a.id), StoreStatus::NotFound);
    std::vector<ReportRecord> reports;
    ASSERT_EQ(store_->list_reports(a.id, reports), StoreStatus::Ok);
    EXPECT_TRUE(reports.empty());
}

TEST_P(StoreTest, RetentionDeletesOnlyReportsOfCasesClosedLongEnoughAgo) {
    const std::string token(64, 'd');
    const CaseRecord old_case = add_case(token);
    const CaseRecord recent = add_case(token);
    const CaseRecord open = add_case(token);
    for (const CaseRecord* c : {&old_case, &recent, &open}) {
        std::vector<intake::PendingSubmission> items = {pending(*c, token, "QRT-1", "one")};
        EXPECT_EQ(commit(items), std::vector<intake::Outcome>{intake::Outcome::Accepted});
    }
    ASSERT_EQ(store_->close_case(old_case.id, 100), StoreStatus::Ok);
    ASSERT_EQ(store_->close_case(recent.id, 900), StoreStatus::Ok);
    uint64_t deleted = 0;
    ASSERT_EQ(store_->purge_reports(500, deleted), StoreStatus::Ok);
    EXPECT_EQ(deleted, 1u);
    std::vector<ReportRecord> reports;
    ASSERT_EQ(store_->list_reports(old_case.id, reports), StoreStatus::Ok);
    EXPECT_TRUE(reports.empty());
    for (const CaseRecord* c : {&recent, &open}) {
        ASSERT_EQ(store_->list_reports(c->id, reports), StoreStatus::Ok);
        EXPECT_EQ(reports.size(), 1u);
    }
}

TEST_P(StoreTest, OneMigrationListMakesTheTablesOfTheTwoItReplaced) {
    const bool sqlite = GetParam() == "sqlite";
    const Dialect dialect = sqlite ? Dialect::Sqlite : Dialect::Postgres;
    std::string old_url, new_url;
    std::unique_ptr<Database> old_tables = fresh_database("old_tables", old_url);
    std::unique_ptr<Database> new_tables = fresh_database("new_tables", new_url);
    ASSERT_TRUE(old_tables && new_tables);
    ASSERT_EQ(old_tables->script(sqlite ? kOldSqliteMigrationTable : kOldPostgresMigrationTable),
              StoreStatus::Ok);
    ASSERT_EQ(new_tables->script(migration_text(migration_table(), dialect)), StoreStatus::Ok);
    for (size_t step = 0; step < 2; ++step) {
        const char* old_text = sqlite ? kOldSqliteMigrations[step] : kOldPostgresMigrations[step];
        const std::string new_text = migration_text(migration_steps()[step], dialect);
        EXPECT_EQ(new_text, old_text) << "step " << step + 1;
        ASSERT_EQ(old_tables->script(old_text), StoreStatus::Ok) << old_tables->last_error();
        ASSERT_EQ(new_tables->script(new_text), StoreStatus::Ok) << new_tables->last_error();
    }
    const std::vector<std::string> described = describe_tables(*new_tables);
    EXPECT_GT(described.size(), 30u);
    EXPECT_EQ(described, describe_tables(*old_tables));
}

TEST_P(StoreTest, StepThreeKeepsEveryStoredReportWithItsBytesApart) {
    std::string url;
    std::unique_ptr<Database> db = fresh_database("upgraded", url);
    ASSERT_TRUE(db);
    const bool sqlite = GetParam() == "sqlite";
    ASSERT_EQ(db->script(sqlite ? kOldSqliteMigrationTable : kOldPostgresMigrationTable),
              StoreStatus::Ok);
    for (size_t step = 0; step < 2; ++step) {
        ASSERT_EQ(db->script(sqlite ? kOldSqliteMigrations[step] : kOldPostgresMigrations[step]),
                  StoreStatus::Ok);
    }
    ASSERT_EQ(
        db->script("INSERT INTO schema_migrations (version, applied_at) VALUES (1, 0), (2, 0)"),
        StoreStatus::Ok);
    const std::string case_id = "QRT-C-00000000000000AA";
    ASSERT_EQ(db->run("INSERT INTO cases (id, token_sha256, state, created_at, report_count)"
                      " VALUES ($1, $2, 'open', 1000, 2)",
                      {sql_text(case_id), sql_bytes(cases::sha256("token"))}, nullptr),
              StoreStatus::Ok)
        << db->last_error();
    const std::string binary("bytes\0with\xff zero", 16);
    for (const std::string& bytes : {std::string("{\"one\":1}"), binary}) {
        ASSERT_EQ(db->run("INSERT INTO reports (case_id, scan_id, scan_bytes, scan_sha256,"
                          " received_at, client_address, scan_time, agent_version, machine, os,"
                          " scan_status) VALUES ($1, $2, $3, $4, 2000, '192.0.2.1', 't', 'v', 'm',"
                          " 'o', 'COMPLETE')",
                          {sql_text(case_id), sql_text("QRT-" + std::to_string(bytes.size())),
                           sql_bytes(bytes), sql_bytes(cases::sha256(bytes))},
                          nullptr),
                  StoreStatus::Ok)
            << db->last_error();
    }
    std::string error;
    std::unique_ptr<Store> store = open_store(url, error);
    ASSERT_TRUE(store) << error;
    ASSERT_EQ(store->migrate(), StoreStatus::Ok) << store->last_error();
    int version = 0;
    ASSERT_EQ(store->schema_version(version), StoreStatus::Ok);
    EXPECT_EQ(version, static_cast<int>(migration_steps().size()))
        << "step three and the steps after it";
    std::vector<ReportSummary> summaries;
    ASSERT_EQ(store->report_summaries(case_id, summaries), StoreStatus::Ok);
    ASSERT_EQ(summaries.size(), 2u);
    EXPECT_EQ(summaries[0].size, 9);
    EXPECT_EQ(summaries[1].size, 16);
    EXPECT_TRUE(summaries[0].conformed && summaries[1].conformed)
        << "what the intake stored conformed when it was stored";
    EXPECT_EQ(summaries[1].scan_sha256, cases::sha256(binary));
    EXPECT_FALSE(summaries[0].edition) << "no edition was kept for reports stored before";
    std::string bytes;
    ASSERT_EQ(store->report_bytes(case_id, "QRT-16", bytes), StoreStatus::Ok);
    EXPECT_EQ(bytes, binary);
    EXPECT_EQ(store->delete_case(case_id), StoreStatus::Ok);
    std::vector<SqlRow> left;
    ASSERT_EQ(db->run("SELECT COUNT(*) FROM report_bytes", {}, &left), StoreStatus::Ok);
    EXPECT_EQ(left[0][0], std::optional<std::string>("0")) << "a deleted case leaves no bytes";
}

// A report's bytes take few pages in a new SQLite database, and PostgreSQL compresses them with
// LZ4.
TEST_P(StoreTest, ReportBytesAreStoredTheCheapWayOfEachDatabase) {
    std::unique_ptr<Database> db = own_database();
    ASSERT_TRUE(db);
    std::vector<SqlRow> rows;
    if (GetParam() == "sqlite") {
        ASSERT_EQ(db->run("PRAGMA page_size", {}, &rows), StoreStatus::Ok) << db->last_error();
        EXPECT_EQ(rows.at(0).at(0), std::optional<std::string>("16384"));
    } else {
        ASSERT_EQ(db->run("SELECT attcompression::text FROM pg_attribute WHERE attrelid ="
                          " 'report_bytes'::regclass AND attname = 'scan_bytes'",
                          {}, &rows),
                  StoreStatus::Ok)
            << db->last_error();
        EXPECT_EQ(rows.at(0).at(0), std::optional<std::string>("l"));
    }
}

TEST_P(StoreTest, TheConsolesListsReadSummariesAndOneReportReadsItsBytes) {
    const std::string token(64, 'e');
    CaseRecord laptop = add_case(token);
    CaseRecord desktop = add_case(token);
    CaseRecord empty = add_case(token);
    for (CaseRecord* c : {&laptop, &desktop, &empty}) {
        // Newest first: the laptop is the newest, the empty case the oldest.
        c->created_at = c == &laptop ? 3000 : c == &desktop ? 2000 : 1000;
        c->note = c == &laptop ? "Laptop de Ana 50%_off" : c == &desktop ? "desktop" : "";
        ASSERT_EQ(store_->delete_case(c->id), StoreStatus::Ok);
        ASSERT_EQ(store_->insert_case(*c), StoreStatus::Ok);
    }
    std::vector<intake::PendingSubmission> items = {
        pending(laptop, token, "QRT-L1", "first laptop"),
        pending(desktop, token, "QRT-D1", "desktop"),
        pending(laptop, token, "QRT-L2", "second laptop!")};
    items[2].submission.report.conformed = false;
    items[2].submission.report.scan_status = "PARTIAL";
    ASSERT_EQ(commit(items), std::vector<intake::Outcome>(3, intake::Outcome::Accepted));
    ASSERT_EQ(store_->close_case(desktop.id, 4000), StoreStatus::Ok);

    struct Row {
        const char* name;
        CaseQuery query;
        std::vector<std::string> listed;
    };
    const Row rows[] = {
        {"all, newest first", {CaseFilter::All, ""}, {laptop.id, desktop.id, empty.id}},
        {"open", {CaseFilter::Open, ""}, {laptop.id, empty.id}},
        {"closed", {CaseFilter::Closed, ""}, {desktop.id}},
        {"note in another case", {CaseFilter::All, "LAPTOP"}, {laptop.id}},
        {"part of the id", {CaseFilter::All, desktop.id.substr(8, 6)}, {desktop.id}},
        {"% stands for itself", {CaseFilter::All, "50%"}, {laptop.id}},
        {"_ stands for itself", {CaseFilter::All, "%_o"}, {laptop.id}},
        {"a lone %", {CaseFilter::All, "%%"}, {}},
        {"quotes", {CaseFilter::All, "' OR 1=1 --"}, {}},
    };
    for (const Row& row : rows) {
        std::vector<CaseListing> listed;
        ASSERT_EQ(store_->list_cases(row.query, listed), StoreStatus::Ok) << row.name;
        std::vector<std::string> ids;
        for (const CaseListing& entry : listed) ids.push_back(entry.record.id);
        EXPECT_EQ(ids, row.listed) << row.name;
    }

    std::vector<CaseListing> listed;
    ASSERT_EQ(store_->list_cases(CaseQuery{}, listed), StoreStatus::Ok);
    ASSERT_EQ(listed.size(), 3u);
    ASSERT_TRUE(listed[0].latest);
    EXPECT_EQ(listed[0].record.report_count, 2);
    EXPECT_EQ(listed[0].latest->scan_id, "QRT-L2");
    EXPECT_EQ(listed[0].latest->size, 14);
    EXPECT_EQ(listed[0].latest->scan_status, "PARTIAL");
    EXPECT_FALSE(listed[0].latest->conformed);
    EXPECT_EQ(listed[1].record.state, CaseState::Closed);
    EXPECT_EQ(listed[1].record.closed_at, std::optional<int64_t>(4000));
    EXPECT_FALSE(listed[2].latest) << "a case without reports";

    std::vector<ReportSummary> summaries;
    ASSERT_EQ(store_->report_summaries(laptop.id, summaries), StoreStatus::Ok);
    ASSERT_EQ(summaries.size(), 2u);
    const ReportSummary& first = summaries[0];
    EXPECT_EQ(first.scan_id, "QRT-L1");
    EXPECT_EQ(first.scan_sha256, cases::sha256("first laptop"));
    EXPECT_EQ(first.size, 12);
    EXPECT_EQ(first.received_at, 2000);
    EXPECT_EQ(first.scan_time, "2026-01-01T00:00:00Z");
    EXPECT_EQ(first.agent_version, "0.2.0");
    EXPECT_EQ(first.machine, "Maker Model");
    EXPECT_EQ(first.os, "Windows 11 Pro");
    EXPECT_EQ(first.scan_status, "COMPLETE");
    EXPECT_TRUE(first.conformed);
    EXPECT_EQ(summaries[1].scan_id, "QRT-L2");
    ASSERT_EQ(store_->report_summaries(empty.id, summaries), StoreStatus::Ok);
    EXPECT_TRUE(summaries.empty());

    std::string bytes;
    EXPECT_EQ(store_->report_bytes(laptop.id, "QRT-L2", bytes), StoreStatus::Ok);
    EXPECT_EQ(bytes, "second laptop!");
    EXPECT_EQ(store_->report_bytes(laptop.id, "QRT-D1", bytes), StoreStatus::NotFound)
        << "another case's report";
    EXPECT_EQ(store_->report_bytes(laptop.id, "QRT-none", bytes), StoreStatus::NotFound);

    std::vector<LatestReport> latest;
    ASSERT_EQ(store_->latest_reports(CaseQuery{}, 10, latest), StoreStatus::Ok);
    ASSERT_EQ(latest.size(), 2u) << "the cases with a report, in the list's order";
    EXPECT_EQ(latest[0].case_id, laptop.id);
    EXPECT_EQ(latest[0].scan_id, "QRT-L2");
    EXPECT_EQ(latest[0].scan_bytes, "second laptop!");
    EXPECT_EQ(latest[1].scan_bytes, "desktop");
    ASSERT_EQ(store_->latest_reports(CaseQuery{CaseFilter::All, "desk"}, 10, latest),
              StoreStatus::Ok);
    ASSERT_EQ(latest.size(), 1u);
    EXPECT_EQ(latest[0].case_id, desktop.id);
    ASSERT_EQ(store_->latest_reports(CaseQuery{}, 1, latest), StoreStatus::Ok);
    EXPECT_EQ(latest.size(), 1u) << "at most the limit";
}

TEST_P(StoreTest, AccountsAndTheirSessions) {
    // The PostgreSQL database is shared by the runs of a test binary: names of this run only.
    const std::string suffix =
        cases::to_hex(cases::sha256(std::to_string(::getpid()) + url_)).substr(0, 8);
    const std::string ana = "ana-" + suffix, luis = "luis-" + suffix;
    EXPECT_EQ(store_->add_account({ana, "$argon2id$ana", true, false, 100}), StoreStatus::Ok);
    EXPECT_EQ(store_->add_account({luis, "$argon2id$luis", false, false, 200}), StoreStatus::Ok);
    EXPECT_EQ(store_->add_account({ana, "$argon2id$again", false, false, 300}),
              StoreStatus::Duplicate);
    AccountRecord found;
    ASSERT_EQ(store_->find_account(ana, found), StoreStatus::Ok);
    EXPECT_EQ(found.password_hash, "$argon2id$ana");
    EXPECT_TRUE(found.admin);
    EXPECT_FALSE(found.disabled);
    EXPECT_EQ(found.created_at, 100);
    EXPECT_EQ(store_->find_account("nobody-" + suffix, found), StoreStatus::NotFound);
    std::vector<AccountRecord> accounts;
    ASSERT_EQ(store_->list_accounts(accounts), StoreStatus::Ok);
    std::vector<std::string> names;
    for (const AccountRecord& account : accounts) {
        EXPECT_TRUE(account.password_hash.empty()) << "a list holds no hash";
        if (account.name.size() > suffix.size() &&
            account.name.compare(account.name.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(account.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{ana, luis}));

    for (const char* key : {"ana-1", "ana-2", "ana-3"}) {
        EXPECT_EQ(store_->insert_session({key + suffix, ana, 1000, 1000, "192.0.2.1"}),
                  StoreStatus::Ok);
    }
    EXPECT_EQ(store_->insert_session({"luis-1" + suffix, luis, 10, 20, "192.0.2.2"}),
              StoreStatus::Ok);
    SessionRecord session;
    ASSERT_EQ(store_->find_session("ana-1" + suffix, session), StoreStatus::Ok);
    EXPECT_EQ(session.account, ana);
    EXPECT_TRUE(session.admin);
    EXPECT_FALSE(session.disabled);
    EXPECT_EQ(session.address, "192.0.2.1");
    EXPECT_EQ(store_->touch_session("ana-1" + suffix, 1500), StoreStatus::Ok);
    ASSERT_EQ(store_->find_session("ana-1" + suffix, session), StoreStatus::Ok);
    EXPECT_EQ(session.created_at, 1000);
    EXPECT_EQ(session.last_seen, 1500);

    // A new password ends every other session of the account.
    EXPECT_EQ(store_->set_password(ana, "$argon2id$new", "ana-1" + suffix), StoreStatus::Ok);
    ASSERT_EQ(store_->find_account(ana, found), StoreStatus::Ok);
    EXPECT_EQ(found.password_hash, "$argon2id$new");
    EXPECT_EQ(store_->find_session("ana-1" + suffix, session), StoreStatus::Ok);
    EXPECT_EQ(store_->find_session("ana-2" + suffix, session), StoreStatus::NotFound);
    EXPECT_EQ(store_->set_password("nobody-" + suffix, "x", ""), StoreStatus::NotFound);

    // Sessions ended by time go; a session of the last use's second stays.
    EXPECT_EQ(store_->delete_ended_sessions(0, 20), StoreStatus::Ok);
    EXPECT_EQ(store_->find_session("luis-1" + suffix, session), StoreStatus::Ok);
    EXPECT_EQ(store_->delete_ended_sessions(0, 21), StoreStatus::Ok);
    EXPECT_EQ(store_->find_session("luis-1" + suffix, session), StoreStatus::NotFound);
    EXPECT_EQ(store_->find_session("ana-1" + suffix, session), StoreStatus::Ok);

    EXPECT_EQ(store_->delete_session("ana-1" + suffix), StoreStatus::Ok);
    EXPECT_EQ(store_->find_session("ana-1" + suffix, session), StoreStatus::NotFound);

    // Disabled: its sessions end at once, and a session read says so.
    EXPECT_EQ(store_->insert_session({"luis-2" + suffix, luis, 1000, 1000, "x"}), StoreStatus::Ok);
    EXPECT_EQ(store_->disable_account(luis), StoreStatus::Ok);
    EXPECT_EQ(store_->find_session("luis-2" + suffix, session), StoreStatus::NotFound);
    ASSERT_EQ(store_->find_account(luis, found), StoreStatus::Ok);
    EXPECT_TRUE(found.disabled);
    EXPECT_EQ(store_->disable_account("nobody-" + suffix), StoreStatus::NotFound);
}

TEST_P(StoreTest, AuditPagesNewestFirstByKindAndText) {
    const std::string run =
        cases::to_hex(cases::sha256(std::to_string(::getpid()) + url_)).substr(0, 8);
    const std::string kind = "kind_" + run;
    for (int i = 0; i < 130; ++i) {
        AuditEvent event{1000 + i,
                         i % 2 ? "Ana" : "luis",
                         "192.0.2." + std::to_string(i % 7),
                         i % 10 == 0 ? "other_" + run : kind,
                         i == 42 ? "QRT-C-00000000000000AB" : "",
                         i == 77 ? "100% of it_" + run : "detail " + run};
        ASSERT_EQ(store_->insert_audit(event), StoreStatus::Ok) << store_->last_error();
    }
    auto page = [&](AuditQuery query) {
        std::vector<AuditRecord> records;
        EXPECT_EQ(store_->audit_page(query, records), StoreStatus::Ok);
        return records;
    };
    const std::vector<AuditRecord> newest = page({std::nullopt, "", run, 100});
    ASSERT_EQ(newest.size(), 100u);
    EXPECT_EQ(newest[0].event.time, 1129);
    EXPECT_EQ(newest[0].event.detail, "detail " + run);
    for (size_t i = 1; i < newest.size(); ++i) EXPECT_LT(newest[i].id, newest[i - 1].id);
    const std::vector<AuditRecord> older = page({newest.back().id, "", run, 100});
    ASSERT_EQ(older.size(), 30u);
    EXPECT_EQ(older[0].event.time, 1029);

    struct Row {
        const char* name;
        AuditQuery query;
        size_t found;
    };
    const Row rows[] = {
        {"one kind", {std::nullopt, kind, "", 1000}, 117},
        {"another kind", {std::nullopt, "other_" + run, "", 1000}, 13},
        {"an account in any case", {std::nullopt, kind, "ANA", 1000}, 65},
        {"an address", {std::nullopt, kind, "192.0.2.6", 1000}, 16},
        {"a case", {std::nullopt, kind, "qrt-c-00000000000000ab", 1000}, 1},
        {"% and _ stand for themselves", {std::nullopt, "", "100% of it_" + run, 1000}, 1},
        {"a kind's text", {std::nullopt, "", "other_" + run, 1000}, 13},
    };
    for (const Row& row : rows) EXPECT_EQ(page(row.query).size(), row.found) << row.name;
}

TEST_P(StoreTest, RetentionCountsExpiryAsClosing) {
    const std::string token(64, 'e');
    const CaseRecord expired_long_ago = add_case(token, 1600);
    const CaseRecord expires_later = add_case(token, 5000);
    const CaseRecord never_expires = add_case(token);
    const CaseRecord closed_after_expiry = add_case(token, 1600);
    for (const CaseRecord* c :
         {&expired_long_ago, &expires_later, &never_expires, &closed_after_expiry}) {
        std::vector<intake::PendingSubmission> items = {pending(*c, token, "QRT-1", "one")};
        EXPECT_EQ(commit(items),
                  std::vector<intake::Outcome>{intake::Outcome::Accepted});  // at 1500
    }
    ASSERT_EQ(store_->close_case(closed_after_expiry.id, 9000), StoreStatus::Ok);
    uint64_t deleted = 0;
    ASSERT_EQ(store_->purge_reports(2000, deleted), StoreStatus::Ok);
    EXPECT_EQ(deleted, 2u);
    std::vector<ReportRecord> reports;
    for (const CaseRecord* c : {&expired_long_ago, &closed_after_expiry}) {
        ASSERT_EQ(store_->list_reports(c->id, reports), StoreStatus::Ok);
        EXPECT_TRUE(reports.empty());
    }
    for (const CaseRecord* c : {&expires_later, &never_expires}) {
        ASSERT_EQ(store_->list_reports(c->id, reports), StoreStatus::Ok);
        EXPECT_EQ(reports.size(), 1u);
    }
}

// Forwards to a real back end and writes down each statement a batch asked of it.
class RecordingDatabase final : public Database {
  public:
    RecordingDatabase(std::unique_ptr<Database> real, std::vector<std::string>& calls)
        : real_(std::move(real)), calls_(calls) {}

    Dialect dialect() const override { return real_->dialect(); }
    StoreStatus run(const std::string& sql, const std::vector<SqlParam>& params,
                    std::vector<SqlRow>* rows, int64_t* changes) override {
        calls_.push_back(sql);
        return real_->run(sql, params, rows, changes);
    }
    StoreStatus run_all(std::vector<SqlStatement>& statements, bool begin, bool commit) override {
        if (begin) calls_.push_back("begin");
        for (const SqlStatement& statement : statements) calls_.push_back(statement.sql);
        if (commit) calls_.push_back("commit");
        return real_->run_all(statements, begin, commit);
    }
    StoreStatus script(const std::string& sql) override { return real_->script(sql); }
    StoreStatus begin() override { return note("begin", real_->begin()); }
    StoreStatus commit() override { return note("commit", real_->commit()); }
    void rollback() override {
        calls_.push_back("rollback");
        real_->rollback();
    }
    StoreStatus lock_schema() override { return real_->lock_schema(); }
    void unlock_schema() override { real_->unlock_schema(); }
    StoreStatus after_delete() override { return real_->after_delete(); }
    const std::string& last_error() const override { return real_->last_error(); }

  private:
    StoreStatus note(const char* call, StoreStatus status) {
        calls_.push_back(call);
        return status;
    }
    std::unique_ptr<Database> real_;
    std::vector<std::string>& calls_;
};

// A wrong token and an unknown case must not be told apart by what the intake does for them
// (and so by its time): the same operations of the store, no lock taken for either.
TEST_P(StoreTest, EveryRefusedCodeTakesTheSamePath) {
    const std::string token(64, 'f');
    const CaseRecord open = add_case(token);
    const CaseRecord expired = add_case(token, 1200);
    const CaseRecord closed = add_case(token);
    ASSERT_EQ(store_->close_case(closed.id, 1100), StoreStatus::Ok);
    CaseRecord unknown = open;
    unknown.id = "QRT-C-FFFFFFFFFFFFFFFF";
    const std::string wrong(64, '0');
    const std::vector<std::pair<const char*, intake::PendingSubmission>> rows = {
        {"unknown case", pending(unknown, token, "QRT-1", "one")},
        {"wrong token", pending(open, wrong, "QRT-1", "one")},
        {"wrong token, expired", pending(expired, wrong, "QRT-1", "one")},
        {"wrong token, closed", pending(closed, wrong, "QRT-1", "one")},
    };
    // A store of its own on the test's database, whose statements are written down.
    std::vector<std::string> calls;
    std::unique_ptr<Database> real = own_database();
    ASSERT_TRUE(real);
    Store recording(std::make_unique<RecordingDatabase>(std::move(real), calls));
    std::vector<std::string> unknown_path;
    for (const auto& [name, row] : rows) {
        calls.clear();
        intake::PendingSubmission item = row;
        std::vector<intake::PendingSubmission*> batch{&item};
        intake::commit_batch(recording, batch, 3, 1500);
        EXPECT_EQ(item.outcome, intake::Outcome::CaseRefused) << name;
        // One read of the case: no transaction, no lock, no write.
        ASSERT_EQ(calls.size(), 1u) << name;
        EXPECT_EQ(calls[0].rfind("SELECT ", 0), 0u) << name << ": " << calls[0];
        EXPECT_EQ(calls[0].find("FOR UPDATE"), std::string::npos) << name << ": " << calls[0];
        if (unknown_path.empty()) unknown_path = calls;
        EXPECT_EQ(calls, unknown_path) << name << " takes the unknown case's path";
    }
    // The right code of a case that ended is refused the same, and its case hears of it: the
    // refusal is an event of the case, written in a transaction of its own.
    for (const CaseRecord* ended : {&expired, &closed}) {
        calls.clear();
        intake::PendingSubmission item = pending(*ended, token, "QRT-1", "one");
        std::vector<intake::PendingSubmission*> one{&item};
        intake::commit_batch(recording, one, 3, 1500);
        EXPECT_EQ(item.outcome, intake::Outcome::CaseRefused);
        ASSERT_GT(calls.size(), 2u);
        EXPECT_EQ(calls[0], unknown_path[0]);
        EXPECT_EQ(calls[1], "begin");
        EXPECT_EQ(calls.back(), "commit");
        std::vector<EventRecord> events;
        ASSERT_EQ(store_->events_after(0, 1'000'000, events), StoreStatus::Ok);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().type, "submission.refused");
        EXPECT_EQ(events.back().case_id, ended->id);
        EXPECT_NE(events.back().data.find(ended == &closed ? "case_closed" : "case_expired"),
                  std::string::npos)
            << events.back().data;
    }
    calls.clear();
    intake::PendingSubmission accepted = pending(open, token, "QRT-1", "one");
    std::vector<intake::PendingSubmission*> batch{&accepted};
    intake::commit_batch(recording, batch, 3, 1500);
    EXPECT_EQ(accepted.outcome, intake::Outcome::Accepted);
    ASSERT_GT(calls.size(), unknown_path.size()) << "an accepted code goes on to store";
    EXPECT_EQ(calls.front(), unknown_path.front()) << "and starts as every refused one";
    EXPECT_EQ(calls[1], "begin");
    EXPECT_EQ(calls.back(), "commit");
}

TEST_P(StoreTest, AResultIsDraftedPublishedWithdrawnAndGoesWithItsCase) {
    const CaseRecord c = add_case(std::string(64, 'a'));
    ResultRecord result;
    ASSERT_EQ(store_->find_result(c.id, result), StoreStatus::Ok);
    EXPECT_FALSE(result.draft || result.published || result.edited_by) << "none yet";
    EXPECT_EQ(store_->publish_result(c.id, "tech", 10), StoreStatus::NotFound) << "no draft";
    EXPECT_EQ(store_->save_result_draft("QRT-C-0123456789ABCDEF", "x", "tech", 10),
              StoreStatus::NotFound);
    EXPECT_EQ(store_->withdraw_result("QRT-C-0123456789ABCDEF", "tech"), StoreStatus::NotFound);
    EXPECT_EQ(store_->withdraw_result(c.id, "tech"), StoreStatus::Ok) << "nothing to withdraw";

    const std::string text = "L\xc3\xadnea 1\n'; DROP TABLE cases; --";
    ASSERT_EQ(store_->save_result_draft(c.id, text, "tech", 20), StoreStatus::Ok);
    ASSERT_EQ(store_->publish_result(c.id, "admin", 30), StoreStatus::Ok);
    ASSERT_EQ(store_->save_result_draft(c.id, "second", "tech", 40), StoreStatus::Ok);
    ASSERT_EQ(store_->find_result(c.id, result), StoreStatus::Ok);
    EXPECT_EQ(result.draft, "second");
    EXPECT_EQ(result.draft_saved_at, 40);
    EXPECT_EQ(result.published, text);
    EXPECT_EQ(result.published_at, 30);
    EXPECT_EQ(result.edited_by, "tech");
    std::vector<CaseListing> listed;
    ASSERT_EQ(store_->list_cases(CaseQuery{}, listed), StoreStatus::Ok);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0].result_published);

    ASSERT_EQ(store_->withdraw_result(c.id, "admin"), StoreStatus::Ok);
    ASSERT_EQ(store_->find_result(c.id, result), StoreStatus::Ok);
    EXPECT_FALSE(result.published);
    EXPECT_FALSE(result.published_at);
    EXPECT_EQ(result.draft, "second");
    EXPECT_EQ(result.edited_by, "admin");
    ASSERT_EQ(store_->list_cases(CaseQuery{}, listed), StoreStatus::Ok);
    EXPECT_FALSE(listed[0].result_published);

    // The edition read at intake comes back with the listing, none as none.
    std::vector<intake::PendingSubmission> items = {pending(c, std::string(64, 'a'), "S-1", "{}"),
                                                    pending(c, std::string(64, 'a'), "S-2", "{ }")};
    items[0].submission.report.edition = "Pro";
    ASSERT_EQ(commit(items),
              (std::vector<intake::Outcome>{intake::Outcome::Accepted, intake::Outcome::Accepted}));
    std::vector<ReportSummary> summaries;
    ASSERT_EQ(store_->report_summaries(c.id, summaries), StoreStatus::Ok);
    ASSERT_EQ(summaries.size(), 2u);
    EXPECT_EQ(summaries[0].edition, "Pro");
    EXPECT_EQ(summaries[1].edition, std::nullopt);

    ASSERT_EQ(store_->delete_case(c.id), StoreStatus::Ok);
    const CaseRecord again = add_case(std::string(64, 'b'));
    ASSERT_EQ(store_->find_result(c.id, result), StoreStatus::Ok);
    EXPECT_FALSE(result.draft) << "the result went with its case";
    (void)again;
}

// Each change writes its event in its own transaction, once: a case made, closed (again:
// nothing), its result published and withdrawn (again: nothing), deleted (its events go, one
// case.deleted with the next sequence stays); a change refused writes none.
TEST_P(StoreTest, ChangesWriteTheirEventsOnce) {
    const CaseRecord c = add_case("t");
    std::vector<EventRecord> all;
    ASSERT_EQ(store_->events_after(0, 1'000'000, all), StoreStatus::Ok);
    const int64_t start = all.empty() ? 0 : all.back().position - 1;
    EXPECT_EQ(store_->insert_case(c), StoreStatus::Duplicate);
    ASSERT_EQ(store_->close_case(c.id, 1100), StoreStatus::Ok);
    ASSERT_EQ(store_->close_case(c.id, 1200), StoreStatus::Ok);
    ASSERT_EQ(store_->save_result_draft(c.id, "text", "tech", 1300), StoreStatus::Ok);
    ASSERT_EQ(store_->publish_result(c.id, "tech", 1400), StoreStatus::Ok);
    ASSERT_EQ(store_->withdraw_result(c.id, "tech"), StoreStatus::Ok);
    ASSERT_EQ(store_->withdraw_result(c.id, "tech"), StoreStatus::Ok);
    std::vector<EventRecord> events;
    ASSERT_EQ(store_->events_after(start, 100, events), StoreStatus::Ok);
    std::vector<std::string> types;
    for (const EventRecord& e : events) {
        if (e.case_id != c.id) continue;
        types.push_back(e.type + " " + std::to_string(e.sequence.value_or(0)));
        EXPECT_EQ(e.data, "{\"case\":\"" + c.id + "\"}");
        EXPECT_EQ(e.data.find(c.note), std::string::npos);
    }
    EXPECT_EQ(types, (std::vector<std::string>{"case.created 1", "case.closed 2",
                                               "result.published 3", "result.withdrawn 4"}));

    ASSERT_EQ(store_->delete_case(c.id), StoreStatus::Ok);
    ASSERT_EQ(store_->events_after(start, 100, events), StoreStatus::Ok);
    types.clear();
    for (const EventRecord& e : events) {
        if (e.case_id == c.id) types.push_back(e.type + " " + std::to_string(e.sequence.value_or(0)));
    }
    EXPECT_EQ(types, (std::vector<std::string>{"case.deleted 5"}));
    EXPECT_EQ(store_->delete_case(c.id), StoreStatus::NotFound);
}

// Webhook endpoints take the events written after them, of their types; deliveries are
// claimed oldest first within a bound per endpoint, their outcomes recorded together, failed
// ones retried and replayed; the oldest fail beyond the waiting bound.
TEST_P(StoreTest, WebhookEndpointsAndTheirDeliveries) {
    std::vector<EndpointRecord> old_endpoints;
    ASSERT_EQ(store_->list_endpoints(old_endpoints), StoreStatus::Ok);
    for (const EndpointRecord& e : old_endpoints) store_->remove_endpoint(e.id);
    uint64_t purged = 0;
    ASSERT_EQ(store_->purge_events(INT64_MAX, purged), StoreStatus::Ok) << store_->last_error();

    EventRecord early;
    int64_t test_delivery = 0;
    // A test of an endpoint that does not exist makes nothing.
    EXPECT_EQ(store_->insert_test_event("whe_none", "{}", 5'000'000, early, test_delivery),
              StoreStatus::NotFound);

    EndpointRecord endpoint;
    endpoint.id = "whe_00000000000000a1";
    endpoint.url_sealed = std::string("sealed\0url", 10);
    endpoint.url_masked = "https://hooks.example.com/…";
    endpoint.secret_sealed = std::string("\0\1secret", 8);
    endpoint.events = "report.received,case.closed";
    endpoint.format = "standard";
    endpoint.language = "es";
    endpoint.created_at = 5000;
    ASSERT_EQ(store_->add_endpoint(endpoint), StoreStatus::Ok) << store_->last_error();
    EXPECT_EQ(store_->add_endpoint(endpoint), StoreStatus::Duplicate);
    EndpointRecord other = endpoint;
    other.id = "whe_00000000000000b2";
    other.events = "case.closed";
    ASSERT_EQ(store_->add_endpoint(other), StoreStatus::Ok);

    EndpointRecord found;
    ASSERT_EQ(store_->find_endpoint(endpoint.id, found), StoreStatus::Ok);
    EXPECT_EQ(found.url_sealed, endpoint.url_sealed);
    EXPECT_EQ(found.secret_sealed, endpoint.secret_sealed);

    // A test event goes to its endpoint alone, tried once.
    EventRecord test_event;
    ASSERT_EQ(store_->insert_test_event(endpoint.id, R"({"test":true})", 5'001'000, test_event,
                                        test_delivery),
              StoreStatus::Ok)
        << store_->last_error();
    EXPECT_EQ(test_event.type, "webhook.test");
    EXPECT_EQ(test_event.id.rfind("evt_", 0), 0u);
    EXPECT_FALSE(test_event.case_id);

    // The case's writes: case.created by the store, then report.received twice and
    // case.closed once, counted on the case.
    const CaseRecord c = add_case("t");
    std::vector<SqlStatement> statements;
    const Dialect dialect = GetParam() == "sqlite" ? Dialect::Sqlite : Dialect::Postgres;
    add_event_statements(dialect, "report.received", c.id, R"({"n":1})", 5'002'000, statements);
    add_event_statements(dialect, "report.received", c.id, R"({"n":2})", 5'002'000, statements);
    add_event_statements(dialect, "case.closed", c.id, R"({"n":3})", 5'003'000, statements);
    std::string error;
    auto db = GetParam() == "sqlite"
                  ? open_sqlite_database(url_.substr(std::string("sqlite:").size()), error)
                  : open_postgres_database(url_, error);
    ASSERT_TRUE(db) << error;
    ASSERT_EQ(db->run_all(statements, true, true), StoreStatus::Ok) << db->last_error();
    std::vector<EventRecord> events;
    ASSERT_EQ(store_->events_after(test_event.position, 10, events), StoreStatus::Ok);
    ASSERT_EQ(events.size(), 4u);
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].case_id, c.id);
        EXPECT_EQ(events[i].sequence, static_cast<int64_t>(i + 1));
        EXPECT_GT(events[i].position, i == 0 ? test_event.position : events[i - 1].position);
    }

    FanOutResult fanned;
    // Two events at a time: the rest is left for the next call.
    ASSERT_EQ(store_->fan_out(6000, 2, 100, fanned), StoreStatus::Ok) << store_->last_error();
    EXPECT_TRUE(fanned.more);
    ASSERT_EQ(store_->fan_out(6000, 1000, 100, fanned), StoreStatus::Ok);
    EXPECT_FALSE(fanned.more);
    std::vector<ClaimedDelivery> made;
    ASSERT_EQ(store_->list_deliveries(endpoint.id, DeliveryState::Waiting, 10, made),
              StoreStatus::Ok);
    EXPECT_EQ(made.size(), 1u + 3u);  // the test, two reports and the closing
    ASSERT_EQ(store_->list_deliveries(other.id, DeliveryState::Waiting, 10, made),
              StoreStatus::Ok);
    EXPECT_EQ(made.size(), 1u);  // the closing alone
    ASSERT_EQ(store_->fan_out(6000, 1000, 100, fanned), StoreStatus::Ok);
    EXPECT_EQ(fanned.added, 0);  // the cursors moved past them

    // As many as asked of each endpoint, a test besides them, the oldest first; claimed ones
    // are not claimed again while their lease lasts.
    std::vector<ClaimedDelivery> claimed;
    ASSERT_EQ(store_->claim_deliveries({{endpoint.id, 1}, {other.id, 1}}, 6000, 60, claimed),
              StoreStatus::Ok)
        << store_->last_error();
    ASSERT_EQ(claimed.size(), 3u);
    EXPECT_EQ(claimed[0].delivery.id, test_delivery);
    EXPECT_TRUE(claimed[0].delivery.single_try);
    EXPECT_EQ(claimed[1].event.data, R"({"n":1})");
    EXPECT_EQ(claimed[2].delivery.endpoint_id, other.id);
    std::vector<ClaimedDelivery> again;
    ASSERT_EQ(store_->claim_deliveries({{other.id, 5}}, 6000, 60, again), StoreStatus::Ok);
    EXPECT_TRUE(again.empty());  // the other's one delivery is claimed already
    ASSERT_EQ(store_->claim_deliveries({{endpoint.id, 1}}, 6000, 60, again), StoreStatus::Ok);
    ASSERT_EQ(again.size(), 1u);  // the endpoint's next
    EXPECT_EQ(again[0].event.data, R"({"n":2})");
    ASSERT_EQ(store_->release_deliveries({again[0].delivery.id}), StoreStatus::Ok);
    ASSERT_EQ(store_->claim_deliveries({{endpoint.id, 1}}, 6000, 60, again), StoreStatus::Ok);
    ASSERT_EQ(again.size(), 1u);  // given back: claimed again
    EXPECT_EQ(again[0].event.data, R"({"n":2})");

    // Outcomes: the test delivered, the first report failed for good, the other's closing
    // waits; the endpoint's failures recorded.
    std::vector<AttemptRecord> attempts = {
        {claimed[0].delivery.id, DeliveryState::Delivered, 0, 6000, 6000, 204, "", ""},
        {claimed[1].delivery.id, DeliveryState::Failed, 10, 6000, 6000, 500, "busy", ""},
        {claimed[2].delivery.id, DeliveryState::Waiting, 1, 6300, 6000, std::nullopt, "",
         "Timeout was reached"},
    };
    EndpointUpdate update;
    update.id = other.id;
    update.failures_in_a_row = 1;
    update.first_failure_at = 6000;
    update.last_attempt_at = 6000;
    ASSERT_EQ(store_->record_attempts(attempts, {update}, {again[0].delivery.id}, 6000),
              StoreStatus::Ok)
        << store_->last_error();
    DeliveryRecord delivery;
    ASSERT_EQ(store_->find_delivery(claimed[2].delivery.id, delivery), StoreStatus::Ok);
    EXPECT_EQ(delivery.due_at, 6300);
    EXPECT_EQ(delivery.last_error, "Timeout was reached");
    ASSERT_EQ(store_->find_endpoint(other.id, found), StoreStatus::Ok);
    EXPECT_EQ(found.failures_in_a_row, 1);
    EXPECT_EQ(found.waiting, 1);

    std::vector<ClaimedDelivery> failed;
    ASSERT_EQ(store_->list_deliveries(endpoint.id, DeliveryState::Failed, 10, failed),
              StoreStatus::Ok);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].delivery.last_answer, "busy");
    EXPECT_EQ(failed[0].event.type, "report.received");
    EXPECT_EQ(store_->retry_delivery(failed[0].delivery.id, 7000), StoreStatus::Ok);
    EXPECT_EQ(store_->retry_delivery(failed[0].delivery.id, 7000), StoreStatus::NotFound);
    int64_t replayed = 0;
    ASSERT_EQ(store_->replay_deliveries(endpoint.id, 5000, 5001, 7000, replayed),
              StoreStatus::Ok);
    EXPECT_EQ(replayed, 1);  // the test, delivered at 5001: the report waits already

    // A recovery makes every waiting delivery of the endpoint due now.
    update.failures_in_a_row = 0;
    update.first_failure_at.reset();
    update.all_due = true;
    ASSERT_EQ(store_->record_attempts({}, {update}, {}, 6100), StoreStatus::Ok);
    ASSERT_EQ(store_->find_delivery(claimed[2].delivery.id, delivery), StoreStatus::Ok);
    EXPECT_EQ(delivery.due_at, 6100);

    // Beyond the waiting bound the oldest fail.
    std::vector<SqlStatement> closings;
    for (int i = 0; i < 3; ++i) {
        add_event_statements(dialect, "case.closed", c.id, "{}", 8'000'000, closings);
    }
    ASSERT_EQ(db->run_all(closings, true, true), StoreStatus::Ok);
    // One exchange: the outcomes of nothing, the fan-out, a claim.
    SenderExchange exchange;
    exchange.fan_out = true;
    exchange.max_waiting = 2;
    exchange.claim = {{endpoint.id, 1}};
    exchange.lease = 60;
    SenderExchangeResult exchanged;
    ASSERT_EQ(store_->exchange_deliveries(exchange, 8000, exchanged), StoreStatus::Ok)
        << store_->last_error();
    EXPECT_EQ(exchanged.fanned.added, 6);
    ASSERT_EQ(exchanged.fanned.dropped.size(), 2u);
    EXPECT_EQ(exchanged.claimed.size(), 1u);
    ASSERT_EQ(store_->find_endpoint(other.id, found), StoreStatus::Ok);
    EXPECT_EQ(found.waiting, 2);
    EXPECT_EQ(found.dropped, 2);

    // A disabled endpoint takes no new events.
    ASSERT_EQ(store_->set_endpoint_disabled(other.id, "gone", 9000), StoreStatus::Ok);
    ASSERT_EQ(store_->find_endpoint(other.id, found), StoreStatus::Ok);
    EXPECT_EQ(found.disabled_reason, "gone");
    EXPECT_EQ(store_->remove_endpoint(other.id), StoreStatus::Ok);
    EXPECT_EQ(store_->remove_endpoint(other.id), StoreStatus::NotFound);
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values("sqlite", "postgres"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return info.param;
                         });

// A commit never copies the write-ahead log into the database file itself: a thread of the
// process does, once the log is long, while commits go on. What was committed ends up in the
// database file, whole, without anyone asking for a checkpoint.
TEST(SqliteStore, TheLogIsCopiedIntoTheDatabaseWhileCommitsGoOn) {
    const auto directory = fresh_directory("checkpoint");
    const std::string path = (directory / "cases.db").string();
    std::string error;
    std::unique_ptr<Database> db = open_sqlite_database(path, error);
    ASSERT_TRUE(db) << error;
    ASSERT_EQ(db->script("CREATE TABLE filler (n INTEGER, bytes BLOB)"), StoreStatus::Ok);
    // 40 transactions of 50 rows of 16 KiB: over 2,000 pages, twice the length that wakes the
    // copier.
    constexpr int kTransactions = 40;
    constexpr int kRows = 50;
    for (int t = 0; t < kTransactions; ++t) {
        ASSERT_EQ(db->begin(), StoreStatus::Ok);
        for (int r = 0; r < kRows; ++r) {
            ASSERT_EQ(db->run("INSERT INTO filler (n, bytes) VALUES ($1, $2)",
                              {sql_integer(t * kRows + r), sql_bytes(std::string(16384, 'x'))},
                              nullptr, nullptr),
                      StoreStatus::Ok);
        }
        ASSERT_EQ(db->commit(), StoreStatus::Ok);
    }
    const uintmax_t written = uintmax_t{kTransactions} * kRows * 16384;
    // The database file holds most of it once the copier has run (polled: it runs on its own).
    bool copied = false;
    for (int tries = 0; tries < 600 && !copied; ++tries) {
        copied = std::filesystem::file_size(path) >= written / 2;
        if (!copied) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(copied) << "the database file has " << std::filesystem::file_size(path)
                        << " bytes of " << written;
    // A connection opened now reads every row.
    std::unique_ptr<Database> reader = open_sqlite_database(path, error);
    ASSERT_TRUE(reader) << error;
    std::vector<SqlRow> rows;
    ASSERT_EQ(reader->run("SELECT count(*), sum(length(bytes)) FROM filler", {}, &rows, nullptr),
              StoreStatus::Ok);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], std::to_string(kTransactions * kRows));
    EXPECT_EQ(rows[0][1], std::to_string(written));
    reader.reset();
    db.reset();
    std::filesystem::remove_all(directory);
}

TEST(StoreUrl, PasswordsAreNotShown) {
    EXPECT_EQ(describe_database("postgresql://cases:secret@db.example/cases"),
              "postgresql://cases:***@db.example/cases");
    EXPECT_EQ(describe_database("host=db dbname=cases password=secret user=x"),
              "host=db dbname=cases password=*** user=x");
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"postgres://cases:se:cr@t@db/cases", "postgres://cases:***@t@db/cases"},
        {"postgresql://cases@db/cases", "postgresql://cases@db/cases"},
        {"postgresql://db:5432/cases", "postgresql://db:5432/cases"},
        {"postgresql://cases:secret@db/cases?password=other",
         "postgresql://cases:***@db/cases?password=***"},
        {"password = 'a secret\\' word' host=db", "password=*** host=db"},
        {"password='unclosed secret host=db", "password=*** secret host=db"},
        {"host=db password=", "host=db password=***"},
        {"sslpassword=x password=y", "sslpassword=*** password=***"},
        {"passwords are kept", "passwords are kept"},
        {"sqlite:/var/lib/cases/cases.db", "sqlite:/var/lib/cases/cases.db"},
    };
    for (const auto& [url, shown] : rows) EXPECT_EQ(describe_database(url), shown) << url;
    std::string error;
    EXPECT_FALSE(open_store("mysql://x", error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace store
