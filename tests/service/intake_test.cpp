// The intake decision of /api/engine: the head (its method and path are the route table's,
// routes_test.cpp), the body and the case, each as a table.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "service/cases/credentials.h"
#include "service/intake/intake.h"
#include "service/intake/json_tape.h"
#include "service/intake/listing.h"
#include "service/intake/patterns.h"
#include "service/intake/report_schema.h"

using intake::JsonKind;
using intake::JsonStatus;
using intake::JsonTape;
using intake::Outcome;
using intake::ReportSchema;
using intake::RequestHead;
using store::CaseRecord;

namespace {

// Checks the intake's decisions as plain functions from input to outcome, without a socket or a
// database. The head, body and case tables follow a submission through its three stages. The later
// tests take the layers under the body stage one at a time: text is read into a JsonTape, whose
// first entry is the root, and a loaded ReportSchema then judges the tape from that entry. The
// pattern checks, the outcome table and the credentials are tested on their own at the end.
std::string fixture_scan() {
    std::ifstream file(VATRELUXINO_SOURCE_DIR "/tests/service/fixtures/scan.json",
                       std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    // Trailing line ends are removed below so that each test adds exactly the ones it means to
    // try: one is accepted after the scan, two are not.
    std::string scan = text.str();
    while (!scan.empty() && scan.back() == '\n') scan.pop_back();
    return scan;
}

// Six characters of prefix and 16 upper-case hexadecimal digits, 22 in all. The body check refuses
// lower-case digits here.
const std::string kCase = "QRT-C-0123456789ABCDEF";
// Round brackets matter: they give 64 copies of the letter, while braces would make a string of
// two characters.
const std::string kToken(64, 'a');

// Member order and the absence of blanks are part of the accepted form, since a blank after a
// colon or after the scan is refused. The scan goes in as raw text, so a row can pass something
// that is not an object or add line ends to it.
std::string payload(const std::string& scan, const std::string& case_id = kCase,
                    const std::string& token = kToken) {
    return "{\"action\":\"case_submit\",\"case_id\":\"" + case_id + "\",\"access_token\":\"" +
           token + "\",\"consent\":true,\"scan\":" + scan + "}";
}

// Changes the first occurrence only and returns the text untouched when there is none. A row whose
// search text has vanished from the fixture therefore shows up as a failure, because the unchanged
// payload is accepted where a refusal is expected.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(Intake, HeadTable) {
    struct Row {
        const char* name;
        RequestHead head;
        // Empty means the head passes and the body may be read.
        std::optional<Outcome> expected;
    };
    const RequestHead good{"application/json", 100, false};
    // Works on a copy of the good head, so each row differs from it only by its own change and no
    // row affects another.
    auto with = [&](auto change) {
        RequestHead head = good;
        change(head);
        return head;
    };
    // The size limit is tried on both sides: 131071 bytes is the largest length accepted and
    // 131072, which is 128 * 1024, is the first refused. The media type is compared without regard
    // to case, and utf-8 is the only charset tried here that passes.
    const std::vector<Row> rows = {
        {"the agent's head", good, std::nullopt},
        {"charset utf-8",
         with([](RequestHead& h) { h.content_type = "application/json; charset=UTF-8"; }),
         std::nullopt},
        {"upper-case media type", with([](RequestHead& h) { h.content_type = "Application/JSON"; }),
         std::nullopt},
        {"chunked", with([](RequestHead& h) {
             // The length is removed as well, as in a real chunked request. Both refusals would
             // then fit, and the row fixes that the chunked one wins over the missing length.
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
    for (const Row& row : rows)
        EXPECT_EQ(intake::check_engine_head(row.head), row.expected) << row.name;
}

TEST(Intake, BodyTable) {
    const std::string scan = fixture_scan();
    // The base of most rows. Those that add a member cut off its last character, the closing
    // brace, and append the member with a new brace.
    const std::string good = payload(scan);
    struct Row {
        const char* name;
        // A std::string and not a C string, because one body carries a NUL with more text behind
        // it, which has to reach the decision in full.
        std::string body;
        std::optional<Outcome> expected;
    };
    // The rows go from the text inwards: first what is not JSON at all, then depth and repeated
    // keys, then the envelope's exact form, then the scan against the schema. The byte FF is
    // written as a literal of its own because a hexadecimal escape takes every hexadecimal digit
    // that follows, and the 4 after it would be read as part of it.
    const std::vector<Row> rows = {
        {"the agent's payload", good, std::nullopt},
        {"the report with the line end of scan.json", payload(scan + "\n"), std::nullopt},
        {"two line ends", payload(scan + "\n\n"), Outcome::BadEnvelope},
        {"a carriage return too", payload(scan + "\r\n"), Outcome::BadEnvelope},
        {"empty", "", Outcome::InvalidJson},
        {"not JSON", "hello", Outcome::InvalidJson},
        {"truncated", good.substr(0, good.size() - 1), Outcome::InvalidJson},
        {"trailing bytes", good + "x", Outcome::InvalidJson},
        {"a NUL after the payload, then more that ends as the payload does",
         good + std::string(1, '\0') + "{}}", Outcome::InvalidJson},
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
        // The built-in schema is the real one, so the fixture must conform to it for the accepted
        // rows to pass.
        const intake::BodyDecision decision =
            intake::decide_body(row.body, ReportSchema::builtin());
        EXPECT_EQ(decision.refusal, row.expected) << row.name;
    }
}

TEST(Intake, AcceptedBodyKeepsTheScanBytesAndListingColumns) {
    const std::string scan = fixture_scan() + "\n";  // as scan.json holds it
    const intake::BodyDecision decision =
        intake::decide_body(payload(scan), ReportSchema::builtin());
    // Fatal, since the checks below read the submission of an accepted body.
    ASSERT_FALSE(decision.refusal);
    const store::ReportRecord& report = decision.submission.report;
    EXPECT_EQ(decision.submission.case_id, kCase);
    EXPECT_EQ(decision.submission.token, kToken);
    // The line end is kept: the stored bytes are what was sent between the member's colon and the
    // envelope's closing brace, not the JSON written out again.
    EXPECT_EQ(report.scan_bytes, scan);
    // The hash covers those same bytes, line end included. A later submission is recognised as the
    // same report by this hash, so dropping the line end from either side would make equal reports
    // look different.
    EXPECT_EQ(report.scan_sha256, cases::sha256(scan));
    EXPECT_EQ(report.scan_id.substr(0, 4), "QRT-");
    EXPECT_EQ(report.agent_version, "0.2.0");
    // The next values are the fixture's own, so only their presence is checked and the fixture can
    // be replaced without changing these lines.
    EXPECT_FALSE(report.scan_time.empty());
    EXPECT_FALSE(report.os.empty());
    EXPECT_FALSE(report.scan_status.empty());
}

TEST(Intake, AcceptedBodyMovedInKeepsTheSameBytes) {
    const std::string scan = fixture_scan() + "\n";
    std::string body = payload(scan);
    // The body is given away here and must not be read afterwards. The expected bytes come from
    // scan, a separate string, so the comparison does not rest on what the move leaves behind.
    const intake::BodyDecision decision =
        intake::decide_body(std::move(body), ReportSchema::builtin());
    ASSERT_FALSE(decision.refusal);
    EXPECT_EQ(decision.submission.report.scan_bytes, scan);
    EXPECT_EQ(decision.submission.report.scan_sha256, cases::sha256(scan));
}

// Arrays inside one another, the innermost empty: nested(2) is [[]]. The depth counts the brackets
// that are open at once.
std::string nested(int depth) {
    return std::string(static_cast<size_t>(depth), '[') +
           std::string(static_cast<size_t>(depth), ']');
}

// Forty distinct keys, and the same with the first one again at the end (past the one-by-one
// search, in the set).
std::string many_keys(bool repeat_first) {
    std::string text = "{";
    // Each round leaves a comma behind, which the final member needs. The keys run from k0 to k39,
    // so the text has 41 members in both forms.
    for (int i = 0; i < 40; ++i)
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // The repeated k0 has the value 1 where the first had 0: a key counts as a duplicate whatever
    // its value.
    text += repeat_first ? "\"k0\":1}" : "\"last\":1}";
    return text;
}

TEST(JsonTape, StatusTable) {
    struct Row {
        const char* name;
        // The length travels with the text, so the row with a NUL after the value really holds
        // three bytes and the reader has to refuse the third.
        std::string text;
        JsonStatus expected;
    };
    const std::vector<Row> rows = {
        {"object", "{\"a\":[1,-2.5e3,true,false,null,\"x\",{}]}", JsonStatus::Ok},
        {"blanks around", " \t\r\n{ \"a\" : 1 , \"b\" : [ ] }\n ", JsonStatus::Ok},
        {"scalar at the top", "7", JsonStatus::Ok},
        {"byte order mark", "\xEF\xBB\xBF{}", JsonStatus::Ok},
        {"empty", "", JsonStatus::Invalid},
        {"blanks only", "  ", JsonStatus::Invalid},
        {"two values", "{} {}", JsonStatus::Invalid},
        {"trailing comma in an object", "{\"a\":1,}", JsonStatus::Invalid},
        {"trailing comma in an array", "[1,]", JsonStatus::Invalid},
        {"missing colon", "{\"a\" 1}", JsonStatus::Invalid},
        {"unquoted key", "{a:1}", JsonStatus::Invalid},
        {"single quotes", "['a']", JsonStatus::Invalid},
        {"unclosed", "{\"a\":[1}", JsonStatus::Invalid},
        {"cut short", "{\"a\":", JsonStatus::Invalid},
        {"truncated literal", "[tru]", JsonStatus::Invalid},
        {"capital literal", "[True]", JsonStatus::Invalid},
        {"comment", "[1/*x*/]", JsonStatus::Invalid},
        {"NUL after the value", std::string("{}\0", 3), JsonStatus::Invalid},
        {"negative zero", "[-0,-0.0]", JsonStatus::Ok},
        {"leading zero", "[01]", JsonStatus::Invalid},
        {"bare fraction", "[.5]", JsonStatus::Invalid},
        {"fraction without digits", "[1.]", JsonStatus::Invalid},
        {"exponent without digits", "[1e+]", JsonStatus::Invalid},
        {"plus sign", "[+1]", JsonStatus::Invalid},
        {"minus alone", "[-]", JsonStatus::Invalid},
        {"hexadecimal", "[0x10]", JsonStatus::Invalid},
        {"infinity", "[Infinity]", JsonStatus::Invalid},
        {"beyond the largest double", "[1e400]", JsonStatus::Invalid},
        {"integer beyond the largest double", "[1" + std::string(400, '0') + "]",
         JsonStatus::Invalid},
        {"below the smallest double", "[1e-400]", JsonStatus::Ok},
        {"beyond 64 bits", "[184467440737095516160]", JsonStatus::Ok},
        {"two-byte character", "[\"\xC3\xA9\"]", JsonStatus::Ok},
        {"three-byte character", "[\"\xE2\x82\xAC\"]", JsonStatus::Ok},
        {"four-byte character", "[\"\xF0\x9F\x98\x80\"]", JsonStatus::Ok},
        {"highest code point", "[\"\xF4\x8F\xBF\xBF\"]", JsonStatus::Ok},
        {"above the highest code point", "[\"\xF4\x90\x80\x80\"]", JsonStatus::Invalid},
        {"overlong two bytes", "[\"\xC0\xAF\"]", JsonStatus::Invalid},
        {"overlong three bytes", "[\"\xE0\x80\xAF\"]", JsonStatus::Invalid},
        {"overlong four bytes", "[\"\xF0\x80\x80\xAF\"]", JsonStatus::Invalid},
        {"encoded surrogate", "[\"\xED\xA0\x80\"]", JsonStatus::Invalid},
        {"lone continuation byte", "[\"\x80\"]", JsonStatus::Invalid},
        {"sequence cut by the quote", "[\"\xE2\x82\"]", JsonStatus::Invalid},
        {"run of three-byte characters", "[\"\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBF\xBD\"]",
         JsonStatus::Ok},
        {"run with a bad second byte", "[\"\xE4\xBD\xA0\xE5\x28\xBD\"]", JsonStatus::Invalid},
        {"run with a bad third byte", "[\"\xE4\xBD\xA0\xE5\xA5\xC0\"]", JsonStatus::Invalid},
        {"run ending in a surrogate", "[\"\xE4\xBD\xA0\xED\xBF\xBF\"]", JsonStatus::Invalid},
        {"run cut by the end", "[\"\xE4\xBD\xA0\xE5\xA5", JsonStatus::Invalid},
        {"sequence cut by the end", "[\"\xF0\x9F", JsonStatus::Invalid},
        {"byte FF", "[\"\xFF\"]", JsonStatus::Invalid},
        {"high byte outside a string", "[\xC3\xA9]", JsonStatus::Invalid},
        {"raw tab in a string", "[\"a\tb\"]", JsonStatus::Invalid},
        {"raw line end in a string", "[\"a\nb\"]", JsonStatus::Invalid},
        {"every short escape", "[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"]", JsonStatus::Ok},
        {"unknown escape", "[\"\\x41\"]", JsonStatus::Invalid},
        {"escaped NUL", "[\"\\u0000\"]", JsonStatus::Ok},
        {"short \\u", "[\"\\u12\"]", JsonStatus::Invalid},
        {"surrogate pair", "[\"\\ud83d\\ude00\"]", JsonStatus::Ok},
        {"lone high surrogate", "[\"\\ud800\"]", JsonStatus::Invalid},
        {"high surrogate and a letter", "[\"\\ud800\\u0041\"]", JsonStatus::Invalid},
        {"lone low surrogate", "[\"\\udc00\"]", JsonStatus::Invalid},
        {"32 levels", nested(32), JsonStatus::Ok},
        {"33 levels", nested(33), JsonStatus::TooDeep},
        {"33 levels of objects", std::string(32, '[') + "{}" + std::string(32, ']'),
         JsonStatus::TooDeep},
        {"too deep before the text goes wrong", nested(40).substr(0, 40) + "x",
         JsonStatus::TooDeep},
        {"duplicate key", "{\"a\":1,\"a\":2}", JsonStatus::DuplicateKey},
        {"duplicate key written with an escape", "{\"a\":1,\"\\u0061\":2}",
         JsonStatus::DuplicateKey},
        {"duplicate key inside", "[{\"x\":{\"a\":1,\"b\":2,\"a\":3}}]", JsonStatus::DuplicateKey},
        {"same key in sibling objects", "[{\"a\":1},{\"a\":2}]", JsonStatus::Ok},
        {"same key at two levels", "{\"a\":{\"a\":1}}", JsonStatus::Ok},
        {"keys differing by case", "{\"a\":1,\"A\":2}", JsonStatus::Ok},
        {"forty keys", many_keys(false), JsonStatus::Ok},
        {"forty keys and the first again", many_keys(true), JsonStatus::DuplicateKey},
        {"duplicate before broken text", "{\"a\":1,\"a\":", JsonStatus::DuplicateKey},
        {"broken text before a duplicate", "{\"a\":x,\"a\":1}", JsonStatus::Invalid},
    };
    // One tape serves all the rows, so each read also has to start afresh after the refused or
    // half-read text before it.
    JsonTape tape;
    // 32 is the deepest nesting accepted: 32 levels pass and 33 do not, whether the innermost is
    // an array or an object.
    for (const Row& row : rows) EXPECT_EQ(tape.read(row.text, 32), row.expected) << row.name;
}

TEST(JsonTape, EntriesHoldTheUnescapedTextAndTheValues) {
    JsonTape tape;
    const std::string text =
        "{\"name\":\"a\\u00e9\\ud83d\\ude00\xE2\x82\xAC\\n\",\"n\":-12,\"big\":"
        "18446744073709551615,"
        "\"f\":2.5e1,\"list\":[null,true],\"plain\":\"x\",\"mixed\":\"ab\xE4\xBD\xA0\xE5\xA5\xBD"
        "c\xC3\xA9\xE4\xBD\xA0\xF0\x9F\x98\x80\"}";
    ASSERT_EQ(tape.read(text, 32), JsonStatus::Ok);
    // Entry 0 is the value at the top, from which all lookups start.
    EXPECT_EQ(tape[0].kind, JsonKind::Object);
    EXPECT_EQ(tape[0].count, 7u);
    // next is the index just past a value and everything inside it, so for the root it is the size
    // of the tape.
    EXPECT_EQ(tape[0].next, tape.size());
    // member() gives the index of the value, not of the key.
    const uint32_t name = tape.member(0, "name");
    EXPECT_EQ(tape[name].text, "a\xC3\xA9\xF0\x9F\x98\x80\xE2\x82\xAC\n");
    // One each for the letter, the accented letter, the emoji, the euro sign and the line end:
    // five characters in 1 + 2 + 4 + 3 + 1 = 11 bytes.
    EXPECT_EQ(tape[name].count, 5u);  // characters, not bytes
    const uint32_t n = tape.member(0, "n");
    EXPECT_EQ(tape[n].kind, JsonKind::Integer);
    EXPECT_EQ(tape[n].integer, -12);
    // 18446744073709551615 is 2^64 - 1, beyond a signed 64-bit integer, so it is kept as a Number
    // and not cut down to fit.
    EXPECT_EQ(tape[tape.member(0, "big")].kind, JsonKind::Number);
    // A fraction or an exponent makes a Number even when the value is whole, as 2.5e1 is. The
    // schema's integer type relies on this distinction.
    EXPECT_EQ(tape[tape.member(0, "f")].kind, JsonKind::Number);
    EXPECT_EQ(tape[tape.member(0, "f")].number, 25.0);
    const uint32_t list = tape.member(0, "list");
    EXPECT_EQ(tape[list].count, 2u);
    // The elements follow their array directly. Adding 1 and 2 works here because a plain value
    // takes a single entry; past a nested array or object the way on is through next.
    EXPECT_EQ(tape[list + 1].kind, JsonKind::Null);
    EXPECT_EQ(tape[list + 2].kind, JsonKind::True);
    // begin and end are byte offsets into the text that was read, with end just past the closing
    // bracket. Such a span is what allows a value's original bytes to be taken out unchanged.
    EXPECT_EQ(text.substr(tape[list].begin, tape[list].end - tape[list].begin), "[null,true]");
    EXPECT_EQ(tape[tape.member(0, "plain")].text, "x");
    // a, b, two three-byte characters, c, a two-byte one, a three-byte one and a four-byte one:
    // eight in all.
    EXPECT_EQ(tape[tape.member(0, "mixed")].count, 8u);
    // Zero can stand for "not found" because entry 0 is the root, which is never a member of
    // anything. A caller has to test for it before using the index, or it would read the root
    // instead.
    EXPECT_EQ(tape.member(0, "missing"), 0u);
    EXPECT_EQ(tape.member(list, "name"), 0u);  // not an object
}

// Each keyword of the compiled schema on a small schema of its own.
TEST(ReportSchema, KeywordTable) {
    // Both sides are JSON texts. The value goes through the real reader, so the rows also cover
    // how the kinds of the tape meet the schema's types.
    struct Row {
        const char* schema;
        const char* value;
        bool conforms;
    };
    // A keyword applies only to values of its own type: a length or pattern limit lets any number
    // through, and a numeric limit lets a string through. Integer goes by how the number is
    // written and by its range, so 1.0 and 9223372036854775808 fail, the latter being one above
    // the largest signed 64-bit value. const compares by value instead, so 1.0 equals 1.
    // prefixItems does not demand that all its positions are present.
    const std::vector<Row> rows = {
        {R"({"type":"string"})", R"("x")", true},
        {R"({"type":"string"})", "1", false},
        {R"({"type":["string","null"]})", "null", true},
        {R"({"type":["string","null"]})", "false", false},
        {R"({"type":"integer"})", "-0", true},
        {R"({"type":"integer"})", "1.0", false},
        {R"({"type":"integer"})", "1e2", false},
        {R"({"type":"integer"})", "9223372036854775807", true},
        {R"({"type":"integer"})", "9223372036854775808", false},
        {R"({"type":"number"})", "7", true},
        {R"({"type":"number"})", "0.5", true},
        {R"({"type":"number"})", R"("7")", false},
        {R"({"type":"boolean"})", "true", true},
        {R"({"type":"boolean"})", "null", false},
        {R"({"type":"object"})", "[]", false},
        {R"({"type":"array"})", "[]", true},
        {R"({"const":1})", "1", true},
        {R"({"const":1})", "1.0", true},
        {R"({"const":1})", "true", false},
        {R"({"const":1})", R"("1")", false},
        {R"({"const":false})", "false", true},
        {R"({"const":false})", "0", false},
        {R"({"const":"0.2.0"})", R"("0.2.0")", true},
        {R"({"const":"0.2.0"})", R"("\u0030.2.0")", true},
        {R"({"const":"0.2.0"})", R"("0.2.1")", false},
        {R"({"enum":["NORMAL","HIGH",null]})", "null", true},
        {R"({"enum":["NORMAL","HIGH",null]})", R"("HIGH")", true},
        {R"({"enum":["NORMAL","HIGH",null]})", R"("high")", false},
        {R"({"enum":[1000,null]})", "1000", true},
        {R"({"enum":[1000,null]})", "999", false},
        {R"({"maxLength":3})", R"("abc")", true},
        {R"({"maxLength":3})", R"("abcd")", false},
        {R"({"maxLength":3})", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", true},  // 3 characters
        {R"({"maxLength":3})", R"("\u00e9\ud83d\ude00\n")", true},
        {R"({"maxLength":3})", R"("\u0000\u0000\u0000\u0000")", false},
        {R"({"maxLength":3})", "1234", true},  // not a string
        {R"({"minLength":2})", R"("a")", false},
        {R"({"pattern":"^[0-9]+$"})", R"("19045")", true},
        {R"({"pattern":"^[0-9]+$"})", R"("19045\n")", false},
        {R"({"pattern":"^[0-9]+$"})", R"("")", false},
        {R"({"pattern":"^[0-9]+$"})", "19045", true},  // not a string
        {R"({"pattern":"^[0-9]+\\.[0-9]+$"})", R"("10.0")", true},
        {R"({"pattern":"^[0-9]+\\.[0-9]+$"})", R"("10.")", false},
        {R"({"pattern":"^[0-9]+\\.[0-9]+$"})", R"("10.0.1")", false},
        {R"({"minimum":0,"maximum":100})", "0", true},
        {R"({"minimum":0,"maximum":100})", "100", true},
        {R"({"minimum":0,"maximum":100})", "-1", false},
        {R"({"minimum":0,"maximum":100})", "100.5", false},
        {R"({"minimum":0,"maximum":100})", R"("500")", true},  // not a number
        {R"({"maximum":4294967295})", "4294967295", true},
        {R"({"maximum":4294967295})", "4294967296", false},
        {R"({"exclusiveMinimum":0})", "0", false},
        {R"({"maxItems":2})", "[1,2]", true},
        {R"({"maxItems":2})", "[1,2,3]", false},
        {R"({"minItems":1})", "[]", false},
        {R"({"maxItems":0})", "[]", true},
        {R"({"maxProperties":0})", "{}", true},
        {R"({"maxProperties":0})", R"({"a":1})", false},
        {R"({"required":["a"]})", R"({"a":1})", true},
        {R"({"required":["a"]})", R"({"b":1})", false},
        {R"({"properties":{"a":{"type":"string"}},"required":["a"]})", R"({"a":1})", false},
        {R"({"properties":{"a":{"type":"string"}},"required":["a"]})", R"({"b":"x"})", false},
        {R"({"properties":{"a":{"type":"string"}}})", R"({"b":1})", true},
        {R"({"properties":{"a":{}},"additionalProperties":false})", R"({"a":1})", true},
        {R"({"properties":{"a":{}},"additionalProperties":false})", R"({"a":1,"b":2})", false},
        {R"({"additionalProperties":{"type":"integer"}})", R"({"a":1,"b":2})", true},
        {R"({"additionalProperties":{"type":"integer"}})", R"({"a":1,"b":"2"})", false},
        {R"({"properties":{"a":{},"b":{"type":"null"}}})", R"({"b":null,"a":1})", true},
        {R"({"properties":{"a":{},"b":{"type":"null"}}})", R"({"b":1,"a":1})", false},
        {R"({"items":{"type":"integer"}})", "[1,2,3]", true},
        {R"({"items":{"type":"integer"}})", "[1,\"2\"]", false},
        {R"({"prefixItems":[{"const":"a"},{"const":"b"}],"items":false})", R"(["a","b"])", true},
        {R"({"prefixItems":[{"const":"a"},{"const":"b"}],"items":false})", R"(["a"])", true},
        {R"({"prefixItems":[{"const":"a"},{"const":"b"}],"items":false})", R"(["b","a"])", false},
        {R"({"prefixItems":[{"const":"a"},{"const":"b"}],"items":false})", R"(["a","b","c"])",
         false},
        {R"({"prefixItems":[{"const":"a"}]})", R"(["a",1,null])", true},
        {R"({"$defs":{"n":{"type":"null"}},"$ref":"#/$defs/n"})", "null", true},
        {R"({"$defs":{"n":{"type":"null"}},"$ref":"#/$defs/n"})", "0", false},
        {R"({"$defs":{"e":{"type":"object","maxProperties":1}},"$ref":"#/$defs/e",)"
         R"("properties":{"a":{"const":1}}})",
         R"({"a":1})", true},
        {R"({"$defs":{"e":{"type":"object","maxProperties":1}},"$ref":"#/$defs/e",)"
         R"("properties":{"a":{"const":1}}})",
         R"({"a":2})", false},  // the sibling of $ref applies too
        {R"({"$defs":{"e":{"type":"object","maxProperties":1}},"$ref":"#/$defs/e",)"
         R"("properties":{"a":{"const":1}}})",
         R"({"a":1,"b":1})", false},
        {R"({"oneOf":[{"type":"object","maxProperties":0},{"required":["a"]}]})", "{}", true},
        {R"({"oneOf":[{"type":"object","maxProperties":0},{"required":["a"]}]})", R"({"a":1})",
         true},
        {R"({"oneOf":[{"type":"object","maxProperties":0},{"required":["a"]}]})", R"({"b":1})",
         false},
        {R"({"oneOf":[{"type":"integer"},{"minimum":0}]})", "1", false},  // both match
        {R"({"anyOf":[{"type":"integer"},{"minimum":0}]})", "1", true},
        {R"({"allOf":[{"type":"integer"},{"minimum":0}]})", "-1", false},
        {"true", "[1]", true},
        {"false", "null", false},
        {R"({"title":"t","description":"d","$comment":"c"})", "1", true},
    };
    // Keywords side by side must all hold, including those next to a $ref. oneOf demands exactly
    // one match: the value 1 is both an integer and at least 0, so it fails oneOf and passes anyOf
    // with the same two branches.
    for (const Row& row : rows) {
        std::string error;
        const std::unique_ptr<ReportSchema> schema = ReportSchema::load(row.schema, error);
        // Loading gives null and fills error when it fails. It is checked apart from the value, so
        // that a refused schema is not taken for a value that does not conform.
        ASSERT_TRUE(schema) << row.schema << ": " << error;
        JsonTape tape;
        // Fatal, because an unreadable value would leave nothing sound on the tape to judge.
        ASSERT_EQ(tape.read(row.value, 32), JsonStatus::Ok) << row.value;
        EXPECT_EQ(schema->conforms(tape, 0), row.conforms) << row.schema << " on " << row.value;
    }
}

// A schema the check cannot honour in full is refused at load, never half applied.
TEST(ReportSchema, SchemasItCannotHonourAreRefused) {
    // The reasons differ: broken JSON, keywords without support, a pattern without a check of its
    // own, references that lead outside the document or nowhere, and arguments of the wrong form.
    // The last two rows show that the refusal reaches into nested schemas and that $defs is taken
    // at the top only.
    const std::vector<const char*> schemas = {
        "{",
        R"({"format":"date-time"})",
        R"({"patternProperties":{"^a":{}}})",
        R"({"pattern":"^[a-z]+$"})",
        R"({"$ref":"other.json#/x"})",
        R"({"$ref":"#/$defs/missing"})",
        R"({"const":{"a":1}})",
        R"({"type":"text"})",
        R"({"maxLength":-1})",
        R"({"properties":{"a":{"uniqueItems":true}}})",
        R"({"items":{"$defs":{}}})",
    };
    for (const char* text : schemas) {
        std::string error;
        EXPECT_FALSE(ReportSchema::load(text, error)) << text;
        // The refusal has to come with a reason, or whoever changes the schema could not tell
        // which part was not accepted.
        EXPECT_FALSE(error.empty()) << text;
    }
}

TEST(Intake, CaseTable) {
    // Done before the first hash below, as in the other tests that use credentials.
    ASSERT_TRUE(cases::initialise_credentials());
    intake::Submission submission;
    submission.case_id = kCase;
    submission.token = kToken;
    // Of the report only the hash is set, which is enough for the decision to compare it with what
    // is stored.
    submission.report.scan_sha256 = cases::sha256("report");
    CaseRecord open;
    open.id = kCase;
    // A case keeps the hash of its token, not the token, so the submitted one is hashed before it
    // is compared.
    open.token_sha256 = cases::sha256(kToken);
    open.expires_at = 2000;
    CaseRecord closed = open;
    // Each of the following records is a copy of the open case with one field changed, so a row's
    // outcome can be traced to that field.
    closed.state = store::CaseState::Closed;
    CaseRecord full = open;
    // Equal to the limit of 5 passed in the loop below: a case holding as many reports as the
    // limit takes no more.
    full.report_count = 5;
    CaseRecord other_token = open;
    // The submission stays the same in all rows. Its token becomes the wrong one because this
    // record holds the hash of another.
    other_token.token_sha256 = cases::sha256(std::string(64, 'b'));
    CaseRecord never_expires = open;
    never_expires.expires_at.reset();
    struct Row {
        const char* name;
        // Null stands for a case that was not found. It gets the same outcome as a wrong token, so
        // the answer does not tell whether the case exists.
        const CaseRecord* found;
        // The hash of the report already held, or empty when there is none.
        std::optional<std::string> stored;
        int64_t now;
        Outcome expected;
    };
    // The rows fix the order of the decision. Token, state and expiry come first, so a wrong token
    // is refused even with matching bytes on a full case. The stored hash comes next, so sending
    // the same report again succeeds on a full case. The limit comes last. Expiry is exclusive: a
    // case with expires_at 2000 is already refused at 2000.
    const std::vector<Row> rows = {
        {"open case, right token", &open, std::nullopt, 1000, Outcome::Accepted},
        {"no expiry", &never_expires, std::nullopt, 999999999, Outcome::Accepted},
        {"unknown case", nullptr, std::nullopt, 1000, Outcome::CaseRefused},
        {"wrong token", &other_token, std::nullopt, 1000, Outcome::CaseRefused},
        {"closed", &closed, std::nullopt, 1000, Outcome::CaseRefused},
        {"expired at the second", &open, std::nullopt, 2000, Outcome::CaseRefused},
        {"same bytes again", &open, cases::sha256("report"), 1000, Outcome::AlreadyStored},
        {"same bytes again when full", &full, cases::sha256("report"), 1000,
         Outcome::AlreadyStored},
        {"other bytes", &open, cases::sha256("other"), 1000, Outcome::ScanConflict},
        {"full", &full, std::nullopt, 1000, Outcome::ReportLimit},
        {"wrong token on a full case", &other_token, cases::sha256("report"), 1000,
         Outcome::CaseRefused},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(intake::decide_against_case(submission, row.found, row.stored, 5, row.now),
                  row.expected)
            << row.name;
    }
}

// A value written out as text, read by the one-pass reader and checked by the compiled schema.
bool conforms(const ReportSchema& schema, const nlohmann::json& value) {
    JsonTape tape;
    // Kept as one expression on purpose: the temporary text made by dump() lives until the whole
    // return expression has ended, so it is still there while the schema looks at the tape. A text
    // that cannot be read also counts as not conforming.
    return tape.read(value.dump(), intake::kMaxJsonDepth) == JsonStatus::Ok &&
           schema.conforms(tape, 0);
}

// The schema's four patterns as it writes them.
constexpr const char* kScanIdPattern = "^QRT-[0-9A-F]{32}$";
// Twenty characters with fixed places for digits and separators. Only the form is checked: a month
// of 99 would match.
constexpr const char* kTimeStampPattern =
    "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$";
// The doubled backslash is C++ spelling for one, which makes the dot a literal dot and not any
// character.
constexpr const char* kVersionPattern = "^[0-9]+\\.[0-9]+$";
constexpr const char* kBuildPattern = "^[0-9]+$";

TEST(SchemaPatterns, PlainChecksTable) {
    // 1 << 20 is 1,048,576 characters, long enough to show a check that uses stack for each
    // character.
    const std::string digits(1 << 20, '7');
    struct Row {
        const char* pattern;
        std::string text;
        bool matches;
    };
    // For each pattern the rows try one character too many or too few, a wrong character inside,
    // and a line end or other byte at the end. The line end matters because some expression
    // engines let $ match before it. The long rows put the fault at the very end, so the check has
    // to walk through the whole text to find it.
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
        const intake::PatternCheck check = intake::pattern_check(row.pattern);
        // Fatal, since the next line calls through the pointer.
        ASSERT_NE(check, nullptr) << row.pattern;
        // The message shows the first 40 characters and the size, so a failing long row does not
        // print a megabyte.
        EXPECT_EQ(check(row.text), row.matches)
            << row.pattern << " on " << row.text.substr(0, 40) << " (" << row.text.size() << ")";
    }
    // A near miss of the build pattern, with * for +. There is no fallback to a general matcher: a
    // pattern without its own check gives null, and a schema using one is refused at load.
    EXPECT_EQ(intake::pattern_check("^[0-9]*$"), nullptr);
}

// The validator's own pattern matching recursed once per character: a build of 30,000 digits
// overflowed the stack. Through a schema with the patterns and no length limit in front of
// them, a megabyte of digits is only a long string.
TEST(SchemaPatterns, AMegabyteOfDigitsIsCheckedWithoutALengthLimit) {
    // The version pattern is written out again here because a backslash has to be escaped once
    // more inside JSON: the four in the source are two in the schema text and one after parsing.
    // The other patterns have no backslash and can be inserted as they are.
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
    // For build and version a long text may conform, so a true result shows that it was read to
    // its end. The scan id and the time stamp have a fixed length, which no such text can meet.
    const std::vector<Row> rows = {
        {"build", digits, true},
        {"build", digits + "-", false},
        {"version", digits + "." + digits, true},
        {"version", digits + digits, false},
        {"scan_id", digits, false},
        {"timestamp", digits, false},
    };
    for (const Row& row : rows) {
        // The double braces make an object with one member, because nlohmann::json takes a list of
        // pairs that start with a string as an object. The schema requires no member, so one is
        // enough.
        EXPECT_EQ(conforms(*schema, nlohmann::json{{row.member, row.text}}), row.conforms)
            << row.member << " of " << row.text.size();
    }
    // The type allows null, and the pattern does not apply to it because it is not a string.
    EXPECT_TRUE(conforms(*schema, nlohmann::json{{"build", nullptr}}));
}

// maxLength counts characters (code points), not bytes, and every character counts: the
// validator's own count stopped at the first NUL.
TEST(SchemaPatterns, LengthLimitsCountEveryCharacter) {
    std::string error;
    // Between two and four characters, so the rows can miss the limits on either side.
    const auto schema = ReportSchema::load(
        R"({"type":"object","properties":{"text":{"type":["string","null"],"minLength":2,"maxLength":4}}})",
        error);
    ASSERT_TRUE(schema) << error;
    struct Row {
        std::string text;
        bool conforms;
    };
    // Four accented letters are 8 bytes and four emoji are 16, and both meet the limit of 4, while
    // a fifth accented letter exceeds it. The rows with a NUL separate a full count from one that
    // stops there: "ab", NUL, "cd" is five characters and fails, but would pass as two. Two NULs
    // alone are two characters and satisfy the minimum.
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
        EXPECT_EQ(conforms(*schema, nlohmann::json{{"text", row.text}}), row.conforms)
            << row.text.size() << " bytes";
    }
    EXPECT_TRUE(conforms(*schema, nlohmann::json{{"text", nullptr}}));
}

TEST(SchemaPatterns, SchemaNeedingRegularExpressionsIsNotLoaded) {
    // The nested repetition in the first one is the classic case where a backtracking matcher
    // takes exponential time.
    for (const char* text : {R"({"type":"string","pattern":"^(a+)+$"})",
                             R"({"type":"object","patternProperties":{"^a":{}}})",
                             R"({"type":"string","format":"date-time"})"}) {
        std::string error;
        EXPECT_FALSE(ReportSchema::load(text, error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
    // A member that happens to be named "pattern" is a member, not the keyword.
    std::string error;
    // Names under properties are free, so the search for unsupported keywords must not look at
    // them as if they were keywords.
    const auto schema = ReportSchema::load(
        R"({"type":"object","properties":{"pattern":{"type":"string"}}})", error);
    ASSERT_TRUE(schema) << error;
    // The text would not even compile as a regular expression. It passes because the member is an
    // ordinary string here.
    EXPECT_TRUE(conforms(*schema, nlohmann::json{{"pattern", "((("}}));
}

TEST(Intake, EveryOutcomeHasItsStatusAndBody) {
    for (const intake::OutcomeInfo& info : intake::outcome_table()) {
        // Compares addresses, not contents: the lookup has to return this very row. A second row
        // for the same outcome would fail here, since the lookup can return only one of them.
        EXPECT_EQ(&outcome_info(info.outcome), &info);
        if (info.status == 201) {
            // Two outcomes share status 201, for a new report and for one already held, and only
            // the body tells them apart.
            EXPECT_EQ(outcome_body(info.outcome), info.outcome == Outcome::AlreadyStored
                                                      ? "{\"status\":\"already_stored\"}"
                                                      : "{\"status\":\"stored\"}");
        } else {
            // The error word in the table is the whole content of the body, so changing it in the
            // table changes what the agent receives.
            EXPECT_EQ(outcome_body(info.outcome),
                      std::string("{\"error\":\"") + info.error + "\"}");
        }
    }
    // Count_ stands after the real outcomes, so its value is their number. With the lookup check
    // above, this catches an outcome added to the enum without a row in the table.
    EXPECT_EQ(intake::outcome_table().size(), static_cast<size_t>(Outcome::Count_));
}

TEST(Credentials, CodesHaveTheAgentsFormat) {
    ASSERT_TRUE(cases::initialise_credentials());
    const cases::NewCredentials a = cases::make_credentials();
    const cases::NewCredentials b = cases::make_credentials();
    // Two calls in a row must not give the same token.
    EXPECT_NE(a.token, b.token);
    EXPECT_EQ(a.case_id.size(), 22u);
    EXPECT_EQ(a.case_id.substr(0, 6), "QRT-C-");
    // The search starts at index 6, past the prefix, and finding nothing means that the remaining
    // 16 characters are all upper-case hexadecimal digits.
    EXPECT_EQ(a.case_id.find_first_not_of("0123456789ABCDEF", 6), std::string::npos);
    EXPECT_EQ(a.token.size(), 64u);
    // Lower case here and upper case in the id, the same forms the body check demands. Credentials
    // made in any other form would be refused as a bad envelope before the case was looked up.
    EXPECT_EQ(a.token.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The published SHA-256 test value for "abc", which checks the hash and its lower-case
    // hexadecimal form against something outside this code.
    EXPECT_EQ(cases::to_hex(cases::sha256("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
