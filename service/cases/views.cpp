/*
 * Turns stored records into the JSON that the console's and the customer's APIs answer with. The
 * functions only read what they are given and never ask the store, so callers load the reports and
 * the result first. Both case views build their report lists with report_summary_view, where the
 * audience decides which members are added. Absent values are written as null, so a member keeps
 * its place in the object.
 */
#include "service/cases/views.h"

#include "service/cases/credentials.h"
#include "service/cases/time.h"

namespace cases {

using store::ReportSummary;

using nlohmann::json;

namespace {

// An absent text becomes null and an empty one stays "", so a reader can tell them apart.
json text_or_null(const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
}

const char* state_word(store::CaseState state) {
    return state == store::CaseState::Open ? "open" : "closed";
}

// The customer's words for where their case stands.
const char* customer_state(const CustomerCase& c) {
    // The order of the tests is the rule: an ended case is "closed" even with a published result,
    // and a published result outranks the reports. An open case with two reports and only a draft
    // says "received".
    if (c.ended_at) return "closed";
    if (c.result.published) return "result";
    return c.reports.empty() ? "waiting" : "received";
}

}  // namespace

json time_view(int64_t seconds) {
    return utc_text(seconds);
}

json time_view(const std::optional<int64_t>& seconds) {
    // The dereferenced value picks the int64_t overload, so this does not call itself.
    return seconds ? time_view(*seconds) : json(nullptr);
}

json report_summary_view(const ReportSummary& r, Audience audience) {
    json view = {{"scan_id", r.scan_id},
                 {"received_at", time_view(r.received_at)},
                 {"scan_time", r.scan_time},
                 {"machine", r.machine},
                 {"os", r.os},
                 {"scan_status", r.scan_status},
                 {"sha256", to_hex(r.scan_sha256)},
                 {"size", r.size}};
    // Each audience gets members the other does not: the customer is not shown valid or refusal,
    // and the technician's summary leaves out edition.
    if (audience == Audience::Technician) {
        // What the intake found when it stored the report: a stored report never changes, so
        // it is not checked again at each read (the pages check a report they open).
        view["valid"] = r.conformed;
        view["refusal"] = r.conformed ? json(nullptr) : json("stored_report_not_conforming");
    } else {
        view["edition"] = text_or_null(r.edition);
    }
    return view;
}

json case_view(const store::CaseRecord& c, const std::vector<ReportSummary>& reports,
               const store::ResultRecord& result) {
    // Created as an array, because a default json is null: a case without reports must list [] and
    // not null.
    json listed = json::array();
    for (const ReportSummary& r : reports) {
        listed.push_back(report_summary_view(r, Audience::Technician));
    }
    return {{"id", c.id},
            {"note", c.note},
            {"state", state_word(c.state)},
            {"created_at", time_view(c.created_at)},
            {"closed_at", time_view(c.closed_at)},
            {"expires_at", time_view(c.expires_at)},
            {"reports", listed},
            {"result", result_view(result)}};
}

json case_listing_view(const store::CaseListing& entry) {
    const store::CaseRecord& c = entry.record;
    // Stays null while the case has no report, so the latest report is read only when there is
    // one.
    json last = nullptr;
    if (entry.latest) {
        last = {{"scan_id", entry.latest->scan_id},
                {"received_at", time_view(entry.latest->received_at)},
                {"scan_status", entry.latest->scan_status}};
    }
    // needs_result is true when a report has arrived and nothing is published. A case with no
    // report gives false; one with a report and an unpublished draft gives true.
    return {{"id", c.id},
            {"note", c.note},
            {"state", state_word(c.state)},
            {"created_at", time_view(c.created_at)},
            {"expires_at", time_view(c.expires_at)},
            {"report_count", c.report_count},
            {"last_report", last},
            {"needs_result", entry.latest.has_value() && !entry.result_published}};
}

// Holds the draft and the editor's account, so it belongs in the technicians' answers only.
// customer_case_view builds its own smaller object instead of calling this.
json result_view(const store::ResultRecord& result) {
    return {{"draft", text_or_null(result.draft)},
            {"draft_saved_at", time_view(result.draft_saved_at)},
            {"published", text_or_null(result.published)},
            {"published_at", time_view(result.published_at)},
            {"edited_by", text_or_null(result.edited_by)}};
}

json customer_case_view(const CustomerCase& c) {
    json reports = json::array();
    for (const ReportSummary& r : c.reports) {
        reports.push_back(report_summary_view(r, Audience::Customer));
    }
    // Null while nothing is published, so the customer gets no sign that a draft exists.
    json result = nullptr;
    if (c.result.published) {
        // If the record held a published text without its time, value_or would give
        // 1970-01-01T00:00:00Z rather than read an empty optional.
        result = {{"text", *c.result.published},
                  {"published_at", time_view(c.result.published_at.value_or(0))}};
    }
    // accepts_reports and the state "closed" both follow ended_at, so they cannot disagree.
    // closed_at is shown but decides nothing here.
    return {{"case_id", c.record.id},
            {"state", customer_state(c)},
            {"accepts_reports", !c.ended_at},
            {"created_at", time_view(c.record.created_at)},
            {"expires_at", time_view(c.record.expires_at)},
            {"closed_at", time_view(c.record.closed_at)},
            {"viewable_until", time_view(c.viewable_until)},
            {"reports", reports},
            {"result", result}};
}

}  // namespace cases
