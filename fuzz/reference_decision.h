// The reference the intake's one-pass check is compared with: the body read by nlohmann-json
// (a SAX pass for duplicate keys and depth, then a tree) and the scan validated by valijson,
// a maintained JSON Schema validator, against the same schema text. Slow and allocation-heavy,
// which is why the service no longer runs it; kept here so that the two cannot drift apart.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "service/intake/intake.h"

class ReferenceSchema {
  public:
    // A 2020-12 schema text, rewritten to the draft 7 that valijson knows; nullptr when it
    // cannot be used.
    static std::unique_ptr<ReferenceSchema> load(std::string_view schema_text);
    ~ReferenceSchema();

    struct Impl;
    std::unique_ptr<Impl> impl;
};

// decide_body as the service decided before the one-pass check, step by step.
intake::BodyDecision reference_decide_body(std::string_view body, const ReferenceSchema& schema);
