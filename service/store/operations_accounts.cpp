// The console's accounts and their sessions.
#include "service/store/rows.h"

namespace store {

// The name is the primary key, so adding one that exists fails the statement instead of
// overwriting the account.
StoreStatus Store::add_account(const AccountRecord& a) {
    return db_->run(
        "INSERT INTO accounts (name, password_hash, admin, disabled, created_at)"
        " VALUES ($1, $2, $3, $4, $5)",
        {sql_text(a.name), sql_text(a.password_hash), sql_integer(a.admin ? 1 : 0),
         sql_integer(a.disabled ? 1 : 0), sql_integer(a.created_at)},
        nullptr);
}

StoreStatus Store::find_account(const std::string& name, AccountRecord& out) {
    std::vector<SqlRow> rows;
    if (db_->run("SELECT name, password_hash, admin, disabled, created_at FROM accounts"
                 " WHERE name = $1",
                 {sql_text(name)}, &rows) != StoreStatus::Ok) {
        return StoreStatus::Failed;
    }
    if (rows.empty()) return StoreStatus::NotFound;
    RowReader row(rows[0]);
    // Each read moves to the next column, and a braced list is evaluated from left to right, so
    // the SELECT's columns must stay in the order of the record's fields.
    out = {row.text(), row.text(), row.flag(), row.flag(), row.number()};
    return StoreStatus::Ok;
}

StoreStatus Store::list_accounts(std::vector<AccountRecord>& out) {
    std::vector<SqlRow> rows;
    // The password hash is not selected. The records carry an empty one in its place, so they
    // can't serve to check a password or to write an account back.
    if (db_->run("SELECT name, admin, disabled, created_at FROM accounts ORDER BY name", {},
                 &rows) != StoreStatus::Ok) {
        return StoreStatus::Failed;
    }
    std::vector<AccountRecord> accounts;
    for (const SqlRow& columns : rows) {
        RowReader row(columns);
        accounts.push_back({row.text(), std::string(), row.flag(), row.flag(), row.number()});
    }
    // The caller's list is replaced only after the query has succeeded; a failure leaves it as it
    // was.
    out = std::move(accounts);
    return StoreStatus::Ok;
}

StoreStatus Store::disable_account(const std::string& name) {
    // The flag and the removal of the sessions share one transaction, so an account is not left
    // disabled with its sessions still stored.
    return in_transaction(*db_, [&] {
        int64_t changed = 0;
        if (db_->run("UPDATE accounts SET disabled = 1 WHERE name = $1", {sql_text(name)}, nullptr,
                     &changed) != StoreStatus::Ok) {
            return StoreStatus::Failed;
        }
        // The count is of rows matched by name, not of values that differ: disabling an account
        // twice is Ok both times, and 0 means that there is no such account.
        if (changed == 0) return StoreStatus::NotFound;
        return db_->run("DELETE FROM console_sessions WHERE account = $1", {sql_text(name)},
                        nullptr);
    });
}

// Ends the account's other sessions together with the change of password. Only the session whose
// key is keep_session_key survives; a key that matches none of the account's sessions ends them
// all.
StoreStatus Store::set_password(const std::string& name, const std::string& password_hash,
                                const std::string& keep_session_key) {
    return in_transaction(*db_, [&] {
        int64_t changed = 0;
        if (db_->run("UPDATE accounts SET password_hash = $1 WHERE name = $2",
                     {sql_text(password_hash), sql_text(name)}, nullptr,
                     &changed) != StoreStatus::Ok) {
            return StoreStatus::Failed;
        }
        if (changed == 0) return StoreStatus::NotFound;
        return db_->run("DELETE FROM console_sessions WHERE account = $1 AND id_sha256 <> $2",
                        {sql_text(name), sql_text(keep_session_key)}, nullptr);
    });
}

// ---- sessions ------------------------------------------------------------------------------

StoreStatus Store::insert_session(const SessionRecord& s) {
    return db_->run(
        "INSERT INTO console_sessions (id_sha256, account, created_at, last_seen, address)"
        " VALUES ($1, $2, $3, $4, $5)",
        {sql_text(s.key), sql_text(s.account), sql_integer(s.created_at), sql_integer(s.last_seen),
         sql_text(s.address)},
        nullptr);
}

// The join reads the admin and disabled flags as they are now, so a change to the account shows at
// the next look-up. A disabled account's session is still returned, with its flag set, and its age
// is not checked: both are left to the caller.
StoreStatus Store::find_session(const std::string& key, SessionRecord& out) {
    std::vector<SqlRow> rows;
    if (db_->run("SELECT s.id_sha256, s.account, s.created_at, s.last_seen, s.address, a.admin,"
                 " a.disabled FROM console_sessions s JOIN accounts a ON a.name = s.account"
                 " WHERE s.id_sha256 = $1",
                 {sql_text(key)}, &rows) != StoreStatus::Ok) {
        return StoreStatus::Failed;
    }
    if (rows.empty()) return StoreStatus::NotFound;
    RowReader row(rows[0]);
    out = {row.text(), row.text(), row.number(), row.number(), row.text(), row.flag(), row.flag()};
    return StoreStatus::Ok;
}

// A key that matches no session updates nothing and is still Ok, so the status doesn't tell
// whether the session exists.
StoreStatus Store::touch_session(const std::string& key, int64_t now) {
    return db_->run("UPDATE console_sessions SET last_seen = $1 WHERE id_sha256 = $2",
                    {sql_integer(now), sql_text(key)}, nullptr);
}

StoreStatus Store::delete_session(const std::string& key) {
    return db_->run("DELETE FROM console_sessions WHERE id_sha256 = $1", {sql_text(key)}, nullptr);
}

// Either limit is enough to end a session. With created_before 1000 and seen_before 5000, one
// created at 2000 and last seen at 4000 goes, because 4000 < 5000; one last seen at exactly 5000
// stays.
StoreStatus Store::delete_ended_sessions(int64_t created_before, int64_t seen_before) {
    return db_->run("DELETE FROM console_sessions WHERE created_at < $1 OR last_seen < $2",
                    {sql_integer(created_before), sql_integer(seen_before)}, nullptr);
}

}  // namespace store
