// The console's reports: one report's exact bytes, opened or downloaded (each read audited),
// and the last reports of the cases the list shows, read once per page load for their most
// severe findings (audited once as such; the pages work the findings out).
#include "service/cases/codes.h"
#include "service/console/handlers.h"
#include "service/console/replies.h"

namespace console {

using store::StoreStatus;

using nlohmann::json;

namespace {

http::HttpResponse report(ConsoleContext& console, const ConsoleCall& call, bool download) {
    const std::string& id = call.param("case");
    const std::string& scan_id = call.param("scan");
    std::string bytes;
    const StoreStatus found = console.store.report_bytes(id, scan_id, bytes);
    if (found == StoreStatus::NotFound) return http::error(404, "no_such_report");
    if (found != StoreStatus::Ok) return http::error(503, "database_unavailable");
    console.audit(
        {call.now, call.who->account, call.request.head.client_address,
         download ? cases::audit_kind::report_downloaded : cases::audit_kind::report_opened, id,
         std::string(cases::audit_detail::scan) + ":" + scan_id});
    http::HttpResponse response;
    response.content_type = "application/json";
    response.body = std::move(bytes);
    if (download) {
        response.headers.emplace_back("Content-Disposition",
                                      "attachment; filename=\"" + scan_id + ".json\"");
    }
    return response;
}

}  // namespace

ConsoleResult open_report(ConsoleContext& console, const ConsoleCall& call) {
    return report(console, call, false);
}

ConsoleResult download_report(ConsoleContext& console, const ConsoleCall& call) {
    return report(console, call, true);
}

ConsoleResult latest_reports(ConsoleContext& console, const ConsoleCall& call) {
    const std::string state = query_value(call.request, "state").value_or("all");
    if (state != "open" && state != "closed" && state != "all")
        return http::error(400, "bad_state");
    std::vector<store::LatestReport> latest;
    if (console.store.latest_reports(
            store::CaseQuery{case_filter(state), query_value(call.request, "q").value_or("")},
            console.settings.case_list_reports, latest) != StoreStatus::Ok) {
        return http::error(503, "database_unavailable");
    }
    // One entry for the whole read: the list's background read, not a person opening a report.
    console.audit(
        {call.now, call.who->account, call.request.head.client_address,
         cases::audit_kind::case_list_reports_read, "",
         std::string(cases::audit_detail::reports) + ":" + std::to_string(latest.size())});
    json reports = json::array();
    for (store::LatestReport& report : latest) {
        reports.push_back({{"case_id", std::move(report.case_id)},
                           {"scan_id", std::move(report.scan_id)},
                           {"text", std::move(report.scan_bytes)}});
    }
    return http::answer(200, {{"reports", reports}});
}

}  // namespace console
