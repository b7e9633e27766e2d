#include "fuzz/reference_decision.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validator.hpp>

#include "service/cases/credentials.h"
#include "service/intake/listing.h"

using intake::Outcome;

namespace {

// The first duplicate key or level too deep stops the pass.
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
        if (++depth_ > intake::kMaxJsonDepth) {
            refusal = Outcome::TooDeep;
            return false;
        }
        return true;
    }
    int depth_ = 0;
    std::vector<std::unordered_set<std::string>> keys_;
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

// 2020-12 keywords that valijson (draft 7) lacks, rewritten to their draft-7 forms: $defs ->
// definitions, prefixItems/items -> items/additionalItems, and a $ref with sibling keywords
// (which draft 7 ignores) -> allOf of the reference and the siblings.
void adapt_to_draft7(nlohmann::json& node) {
    if (node.is_array()) {
        for (nlohmann::json& item : node) adapt_to_draft7(item);
        return;
    }
    if (!node.is_object()) return;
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
        adapt_to_draft7(value);
    }
}

}  // namespace

struct ReferenceSchema::Impl {
    valijson::Schema schema;
};

ReferenceSchema::~ReferenceSchema() = default;

std::unique_ptr<ReferenceSchema> ReferenceSchema::load(std::string_view schema_text) {
    nlohmann::json document = nlohmann::json::parse(schema_text, nullptr, false);
    if (document.is_discarded()) return nullptr;
    adapt_to_draft7(document);
    auto loaded = std::make_unique<ReferenceSchema>();
    loaded->impl = std::make_unique<Impl>();
    try {
        valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
        valijson::adapters::NlohmannJsonAdapter adapter(document);
        parser.populateSchema(adapter, loaded->impl->schema);
    } catch (const std::exception&) {
        return nullptr;
    }
    return loaded;
}

intake::BodyDecision reference_decide_body(std::string_view body, const ReferenceSchema& schema) {
    intake::BodyDecision decision;
    StrictJsonCheck check;
    // nlohmann-json reads a NUL byte outside a string as the end of the text, so that a
    // complete payload, a NUL and any bytes after it passed (and those bytes were stored). A
    // NUL is no JSON anywhere: the text up to it is judged, and then the NUL refuses it.
    const size_t nul = body.find('\0');
    const bool parsed = nlohmann::json::sax_parse(
        body.substr(0, nul), &check, nlohmann::json::input_format_t::json, true, false);
    if (!parsed || check.refusal || nul != std::string_view::npos) {
        decision.refusal = check.refusal.value_or(Outcome::InvalidJson);
        return decision;
    }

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
    const std::string_view scan_bytes = body.substr(kPrefix, body.size() - kPrefix - 1);
    std::string_view scan_object = scan_bytes;
    if (scan_object.size() > 2 && scan_object.back() == '\n') scan_object.remove_suffix(1);
    if (case_id.substr(0, 6) != "QRT-C-" || !all_of(case_id.substr(6), "0123456789ABCDEF") ||
        !all_of(token, "0123456789abcdef") || scan_object.front() != '{' ||
        scan_object.back() != '}' || body.back() != '}') {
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
    valijson::Validator validator;
    valijson::adapters::NlohmannJsonAdapter adapter(scan);
    if (!validator.validate(schema.impl->schema, adapter, nullptr)) {
        decision.refusal = Outcome::SchemaMismatch;
        return decision;
    }

    intake::Submission& submission = decision.submission;
    submission.case_id = std::string(case_id);
    submission.token = std::string(token);
    store::ReportRecord& report = submission.report;
    report.case_id = submission.case_id;
    report.scan_bytes = std::string(scan_bytes);
    report.scan_sha256 = cases::sha256(scan_bytes);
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
    report.edition = intake::os_edition(text_member(os, "name"));
    return decision;
}
