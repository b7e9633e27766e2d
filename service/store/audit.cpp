/*
 * Stores audit events and renders those that could not be stored: one INSERT per event through the
 * store, a list inside a transaction, and a JSON line for the log when a caller has to report a
 * failure.
 */
#include "service/store/audit.h"

#include <nlohmann/json.hpp>

StoreStatus record_audit(Store& store, const AuditEvent& event) {
    return store.run_sql(
        "INSERT INTO audit_events (time, account, address, kind, case_id, detail)"
        " VALUES ($1, $2, $3, $4, $5, $6)",
        {std::to_string(event.time), event.account, event.address, event.kind, event.case_id,
         event.detail},
        nullptr);
}

StoreStatus record_audits(Store& store, const std::vector<AuditEvent>& events) {
    if (events.empty()) return StoreStatus::Ok;
    if (store.begin() != StoreStatus::Ok) return StoreStatus::Failed;
    for (const AuditEvent& event : events) {
        // The first failing row undoes those already inserted, so a caller can log or retry the
        // whole list without creating duplicates.
        if (record_audit(store, event) != StoreStatus::Ok) {
            store.rollback();
            return StoreStatus::Failed;
        }
    }
    if (store.commit() != StoreStatus::Ok) {
        store.rollback();
        return StoreStatus::Failed;
    }
    return StoreStatus::Ok;
}

std::string audit_log_line(const AuditEvent& event, const std::string& reason) {
    // Invalid UTF-8 is replaced instead of making dump throw, and line breaks inside values are
    // escaped, so the result stays one line.
    return nlohmann::json({{"event", "audit_not_stored"},
                           {"kind", event.kind},
                           {"account", event.account},
                           {"address", event.address},
                           {"case_id", event.case_id},
                           {"detail", event.detail},
                           {"reason", reason}})
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
