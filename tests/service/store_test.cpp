// The same store tests against SQLite and, when VATRELUXINO_TEST_POSTGRES holds a connection
// string to a throw-away database, PostgreSQL: a behaviour that differs between them is a fault.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "service/intake/credentials.h"
#include "service/intake/intake.h"
#include "service/store/store.h"

namespace {

std::string database_of(const std::string& kind) {
    if (kind == "sqlite") {
        const auto directory = std::filesystem::temp_directory_path() /
                               ("vatreluxino-store-" + std::to_string(::getpid()));
        std::filesystem::remove_all(directory);
        std::filesystem::create_directories(directory);
        return "sqlite:" + (directory / "cases.db").string();
    }
    const char* url = std::getenv("VATRELUXINO_TEST_POSTGRES");
    return url ? url : "";
}

class StoreTest : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(initialise_credentials());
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
        record.id = make_credentials().case_id;
        record.token_sha256 = sha256(token);
        record.note = "note with 'quotes' and ; DROP TABLE cases; --";
        record.created_at = 1000;
        record.expires_at = expires;
        EXPECT_EQ(store_->insert_case(record), StoreStatus::Ok) << store_->last_error();
        return record;
    }

    static PendingSubmission pending(const CaseRecord& c, const std::string& token,
                                     const std::string& scan_id, const std::string& bytes) {
        PendingSubmission item;
        item.submission.case_id = c.id;
        item.submission.token = token;
        ReportRecord& r = item.submission.report;
        r.case_id = c.id;
        r.scan_id = scan_id;
        r.scan_bytes = bytes;
        r.scan_sha256 = sha256(bytes);
        r.received_at = 2000;
        r.client_address = "192.0.2.1";
        r.scan_time = "2026-01-01T00:00:00Z";
        r.agent_version = "0.2.0";
        r.machine = "Maker Model";
        r.os = "Windows 11 Pro";
        r.scan_status = "COMPLETE";
        return item;
    }

    std::vector<Outcome> commit(std::vector<PendingSubmission>& items, uint64_t cap = 3) {
        std::vector<PendingSubmission*> batch;
        for (PendingSubmission& item : items) batch.push_back(&item);
        commit_batch(*store_, batch, cap, 1500);
        std::vector<Outcome> outcomes;
        for (const PendingSubmission& item : items) outcomes.push_back(item.outcome);
        return outcomes;
    }

    std::string url_;
    std::unique_ptr<Store> store_;
};

TEST_P(StoreTest, MigrationIsVersionedAndRunsOnce) {
    int version = 0;
    ASSERT_EQ(store_->schema_version(version), StoreStatus::Ok);
    EXPECT_EQ(version, 2);  // cases and reports; the console's accounts, sessions and audit
    std::string error;
    std::unique_ptr<Store> second = open_store(url_, error);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->migrate(), StoreStatus::Ok);
    EXPECT_EQ(second->schema_version(version), StoreStatus::Ok);
    EXPECT_EQ(version, 2);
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
        PendingSubmission item;
        Outcome expected;
    };
    std::vector<Row> rows = {
        {"first report", pending(open, token, "QRT-1", "one"), Outcome::Accepted},
        {"same bytes in the same batch", pending(open, token, "QRT-1", "one"),
         Outcome::AlreadyStored},
        {"same id, other bytes", pending(open, token, "QRT-1", "uno"), Outcome::ScanConflict},
        {"second report", pending(open, token, "QRT-2", "two"), Outcome::Accepted},
        {"third report", pending(open, token, "QRT-3", "three"), Outcome::Accepted},
        {"over the cap", pending(open, token, "QRT-4", "four"), Outcome::ReportLimit},
        {"wrong token", pending(other, token, "QRT-5", "five"), Outcome::CaseRefused},
        {"expired", pending(expired, token, "QRT-6", "six"), Outcome::CaseRefused},
        {"closed", pending(closed, token, "QRT-7", "seven"), Outcome::CaseRefused},
        {"unknown", pending(unknown, token, "QRT-8", "eight"), Outcome::CaseRefused},
    };
    std::vector<PendingSubmission> items;
    for (Row& row : rows) items.push_back(row.item);
    const std::vector<Outcome> outcomes = commit(items);
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(outcomes[i], rows[i].expected) << rows[i].name;

    std::vector<ReportRecord> reports;
    ASSERT_EQ(store_->list_reports(open.id, reports), StoreStatus::Ok);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].scan_bytes, "one");
    EXPECT_EQ(reports[0].scan_sha256, sha256("one"));
    EXPECT_EQ(reports[0].client_address, "192.0.2.1");
    EXPECT_EQ(reports[0].machine, "Maker Model");
    for (const CaseRecord* c : {&other, &expired, &closed}) {
        ASSERT_EQ(store_->list_reports(c->id, reports), StoreStatus::Ok);
        EXPECT_TRUE(reports.empty());
    }
    // A later batch sees the stored copy and the cap.
    std::vector<PendingSubmission> again = {pending(open, token, "QRT-1", "one"),
                                            pending(open, token, "QRT-9", "nine")};
    EXPECT_EQ(commit(again), (std::vector<Outcome>{Outcome::AlreadyStored, Outcome::ReportLimit}));
}

TEST_P(StoreTest, BytesAreKeptExactly) {
    const std::string token(64, 'c');
    const CaseRecord c = add_case(token);
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    std::vector<PendingSubmission> items = {pending(c, token, "QRT-B", bytes)};
    EXPECT_EQ(commit(items), std::vector<Outcome>{Outcome::Accepted});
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

    std::vector<PendingSubmission> items = {pending(a, std::string(64, 'a'), "QRT-1", "one")};
    EXPECT_EQ(commit(items), std::vector<Outcome>{Outcome::Accepted});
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
        std::vector<PendingSubmission> items = {pending(*c, token, "QRT-1", "one")};
        EXPECT_EQ(commit(items), std::vector<Outcome>{Outcome::Accepted});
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

TEST_P(StoreTest, RetentionCountsExpiryAsClosing) {
    const std::string token(64, 'e');
    const CaseRecord expired_long_ago = add_case(token, 1600);
    const CaseRecord expires_later = add_case(token, 5000);
    const CaseRecord never_expires = add_case(token);
    const CaseRecord closed_after_expiry = add_case(token, 1600);
    for (const CaseRecord* c :
         {&expired_long_ago, &expires_later, &never_expires, &closed_after_expiry}) {
        std::vector<PendingSubmission> items = {pending(*c, token, "QRT-1", "one")};
        EXPECT_EQ(commit(items), std::vector<Outcome>{Outcome::Accepted});  // at 1500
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

// Forwards to a real store and writes down which operations a batch asked of it.
class RecordingStore final : public Store {
  public:
    explicit RecordingStore(Store& real) : real_(real) {}
    std::vector<std::string> calls;

    StoreStatus migrate() override { return real_.migrate(); }
    StoreStatus schema_version(int& version) override { return real_.schema_version(version); }
    StoreStatus ping() override { return real_.ping(); }
    StoreStatus begin() override { return note("begin", real_.begin()); }
    StoreStatus commit() override { return note("commit", real_.commit()); }
    void rollback() override {
        calls.push_back("rollback");
        real_.rollback();
    }
    StoreStatus find_case(const std::string& id, CaseRecord& out) override {
        calls.push_back("find_case");
        return real_.find_case(id, out);
    }
    StoreStatus lock_case(const std::string& id, CaseRecord& out) override {
        calls.push_back("lock_case");
        return real_.lock_case(id, out);
    }
    StoreStatus find_report(const std::string& case_id, const std::string& scan_id,
                            std::string& sha256_out) override {
        calls.push_back("find_report");
        return real_.find_report(case_id, scan_id, sha256_out);
    }
    StoreStatus insert_report(const ReportRecord& report) override {
        return note("insert_report", real_.insert_report(report));
    }
    StoreStatus insert_case(const CaseRecord& record) override { return real_.insert_case(record); }
    StoreStatus list_cases(CaseFilter filter, std::vector<CaseRecord>& out) override {
        return real_.list_cases(filter, out);
    }
    StoreStatus close_case(const std::string& id, int64_t now) override {
        return real_.close_case(id, now);
    }
    StoreStatus delete_case(const std::string& id) override { return real_.delete_case(id); }
    StoreStatus purge_reports(int64_t closed_before, uint64_t& deleted) override {
        return real_.purge_reports(closed_before, deleted);
    }
    StoreStatus list_reports(const std::string& case_id, std::vector<ReportRecord>& out) override {
        return real_.list_reports(case_id, out);
    }
    StoreStatus run_sql(const std::string& sql, const std::vector<SqlValue>& params,
                        std::vector<SqlRow>* rows, int64_t* changes) override {
        return real_.run_sql(sql, params, rows, changes);
    }
    const std::string& last_error() const override { return real_.last_error(); }

  private:
    StoreStatus note(const char* call, StoreStatus status) {
        calls.push_back(call);
        return status;
    }
    Store& real_;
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
    const std::vector<std::pair<const char*, PendingSubmission>> rows = {
        {"unknown case", pending(unknown, token, "QRT-1", "one")},
        {"wrong token", pending(open, std::string(64, '0'), "QRT-1", "one")},
        {"expired", pending(expired, token, "QRT-1", "one")},
        {"closed", pending(closed, token, "QRT-1", "one")},
    };
    for (const auto& [name, row] : rows) {
        RecordingStore recording(*store_);
        PendingSubmission item = row;
        std::vector<PendingSubmission*> batch{&item};
        commit_batch(recording, batch, 3, 1500);
        EXPECT_EQ(item.outcome, Outcome::CaseRefused) << name;
        EXPECT_EQ(recording.calls, (std::vector<std::string>{"begin", "find_case", "commit"}))
            << name;
    }
    RecordingStore recording(*store_);
    PendingSubmission accepted = pending(open, token, "QRT-1", "one");
    std::vector<PendingSubmission*> batch{&accepted};
    commit_batch(recording, batch, 3, 1500);
    EXPECT_EQ(accepted.outcome, Outcome::Accepted);
    EXPECT_EQ(recording.calls,
              (std::vector<std::string>{"begin", "find_case", "lock_case", "find_report",
                                        "insert_report", "commit"}));
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values("sqlite", "postgres"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return info.param;
                         });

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
