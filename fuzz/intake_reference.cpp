// The intake's one-pass body check against the reference (nlohmann-json and valijson, as the
// service decided before): both get the same bodies and must reach the same outcome, and for
// an accepted body the same submission, byte for byte. A disagreement aborts the run.
//
// The first byte of an input picks how the rest becomes a body:
//   0  the rest is the body;
//   1  the rest is a scan inside the agent's envelope;
//   2  a real report (the service's fixture, the viewer's Windows report, the test template)
//      with one text replaced by text of exactly each maxLength of the schema (and one
//      character less and more) in 1- to 4-byte characters, written plainly or escaped; one
//      value by a value at a boundary of the schema; or one value or key by raw bytes.
//
// Where valijson itself falls short the two are compared on a schema without that keyword:
// its `pattern` runs std::regex, which recurses per character and overflows the stack on long
// text (the service's plain checks of those patterns have their own unit tests); its
// `maxLength` stops counting at a NUL character.
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "fuzz/reference_decision.h"
#include "scan_schema.h"
#include "service/cases/credentials.h"
#include "service/intake/intake.h"
#include "service/intake/json_tape.h"

namespace {

// Longest string the reference's std::regex is trusted with (ASan frames are large).
constexpr size_t kRegexTextLimit = 1024;

const std::string kEnvelope =
    "{\"action\":\"case_submit\",\"case_id\":\"QRT-C-0123456789ABCDEF\",\"access_token\":\"" +
    std::string(64, 'a') + "\",\"consent\":true,\"scan\":";

enum Variant { kFull = 0, kNoPattern = 1, kNoMaxLength = 2, kVariants = 4 };

struct Side {
    std::unique_ptr<intake::ReportSchema> ours;
    std::unique_ptr<ReferenceSchema> reference;
};

struct State {
    Side sides[kVariants];
    std::vector<std::string> reports;
    // Of each report, the byte ranges of its text values, of all its values, and of every
    // value and key.
    using Spans = std::vector<std::pair<uint32_t, uint32_t>>;
    std::vector<Spans> texts, values, everything;
    std::vector<uint64_t> lengths;  // text lengths to try
};

State* state = nullptr;

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    std::string content = text.str();
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) {
        content.pop_back();
    }
    return content;
}

void drop_keyword(nlohmann::json& node, const char* keyword) {
    if (node.is_object()) {
        node.erase(keyword);
        for (auto& [key, value] : node.items()) {
            if (key != "properties" && key != "$defs") {
                drop_keyword(value, keyword);
            } else {
                for (auto& [name, schema] : value.items()) {
                    (void)name;
                    drop_keyword(schema, keyword);
                }
            }
        }
    } else if (node.is_array()) {
        for (nlohmann::json& item : node) drop_keyword(item, keyword);
    }
}

void collect_lengths(const nlohmann::json& node, std::set<uint64_t>& lengths) {
    if (node.is_object()) {
        for (const auto& [key, value] : node.items()) {
            if ((key == "maxLength" || key == "minLength") && value.is_number_unsigned()) {
                lengths.insert(value.get<uint64_t>());
            }
            collect_lengths(value, lengths);
        }
    } else if (node.is_array()) {
        for (const nlohmann::json& item : node) collect_lengths(item, lengths);
    }
}

// Whether the reference can judge the body with the full schema: the longest string and
// whether any string holds a NUL.
void string_facts(const nlohmann::json& node, size_t& longest, bool& nul) {
    if (node.is_string()) {
        const std::string& text = node.get_ref<const std::string&>();
        longest = std::max(longest, text.size());
        nul = nul || text.find('\0') != std::string::npos;
    } else if (node.is_object()) {
        for (const auto& [key, value] : node.items()) {
            longest = std::max(longest, key.size());
            string_facts(value, longest, nul);
        }
    } else if (node.is_array()) {
        for (const nlohmann::json& item : node) string_facts(item, longest, nul);
    }
}

int variant_for(const std::string& body) {
    const nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
    if (document.is_discarded()) return kFull;
    size_t longest = 0;
    bool nul = false;
    string_facts(document, longest, nul);
    return (longest > kRegexTextLimit ? kNoPattern : 0) | (nul ? kNoMaxLength : 0);
}

void compare(const std::string& body) {
    const Side& side = state->sides[variant_for(body)];
    const intake::BodyDecision ours = intake::decide_body(body, *side.ours);
    const intake::BodyDecision reference = reference_decide_body(body, *side.reference);
    if (ours.refusal != reference.refusal) {
        std::fprintf(stderr, "one pass: %s, reference: %s\n",
                     ours.refusal ? outcome_info(*ours.refusal).error : "accepted",
                     reference.refusal ? outcome_info(*reference.refusal).error : "accepted");
    }
    require(ours.refusal == reference.refusal, "the same outcome as the reference");
    if (ours.refusal) return;
    const intake::Submission& a = ours.submission;
    const intake::Submission& b = reference.submission;
    require(a.case_id == b.case_id && a.token == b.token, "the same envelope");
    require(a.report.scan_bytes == b.report.scan_bytes, "the same stored bytes");
    require(a.report.scan_sha256 == b.report.scan_sha256, "the same hash");
    require(a.report.scan_id == b.report.scan_id && a.report.scan_time == b.report.scan_time &&
                a.report.agent_version == b.report.agent_version &&
                a.report.scan_status == b.report.scan_status &&
                a.report.machine == b.report.machine && a.report.os == b.report.os &&
                a.report.edition == b.report.edition,
            "the same listing columns");
}

// Text of exactly `length` characters drawn from `palette` by the input's bytes, as a JSON
// string literal.
std::string text_of_length(uint64_t length, const uint8_t* data, size_t size) {
    static const char* const kPalette[] = {
        "a",
        "7",
        " ",
        "\xc3\xa9",
        "\xe2\x82\xac",
        "\xf0\x9f\x98\x80",
        "\\u00e9",
        "\\ud83d\\ude00",
        "\\\"",
        "\\n",
        "\\u0000",
        "\xe4\xb8\xad",
        "\\/",
        ".",
    };
    constexpr size_t kColours = sizeof kPalette / sizeof kPalette[0];
    std::string text = "\"";
    for (uint64_t i = 0; i < length; ++i) {
        const uint8_t pick = size > 0 ? data[i % size] : 0;
        text += kPalette[pick % kColours];
    }
    return text + "\"";
}

const char* const kBoundaries[] = {
    "-1",
    "0",
    "-0",
    "1",
    "1.0",
    "0.5",
    "7",
    "12",
    "16",
    "17",
    "48",
    "49",
    "64",
    "65",
    "100",
    "101",
    "128",
    "129",
    "250",
    "250.0",
    "512",
    "513",
    "1000",
    "1024",
    "1025",
    "4294967295",
    "4294967296",
    "9223372036854775807",
    "9223372036854775808",
    "18446744073709551615",
    "18446744073709551616",
    "1e400",
    "-1e400",
    "1e-400",
    "1E2",
    "true",
    "false",
    "null",
    "\"\"",
    "{}",
    "[]",
    "[{}]",
    "\"UEFI\"",
    "\"x64\"",
    "\"OK\"",
    "\"PARTIAL\"",
    "\"UNKNOWN\"",
    "\"0.2.0\"",
    "\"QRT-00000000000000000000000000000000\"",
    "\"2026-01-01T00:00:00Z\"",
    "\"10.0\"",
    "\"19045\"",
    "\"1.\"",
    "\"12\\n\"",
    "\"\xef\xbc\x91\"",
};

std::string edited_report(const uint8_t* data, size_t size) {
    if (size < 4 || state->reports.empty()) return {};
    const size_t which = data[0] % state->reports.size();
    const std::string& report = state->reports[which];
    const uint8_t how = data[3];
    const State::Spans& spans = how % 3 == 0   ? state->texts[which]
                                : how % 3 == 1 ? state->values[which]
                                               : state->everything[which];
    const auto [begin, end] = spans[((data[1] << 8) | data[2]) % spans.size()];
    const uint8_t* rest = data + 4;
    const size_t rest_size = size - 4;
    std::string replacement;
    switch (how % 3) {
        case 0: {
            const uint64_t base = state->lengths[(how / 3) % state->lengths.size()];
            const uint64_t step = rest_size > 0 ? rest[0] % 3 : 1;  // one less, exactly, one more
            const uint64_t length = base + step > 0 ? base + step - 1 : 0;
            replacement = text_of_length(length, rest_size > 1 ? rest + 1 : rest,
                                         rest_size > 1 ? rest_size - 1 : 0);
            break;
        }
        case 1:
            replacement = kBoundaries[(how / 3) % (sizeof kBoundaries / sizeof kBoundaries[0])];
            break;
        default:
            replacement.assign(reinterpret_cast<const char*>(rest), rest_size);
            break;
    }
    return report.substr(0, begin) + replacement + report.substr(end);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cases::initialise_credentials();
    state = new State;
    const nlohmann::json schema = nlohmann::json::parse(kScanSchemaText);
    for (int variant = 0; variant < kVariants; ++variant) {
        nlohmann::json text = schema;
        if (variant & kNoPattern) drop_keyword(text, "pattern");
        if (variant & kNoMaxLength) drop_keyword(text, "maxLength");
        std::string error;
        state->sides[variant].ours = intake::ReportSchema::load(text.dump(), error);
        state->sides[variant].reference = ReferenceSchema::load(text.dump());
        require(state->sides[variant].ours && state->sides[variant].reference,
                "both load the schema");
    }
    std::set<uint64_t> lengths = {0, 1, 40, 64, 255, 511};
    collect_lengths(schema, lengths);
    state->lengths.assign(lengths.begin(), lengths.end());
    for (const char* path :
         {"/tests/service/fixtures/scan.json", "/viewer/test/fixtures/windows_report.json",
          "/tests/service/scan_template.json"}) {
        std::string report = read_file(std::string(VATRELUXINO_SOURCE_DIR) + path);
        intake::JsonTape tape;
        require(tape.read(report, intake::kMaxJsonDepth) == intake::JsonStatus::Ok,
                "the fixtures are JSON");
        std::vector<bool> key(tape.size(), false);
        for (uint32_t i = 0; i < tape.size(); ++i) {
            if (tape[i].kind != intake::JsonKind::Object) continue;
            uint32_t member = i + 1;
            for (uint32_t n = 0; n < tape[i].count; ++n) {
                key[member] = true;
                member = tape[member + 1].next;
            }
        }
        State::Spans texts, values, everything;
        for (uint32_t i = 1; i < tape.size(); ++i) {
            const std::pair<uint32_t, uint32_t> span(tape[i].begin, tape[i].end);
            everything.push_back(span);
            if (key[i]) continue;
            values.push_back(span);
            if (tape[i].kind == intake::JsonKind::String) texts.push_back(span);
        }
        state->reports.push_back(std::move(report));
        state->texts.push_back(std::move(texts));
        state->values.push_back(std::move(values));
        state->everything.push_back(std::move(everything));
        // The real reports as they are: both must accept them.
        const std::string body = kEnvelope + state->reports.back() + "}";
        require(!intake::decide_body(body, *state->sides[kFull].ours).refusal,
                "a real report is accepted");
        compare(body);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t* rest = data + 1;
    const size_t rest_size = size - 1;
    switch (data[0] % 3) {
        case 0:
            compare(std::string(reinterpret_cast<const char*>(rest), rest_size));
            break;
        case 1:
            compare(kEnvelope + std::string(reinterpret_cast<const char*>(rest), rest_size) + "}");
            break;
        default: {
            const std::string report = edited_report(rest, rest_size);
            if (!report.empty()) compare(kEnvelope + report + "}");
            break;
        }
    }
    return 0;
}
