#include "service/intake/intake.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/constraint_builder.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validator.hpp>

#include "scan_schema.h"
#include "service/cases/credentials.h"
#include "service/intake/patterns.h"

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

// A SAX pass before the tree is built: the first duplicate key or level too deep stops it.
class StrictJsonCheck : public nlohmann::json_sax<nlohmann::json> {
  public:
    std::optional<Outcome> refusal;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        if (!enter()) return false;
        keys_.emplace_back();
        return true;
    }
    bool key(string_t& name) override {
        if (!keys_.back().insert(name).second) {
            refusal = Outcome::DuplicateKey;
            return false;
        }
        return true;
    }
    bool end_object() override {
        keys_.pop_back();
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        refusal = Outcome::InvalidJson;
        return false;
    }

  private:
    bool enter() {
        if (++depth_ > kMaxJsonDepth) {
            refusal = Outcome::TooDeep;
            return false;
        }
        return true;
    }
    int depth_ = 0;
    // Ordered sets: a hash set's time can be driven quadratic by keys chosen to collide.
    std::vector<std::set<std::string>> keys_;
};

bool all_of(std::string_view text, const char* allowed) {
    return std::all_of(text.begin(), text.end(), [allowed](char c) {
        return c != '\0' && std::strchr(allowed, c) != nullptr;
    });
}

std::string text_member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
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

// The validator matches `pattern`, `patternProperties` and the date and time formats with the
// standard library's regular expressions, which backtrack and recurse once per character: a
// long string from the network overflows the stack. The schema's patterns are therefore handed
// to the validator under a keyword of our own, checked by plain code (patterns.h); a schema
// that needs one of the others cannot be loaded. `maxLength` and `minLength` go the same way:
// the validator counts characters only up to the first NUL, so "\u0000" in front of any text
// would pass every length limit.
constexpr const char kPlainPatternKeyword[] = "vatreluxinoPattern";
constexpr const char kPlainMaxLengthKeyword[] = "vatreluxinoMaxLength";
constexpr const char kPlainMinLengthKeyword[] = "vatreluxinoMinLength";

// The characters (code points) of a UTF-8 text, as the length keywords count them: every byte
// that does not continue a sequence starts one. The body was checked as UTF-8 when parsed.
uint64_t characters(std::string_view utf8) {
    uint64_t count = 0;
    for (char c : utf8) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

// One keyword about strings, checked by plain code; like the keyword it stands for, it does not
// concern values of other types.
class PlainStringConstraint : public valijson::constraints::PolyConstraint {
  public:
    PatternCheck pattern = nullptr;
    std::optional<uint64_t> min_length;
    std::optional<uint64_t> max_length;

    bool validate(const valijson::adapters::Adapter& target, const std::vector<std::string>&,
                  valijson::ValidationResults*) const override {
        if (!target.isString()) return true;
        const std::string text = target.asString();
        if (min_length || max_length) {
            const uint64_t length = characters(text);
            if ((min_length && length < *min_length) || (max_length && length > *max_length)) {
                return false;
            }
        }
        return pattern == nullptr || pattern(text);
    }

  private:
    valijson::constraints::Constraint* cloneInto(void* place) const override {
        return new (place) PlainStringConstraint(*this);
    }
    size_t sizeOf() const override { return sizeof(PlainStringConstraint); }
};

class PlainPatternBuilder : public valijson::ConstraintBuilder {
  public:
    valijson::constraints::Constraint* make(
        const valijson::adapters::Adapter& value) const override {
        const std::string pattern = value.maybeString() ? value.asString() : std::string();
        auto constraint = std::make_unique<PlainStringConstraint>();
        constraint->pattern = pattern_check(pattern);
        if (constraint->pattern == nullptr) {
            throw std::runtime_error("no plain check for the pattern " + pattern);
        }
        return constraint.release();
    }
};

class PlainLengthBuilder : public valijson::ConstraintBuilder {
  public:
    explicit PlainLengthBuilder(bool maximum) : maximum_(maximum) {}

    valijson::constraints::Constraint* make(
        const valijson::adapters::Adapter& value) const override {
        int64_t limit = -1;
        if (value.maybeInteger()) limit = value.asInteger();
        if (limit < 0) throw std::runtime_error("a length limit is not a whole number");
        auto constraint = std::make_unique<PlainStringConstraint>();
        (maximum_ ? constraint->max_length : constraint->min_length) = static_cast<uint64_t>(limit);
        return constraint.release();
    }

  private:
    bool maximum_;
};

// The keywords moved to plain checks, with the type of value that makes a key the keyword
// rather than the name of a member.
struct MovedKeyword {
    const char* keyword;
    const char* plain;
    nlohmann::json::value_t value_type;
};
const MovedKeyword kMovedKeywords[] = {
    {"pattern", kPlainPatternKeyword, nlohmann::json::value_t::string},
    {"maxLength", kPlainMaxLengthKeyword, nlohmann::json::value_t::number_unsigned},
    {"minLength", kPlainMinLengthKeyword, nlohmann::json::value_t::number_unsigned},
};

// 2020-12 keywords that the validator (draft 7) lacks, rewritten to their draft-7 forms:
// $defs -> definitions, prefixItems/items -> items/additionalItems, and a $ref with sibling
// keywords (which draft 7 ignores) -> allOf of the reference and the siblings. `pattern` and the
// length keywords are moved to the plain keywords above; false when the schema needs a keyword
// that would reach the validator's regular expressions.
bool adapt_to_draft7(nlohmann::json& node, std::string& error) {
    if (node.is_array()) {
        for (nlohmann::json& item : node) {
            if (!adapt_to_draft7(item, error)) return false;
        }
        return true;
    }
    if (!node.is_object()) return true;
    for (const char* keyword : {"patternProperties", "format"}) {
        if (node.contains(keyword)) {
            error = std::string("the schema uses \"") + keyword +
                    "\", which this service does not check";
            return false;
        }
    }
    for (const MovedKeyword& moved : kMovedKeywords) {
        const auto found = node.find(moved.keyword);
        if (found == node.end() || found->type() != moved.value_type) continue;
        node[moved.plain] = std::move(*found);
        node.erase(moved.keyword);
    }
    node.erase("$schema");
    node.erase("$id");
    if (node.contains("$defs")) {
        node["definitions"] = std::move(node["$defs"]);
        node.erase("$defs");
    }
    if (node.contains("prefixItems")) {
        nlohmann::json rest = node.contains("items") ? node["items"] : nlohmann::json(true);
        node["items"] = std::move(node["prefixItems"]);
        node.erase("prefixItems");
        node["additionalItems"] = std::move(rest);
    }
    if (node.contains("$ref") && node["$ref"].is_string()) {
        std::string ref = node["$ref"].get<std::string>();
        if (ref.rfind("#/$defs/", 0) == 0) ref = "#/definitions/" + ref.substr(8);
        node["$ref"] = ref;
        if (node.size() > 1) {
            nlohmann::json siblings = node;
            siblings.erase("$ref");
            node = nlohmann::json{{"allOf", nlohmann::json::array({{{"$ref", ref}}, siblings})}};
        }
    }
    for (auto& [key, value] : node.items()) {
        (void)key;
        if (!adapt_to_draft7(value, error)) return false;
    }
    return true;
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

struct ReportSchema::Impl {
    valijson::Schema schema;
};

ReportSchema::~ReportSchema() = default;

std::unique_ptr<ReportSchema> ReportSchema::load(std::string_view schema_text, std::string& error) {
    nlohmann::json document = nlohmann::json::parse(schema_text, nullptr, false);
    if (document.is_discarded()) {
        error = "the schema is not JSON";
        return nullptr;
    }
    std::string unusable;
    if (!adapt_to_draft7(document, unusable)) {
        error = "the schema cannot be used: " + unusable;
        return nullptr;
    }
    auto loaded = std::unique_ptr<ReportSchema>(new ReportSchema);
    loaded->impl_ = std::make_unique<Impl>();
    try {
        valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
        // Added in this order, the lengths are checked before the pattern.
        parser.addConstraintBuilder(kPlainMaxLengthKeyword, new PlainLengthBuilder(true));
        parser.addConstraintBuilder(kPlainMinLengthKeyword, new PlainLengthBuilder(false));
        parser.addConstraintBuilder(kPlainPatternKeyword, new PlainPatternBuilder);
        valijson::adapters::NlohmannJsonAdapter adapter(document);
        parser.populateSchema(adapter, loaded->impl_->schema);
    } catch (const std::exception& e) {
        error = std::string("the schema cannot be used: ") + e.what();
        return nullptr;
    }
    return loaded;
}

const ReportSchema& ReportSchema::builtin() {
    static const std::unique_ptr<ReportSchema> schema = [] {
        std::string error;
        std::unique_ptr<ReportSchema> loaded = load(kScanSchemaText, error);
        if (!loaded) std::abort();  // the build's own schema: a fault of the build
        return loaded;
    }();
    return *schema;
}

bool ReportSchema::conforms(const nlohmann::json& scan) const {
    valijson::Validator validator;
    valijson::adapters::NlohmannJsonAdapter adapter(scan);
    return validator.validate(impl_->schema, adapter, nullptr);
}

BodyDecision decide_body(std::string_view body, const ReportSchema& schema) {
    BodyDecision decision;
    StrictJsonCheck check;
    const bool parsed =
        nlohmann::json::sax_parse(body, &check, nlohmann::json::input_format_t::json, true, false);
    if (!parsed || check.refusal) {
        decision.refusal = check.refusal.value_or(Outcome::InvalidJson);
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
    // The scan is the report file's text unchanged: an object, with the line end the agent
    // writes after it in scan.json or without one; nothing else may follow it.
    const std::string_view scan_bytes = body.substr(kPrefix, body.size() - kPrefix - 1);
    std::string_view scan_object = scan_bytes;
    if (scan_object.size() > 2 && scan_object.back() == '\n') scan_object.remove_suffix(1);
    if (!valid_case_id(case_id) || !all_of(token, "0123456789abcdef") ||
        scan_object.front() != '{' || scan_object.back() != '}' || body.back() != '}') {
        decision.refusal = Outcome::BadEnvelope;
        return decision;
    }
    const nlohmann::json envelope = nlohmann::json::parse(body, nullptr, false);
    if (envelope.is_discarded() || !envelope.is_object() || envelope.size() != 5 ||
        !envelope.contains("scan") || !envelope["scan"].is_object()) {
        decision.refusal = Outcome::BadEnvelope;
        return decision;
    }
    const nlohmann::json& scan = envelope["scan"];
    if (!schema.conforms(scan)) {
        decision.refusal = Outcome::SchemaMismatch;
        return decision;
    }

    Submission& submission = decision.submission;
    submission.case_id = std::string(case_id);
    submission.token = std::string(token);
    ReportRecord& report = submission.report;
    report.case_id = submission.case_id;
    report.scan_bytes = std::string(scan_bytes);
    report.scan_sha256 = sha256(scan_bytes);
    report.scan_id = text_member(scan, "scan_id");
    report.scan_time = text_member(scan, "timestamp");
    report.agent_version = text_member(scan, "agent_version");
    report.scan_status = text_member(scan, "scan_status");
    const nlohmann::json& machine = scan["machine"];
    report.machine = joined({text_member(machine, "manufacturer"), text_member(machine, "model")});
    const nlohmann::json& os = scan["os"];
    const std::string build = text_member(os, "build");
    report.os = joined({text_member(os, "name"), text_member(os, "version"),
                        build.empty() ? std::string() : "build " + build});
    report.edition = os_edition(text_member(os, "name"));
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
    if (store.begin() != StoreStatus::Ok) return false;
    for (PendingSubmission* item : items) {
        const Submission& submission = item->submission;
        // The code is checked first on an unlocked read, the same for a case that exists and
        // one that does not: neither the work nor the time tells a wrong token from an unknown
        // case.
        CaseRecord found;
        StoreStatus looked_up = store.find_case(submission.case_id, found);
        if (looked_up == StoreStatus::Failed) {
            store.rollback();
            return false;
        }
        const bool exists = looked_up == StoreStatus::Ok;
        if (!exists) found = stand_in_case();
        if (!(case_accepts(&found, submission.token, now) & exists)) {
            item->outcome = Outcome::CaseRefused;
            continue;
        }
        // An accepted code: the case is locked and read whole, and decided on again as it is
        // now (another instance may have closed or deleted it meanwhile).
        looked_up = store.lock_case(submission.case_id, found);
        if (looked_up == StoreStatus::Failed) {
            store.rollback();
            return false;
        }
        const bool still_exists = looked_up == StoreStatus::Ok;
        std::optional<std::string> stored;
        if (still_exists && case_accepts(&found, submission.token, now)) {
            std::string hash;
            const StoreStatus report =
                store.find_report(submission.case_id, submission.report.scan_id, hash);
            if (report == StoreStatus::Failed) {
                store.rollback();
                return false;
            }
            if (report == StoreStatus::Ok) stored = hash;
        }
        item->outcome = decide_against_case(submission, still_exists ? &found : nullptr, stored,
                                            max_reports_per_case, now);
        if (item->outcome == Outcome::Accepted &&
            store.insert_report(submission.report) != StoreStatus::Ok) {
            store.rollback();
            return false;
        }
    }
    if (store.commit() != StoreStatus::Ok) {
        store.rollback();
        return false;
    }
    return true;
}

}  // namespace

void commit_batch(Store& store, std::vector<PendingSubmission*>& batch,
                  uint64_t max_reports_per_case, int64_t now) {
    // Cases are locked in one order in every batch, so that two instances cannot deadlock.
    std::stable_sort(batch.begin(), batch.end(),
                     [](const PendingSubmission* a, const PendingSubmission* b) {
                         return a->submission.case_id < b->submission.case_id;
                     });
    if (commit_items(store, batch, max_reports_per_case, now)) return;
    for (PendingSubmission* item : batch) {
        std::vector<PendingSubmission*> one{item};
        if (!commit_items(store, one, max_reports_per_case, now))
            item->outcome = Outcome::Unavailable;
    }
}
