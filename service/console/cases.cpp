// The console's cases: the list (each case's last report as stored at intake), a new case,
// one case with its reports' summaries, close and delete.
#include "service/cases/codes.h"
#include "service/cases/credentials.h"
#include "service/cases/customer_text.h"
#include "service/cases/public_url.h"
#include "service/cases/time.h"
#include "service/cases/views.h"
#include "service/console/handlers.h"
#include "service/console/replies.h"

namespace console {

using store::StoreStatus;

using nlohmann::json;

namespace {

// The longest note a case may have.
constexpr size_t kMaxNoteBytes = 2000;

cases::Actor actor_of(const ConsoleCall& call) {
    return {call.who->account, call.request.head.client_address};
}

}  // namespace

ConsoleResult list_cases(ConsoleContext& console, const ConsoleCall& call) {
    const std::string state = query_value(call.request, "state").value_or("all");
    if (state != "open" && state != "closed" && state != "all")
        return http::error(400, "bad_state");
    std::vector<store::CaseListing> listed;
    if (console.store.list_cases(
            store::CaseQuery{case_filter(state), query_value(call.request, "q").value_or("")},
            listed) != StoreStatus::Ok) {
        return http::error(503, "database_unavailable");
    }
    json cases = json::array();
    for (const store::CaseListing& entry : listed) cases.push_back(cases::case_listing_view(entry));
    return http::answer(200, {{"cases", cases}});
}

ConsoleResult create_case(ConsoleContext& console, const ConsoleCall& call) {
    http::HttpResponse refusal;
    const std::optional<json> body = object_body(call.request, refusal);
    if (!body) return refusal;
    std::string note;
    int64_t days = cases::kDefaultCaseExpiresDays;
    if (const auto member = body->find("note"); member != body->end() && !member->is_null()) {
        if (!member->is_string()) return http::error(400, "note_must_be_text");
        note = member->get<std::string>();
        if (note.size() > kMaxNoteBytes) return http::error(400, "note_too_long");
    }
    if (const auto member = body->find("expires_days");
        member != body->end() && !member->is_null()) {
        if (!member->is_number_integer())
            return http::error(400, "expires_days_must_be_a_whole_number");
        days = member->get<int64_t>();
        if (days < 1 || days > cases::kMaxCaseExpiresDays)
            return http::error(400, "expires_days_out_of_range");
    }
    cases::CreatedCase created;
    if (cases::create_case(console.store, console.audit, actor_of(call), note, days, call.now,
                           created) != StoreStatus::Ok) {
        return http::error(503, "database_unavailable");
    }
    // Without the service's public address the text names the pages in words.
    const cases::CustomerAddresses addresses =
        cases::customer_addresses(console.settings.public_url);
    return http::answer(
        201, {{"id", created.id},
              {"code", created.code},
              {"customer_text", cases::customer_text(cases::TextLanguage::Spanish, created.code,
                                                     created.expires_at, addresses)},
              {"customer_text_en", cases::customer_text(cases::TextLanguage::English, created.code,
                                                        created.expires_at, addresses)}});
}

ConsoleResult show_case(ConsoleContext& console, const ConsoleCall& call) {
    const std::string& id = call.param("case");
    store::CaseRecord c;
    const StoreStatus found = console.store.find_case(id, c);
    if (found == StoreStatus::NotFound) return http::error(404, "no_such_case");
    std::vector<store::ReportSummary> reports;
    store::ResultRecord result;
    if (found != StoreStatus::Ok ||
        console.store.report_summaries(id, reports) != StoreStatus::Ok ||
        console.store.find_result(id, result) != StoreStatus::Ok) {
        return http::error(503, "database_unavailable");
    }
    return http::answer(200, cases::case_view(c, reports, result));
}

ConsoleResult close_case(ConsoleContext& console, const ConsoleCall& call) {
    const StoreStatus status = cases::close_case(console.store, console.audit, actor_of(call),
                                                 call.param("case"), call.now);
    if (status == StoreStatus::NotFound) return http::error(404, "no_such_case");
    if (status != StoreStatus::Ok) return http::error(503, "database_unavailable");
    return http::no_content();
}

ConsoleResult delete_case(ConsoleContext& console, const ConsoleCall& call) {
    const StoreStatus status = cases::delete_case(console.store, console.audit, actor_of(call),
                                                  call.param("case"), call.now);
    if (status == StoreStatus::NotFound) return http::error(404, "no_such_case");
    if (status != StoreStatus::Ok) return http::error(503, "database_unavailable");
    return http::no_content();
}

}  // namespace console
