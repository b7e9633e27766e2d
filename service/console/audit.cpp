// The console's audit trail, for administrators: newest first, a page at a time, by kind and
// by text.
#include "service/cases/time.h"
#include "service/console/handlers.h"
#include "service/console/replies.h"

namespace console {

using nlohmann::json;

ConsoleResult audit_page(ConsoleContext& console, const ConsoleCall& call) {
    const std::string before = query_value(call.request, "before").value_or("");
    if (before.size() > 18 || before.find_first_not_of("0123456789") != std::string::npos) {
        return http::error(400, "before_must_be_an_event_id");
    }
    store::AuditQuery page;
    if (!before.empty()) page.before_id = std::atoll(before.c_str());
    page.kind = query_value(call.request, "kind").value_or("");
    page.text = query_value(call.request, "q").value_or("");
    page.limit = kAuditPageSize;
    std::vector<store::AuditRecord> records;
    if (console.store.audit_page(page, records) != store::StoreStatus::Ok) {
        return http::error(503, "database_unavailable");
    }
    json events = json::array();
    for (const store::AuditRecord& record : records) {
        const store::AuditEvent& e = record.event;
        events.push_back({{"id", record.id},
                          {"time", cases::utc_text(e.time)},
                          {"account", e.account},
                          {"address", e.address},
                          {"kind", e.kind},
                          {"case_id", e.case_id},
                          {"detail", e.detail}});
    }
    return http::answer(200, {{"events", events}});
}

}  // namespace console
