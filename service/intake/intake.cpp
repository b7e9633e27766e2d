/*
 * Takes a submission to its outcome in three steps meant to run in this order: the head's fields,
 * the body's bytes, then the case and any report already stored. Both decide_body overloads share
 * decide(), which reads the body into the thread's tape, checks envelope and schema, and fills in
 * everything but the report's bytes. It hands back the scan's place through BodyLayout. The
 * overloads differ only in copying that slice or cutting it out of the body's own buffer.
 */
#include "service/intake/intake.h"

#include <algorithm>
#include <cstring>

#include "service/cases/credentials.h"
#include "service/http/media_type.h"
#include "service/intake/json_tape.h"
#include "service/intake/listing.h"

namespace intake {

namespace {

// strchr also finds the terminating null of allowed, so a null byte in the text has to be ruled
// out first. An empty text passes; the caller's slice has a fixed length.
bool all_of(std::string_view text, const char* allowed) {
    return std::all_of(text.begin(), text.end(), [allowed](char c) {
        return c != '\0' && std::strchr(allowed, c) != nullptr;
    });
}

std::optional<Outcome> refusal_of(JsonStatus status) {
    switch (status) {
        case JsonStatus::Ok:
            return std::nullopt;
        case JsonStatus::Invalid:
            return Outcome::InvalidJson;
        case JsonStatus::TooDeep:
            return Outcome::TooDeep;
        case JsonStatus::DuplicateKey:
            return Outcome::DuplicateKey;
    }
    // A status that no case above names is refused as well, not let through.
    return Outcome::InvalidJson;
}

// One tape per network thread, reused from request to request.
JsonTape& thread_tape() {
    thread_local JsonTape tape;
    return tape;
}

// Everything but the stored bytes: the decision, and where the scan lies in the body.
struct BodyLayout {
    // Both stay 0 when decide() refuses, so they mean something only without a refusal.
    size_t scan_begin = 0;
    size_t scan_size = 0;
};

BodyDecision decide(std::string_view body, const ReportSchema& schema, BodyLayout& layout) {
    BodyDecision decision;
    JsonTape& tape = thread_tape();
    // Runs on every way out, refusals included, so one large body does not leave large buffers on
    // the thread; by then fill_listing has read the tape.
    struct Trim {
        JsonTape& tape;
        ~Trim() { tape.trim(); }
    } trim{tape};
    if (const auto refusal = refusal_of(tape.read(body, kMaxJsonDepth))) {
        decision.refusal = refusal;
        return decision;
    }

    // The agent's envelope, byte for byte: fixed members, fixed order, no blanks.
    constexpr std::string_view kHead = "{\"action\":\"case_submit\",\"case_id\":\"";
    constexpr std::string_view kToken = "\",\"access_token\":\"";
    constexpr std::string_view kScan = "\",\"consent\":true,\"scan\":";
    constexpr size_t kIdLength = 22;
    constexpr size_t kTokenLength = 64;
    // 35 + 22 + 18 + 64 + 24 = 163, so the case id starts at byte 35, the token at 75 and the scan
    // at 163.
    constexpr size_t kPrefix =
        kHead.size() + kIdLength + kToken.size() + kTokenLength + kScan.size();
    // The shortest body is the prefix, {} and the closing brace: 166 bytes. The size is tested
    // first because substr throws when it starts past the end. A byte order mark, which the tape
    // accepts, is refused here.
    if (body.size() < kPrefix + 3 || body.substr(0, kHead.size()) != kHead ||
        body.substr(kHead.size() + kIdLength, kToken.size()) != kToken ||
        body.substr(kPrefix - kScan.size(), kScan.size()) != kScan) {
        decision.refusal = Outcome::BadEnvelope;
        return decision;
    }
    const std::string_view case_id = body.substr(kHead.size(), kIdLength);
    const std::string_view token =
        body.substr(kHead.size() + kIdLength + kToken.size(), kTokenLength);
    if (!cases::valid_case_id(case_id) || !all_of(token, "0123456789abcdef")) {
        decision.refusal = Outcome::BadEnvelope;
        return decision;
    }
    // With those bytes in place the first four members are the envelope's and the fifth key
    // is "scan"; its value is the report file's text unchanged: an object, with the line end
    // the agent writes after it in scan.json or without one, and nothing else after it.
    const JsonEntry& root = tape[0];
    uint32_t scan = 0;
    if (root.kind == JsonKind::Object && root.count == 5) scan = tape.member(0, "scan");
    // A scan index of 0 means not found, since 0 is the root itself. Testing the last byte and
    // both ends of the scan keeps out blanks that the tape would accept.
    const size_t closing = body.size() - 1;
    if (scan == 0 || body[closing] != '}' || tape[scan].kind != JsonKind::Object ||
        tape[scan].begin != kPrefix ||
        !(tape[scan].end == closing ||
          (tape[scan].end + 1 == closing && body[closing - 1] == '\n'))) {
        decision.refusal = Outcome::BadEnvelope;
        return decision;
    }
    if (!schema.conforms(tape, scan)) {
        decision.refusal = Outcome::SchemaMismatch;
        return decision;
    }

    layout.scan_begin = kPrefix;
    // Includes the line end if there is one: for {} it is 165 - 163 = 2, with a line end 166 - 163
    // = 3.
    layout.scan_size = closing - kPrefix;
    Submission& submission = decision.submission;
    submission.case_id = std::string(case_id);
    submission.token = std::string(token);
    store::ReportRecord& report = submission.report;
    report.case_id = submission.case_id;
    // Hashes the very slice that gets stored, so one scan sent with and without its line end has
    // two hashes and ends as ScanConflict.
    report.scan_sha256 = cases::sha256(body.substr(layout.scan_begin, layout.scan_size));
    fill_listing(tape, scan, report);
    return decision;
}

}  // namespace

// When several reasons apply, the first one here is the answer. The handler reads content_length
// unchecked after a pass, so the test for its presence must stay. A length of exactly
// kMaxBodyBytes passes.
std::optional<Outcome> check_engine_head(const RequestHead& head) {
    if (head.transfer_encoding) return Outcome::ChunkedBody;
    if (!head.content_length) return Outcome::LengthRequired;
    if (*head.content_length > kMaxBodyBytes) return Outcome::BodyTooLarge;
    if (!head.content_type || !http::is_json_media_type(*head.content_type)) {
        return Outcome::UnsupportedMediaType;
    }
    return std::nullopt;
}

BodyDecision decide_body(std::string_view body, const ReportSchema& schema) {
    BodyLayout layout;
    BodyDecision decision = decide(body, schema, layout);
    if (!decision.refusal) {
        decision.submission.report.scan_bytes =
            std::string(body.substr(layout.scan_begin, layout.scan_size));
    }
    return decision;
}

BodyDecision decide_body(std::string&& body, const ReportSchema& schema) {
    BodyLayout layout;
    BodyDecision decision = decide(body, schema, layout);
    if (!decision.refusal) {
        std::string& bytes = decision.submission.report.scan_bytes;
        // Must follow decide(): the tape's texts point into the body, so the tape may not be read
        // once the body is moved and cut.
        bytes = std::move(body);
        // The tail goes first, while scan_begin still counts from the body's start: keep 165
        // bytes, erase 163, and 2 are left.
        bytes.resize(layout.scan_begin + layout.scan_size);
        bytes.erase(0, layout.scan_begin);
    }
    return decision;
}

Outcome decide_against_case(const Submission& submission, const store::CaseRecord* found,
                            const std::optional<std::string>& stored_sha256,
                            uint64_t max_reports_per_case, int64_t now) {
    // Comes first so that a refused caller learns nothing about stored reports. The limit check
    // below reads found without a test of its own and relies on a null case being refused here.
    if (!cases::case_accepts(found, submission.token, now)) return Outcome::CaseRefused;
    if (stored_sha256) {
        return *stored_sha256 == submission.report.scan_sha256 ? Outcome::AlreadyStored
                                                               : Outcome::ScanConflict;
    }
    // Checked after the stored hash, so resending a stored report to a full case is still
    // AlreadyStored. With a limit of 50, a count of 49 accepts and 50 refuses.
    if (static_cast<uint64_t>(found->report_count) >= max_reports_per_case) {
        return Outcome::ReportLimit;
    }
    return Outcome::Accepted;
}

}  // namespace intake
