// The audit trail's rows: who did what to which case, from where. Written by the console's
// thread, by the intake's writer (refusals that concern a case) and by the command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/store/store.h"

struct AuditEvent {
    int64_t time = 0;
    std::string account;
    std::string address;
    std::string kind;
    std::string case_id;
    std::string detail;
};
StoreStatus record_audit(Store& store, const AuditEvent& event);
// Several rows in one transaction (nothing stored when it fails).
StoreStatus record_audits(Store& store, const std::vector<AuditEvent>& events);
// The event as one JSON log line (a row that could not be stored is not lost without a trace).
std::string audit_log_line(const AuditEvent& event, const std::string& reason);
