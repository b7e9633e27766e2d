// The intake decision of /api/engine: the head, the body and the case, each as a table.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "service/cases/credentials.h"
#include "service/intake/intake.h"
#include "service/intake/patterns.h"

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

const std::string kCase = "QRT-C-0123456789ABCDEF";
const std::string kToken(64, 'a');

std::string payload(const std::string& scan, const std::string& case_id = kCase,
                    const std::string& token = kToken) {
    return "{\"action\":\"case_submit\",\"case_id\":\"" + case_id + "\",\"access_token\":\"" +
           token + "\",\"consent\":true,\"scan\":" + scan + "}";
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(Intake, HeadTable) {
    struct Row {
        const char* name;
        RequestHead head;
        std::optional<Outcome> expected;
    };
    const RequestHead good{"POST", "/api/engine", "application/json", 100, false};
    auto with = [&](auto change) {
        RequestHead head = good;
        change(head);
        return head;
    };
    const std::vector<Row> rows = {
        {"the agent's head", good, std::nullopt},
        {"charset utf-8",
         with([](RequestHead& h) { h.content_type = "application/json; charset=UTF-8"; }),
         std::nullopt},
        {"upper-case media type", with([](RequestHead& h) { h.content_type = "Application/JSON"; }),
         std::nullopt},
        {"other path", with([](RequestHead& h) { h.target = "/api/engine/"; }), Outcome::NotFound},
        {"query string", with([](RequestHead& h) { h.target = "/api/engine?x=1"; }),
         Outcome::NotFound},
        {"GET", with([](RequestHead& h) { h.method = "GET"; }), Outcome::MethodNotAllowed},
        {"chunked", with([](RequestHead& h) {
             h.transfer_encoding = true;
             h.content_length.reset();
         }),
         Outcome::ChunkedBody},
        {"no length", with([](RequestHead& h) { h.content_length.reset(); }),
         Outcome::LengthRequired},
        {"131071 bytes", with([](RequestHead& h) { h.content_length = 131071; }), std::nullopt},
        {"131072 bytes", with([](RequestHead& h) { h.content_length = 131072; }),
         Outcome::BodyTooLarge},
        {"text/plain", with([](RequestHead& h) { h.content_type = "text/plain"; }),
         Outcome::UnsupportedMediaType},
        {"no type", with([](RequestHead& h) { h.content_type.reset(); }),
         Outcome::UnsupportedMediaType},
        {"other charset",
         with([](RequestHead& h) { h.content_type = "application/json; charset=latin1"; }),
         Outcome::UnsupportedMediaType},
        {"json suffix", with([](RequestHead& h) { h.content_type = "application/jsonx"; }),
         Outcome::UnsupportedMediaType},
    };
    for (const Row& row : rows) EXPECT_EQ(check_engine_head(row.head), row.expected) << row.name;
}

TEST(Intake, BodyTable) {
    const std::string scan = fixture_scan();
    const std::string good = payload(scan);
    struct Row {
        const char* name;
        std::string body;
        std::optional<Outcome> expected;
    };
    const std::vector<Row> rows = {
        {"the agent's payload", good, std::nullopt},
        {"the report with the line end of scan.json", payload(scan + "\n"), std::nullopt},
        {"two line ends", payload(scan + "\n\n"), Outcome::BadEnvelope},
        {"a carriage return too", payload(scan + "\r\n"), Outcome::BadEnvelope},
        {"empty", "", Outcome::InvalidJson},
        {"not JSON", "hello", Outcome::InvalidJson},
        {"truncated", good.substr(0, good.size() - 1), Outcome::InvalidJson},
        {"trailing bytes", good + "x", Outcome::InvalidJson},
        {"invalid UTF-8",
         replaced(good, "\"x64\"",
                  "\"x\xff"
                  "4\""),
         Outcome::InvalidJson},
        {"lone surrogate", replaced(good, "\"x64\"", "\"\\ud800\""), Outcome::InvalidJson},
        {"too deep", std::string(40, '[') + std::string(40, ']'), Outcome::TooDeep},
        {"duplicate key", good.substr(0, good.size() - 1) + ",\"scan\":{}}", Outcome::DuplicateKey},
        {"duplicate key in the scan",
         replaced(good, "{\"schema_version\":1,", "{\"schema_version\":1,\"schema_version\":1,"),
         Outcome::DuplicateKey},
        {"blank after the scan", good.substr(0, good.size() - 1) + " }", Outcome::BadEnvelope},
        {"blank in the envelope", replaced(good, "\"consent\":true", "\"consent\": true"),
         Outcome::BadEnvelope},
        {"consent false", replaced(good, "\"consent\":true", "\"consent\":false"),
         Outcome::BadEnvelope},
        {"other action", replaced(good, "case_submit", "case_submix"), Outcome::BadEnvelope},
        {"extra member", good.substr(0, good.size() - 1) + ",\"x\":1}", Outcome::BadEnvelope},
        {"lower-case case digits", payload(scan, "QRT-C-0123456789abcdef"), Outcome::BadEnvelope},
        {"upper-case token digits", payload(scan, kCase, std::string(64, 'A')),
         Outcome::BadEnvelope},
        {"short token", payload(scan, kCase, std::string(63, 'a')), Outcome::BadEnvelope},
        {"scan not an object", payload("[1]"), Outcome::BadEnvelope},
        {"scan of another version",
         payload(replaced(scan, "\"schema_version\":1", "\"schema_version\":2")),
         Outcome::SchemaMismatch},
        {"scan missing a member", payload(replaced(scan, "\"agent_version\":\"0.2.0\",", "")),
         Outcome::SchemaMismatch},
        {"module list out of order",
         payload(replaced(scan, "\"00-bootstrap\"", "\"01-resource-probe\"")),
         Outcome::SchemaMismatch},
    };
    for (const Row& row : rows) {
        const BodyDecision decision = decide_body(row.body, ReportSchema::builtin());
        EXPECT_EQ(decision.refusal, row.expected) << row.name;
    }
}

TEST(Intake, AcceptedBodyKeepsTheScanBytesAndListingColumns) {
    const std::string scan = fixture_scan() + "\n";  // as scan.json holds it
    const BodyDecision decision = decide_body(payload(scan), ReportSchema::builtin());
    ASSERT_FALSE(decision.refusal);
    const ReportRecord& report = decision.submission.report;
    EXPECT_EQ(decision.submission.case_id, kCase);
    EXPECT_EQ(decision.submission.token, kToken);
    EXPECT_EQ(report.scan_bytes, scan);
    EXPECT_EQ(report.scan_sha256, sha256(scan));
    EXPECT_EQ(report.scan_id.substr(0, 4), "QRT-");
    EXPECT_EQ(report.agent_version, "0.2.0");
    EXPECT_FALSE(report.scan_time.empty());
    EXPECT_FALSE(report.os.empty());
    EXPECT_FALSE(report.scan_status.empty());
}

TEST(Intake, CaseTable) {
    ASSERT_TRUE(initialise_credentials());
    Submission submission;
    submission.case_id = kCase;
    submission.token = kToken;
    submission.report.scan_sha256 = sha256("report");
    CaseRecord open;
    open.id = kCase;
    open.token_sha256 = sha256(kToken);
    open.expires_at = 2000;
    CaseRecord closed = open;
    closed.state = CaseState::Closed;
    CaseRecord full = open;
    full.report_count = 5;
    CaseRecord other_token = open;
    other_token.token_sha256 = sha256(std::string(64, 'b'));
    CaseRecord never_expires = open;
    never_expires.expires_at.reset();
    struct Row {
        const char* name;
        const CaseRecord* found;
        std::optional<std::string> stored;
        int64_t now;
        Outcome expected;
    };
    const std::vector<Row> rows = {
        {"open case, right token", &open, std::nullopt, 1000, Outcome::Accepted},
        {"no expiry", &never_expires, std::nullopt, 999999999, Outcome::Accepted},
        {"unknown case", nullptr, std::nullopt, 1000, Outcome::CaseRefused},
        {"wrong token", &other_token, std::nullopt, 1000, Outcome::CaseRefused},
        {"closed", &closed, std::nullopt, 1000, Outcome::CaseRefused},
        {"expired at the second", &open, std::nullopt, 2000, Outcome::CaseRefused},
        {"same bytes again", &open, sha256("report"), 1000, Outcome::AlreadyStored},
        {"same bytes again when full", &full, sha256("report"), 1000, Outcome::AlreadyStored},
        {"other bytes", &open, sha256("other"), 1000, Outcome::ScanConflict},
        {"full", &full, std::nullopt, 1000, Outcome::ReportLimit},
        {"wrong token on a full case", &other_token, sha256("report"), 1000, Outcome::CaseRefused},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(decide_against_case(submission, row.found, row.stored, 5, row.now), row.expected)
            << row.name;
    }
}

// The schema's four patterns as it writes them.
constexpr const char* kScanIdPattern = "^QRT-[0-9A-F]{32}$";
constexpr const char* kTimeStampPattern =
    "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$";
constexpr const char* kVersionPattern = "^[0-9]+\\.[0-9]+$";
constexpr const char* kBuildPattern = "^[0-9]+$";

TEST(SchemaPatterns, PlainChecksTable) {
    const std::string digits(1 << 20, '7');
    struct Row {
        const char* pattern;
        std::string text;
        bool matches;
    };
    const std::vector<Row> rows = {
        {kScanIdPattern, "QRT-0123456789ABCDEF0123456789ABCDEF", true},
        {kScanIdPattern, "QRT-0123456789abcdef0123456789ABCDEF", false},
        {kScanIdPattern, "QRT-0123456789ABCDEF0123456789ABCDE", false},
        {kScanIdPattern, "QRT-0123456789ABCDEF0123456789ABCDEF0", false},
        {kScanIdPattern, "QRX-0123456789ABCDEF0123456789ABCDEF", false},
        {kScanIdPattern, "QRT-0123456789ABCDEF0123456789ABCDEG", false},
        {kScanIdPattern, "", false},
        {kScanIdPattern, "QRT-" + digits, false},
        {kTimeStampPattern, "2024-05-01T09:30:00Z", true},
        {kTimeStampPattern, "2024-05-01 09:30:00Z", false},
        {kTimeStampPattern, "2024-05-01T09:30:00", false},
        {kTimeStampPattern, "2024-05-01T09:30:00Z\n", false},
        {kTimeStampPattern, "20240-5-01T09:30:00Z", false},
        {kTimeStampPattern, "2024-05-01T09:30:0aZ", false},
        {kTimeStampPattern, digits, false},
        {kVersionPattern, "10.0", true},
        {kVersionPattern, "6.18", true},
        {kVersionPattern, "10", false},
        {kVersionPattern, "10.", false},
        {kVersionPattern, ".0", false},
        {kVersionPattern, "10.0.1", false},
        {kVersionPattern, "10.0\n", false},
        {kVersionPattern, "1\xd9\xa0.0", false},  // an Arabic-Indic digit is no [0-9]
        {kVersionPattern, digits + "." + digits, true},
        {kVersionPattern, digits + "." + digits + ".", false},
        {kVersionPattern, digits + digits, false},
        {kBuildPattern, "22631", true},
        {kBuildPattern, "0", true},
        {kBuildPattern, "", false},
        {kBuildPattern, "22631a", false},
        {kBuildPattern, " 22631", false},
        {kBuildPattern, std::string("226") + '\0' + "31", false},
        {kBuildPattern, digits, true},
        {kBuildPattern, digits + "x", false},
    };
    for (const Row& row : rows) {
        const PatternCheck check = pattern_check(row.pattern);
        ASSERT_NE(check, nullptr) << row.pattern;
        EXPECT_EQ(check(row.text), row.matches)
            << row.pattern << " on " << row.text.substr(0, 40) << " (" << row.text.size() << ")";
    }
    EXPECT_EQ(pattern_check("^[0-9]*$"), nullptr);
}

// The validator's own pattern matching recursed once per character: a build of 30,000 digits
// overflowed the stack. Through a schema with the patterns and no length limit in front of
// them, a megabyte of digits is only a long string.
TEST(SchemaPatterns, AMegabyteOfDigitsIsCheckedWithoutALengthLimit) {
    const std::string schema_text =
        std::string(R"({"type":"object","properties":{)") +
        R"("build":{"type":["string","null"],"pattern":")" + kBuildPattern +
        R"("},"version":{"type":"string","pattern":")" + "^[0-9]+\\\\.[0-9]+$" +
        R"("},"scan_id":{"type":"string","pattern":")" + kScanIdPattern +
        R"("},"timestamp":{"type":"string","pattern":")" + kTimeStampPattern + R"("}}})";
    std::string error;
    const std::unique_ptr<ReportSchema> schema = ReportSchema::load(schema_text, error);
    ASSERT_TRUE(schema) << error;
    const std::string digits(1 << 20, '9');
    struct Row {
        const char* member;
        std::string text;
        bool conforms;
    };
    const std::vector<Row> rows = {
        {"build", digits, true},
        {"build", digits + "-", false},
        {"version", digits + "." + digits, true},
        {"version", digits + digits, false},
        {"scan_id", digits, false},
        {"timestamp", digits, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(schema->conforms(nlohmann::json{{row.member, row.text}}), row.conforms)
            << row.member << " of " << row.text.size();
    }
    EXPECT_TRUE(schema->conforms(nlohmann::json{{"build", nullptr}}));
}

// maxLength counts characters (code points), not bytes, and every character counts: the
// validator's own count stopped at the first NUL.
TEST(SchemaPatterns, LengthLimitsCountEveryCharacter) {
    std::string error;
    const auto schema = ReportSchema::load(
        R"({"type":"object","properties":{"text":{"type":["string","null"],"minLength":2,"maxLength":4}}})",
        error);
    ASSERT_TRUE(schema) << error;
    struct Row {
        std::string text;
        bool conforms;
    };
    const std::vector<Row> rows = {
        {"ab", true},
        {"abcd", true},
        {"a", false},
        {"abcde", false},
        {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", true},  // 4 characters, 8 bytes
        {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80", true},  // 16 bytes
        {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", false},
        {std::string(1, '\0') + std::string(100000, 'x'), false},
        {std::string("ab") + '\0' + "cd", false},
        {std::string(2, '\0'), true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(schema->conforms(nlohmann::json{{"text", row.text}}), row.conforms)
            << row.text.size() << " bytes";
    }
    EXPECT_TRUE(schema->conforms(nlohmann::json{{"text", nullptr}}));
}

TEST(SchemaPatterns, SchemaNeedingRegularExpressionsIsNotLoaded) {
    for (const char* text : {R"({"type":"string","pattern":"^(a+)+$"})",
                             R"({"type":"object","patternProperties":{"^a":{}}})",
                             R"({"type":"string","format":"date-time"})"}) {
        std::string error;
        EXPECT_FALSE(ReportSchema::load(text, error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
    // A member that happens to be named "pattern" is a member, not the keyword.
    std::string error;
    const auto schema = ReportSchema::load(
        R"({"type":"object","properties":{"pattern":{"type":"string"}}})", error);
    ASSERT_TRUE(schema) << error;
    EXPECT_TRUE(schema->conforms(nlohmann::json{{"pattern", "((("}}));
}

TEST(Intake, EveryOutcomeHasItsStatusAndBody) {
    for (const OutcomeInfo& info : outcome_table()) {
        EXPECT_EQ(&outcome_info(info.outcome), &info);
        if (info.status == 201) {
            EXPECT_EQ(outcome_body(info.outcome), info.outcome == Outcome::AlreadyStored
                                                      ? "{\"status\":\"already_stored\"}"
                                                      : "{\"status\":\"stored\"}");
        } else {
            EXPECT_EQ(outcome_body(info.outcome),
                      std::string("{\"error\":\"") + info.error + "\"}");
        }
    }
    EXPECT_EQ(outcome_table().size(), static_cast<size_t>(Outcome::Count_));
}

TEST(Credentials, CodesHaveTheAgentsFormat) {
    ASSERT_TRUE(initialise_credentials());
    const NewCredentials a = make_credentials();
    const NewCredentials b = make_credentials();
    EXPECT_NE(a.token, b.token);
    EXPECT_EQ(a.case_id.size(), 22u);
    EXPECT_EQ(a.case_id.substr(0, 6), "QRT-C-");
    EXPECT_EQ(a.case_id.find_first_not_of("0123456789ABCDEF", 6), std::string::npos);
    EXPECT_EQ(a.token.size(), 64u);
    EXPECT_EQ(a.token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(to_hex(sha256("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
