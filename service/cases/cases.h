// What the command line and the console both do, each once: create, close and delete a case,
// add and disable an account, each with its audit entry. The callers differ only in who acts
// and in what they do with an audit entry the database would not take.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "service/store/store.h"

namespace cases {

// Who acts: the console's signed-in account and the client's address, or the command line.
struct Actor {
    std::string account;
    std::string address;
};
// The command line's own entries: no network address; the account is whoever may run the
// command on this machine.
Actor command_line_actor();

// Writes an audit entry; the caller decides what happens when the database refuses it.
using AuditWriter = std::function<void(const store::AuditEvent&)>;

struct CreatedCase {
    std::string id;
    std::string code;  // "ID:TOKEN": shown once, never stored
    int64_t expires_at = 0;
};
// A new open case with a fresh code, expiring expires_days after now; audited as case_created.
// A clash of the 64-bit identifier is all but impossible; a second draw settles it.
store::StoreStatus create_case(store::Store& store, const AuditWriter& audit, const Actor& actor,
                               const std::string& note, int64_t expires_days, int64_t now,
                               CreatedCase& out);
// The code stops working; audited as case_closed. NotFound without such a case.
store::StoreStatus close_case(store::Store& store, const AuditWriter& audit, const Actor& actor,
                              const std::string& id, int64_t now);
// The case and every report of it; audited as case_deleted. NotFound without such a case.
store::StoreStatus delete_case(store::Store& store, const AuditWriter& audit, const Actor& actor,
                               const std::string& id, int64_t now);

// Duplicate when the name is taken; audited as account_added.
store::StoreStatus add_account(store::Store& store, const AuditWriter& audit, const Actor& actor,
                               const std::string& name, const std::string& password_hash,
                               bool admin, int64_t now);
// The account cannot sign in and its open sessions end at once; audited as account_disabled.
// NotFound without such an account.
store::StoreStatus disable_account(store::Store& store, const AuditWriter& audit,
                                   const Actor& actor, const std::string& name, int64_t now);

}  // namespace cases
