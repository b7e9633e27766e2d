// Every outcome of a request to /api/engine, its HTTP status and error word in one table, and
// the answer built from it: the handler's answers and the transport's own refusals (which
// README's status table lists beside them) are all made here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/http/message.h"
#include "service/http/routes.h"

namespace intake {

enum class Outcome {
    Accepted,
    AlreadyStored,
    NotFound,
    MethodNotAllowed,
    UnsupportedMediaType,
    LengthRequired,
    ChunkedBody,
    BodyTooLarge,
    HeaderTooLarge,
    MalformedRequest,
    RequestTimeout,
    InvalidJson,
    TooDeep,
    DuplicateKey,
    BadEnvelope,
    SchemaMismatch,
    CaseRefused,
    ScanConflict,
    ReportLimit,
    TooManyFailures,
    Unavailable,
    Count_
};

struct OutcomeInfo {
    Outcome outcome;
    unsigned status;
    const char* error;    // the "error" member of the answer's body; empty for 201
    const char* meaning;  // for the README's status table
};
const OutcomeInfo& outcome_info(Outcome outcome);
// Every outcome in order, for the status table.
const std::vector<OutcomeInfo>& outcome_table();
// {"error":"..."}, {"status":"stored"} or, for a repeat, {"status":"already_stored"}.
std::string outcome_body(Outcome outcome);

// The answer to an outcome (201 included): its status and JSON body, Retry-After when one is
// due (Unavailable: 5 seconds).
http::HttpResponse outcome_response(Outcome outcome, int64_t wait_s = 0);
// The outcome for a refusal of the transport's own.
Outcome outcome_of(http::TransportFailure failure);

}  // namespace intake
