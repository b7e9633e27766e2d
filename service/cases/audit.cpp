#include "service/cases/audit.h"

#include <nlohmann/json.hpp>

namespace cases {

std::string audit_log_line(const store::AuditEvent& event, const std::string& reason) {
    return nlohmann::json({{"event", "audit_not_stored"},
                           {"kind", event.kind},
                           {"account", event.account},
                           {"address", event.address},
                           {"case_id", event.case_id},
                           {"detail", event.detail},
                           {"reason", reason}})
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace cases
