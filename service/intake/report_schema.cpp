#include "service/intake/report_schema.h"

#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "scan_schema.h"
#include "service/intake/patterns.h"

namespace intake {

namespace {

constexpr uint32_t kNoRule = std::numeric_limits<uint32_t>::max();
// Schema nodes entered for one value and everything under it: the document is at most 32 deep
// and each level of the schema adds a few ($ref, oneOf); a cycle of references ends here.
constexpr int kMaxSchemaDepth = 256;

enum TypeBit : uint8_t {
    kNull = 1,
    kBoolean = 2,
    kInteger = 4,
    kFraction = 8,  // a number that is not an integer
    kString = 16,
    kArray = 32,
    kObject = 64,
    kAnyType = 127,
};

uint8_t type_bit(JsonKind kind) {
    switch (kind) {
        case JsonKind::Null:
            return kNull;
        case JsonKind::False:
        case JsonKind::True:
            return kBoolean;
        case JsonKind::Integer:
            return kInteger;
        case JsonKind::Number:
            return kFraction;
        case JsonKind::String:
            return kString;
        case JsonKind::Array:
            return kArray;
        case JsonKind::Object:
            return kObject;
    }
    return 0;
}

// A value of const or enum: a scalar.
struct Constant {
    JsonKind kind = JsonKind::Null;  // Null, False, True, Number (integers too) or String
    double number = 0;
    std::string text;
};

bool equal(const Constant& constant, const JsonEntry& value) {
    switch (value.kind) {
        case JsonKind::Integer:
        case JsonKind::Number:
            return constant.kind == JsonKind::Number && constant.number == value.number;
        case JsonKind::String:
            return constant.kind == JsonKind::String && constant.text == value.text;
        case JsonKind::Null:
        case JsonKind::False:
        case JsonKind::True:
            return constant.kind == value.kind;
        case JsonKind::Object:
        case JsonKind::Array:
            return false;
    }
    return false;
}

struct Property {
    std::string name;
    uint32_t node = kNoRule;
};

}  // namespace

struct ReportSchema::Node {
    bool never = false;  // the schema `false`
    uint8_t types = kAnyType;
    bool has_constants = false;
    std::vector<Constant> constants;
    PatternCheck pattern = nullptr;
    std::optional<uint64_t> min_length, max_length;
    std::optional<double> minimum, maximum, exclusive_minimum, exclusive_maximum;
    std::optional<uint64_t> min_items, max_items, min_properties, max_properties;
    std::vector<Property> properties;
    uint64_t required_mask = 0;               // bits of `properties` that must be present
    std::vector<std::string> required_other;  // required names without a `properties` entry
    uint32_t additional = kNoRule;            // additionalProperties
    std::vector<uint32_t> prefix_items;
    uint32_t items = kNoRule;
    std::vector<uint32_t> all_of, any_of, one_of;  // $ref is one more member of all_of
};

struct ReportSchema::Compiler {
    std::vector<Node>& nodes;
    std::string& error;
    std::map<std::string, uint32_t> definitions;
    struct Reference {
        uint32_t node;
        size_t position;  // in the node's all_of
        std::string name;
    };
    std::vector<Reference> references;

    bool fail(const std::string& reason) {
        if (error.empty()) error = reason;
        return false;
    }

    static std::optional<uint64_t> count_of(const nlohmann::json& value) {
        if (!value.is_number_unsigned()) return std::nullopt;
        return value.get<uint64_t>();
    }

    bool constant_of(const nlohmann::json& value, Constant& constant) {
        if (value.is_null()) {
            constant.kind = JsonKind::Null;
        } else if (value.is_boolean()) {
            constant.kind = value.get<bool>() ? JsonKind::True : JsonKind::False;
        } else if (value.is_number()) {
            constant.kind = JsonKind::Number;
            constant.number = value.get<double>();
        } else if (value.is_string()) {
            constant.kind = JsonKind::String;
            constant.text = value.get<std::string>();
        } else {
            return fail("const and enum take scalar values only");
        }
        return true;
    }

    bool list_of(const nlohmann::json& value, std::vector<uint32_t>& out, const char* keyword) {
        if (!value.is_array() || value.empty()) {
            return fail(std::string(keyword) + " takes a list of schemas");
        }
        for (const nlohmann::json& item : value) {
            const uint32_t compiled = compile(item, false);
            if (compiled == kNoRule) return false;
            out.push_back(compiled);
        }
        return true;
    }

    // The node's index, or kNoRule with the reason in error.
    uint32_t compile(const nlohmann::json& schema, bool root) {
        const auto index = static_cast<uint32_t>(nodes.size());
        nodes.emplace_back();
        Node node;
        if (schema.is_boolean()) {
            node.never = !schema.get<bool>();
            nodes[index] = std::move(node);
            return index;
        }
        if (!schema.is_object()) {
            fail("a schema is an object or a boolean");
            return kNoRule;
        }
        std::vector<std::string> required;
        std::optional<std::string> reference;
        for (const auto& [keyword, value] : schema.items()) {
            bool ok = true;
            if (keyword == "title" || keyword == "description" || keyword == "$comment" ||
                keyword == "examples" || keyword == "default") {
                continue;
            } else if (root && (keyword == "$schema" || keyword == "$id")) {
                continue;
            } else if (root && keyword == "$defs") {
                if (!value.is_object()) ok = fail("$defs takes an object");
                for (const auto& [name, definition] : value.items()) {
                    const uint32_t compiled = compile(definition, false);
                    if (compiled == kNoRule) return kNoRule;
                    definitions[name] = compiled;
                }
            } else if (keyword == "type") {
                node.types = 0;
                const auto add = [&](const nlohmann::json& name) {
                    const std::string text = name.is_string() ? name.get<std::string>() : "";
                    if (text == "null")
                        node.types |= kNull;
                    else if (text == "boolean")
                        node.types |= kBoolean;
                    else if (text == "integer")
                        node.types |= kInteger;
                    else if (text == "number")
                        node.types |= kInteger | kFraction;
                    else if (text == "string")
                        node.types |= kString;
                    else if (text == "array")
                        node.types |= kArray;
                    else if (text == "object")
                        node.types |= kObject;
                    else
                        return fail("unknown type " + name.dump());
                    return true;
                };
                if (value.is_array()) {
                    for (const nlohmann::json& name : value) ok = ok && add(name);
                } else {
                    ok = add(value);
                }
            } else if (keyword == "const") {
                node.has_constants = true;
                node.constants.emplace_back();
                ok = constant_of(value, node.constants.back());
            } else if (keyword == "enum") {
                node.has_constants = true;
                if (!value.is_array() || value.empty()) ok = fail("enum takes a list of values");
                for (const nlohmann::json& item : value) {
                    if (!ok) break;
                    node.constants.emplace_back();
                    ok = constant_of(item, node.constants.back());
                }
            } else if (keyword == "pattern") {
                node.pattern =
                    value.is_string() ? pattern_check(value.get<std::string>()) : nullptr;
                if (!node.pattern) ok = fail("no plain check for the pattern " + value.dump());
            } else if (keyword == "minLength" || keyword == "maxLength" || keyword == "minItems" ||
                       keyword == "maxItems" || keyword == "minProperties" ||
                       keyword == "maxProperties") {
                const std::optional<uint64_t> count = count_of(value);
                if (!count) ok = fail(keyword + " takes a whole number");
                if (keyword == "minLength") node.min_length = count;
                if (keyword == "maxLength") node.max_length = count;
                if (keyword == "minItems") node.min_items = count;
                if (keyword == "maxItems") node.max_items = count;
                if (keyword == "minProperties") node.min_properties = count;
                if (keyword == "maxProperties") node.max_properties = count;
            } else if (keyword == "minimum" || keyword == "maximum" ||
                       keyword == "exclusiveMinimum" || keyword == "exclusiveMaximum") {
                if (!value.is_number()) ok = fail(keyword + " takes a number");
                const double bound = value.is_number() ? value.get<double>() : 0;
                if (keyword == "minimum") node.minimum = bound;
                if (keyword == "maximum") node.maximum = bound;
                if (keyword == "exclusiveMinimum") node.exclusive_minimum = bound;
                if (keyword == "exclusiveMaximum") node.exclusive_maximum = bound;
            } else if (keyword == "properties") {
                if (!value.is_object()) ok = fail("properties takes an object");
                if (value.size() > 64) ok = fail("more than 64 properties in one schema");
                for (const auto& [name, property] : value.items()) {
                    if (!ok) break;
                    const uint32_t compiled = compile(property, false);
                    if (compiled == kNoRule) return kNoRule;
                    node.properties.push_back({name, compiled});
                }
            } else if (keyword == "required") {
                if (!value.is_array()) ok = fail("required takes a list of names");
                for (const nlohmann::json& name : value) {
                    if (!name.is_string()) ok = fail("required takes a list of names");
                    if (ok) required.push_back(name.get<std::string>());
                }
            } else if (keyword == "additionalProperties" || keyword == "items") {
                const uint32_t compiled = compile(value, false);
                if (compiled == kNoRule) return kNoRule;
                (keyword == "items" ? node.items : node.additional) = compiled;
            } else if (keyword == "prefixItems") {
                ok = list_of(value, node.prefix_items, "prefixItems");
            } else if (keyword == "allOf") {
                ok = list_of(value, node.all_of, "allOf");
            } else if (keyword == "anyOf") {
                ok = list_of(value, node.any_of, "anyOf");
            } else if (keyword == "oneOf") {
                ok = list_of(value, node.one_of, "oneOf");
            } else if (keyword == "$ref") {
                constexpr std::string_view kLocal = "#/$defs/";
                const std::string target = value.is_string() ? value.get<std::string>() : "";
                if (target.rfind(kLocal, 0) != 0) {
                    ok = fail("only references into $defs are known: " + value.dump());
                } else {
                    reference = target.substr(kLocal.size());
                }
            } else {
                ok = fail("the keyword " + keyword + " is not known to the report check");
            }
            if (!ok) return kNoRule;
        }
        for (const std::string& name : required) {
            bool found = false;
            for (size_t i = 0; i < node.properties.size(); ++i) {
                if (node.properties[i].name == name) {
                    node.required_mask |= uint64_t{1} << i;
                    found = true;
                }
            }
            if (!found) node.required_other.push_back(name);
        }
        if (reference) {
            references.push_back({index, node.all_of.size(), *reference});
            node.all_of.push_back(kNoRule);
        }
        nodes[index] = std::move(node);
        return index;
    }

    bool resolve() {
        for (const Reference& reference : references) {
            const auto found = definitions.find(reference.name);
            if (found == definitions.end()) return fail("no definition " + reference.name);
            nodes[reference.node].all_of[reference.position] = found->second;
        }
        return true;
    }
};

ReportSchema::~ReportSchema() = default;

std::unique_ptr<ReportSchema> ReportSchema::load(std::string_view schema_text, std::string& error) {
    const nlohmann::json document = nlohmann::json::parse(schema_text, nullptr, false);
    if (document.is_discarded()) {
        error = "the schema is not JSON";
        return nullptr;
    }
    std::unique_ptr<ReportSchema> loaded(new ReportSchema);
    Compiler compiler{loaded->nodes_, error, {}, {}};
    if (compiler.compile(document, true) != 0 || !compiler.resolve()) {
        if (error.empty()) error = "the schema cannot be used";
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

bool ReportSchema::conforms(const JsonTape& tape, uint32_t index) const {
    return index < tape.size() && matches(0, tape, index, 0);
}

bool ReportSchema::matches(uint32_t node_index, const JsonTape& tape, uint32_t index,
                           int depth) const {
    if (depth > kMaxSchemaDepth) return false;
    const Node& node = nodes_[node_index];
    if (node.never) return false;
    const JsonEntry& value = tape[index];
    if ((node.types & type_bit(value.kind)) == 0) return false;
    if (node.has_constants) {
        bool found = false;
        for (const Constant& constant : node.constants) {
            if (equal(constant, value)) {
                found = true;
                break;
            }
        }
        if (!found) return false;
    }
    switch (value.kind) {
        case JsonKind::String:
            if (node.max_length && value.count > *node.max_length) return false;
            if (node.min_length && value.count < *node.min_length) return false;
            if (node.pattern && !node.pattern(value.text)) return false;
            break;
        case JsonKind::Integer:
        case JsonKind::Number:
            if (node.minimum && value.number < *node.minimum) return false;
            if (node.maximum && value.number > *node.maximum) return false;
            if (node.exclusive_minimum && value.number <= *node.exclusive_minimum) return false;
            if (node.exclusive_maximum && value.number >= *node.exclusive_maximum) return false;
            break;
        case JsonKind::Array: {
            if (node.max_items && value.count > *node.max_items) return false;
            if (node.min_items && value.count < *node.min_items) return false;
            uint32_t item = index + 1;
            for (uint32_t n = 0; n < value.count; ++n) {
                const uint32_t rule =
                    n < node.prefix_items.size() ? node.prefix_items[n] : node.items;
                if (rule != kNoRule && !matches(rule, tape, item, depth + 1)) return false;
                item = tape[item].next;
            }
            break;
        }
        case JsonKind::Object: {
            if (node.max_properties && value.count > *node.max_properties) return false;
            if (node.min_properties && value.count < *node.min_properties) return false;
            if (node.properties.empty() && node.additional == kNoRule &&
                node.required_other.empty()) {
                break;
            }
            uint64_t seen = 0;
            size_t expected = 0;  // the agent writes members in the schema's order
            uint32_t key = index + 1;
            const size_t known = node.properties.size();
            for (uint32_t n = 0; n < value.count; ++n) {
                const std::string_view name = tape[key].text;
                size_t found = known;
                for (size_t tried = 0; tried < known; ++tried) {
                    const size_t candidate = (expected + tried) % known;
                    if (node.properties[candidate].name == name) {
                        found = candidate;
                        break;
                    }
                }
                const uint32_t rule = found < known ? node.properties[found].node : node.additional;
                if (found < known) {
                    seen |= uint64_t{1} << found;
                    expected = found + 1;
                }
                if (rule != kNoRule && !matches(rule, tape, key + 1, depth + 1)) return false;
                key = tape[key + 1].next;
            }
            if ((seen & node.required_mask) != node.required_mask) return false;
            for (const std::string& name : node.required_other) {
                if (tape.member(index, name) == 0) return false;
            }
            break;
        }
        case JsonKind::Null:
        case JsonKind::False:
        case JsonKind::True:
            break;
    }
    for (const uint32_t rule : node.all_of) {
        if (!matches(rule, tape, index, depth + 1)) return false;
    }
    if (!node.any_of.empty()) {
        bool any = false;
        for (const uint32_t rule : node.any_of) {
            if (matches(rule, tape, index, depth + 1)) {
                any = true;
                break;
            }
        }
        if (!any) return false;
    }
    if (!node.one_of.empty()) {
        int matched = 0;
        for (const uint32_t rule : node.one_of) {
            if (matches(rule, tape, index, depth + 1) && ++matched > 1) return false;
        }
        if (matched != 1) return false;
    }
    return true;
}

}  // namespace intake
