/*
 * Turns an Outcome into the HTTP answer through one table of statuses and error words.
 * outcome_response is the way to a full answer: it takes the status from outcome_info and the body
 * from outcome_body, then adds Retry-After when there is a wait. Refusals of the transport come in
 * through outcome_of, which maps them to an Outcome first, so they share the same table.
 */
#include "service/intake/outcomes.h"

#include "service/http/replies.h"

namespace intake {

using http::TransportFailure;

namespace {

// The rows stand in the order of the Outcome enumerators, because outcome_info uses the
// enumerator's value as the index. A new outcome needs its row at the same position, or the
// outcomes after it get a neighbour's status and error word.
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

}  // namespace

// The index is not range-checked. Count_ has no row and must not be passed.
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
    // AlreadyStored shares status 201 and has returned above, so this covers Accepted.
    if (info.status == 201) return "{\"status\":\"stored\"}";
    // The error word goes into the JSON without escaping, so the table's words must hold no
    // quotes, backslashes or control characters.
    return std::string("{\"error\":\"") + info.error + "\"}";
}

http::HttpResponse outcome_response(Outcome outcome, int64_t wait_s) {
    http::HttpResponse response =
        http::answer_text(outcome_info(outcome).status, outcome_body(outcome));
    // Unavailable replaces whatever wait the caller gave; for other outcomes the caller's wait_s
    // counts, such as the time left after too many failures.
    if (outcome == Outcome::Unavailable) wait_s = 5;
    // A wait of zero or less sends no Retry-After. Only the chosen branch is evaluated, so
    // response is moved from only when the header is added.
    return wait_s > 0 ? http::retry_after(std::move(response), wait_s) : response;
}

Outcome outcome_of(TransportFailure failure) {
    // There is no default label, so compilers that warn about unhandled enumerators can point out
    // a new TransportFailure.
    switch (failure) {
        case TransportFailure::NotFound:
            return Outcome::NotFound;
        case TransportFailure::MethodNotAllowed:
            return Outcome::MethodNotAllowed;
        case TransportFailure::HeaderTooLarge:
            return Outcome::HeaderTooLarge;
        case TransportFailure::BodyTooLarge:
            return Outcome::BodyTooLarge;
        case TransportFailure::Malformed:
            return Outcome::MalformedRequest;
        case TransportFailure::Timeout:
            return Outcome::RequestTimeout;
    }
    // Reached only by a value outside the cases above; it is answered as a malformed request, 400.
    return Outcome::MalformedRequest;
}

}  // namespace intake
