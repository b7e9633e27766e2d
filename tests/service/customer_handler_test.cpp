// The customer's API without a socket: bodies into answer_customer against a real SQLite
// store, at chosen moments (the viewing period); one and the same 403 for every refused code;
// the head's body limit and the failed-authentication limit shared with /api/engine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include <nlohmann/json.hpp>

#include "service/cases/codes.h"
#include "service/cases/credentials.h"
#include "service/cases/results.h"
#include "service/cases/time.h"
#include "service/customer/api.h"
#include "service/intake/intake.h"
#include "service/intake/listing.h"

using cases::CreatedCase;
using customer::CustomerAnswer;
using customer::CustomerRoute;
using store::AuditRecord;
using store::StoreStatus;

namespace {

using nlohmann::json;

constexpr int64_t kNow = 1'800'000'000;
constexpr int64_t kDay = 86400;
constexpr int64_t kViewing = 30 * kDay;

http::HttpRequest post(const std::string& path, const std::string& body) {
    http::HttpRequest made;
    made.head.method = "POST";
    made.head.target = path;
    made.head.content_length = body.size();
    made.head.client_address = "198.51.100.9";
    made.head.address_key = "198.51.100.9";
    made.body = body;
    return made;
}

class CustomerApi : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(cases::initialise_credentials());
        directory_ = std::filesystem::temp_directory_path() /
                     ("vatreluxino-customer-" + std::to_string(::getpid()));
        std::filesystem::remove_all(directory_);
        std::filesystem::create_directories(directory_);
        std::string error;
        store_ = store::open_store("sqlite:" + (directory_ / "cases.db").string(), error);
        ASSERT_TRUE(store_) << error;
        ASSERT_EQ(store_->migrate(), StoreStatus::Ok);
        audit_ = [this](const store::AuditEvent& event) {
            ASSERT_EQ(store_->insert_audit(event), StoreStatus::Ok);
        };
    }
    void TearDown() override {
        store_.reset();
        std::filesystem::remove_all(directory_);
    }

    CreatedCase new_case(int64_t expires_days = 30) {
        CreatedCase created;
        EXPECT_EQ(cases::create_case(*store_, audit_, cases::command_line_actor(), "note",
                                     expires_days, kNow, created),
                  StoreStatus::Ok);
        return created;
    }
    void add_report(const std::string& case_id, const std::string& scan_id,
                    const std::string& bytes, std::optional<std::string> edition) {
        store::ReportRecord report;
        report.case_id = case_id;
        report.scan_id = scan_id;
        report.scan_bytes = bytes;
        report.scan_sha256 = cases::sha256(bytes);
        report.received_at = kNow + 60;
        report.scan_time = "2027-01-15T08:00:00Z";
        report.machine = "Maker Model";
        report.os = "Windows 10 Pro 10.0 build 19045";
        report.scan_status = "COMPLETE";
        report.edition = std::move(edition);
        ASSERT_EQ(store_->insert_report(report), StoreStatus::Ok);
    }
    CustomerAnswer ask(CustomerRoute route, const std::string& body, int64_t now = kNow + 100) {
        return customer::answer_customer(
            route, *store_, audit_,
            post(route == CustomerRoute::Case ? "/api/customer/case" : "/api/customer/report",
                 body),
            now, kViewing);
    }
    CustomerAnswer look_up(const std::string& code, int64_t now = kNow + 100) {
        return ask(CustomerRoute::Case, json{{"code", code}}.dump(), now);
    }
    int64_t audit_rows(const std::string& kind) {
        std::vector<AuditRecord> records;
        EXPECT_EQ(store_->audit_page({std::nullopt, kind, "", 1000}, records), StoreStatus::Ok);
        return static_cast<int64_t>(records.size());
    }

    std::filesystem::path directory_;
    std::unique_ptr<store::Store> store_;
    cases::AuditWriter audit_;
};

TEST_F(CustomerApi, AGoodCodeReadsTheCaseItsReportsAndThePublishedResultOnly) {
    const CreatedCase made = new_case();
    json body = json::parse(look_up(made.code).response.body);
    EXPECT_EQ(body["state"], "waiting");
    EXPECT_EQ(body["accepts_reports"], true);
    EXPECT_EQ(body["reports"], json::array());
    EXPECT_EQ(body["result"], nullptr);
    EXPECT_EQ(body["created_at"], cases::utc_text(kNow)) << "RFC 3339 UTC text, as every API";
    EXPECT_EQ(body["closed_at"], nullptr);
    EXPECT_EQ(body["viewable_until"], nullptr);

    const std::string bytes = "{\"scan_id\":\"QRT-S-1\"}\n";
    add_report(made.id, "QRT-S-1", bytes, "Pro");
    add_report(made.id, "QRT-S-2", "{}", std::nullopt);
    store::ResultRecord result;
    ASSERT_EQ(cases::save_result_draft(*store_, audit_, {"tech", ""}, made.id, "Draft only",
                                       kNow + 200, result),
              cases::ResultStatus::Ok);
    const CustomerAnswer answer = look_up(made.code, kNow + 300);
    ASSERT_EQ(answer.response.status, 200u) << answer.response.body;
    EXPECT_FALSE(answer.refused_code);
    EXPECT_EQ(answer.response.case_id, made.id);
    body = json::parse(answer.response.body);
    EXPECT_EQ(body["case_id"], made.id);
    EXPECT_EQ(body["state"], "received");
    EXPECT_EQ(body["result"], nullptr) << "a draft is not the customer's";
    ASSERT_EQ(body["reports"].size(), 2u);
    const json& first = body["reports"][0];
    EXPECT_EQ(first["scan_id"], "QRT-S-1") << "oldest first";
    EXPECT_EQ(first["received_at"], cases::utc_text(kNow + 60));
    EXPECT_EQ(first["scan_time"], "2027-01-15T08:00:00Z");
    EXPECT_EQ(first["machine"], "Maker Model");
    EXPECT_EQ(first["os"], "Windows 10 Pro 10.0 build 19045");
    EXPECT_EQ(first["edition"], "Pro");
    EXPECT_EQ(first["scan_status"], "COMPLETE");
    EXPECT_EQ(first["size"], bytes.size());
    EXPECT_EQ(first["sha256"], cases::to_hex(cases::sha256(bytes)));
    EXPECT_EQ(body["reports"][1]["edition"], nullptr);

    ASSERT_EQ(cases::publish_result(*store_, audit_, {"tech", ""}, made.id, kNow + 400, result),
              cases::ResultStatus::Ok);
    body = json::parse(look_up(made.code, kNow + 500).response.body);
    EXPECT_EQ(body["state"], "result");
    EXPECT_EQ(body["result"],
              (json{{"text", "Draft only"}, {"published_at", cases::utc_text(kNow + 400)}}));
    ASSERT_EQ(cases::withdraw_result(*store_, audit_, {"tech", ""}, made.id, kNow + 600, result),
              cases::ResultStatus::Ok);
    body = json::parse(look_up(made.code, kNow + 700).response.body);
    EXPECT_EQ(body["state"], "received");
    EXPECT_EQ(body["result"], nullptr);
    EXPECT_EQ(audit_rows(cases::audit_kind::customer_case_viewed), 4);

    const CustomerAnswer download =
        ask(CustomerRoute::Report, json{{"code", made.code}, {"scan_id", "QRT-S-1"}}.dump());
    ASSERT_EQ(download.response.status, 200u);
    EXPECT_EQ(download.response.body, bytes) << "the stored bytes exactly";
    EXPECT_EQ(download.response.content_type, "application/json");
    ASSERT_EQ(download.response.headers.size(), 1u);
    EXPECT_EQ(download.response.headers[0].second, "attachment; filename=\"QRT-S-1.json\"");
    std::vector<AuditRecord> records;
    ASSERT_EQ(store_->audit_page(
                  {std::nullopt, cases::audit_kind::customer_report_downloaded, "", 10}, records),
              StoreStatus::Ok);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].event.detail, "scan:QRT-S-1");
    EXPECT_EQ(records[0].event.address, "198.51.100.9");
    EXPECT_EQ(records[0].event.case_id, made.id);
    const CustomerAnswer missing =
        ask(CustomerRoute::Report, json{{"code", made.code}, {"scan_id", "QRT-NONE"}}.dump());
    EXPECT_EQ(missing.response.status, 404u);
    EXPECT_EQ(missing.response.body, "{\"error\":\"no_such_report\"}");
    EXPECT_FALSE(missing.refused_code);
}

TEST_F(CustomerApi, EveryRefusedCodeGetsTheSameAnswer) {
    const CreatedCase open = new_case();
    const CreatedCase closed = new_case();
    ASSERT_EQ(
        cases::close_case(*store_, audit_, cases::command_line_actor(), closed.id, kNow + 1000),
        StoreStatus::Ok);
    const CreatedCase expired = new_case(1);  // expires at kNow + 1 day
    const CreatedCase deleted = new_case();
    ASSERT_EQ(
        cases::delete_case(*store_, audit_, cases::command_line_actor(), deleted.id, kNow + 10),
        StoreStatus::Ok);
    std::string wrong_token = open.code;
    wrong_token.back() = wrong_token.back() == '0' ? '1' : '0';
    const std::string unknown = "QRT-C-0123456789ABCDEF" + open.code.substr(22);

    struct Row {
        const char* name;
        std::string code;
        int64_t now;
        bool refused;
    };
    const Row rows[] = {
        {"good", open.code, kNow + 100, false},
        {"wrong token", wrong_token, kNow + 100, true},
        {"unknown case", unknown, kNow + 100, true},
        {"deleted case", deleted.code, kNow + 100, true},
        {"closed, within the period", closed.code, kNow + 1000 + kViewing - 1, false},
        {"closed, past the period", closed.code, kNow + 1000 + kViewing, true},
        {"expired, within the period", expired.code, kNow + kDay + kViewing - 1, false},
        {"expired, past the period", expired.code, kNow + kDay + kViewing, true},
    };
    int64_t refusals = 0;
    for (const Row& row : rows) {
        const CustomerAnswer answer = look_up(row.code, row.now);
        EXPECT_EQ(answer.refused_code, row.refused) << row.name;
        if (row.refused) {
            ++refusals;
            EXPECT_EQ(answer.response.status, 403u) << row.name;
            EXPECT_EQ(answer.response.body, "{\"error\":\"code_not_accepted\"}") << row.name;
            const CustomerAnswer report =
                ask(CustomerRoute::Report, json{{"code", row.code}, {"scan_id", "QRT-S"}}.dump(),
                    row.now);
            EXPECT_EQ(report.response.body, answer.response.body) << row.name;
            ++refusals;
        } else {
            EXPECT_EQ(answer.response.status, 200u) << row.name;
        }
    }
    const json within = json::parse(look_up(closed.code, kNow + 2000).response.body);
    EXPECT_EQ(within["state"], "closed");
    EXPECT_EQ(within["accepts_reports"], false);
    EXPECT_EQ(within["closed_at"], cases::utc_text(kNow + 1000));
    EXPECT_EQ(within["viewable_until"], cases::utc_text(kNow + 1000 + kViewing));
    const json expired_body = json::parse(look_up(expired.code, kNow + kDay).response.body);
    EXPECT_EQ(expired_body["state"], "closed") << "expired reads as closed";
    EXPECT_EQ(expired_body["viewable_until"], cases::utc_text(kNow + kDay + kViewing));

    std::vector<AuditRecord> records;
    ASSERT_EQ(store_->audit_page({std::nullopt, cases::audit_kind::customer_code_refused, "", 100},
                                 records),
              StoreStatus::Ok);
    EXPECT_EQ(static_cast<int64_t>(records.size()), refusals);
    EXPECT_EQ(records.back().event.case_id, wrong_token.substr(0, 22));
    for (const AuditRecord& record : records) {
        EXPECT_EQ(record.event.detail.find(open.code.substr(23)), std::string::npos);
    }
}

TEST_F(CustomerApi, BodiesThatHoldNoCodeAreBadRequests) {
    const CreatedCase made = new_case();
    const std::string bodies[] = {
        "",
        "not json",
        "[]",
        "{}",
        json{{"code", 5}}.dump(),
        json{{"code", " " + made.code}}.dump(),  // the page trims; the API takes the code only
        json{{"code", made.code + "\n"}}.dump(),
        json{{"code", made.code.substr(0, 86)}}.dump(),
        json{{"code", "qrt-c" + made.code.substr(5)}}.dump(),
        json{{"code", made.code.substr(0, 23) + std::string(64, 'A')}}.dump(),
    };
    for (const std::string& body : bodies) {
        const CustomerAnswer answer = ask(CustomerRoute::Case, body);
        EXPECT_EQ(answer.response.status, 400u) << body;
        EXPECT_EQ(answer.response.body, "{\"error\":\"bad_request\"}") << body;
        EXPECT_FALSE(answer.refused_code) << body;
    }
    for (const json& body : {json{{"code", made.code}}, json{{"code", made.code}, {"scan_id", 1}},
                             json{{"code", made.code}, {"scan_id", "../x"}}}) {
        EXPECT_EQ(ask(CustomerRoute::Report, body.dump()).response.status, 400u) << body;
    }
    EXPECT_EQ(audit_rows(cases::audit_kind::customer_code_refused), 0);
}

TEST_F(CustomerApi, TheHeadChecksTheBodyAndTheSharedFailureLimit) {
    http::FailureLimiter limiter(2, 600);
    customer::CustomerHandler handler(
        limiter,
        [this](customer::StoreTask task) {
            task(*store_, audit_);
            return true;
        },
        kViewing);
    const CreatedCase made = new_case();
    const auto send = [&](const std::string& body) {
        http::HttpRequest request = post("/api/customer/case", body);
        http::HeadDecision decision = handler.head(CustomerRoute::Case, request.head);
        if (decision.answer) return *decision.answer;
        std::promise<http::HttpResponse> answered;
        decision.on_request(std::move(request), [&answered](http::HttpResponse response) {
            answered.set_value(response);
        });
        return answered.get_future().get();
    };

    http::HttpHead large = post("/api/customer/case", "").head;
    large.content_length = customer::kMaxCustomerBodyBytes + 1;
    const http::HeadDecision too_large = handler.head(CustomerRoute::Case, large);
    ASSERT_TRUE(too_large.answer);
    EXPECT_EQ(too_large.answer->status, 413u);

    std::string wrong = made.code;
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    const std::string wrong_body = json{{"code", wrong}}.dump();
    EXPECT_EQ(send(json{{"code", made.code}}.dump()).status, 200u) << "a good code costs nothing";
    EXPECT_EQ(send("{}").status, 400u) << "neither does a body without a code";
    EXPECT_EQ(send(wrong_body).status, 403u);
    EXPECT_EQ(send(wrong_body).status, 403u);
    // An engine submission from the same address now meets the same limit.
    EXPECT_FALSE(limiter.reserve("198.51.100.9", cases::unix_now()).admitted);
    const http::HttpResponse limited = send(json{{"code", made.code}}.dump());
    EXPECT_EQ(limited.status, 429u);
    const json body = json::parse(limited.body);
    EXPECT_EQ(body["error"], "too_many_attempts");
    ASSERT_TRUE(body["retry_after"].is_number_integer());
    EXPECT_GE(body["retry_after"].get<int64_t>(), 1);
    bool retry_after = false;
    for (const auto& [field, value] : limited.headers) {
        retry_after = retry_after || (field == "Retry-After" &&
                                      value == std::to_string(body["retry_after"].get<int64_t>()));
    }
    EXPECT_TRUE(retry_after);
    EXPECT_FALSE(limited.keep_alive);
}

TEST(OsEdition, TheWordsAfterTheRelease) {
    const std::pair<const char*, std::optional<std::string>> rows[] = {
        {"Windows 10 Pro", "Pro"},
        {"Microsoft Windows 10 Enterprise LTSC", "Enterprise LTSC"},
        {"Windows 11", std::nullopt},
        {"Windows Server 2019 Standard", "Standard"},
        {"Windows Server 2012 R2 Datacenter", "Datacenter"},
        {"Windows 8.1 Pro", "Pro"},
        {"Ubuntu 24.04.1 LTS", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [name, edition] : rows) EXPECT_EQ(intake::os_edition(name), edition) << name;
}

}  // namespace
