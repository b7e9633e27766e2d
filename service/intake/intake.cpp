#include "service/intake/intake.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <nlohmann/json.hpp>

#include "service/cases/credentials.h"
#include "service/intake/json_tape.h"

namespace {

const std::vector<OutcomeInfo> kOutcomes = {
    {Outcome::Accepted, 201, "", "the report is stored and committed to disk"},
    {Outcome::AlreadyStored, 201, "",
     "the same report (same scan id, same bytes) was stored before; one copy is kept; the body "
     "is `{\"status\":\"already_stored\"}`"},
    {Outcome::NotFound, 404, "not_found", "no such path"},
    {Outcome::MethodNotAllowed, 405, "method_not_allowed",
     "another method than POST on /api/engine (GET on the health paths)"},
    {Outcome::UnsupportedMediaType, 415, "unsupported_media_type",
     "Content-Type is not application/json"},
    {Outcome::LengthRequired, 411, "length_required", "no Content-Length"},
    {Outcome::ChunkedBody, 411, "chunked_body_refused",
     "a Transfer-Encoding (chunked) body; the body must come with a Content-Length"},
    {Outcome::BodyTooLarge, 413, "body_too_large",
     "Content-Length over 131071 bytes; refused from the header, the body is not read"},
    {Outcome::HeaderTooLarge, 431, "header_too_large",
     "the request head is larger than the header limit"},
    {Outcome::MalformedRequest, 400, "malformed_request", "not a well-formed HTTP/1.1 request"},
    {Outcome::RequestTimeout, 408, "request_timeout",
     "the head or the body did not arrive within its time-out: logged with 408, the connection is "
     "closed without an answer"},
    {Outcome::InvalidJson, 400, "invalid_json", "the body is not JSON, or not UTF-8"},
    {Outcome::TooDeep, 400, "nesting_too_deep", "JSON nested deeper than 32 levels"},
    {Outcome::DuplicateKey, 400, "duplicate_key", "an object with the same key twice"},
    {Outcome::BadEnvelope, 422, "invalid_envelope",
     "not exactly the agent's payload: action, case_id, access_token, consent:true, scan, in this "
     "order, without blanks"},
    {Outcome::SchemaMismatch, 422, "scan_not_conforming",
     "the scan does not conform to scan.schema.json"},
    {Outcome::CaseRefused, 403, "case_not_accepted",
     "unknown case, wrong token, closed or expired case: one answer for all"},
    {Outcome::ScanConflict, 409, "scan_id_conflict",
     "this scan id was stored for the case with other bytes"},
    {Outcome::ReportLimit, 409, "report_limit_reached",
     "the case holds its maximum number of reports"},
    {Outcome::TooManyFailures, 429, "too_many_failures",
     "too many refused authentications from this address; Retry-After says when to try again"},
    {Outcome::Unavailable, 503, "unavailable",
     "the database could not commit the report, or the service is saturated or stopping; nothing "
     "is stored"},
};

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// application/json, with at most a charset parameter of utf-8.
bool is_json_media_type(std::string_view value) {
    const size_t semicolon = value.find(';');
    if (!iequals(trim(value.substr(0, semicolon)), "application/json")) return false;
    if (semicolon == std::string_view::npos) return true;
    std::string_view parameter = trim(value.substr(semicolon + 1));
    const size_t equals = parameter.find('=');
    if (equals == std::string_view::npos) return false;
    std::string_view name = trim(parameter.substr(0, equals));
    std::string_view charset = trim(parameter.substr(equals + 1));
    if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"') {
        charset = charset.substr(1, charset.size() - 2);
    }
    return iequals(name, "charset") && (iequals(charset, "utf-8") || iequals(charset, "utf8"));
}

bool all_of(std::string_view text, const char* allowed) {
    return std::all_of(text.begin(), text.end(), [allowed](char c) {
        return c != '\0' && std::strchr(allowed, c) != nullptr;
    });
}

// A member's text when it is a string; empty otherwise.
std::string text_member(const JsonTape& tape, uint32_t object, std::string_view key) {
    const uint32_t value = tape.member(object, key);
    return value != 0 && tape[value].kind == JsonKind::String ? std::string(tape[value].text)
                                                              : std::string();
}

std::string joined(std::initializer_list<std::string> parts) {
    std::string text;
    for (const std::string& part : parts) {
        if (part.empty()) continue;
        if (!text.empty()) text += ' ';
        text += part;
    }
    return text;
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
    return Outcome::InvalidJson;
}

// One tape per network thread, reused from request to request.
JsonTape& thread_tape() {
    thread_local JsonTape tape;
    return tape;
}

// Everything but the stored bytes: the decision, and where the scan lies in the body.
struct BodyLayout {
    size_t scan_begin = 0;
    size_t scan_size = 0;
};

BodyDecision decide(std::string_view body, const ReportSchema& schema, BodyLayout& layout) {
    BodyDecision decision;
    JsonTape& tape = thread_tape();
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
    constexpr size_t kPrefix =
        kHead.size() + kIdLength + kToken.size() + kTokenLength + kScan.size();
    if (body.size() < kPrefix + 3 || body.substr(0, kHead.size()) != kHead ||
        body.substr(kHead.size() + kIdLength, kToken.size()) != kToken ||
        body.substr(kPrefix - kScan.size(), kScan.size()) != kScan) {
        decision.refusal = Outcome::BadEnvelope;
        return decision;
    }
    const std::string_view case_id = body.substr(kHead.size(), kIdLength);
    const std::string_view token =
        body.substr(kHead.size() + kIdLength + kToken.size(), kTokenLength);
    if (!valid_case_id(case_id) || !all_of(token, "0123456789abcdef")) {
        decision.refusal = Outcome::BadEnvelope;
        return decision;
    }
    // With those bytes in place the first four members are the envelope's and the fifth key
    // is "scan"; its value is the report file's text unchanged: an object, with the line end
    // the agent writes after it in scan.json or without one, and nothing else after it.
    const JsonEntry& root = tape[0];
    uint32_t scan = 0;
    if (root.kind == JsonKind::Object && root.count == 5) scan = tape.member(0, "scan");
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
    layout.scan_size = closing - kPrefix;
    Submission& submission = decision.submission;
    submission.case_id = std::string(case_id);
    submission.token = std::string(token);
    ReportRecord& report = submission.report;
    report.case_id = submission.case_id;
    report.scan_sha256 = sha256(body.substr(layout.scan_begin, layout.scan_size));
    report.scan_id = text_member(tape, scan, "scan_id");
    report.scan_time = text_member(tape, scan, "timestamp");
    report.agent_version = text_member(tape, scan, "agent_version");
    report.scan_status = text_member(tape, scan, "scan_status");
    const uint32_t machine = tape.member(scan, "machine");
    report.machine =
        joined({text_member(tape, machine, "manufacturer"), text_member(tape, machine, "model")});
    const uint32_t os = tape.member(scan, "os");
    const std::string build = text_member(tape, os, "build");
    report.os = joined({text_member(tape, os, "name"), text_member(tape, os, "version"),
                        build.empty() ? std::string() : "build " + build});
    report.edition = os_edition(text_member(tape, os, "name"));
    report.build = build;
    return decision;
}

}  // namespace

const OutcomeInfo& outcome_info(Outcome outcome) {
    return kOutcomes[static_cast<size_t>(outcome)];
}
const std::vector<OutcomeInfo>& outcome_table() {
    return kOutcomes;
}

std::string outcome_body(Outcome outcome) {
    const OutcomeInfo& info = outcome_info(outcome);
    // A repeat gets its own word, so that a page can tell the two apart (the agent reads only
    // the status).
    if (outcome == Outcome::AlreadyStored) return "{\"status\":\"already_stored\"}";
    if (info.status == 201) return "{\"status\":\"stored\"}";
    return std::string("{\"error\":\"") + info.error + "\"}";
}

std::optional<Outcome> check_engine_head(const RequestHead& head) {
    if (head.target != "/api/engine") return Outcome::NotFound;
    if (head.method != "POST") return Outcome::MethodNotAllowed;
    if (head.transfer_encoding) return Outcome::ChunkedBody;
    if (!head.content_length) return Outcome::LengthRequired;
    if (*head.content_length > kMaxBodyBytes) return Outcome::BodyTooLarge;
    if (!head.content_type || !is_json_media_type(*head.content_type)) {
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
        bytes = std::move(body);
        bytes.resize(layout.scan_begin + layout.scan_size);
        bytes.erase(0, layout.scan_begin);
    }
    return decision;
}

std::optional<std::string> os_edition(std::string_view name) {
    const auto next_word = [](std::string_view& text) {
        while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
        const size_t end = std::min(text.find(' '), text.size());
        const std::string_view word = text.substr(0, end);
        text.remove_prefix(end);
        return word;
    };
    std::string_view rest = name;
    std::string_view word = next_word(rest);
    if (word == "Microsoft") word = next_word(rest);
    if (word != "Windows") return std::nullopt;
    // The product: "Server" and its year (and "R2"), or the release ("10", "8.1", "XP").
    word = next_word(rest);
    if (word == "Server") {
        std::string_view after = rest;
        const std::string_view year = next_word(after);
        if (!year.empty() && year.find_first_not_of("0123456789") == std::string_view::npos) {
            rest = after;
            after = rest;
            if (next_word(after) == "R2") rest = after;
        }
    }
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
}

Outcome decide_against_case(const Submission& submission, const CaseRecord* found,
                            const std::optional<std::string>& stored_sha256,
                            uint64_t max_reports_per_case, int64_t now) {
    if (!case_accepts(found, submission.token, now)) return Outcome::CaseRefused;
    if (stored_sha256) {
        return *stored_sha256 == submission.report.scan_sha256 ? Outcome::AlreadyStored
                                                               : Outcome::ScanConflict;
    }
    if (static_cast<uint64_t>(found->report_count) >= max_reports_per_case) {
        return Outcome::ReportLimit;
    }
    return Outcome::Accepted;
}

namespace {

// What an unknown case is read as: a record of the same shape as a stored one, whose token
// hash no token has (the hash of a random token), so that an unknown case goes through the
// same checks as a wrong token.
const CaseRecord& stand_in_case() {
    static const CaseRecord stand_in = [] {
        CaseRecord record;
        record.id = "QRT-C-0000000000000000";
        record.token_sha256 = sha256(make_credentials().token);
        return record;
    }();
    return stand_in;
}

// One transaction over the items; false when the database failed (then rolled back).
bool commit_items(Store& store, std::vector<PendingSubmission*>& items,
                  uint64_t max_reports_per_case, int64_t now) {
    // Every code is checked first on an unlocked read, the same for a case that exists and one
    // that does not: neither the work nor the time tells a wrong token from an unknown case.
    std::vector<std::string> ids;
    ids.reserve(items.size());
    for (const PendingSubmission* item : items) ids.push_back(item->submission.case_id);
    std::vector<std::optional<CaseRecord>> found;
    if (store.find_cases(ids, found) != StoreStatus::Ok) return false;
    std::vector<PendingSubmission*> accepted;
    // A refusal that concerns a real case (its code right, the case closed or expired) is an
    // event of that case; an unknown case or a wrong token is nobody's.
    std::vector<PendingSubmission*> ended;
    for (size_t i = 0; i < items.size(); ++i) {
        const CaseRecord& record = found[i] ? *found[i] : stand_in_case();
        const bool known = found[i].has_value();
        // The same two checks for every code, whatever its case.
        const bool right = token_matches(&record, items[i]->submission.token) & known;
        if (case_accepts(&record, items[i]->submission.token, now) & known) {
            accepted.push_back(items[i]);
        } else {
            items[i]->outcome = Outcome::CaseRefused;
            if (right) ended.push_back(items[i]);
        }
    }
    if (accepted.empty() && ended.empty()) return true;

    // The accepted codes' cases are locked and read whole, and each submission is decided on
    // again as its case is now (another instance may have closed or deleted it meanwhile).
    ids.clear();
    std::vector<ScanKey> scans;
    for (const PendingSubmission* item : accepted) {
        ids.push_back(item->submission.case_id);
        scans.push_back({item->submission.case_id, item->submission.report.scan_id});
    }
    for (const PendingSubmission* item : ended) ids.push_back(item->submission.case_id);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<std::optional<CaseRecord>> locked;
    std::vector<std::optional<std::string>> stored;
    if (store.lock_cases(ids, scans, locked, stored) != StoreStatus::Ok) {
        store.rollback();
        return false;
    }
    // What the batch itself stores counts as stored for the items after it: its copy of a
    // scan and its count on the case.
    std::vector<const ReportRecord*> inserts;
    std::vector<NewEvent> events;
    const auto refused_event = [&events, now](const Submission& submission,
                                              const std::optional<CaseRecord>& record,
                                              Outcome outcome) {
        const char* reason = outcome == Outcome::ScanConflict  ? "scan_id_conflict"
                             : outcome == Outcome::ReportLimit ? "report_cap"
                             : record && record->state == CaseState::Closed ? "case_closed"
                                                                            : "case_expired";
        events.push_back({"submission.refused", submission.case_id,
                          nlohmann::json{{"case", submission.case_id},
                                         {"scan_id", submission.report.scan_id},
                                         {"reason", reason}}
                              .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
    };
    for (const PendingSubmission* item : ended) {
        const Submission& submission = item->submission;
        const size_t at = static_cast<size_t>(
            std::lower_bound(ids.begin(), ids.end(), submission.case_id) - ids.begin());
        // Deleted meanwhile: nobody's any more.
        if (locked[at]) refused_event(submission, locked[at], Outcome::CaseRefused);
    }
    for (size_t i = 0; i < accepted.size(); ++i) {
        const Submission& submission = accepted[i]->submission;
        const size_t at = static_cast<size_t>(
            std::lower_bound(ids.begin(), ids.end(), submission.case_id) - ids.begin());
        std::optional<CaseRecord>& now_case = locked[at];
        std::optional<std::string> digest = stored[i];
        for (const ReportRecord* earlier : inserts) {
            if (earlier->case_id == submission.case_id &&
                earlier->scan_id == submission.report.scan_id) {
                digest = earlier->scan_sha256;
            }
        }
        const Outcome outcome = decide_against_case(submission, now_case ? &*now_case : nullptr,
                                                    digest, max_reports_per_case, now);
        accepted[i]->outcome = outcome;
        if (outcome == Outcome::ScanConflict || outcome == Outcome::ReportLimit ||
            (outcome == Outcome::CaseRefused && now_case &&
             token_matches(&*now_case, submission.token))) {
            refused_event(submission, now_case, outcome);
        }
        if (outcome != Outcome::Accepted) continue;
        inserts.push_back(&submission.report);
        ++now_case->report_count;
        const ReportRecord& r = submission.report;
        events.push_back({"report.received", r.case_id,
                          nlohmann::json{{"case", r.case_id},
                                         {"scan_id", r.scan_id},
                                         {"source", r.source},
                                         {"machine", r.machine},
                                         {"os", r.os},
                                         {"build", r.build},
                                         {"scan_status", r.scan_status},
                                         {"size", r.scan_bytes.size()},
                                         {"sha256", to_hex(r.scan_sha256)},
                                         {"reports", now_case->report_count}}
                              .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
    }
    if (store.insert_reports_and_commit(inserts, events) != StoreStatus::Ok) {
        store.rollback();
        return false;
    }
    return true;
}

}  // namespace

void commit_batch(Store& store, std::vector<PendingSubmission*>& batch,
                  uint64_t max_reports_per_case, int64_t now) {
    if (commit_items(store, batch, max_reports_per_case, now)) return;
    for (PendingSubmission* item : batch) {
        std::vector<PendingSubmission*> one{item};
        if (!commit_items(store, one, max_reports_per_case, now))
            item->outcome = Outcome::Unavailable;
    }
}
