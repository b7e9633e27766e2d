// The decision about one submission to /api/engine, from what was received to an outcome:
// the head's framing and media type, the body (envelope and schema), and the submission
// against its case. Plain functions, no sockets: the outcome's answer is outcomes.h's, the
// batch transaction the committer's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/intake/outcomes.h"
#include "service/intake/report_schema.h"
#include "service/store/store.h"

namespace intake {

// The largest body read: one less than the agent's hand-over section, which no payload fills.
constexpr uint64_t kMaxBodyBytes = 131071;
// Deeper JSON is refused before it is built into a tree; a report nests five levels.
constexpr int kMaxJsonDepth = 32;

// What the request's head says, before any of the body is read.
// (The route table has matched the method and the path.)
struct RequestHead {
    std::optional<std::string> content_type;
    std::optional<uint64_t> content_length;
    bool transfer_encoding = false;  // any Transfer-Encoding header (chunked or other)
};

// The refusal of a head, or nothing when the body may be read (content_length bytes).
std::optional<Outcome> check_engine_head(const RequestHead& head);

// A body that passed every check that needs no database.
struct Submission {
    std::string case_id;
    std::string token;           // never logged, never stored
    store::ReportRecord report;  // case_id, scan_id, bytes, hash and listing columns filled
};

struct BodyDecision {
    std::optional<Outcome> refusal;
    Submission submission;  // meaningful only without a refusal
};

// Checks the payload: UTF-8 JSON without duplicate keys or deep nesting, exactly the agent's
// envelope (fixed members in fixed order, no blanks, "consent":true), a scan that conforms to
// the schema; all in one pass over the text, with buffers kept per thread. The stored bytes
// are the exact slice of the scan inside the body.
BodyDecision decide_body(std::string_view body, const ReportSchema& schema);
// The same; an accepted body's own buffer becomes the stored bytes (the scan's slice, cut in
// place), so that the report is not copied.
BodyDecision decide_body(std::string&& body, const ReportSchema& schema);

// The outcome for one submission against the case found (nullptr: none) and the hash of a
// report already stored under its scan id (nullopt: none). Inside the store's transaction.
Outcome decide_against_case(const Submission& submission, const store::CaseRecord* found,
                            const std::optional<std::string>& stored_sha256,
                            uint64_t max_reports_per_case, int64_t now);

}  // namespace intake
