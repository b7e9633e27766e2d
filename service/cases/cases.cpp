#include "service/cases/cases.h"

#include "service/cases/codes.h"
#include "service/cases/credentials.h"

namespace cases {

using store::Store;
using store::StoreStatus;

Actor command_line_actor() {
    return {"(command line)", "local"};
}

StoreStatus create_case(Store& store, const AuditWriter& audit, const Actor& actor,
                        const std::string& note, int64_t expires_days, int64_t now,
                        CreatedCase& out) {
    store::CaseRecord record;
    record.note = note;
    record.created_at = now;
    record.expires_at = now + expires_days * 86400;
    StoreStatus status = StoreStatus::Failed;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const NewCredentials credentials = make_credentials();
        record.id = credentials.case_id;
        record.token_sha256 = sha256(credentials.token);
        status = store.insert_case(record);
        if (status == StoreStatus::Duplicate) continue;
        if (status != StoreStatus::Ok) return status;
        audit({now, actor.account, actor.address, audit_kind::case_created, record.id, ""});
        out = {record.id, credentials.case_id + ":" + credentials.token, *record.expires_at};
        return StoreStatus::Ok;
    }
    return status;
}

StoreStatus close_case(Store& store, const AuditWriter& audit, const Actor& actor,
                       const std::string& id, int64_t now) {
    const StoreStatus status = store.close_case(id, now);
    if (status == StoreStatus::Ok) {
        audit({now, actor.account, actor.address, audit_kind::case_closed, id, ""});
    }
    return status;
}

StoreStatus delete_case(Store& store, const AuditWriter& audit, const Actor& actor,
                        const std::string& id, int64_t now) {
    const StoreStatus status = store.delete_case(id);
    if (status == StoreStatus::Ok) {
        audit({now, actor.account, actor.address, audit_kind::case_deleted, id, ""});
    }
    return status;
}

StoreStatus add_account(Store& store, const AuditWriter& audit, const Actor& actor,
                        const std::string& name, const std::string& password_hash, bool admin,
                        int64_t now) {
    const StoreStatus status = store.add_account({name, password_hash, admin, false, now});
    if (status == StoreStatus::Ok) {
        audit({now, actor.account, actor.address, audit_kind::account_added, "",
               std::string(admin ? audit_detail::administrator : audit_detail::technician) + ":" +
                   name});
    }
    return status;
}

StoreStatus disable_account(Store& store, const AuditWriter& audit, const Actor& actor,
                            const std::string& name, int64_t now) {
    const StoreStatus status = store.disable_account(name);
    if (status == StoreStatus::Ok) {
        audit({now, actor.account, actor.address, audit_kind::account_disabled, "",
               std::string(audit_detail::account) + ":" + name});
    }
    return status;
}

}  // namespace cases
