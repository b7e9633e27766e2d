// The report's schema (docs/scan.schema.json, JSON Schema 2020-12) compiled once into a flat
// table of checks that runs over a JsonTape: no tree of values, no call through an adapter per
// value, patterns checked by plain code. The keywords known are those the schema uses (and
// their obvious kin); a schema with any other keyword, a pattern without a plain check or a
// reference outside its $defs is refused at load, so that no rule can be skipped silently.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/intake/json_tape.h"

namespace intake {

class ReportSchema {
  public:
    // Compiles a schema text; nullptr with a reason in error when it cannot be used.
    static std::unique_ptr<ReportSchema> load(std::string_view schema_text, std::string& error);
    // The schema built into the program (docs/scan.schema.json).
    static const ReportSchema& builtin();
    ~ReportSchema();

    // Whether the value at tape[index] conforms. `type: integer` holds for a literal without
    // fraction or exponent within int64_t (every integer of the schema has a lower bound of
    // 0; larger ones are refused, as the reference validator does); `maxLength` counts
    // characters (code points); `const` and `enum` compare numbers by value (1 == 1.0).
    bool conforms(const JsonTape& tape, uint32_t index) const;

  private:
    ReportSchema() = default;
    struct Node;
    struct Compiler;
    bool matches(uint32_t node, const JsonTape& tape, uint32_t index, int depth) const;
    std::vector<Node> nodes_;  // nodes_[0] is the root
};

}  // namespace intake
