// What becomes of an audit entry the database would not take: one JSON line on standard error
// in its place, so that it is not lost without a trace.
#pragma once

#include <string>

#include "service/store/store.h"

namespace cases {

std::string audit_log_line(const store::AuditEvent& event, const std::string& reason);

}  // namespace cases
