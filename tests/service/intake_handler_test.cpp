// The intake's handler without a socket: heads refused or given their body limit, bodies
// through the decision and a real group committer on SQLite to their answers, the
// failed-authentication limit reserved at the head and settled by the outcome, and the
// outcomes counted for the metrics.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "service/cases/cases.h"
#include "service/cases/credentials.h"
#include "service/cases/time.h"
#include "service/intake/handler.h"

using http::HeadDecision;
using http::HttpResponse;
using http::TransportFailure;

namespace {

std::string fixture_scan() {
    std::ifstream file(VATRELUXINO_SOURCE_DIR "/tests/service/fixtures/scan.json",
                       std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    std::string scan = text.str();
    while (!scan.empty() && scan.back() == '\n') scan.pop_back();
    return scan;
}

std::string payload(const std::string& code, const std::string& scan) {
    return "{\"action\":\"case_submit\",\"case_id\":\"" + code.substr(0, 22) +
           "\",\"access_token\":\"" + code.substr(23) + "\",\"consent\":true,\"scan\":" + scan +
           "}";
}

http::HttpHead head(const std::string& method, std::optional<uint64_t> length,
                    const char* content_type = "application/json", bool chunked = false) {
    http::HttpHead made;
    made.method = method;
    made.target = "/api/engine";
    if (content_type) made.fields.emplace_back("Content-Type", content_type);
    made.content_length = length;
    made.transfer_encoding = chunked;
    made.client_address = "198.51.100.7";
    made.address_key = "198.51.100.7";
    return made;
}

std::string error_of(const HttpResponse& response) {
    const size_t at = response.body.find("\"error\":\"");
    if (at == std::string::npos) return "";
    return response.body.substr(at + 9, response.body.find('"', at + 9) - at - 9);
}

class IntakeHandlerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(cases::initialise_credentials());
        directory_ = std::filesystem::temp_directory_path() /
                     ("vatreluxino-intake-handler-" + std::to_string(::getpid()));
        std::filesystem::remove_all(directory_);
        std::filesystem::create_directories(directory_);
        const std::string url = "sqlite:" + (directory_ / "cases.db").string();
        std::string error;
        store_ = store::open_store(url, error);
        ASSERT_TRUE(store_) << error;
        ASSERT_EQ(store_->migrate(), store::StoreStatus::Ok);
        std::unique_ptr<store::Store> writer = store::open_store(url, error);
        ASSERT_TRUE(writer) << error;
        committer_ = std::make_unique<intake::GroupCommitter>(std::move(writer),
                                                              intake::CommitterSettings{});
        handler_ = std::make_unique<intake::IntakeHandler>(*committer_, limiter_,
                                                           intake::ReportSchema::builtin());
        cases::CreatedCase created;
        ASSERT_EQ(cases::create_case(
                      *store_, [](const store::AuditEvent&) {}, cases::command_line_actor(), "", 30,
                      cases::unix_now(), created),
                  store::StoreStatus::Ok);
        code_ = created.code;
    }
    void TearDown() override {
        handler_.reset();
        committer_.reset();
        store_.reset();
        std::filesystem::remove_all(directory_);
    }

    // A whole submission: the head, then the body as the transport hands it on.
    HttpResponse submit(const std::string& body) {
        HeadDecision decision = handler_->head(head("POST", body.size()));
        if (decision.answer) return *decision.answer;
        EXPECT_EQ(decision.body_limit, std::optional<uint64_t>(body.size()));
        std::promise<HttpResponse> answered;
        http::HttpRequest request{head("POST", body.size()), body};
        decision.on_request(std::move(request),
                            [&answered](HttpResponse response) { answered.set_value(response); });
        return answered.get_future().get();
    }

    std::filesystem::path directory_;
    std::unique_ptr<store::Store> store_;
    std::unique_ptr<intake::GroupCommitter> committer_;
    http::FailureLimiter limiter_{2, 600};
    std::unique_ptr<intake::IntakeHandler> handler_;
    std::string code_;
};

TEST_F(IntakeHandlerTest, HeadsRefusedBeforeTheBodyEndTheConnection) {
    struct Row {
        const char* name;
        http::HttpHead head;
        unsigned status;
        const char* error;
    };
    const Row rows[] = {
        {"no length", head("POST", std::nullopt), 411, "length_required"},
        {"chunked", head("POST", std::nullopt, "application/json", true), 411,
         "chunked_body_refused"},
        {"too large", head("POST", intake::kMaxBodyBytes + 1), 413, "body_too_large"},
        {"not JSON", head("POST", 10, "text/plain"), 415, "unsupported_media_type"},
        {"no type", head("POST", 10, nullptr), 415, "unsupported_media_type"},
    };
    for (const Row& row : rows) {
        const HeadDecision decision = handler_->head(row.head);
        ASSERT_TRUE(decision.answer) << row.name;
        EXPECT_EQ(decision.answer->status, row.status) << row.name;
        EXPECT_EQ(error_of(*decision.answer), row.error) << row.name;
        EXPECT_FALSE(decision.answer->keep_alive) << row.name << ": the body is left unread";
    }
    const HeadDecision good = handler_->head(head("POST", 12345));
    EXPECT_FALSE(good.answer);
    EXPECT_EQ(good.body_limit, std::optional<uint64_t>(12345)) << "exactly its Content-Length";
}

TEST_F(IntakeHandlerTest, BodiesGoThroughTheWriterToTheirAnswers) {
    const std::string scan = fixture_scan();
    const HttpResponse stored = submit(payload(code_, scan));
    EXPECT_EQ(stored.status, 201u) << stored.body;
    EXPECT_EQ(stored.case_id, code_.substr(0, 22)) << "the log line names the case";
    EXPECT_EQ(submit(payload(code_, scan)).status, 201u) << "the same report again";
    const HttpResponse malformed = submit("{\"not\":\"the agent's\"}");
    EXPECT_EQ(malformed.status, 422u);
    EXPECT_TRUE(malformed.keep_alive) << "a body read whole may keep the connection";

    // Refused codes count against the address; the limit reached answers from the head.
    const std::string wrong = code_.substr(0, 23) + std::string(64, '0');
    EXPECT_EQ(error_of(submit(payload(wrong, scan))), "case_not_accepted");
    EXPECT_EQ(error_of(submit(payload(wrong, scan))), "case_not_accepted");
    const HttpResponse limited = submit(payload(code_, scan));
    EXPECT_EQ(limited.status, 429u);
    bool retry_after = false;
    for (const auto& [name, value] : limited.headers) retry_after |= name == "Retry-After";
    EXPECT_TRUE(retry_after);

    handler_->refused(TransportFailure::Timeout);
    const std::string metrics = handler_->metrics_text();
    for (const char* line :
         {"{outcome=\"accepted\"} 1", "{outcome=\"already_stored\"} 1",
          "{outcome=\"invalid_envelope\"} 1", "{outcome=\"case_not_accepted\"} 2",
          "{outcome=\"too_many_failures\"} 1", "{outcome=\"request_timeout\"} 1"}) {
        EXPECT_NE(metrics.find(line), std::string::npos) << line << "\n" << metrics;
    }
    committer_->stop();  // the audit rows are written with their batches
    std::vector<store::AuditRecord> refused;
    ASSERT_EQ(store_->audit_page({std::nullopt, "submission_refused", "", 10}, refused),
              store::StoreStatus::Ok);
    EXPECT_EQ(refused.size(), 3u) << "two refused codes and the limit reached";
}

TEST_F(IntakeHandlerTest, TransportRefusalsReadAsTheIntakesOutcomes) {
    const struct {
        TransportFailure failure;
        unsigned status;
        const char* error;
    } rows[] = {
        {TransportFailure::NotFound, 404, "not_found"},
        {TransportFailure::MethodNotAllowed, 405, "method_not_allowed"},
        {TransportFailure::HeaderTooLarge, 431, "header_too_large"},
        {TransportFailure::BodyTooLarge, 413, "body_too_large"},
        {TransportFailure::Malformed, 400, "malformed_request"},
        {TransportFailure::Timeout, 408, "request_timeout"},
    };
    for (const auto& row : rows) {
        const HttpResponse answer = intake::outcome_response(intake::outcome_of(row.failure));
        EXPECT_EQ(answer.status, row.status);
        EXPECT_EQ(error_of(answer), row.error);
    }
    const HttpResponse busy = outcome_response(intake::Outcome::Unavailable);
    ASSERT_EQ(busy.headers.size(), 1u);
    EXPECT_EQ(busy.headers[0], std::make_pair(std::string("Retry-After"), std::string("5")));
}

// The first submission of a batch waits for those on their way (admitted from their head, the
// body not yet decided), and for nothing when none is: here the gather time is an hour, so a
// batch that waited for it would never be answered.
TEST_F(IntakeHandlerTest, ABatchWaitsOnlyForSubmissionsOnTheirWay) {
    intake::CommitterSettings settings;
    settings.gather = std::chrono::hours(1);
    std::string error;
    intake::GroupCommitter committer(
        store::open_store("sqlite:" + (directory_ / "cases.db").string(), error), settings);
    intake::IntakeHandler handler(committer, limiter_, intake::ReportSchema::builtin());
    const std::string body = payload(code_, fixture_scan());
    struct Pending {
        http::RequestHandler on_request;
        std::promise<HttpResponse> answered;
        std::future<HttpResponse> answer = answered.get_future();
    };
    const auto admit = [&](Pending& pending) {
        HeadDecision decision = handler.head(head("POST", body.size()));
        ASSERT_FALSE(decision.answer);
        pending.on_request = std::move(decision.on_request);
    };
    const auto deliver = [&](Pending& pending) {
        std::move(pending.on_request)(
            http::HttpRequest{head("POST", body.size()), body},
            [&pending](HttpResponse response) { pending.answered.set_value(std::move(response)); });
        pending.on_request = nullptr;
    };
    const auto answered = [](Pending& pending) {
        return pending.answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    };

    Pending alone;
    admit(alone);
    deliver(alone);
    ASSERT_TRUE(answered(alone)) << "nothing else was on its way";
    EXPECT_EQ(alone.answer.get().status, 201u);
    EXPECT_EQ(committer.counters().batches, 1u);

    // Two on their way: the first waits for the second and both share one commit.
    Pending first, second;
    admit(first);
    admit(second);
    deliver(first);
    EXPECT_EQ(first.answer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "the first waits while the second is on its way";
    deliver(second);
    ASSERT_TRUE(answered(first));
    ASSERT_TRUE(answered(second));
    EXPECT_EQ(first.answer.get().status, 201u);
    EXPECT_EQ(second.answer.get().status, 201u);
    EXPECT_EQ(committer.counters().batches, 2u);

    // One whose body never comes (the connection dropped) is no longer waited for.
    Pending waiting, dropped;
    admit(waiting);
    admit(dropped);
    deliver(waiting);
    dropped.on_request = nullptr;
    ASSERT_TRUE(answered(waiting)) << "the dropped request ended its wait";
    EXPECT_EQ(waiting.answer.get().status, 201u);
}

}  // namespace
