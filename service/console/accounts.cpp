// The console's accounts: signing in and out, the session's state, one's own password, and
// for administrators the list of accounts and disabling one.
#include <memory>

#include "service/cases/codes.h"
#include "service/cases/time.h"
#include "service/console/handlers.h"
#include "service/console/replies.h"

namespace console {

using http::HttpResponse;
using store::AccountRecord;
using store::StoreStatus;

using nlohmann::json;

namespace {

// After the password check: the failure audited and counted, or the session made.
HttpResponse finish_sign_in(ConsoleContext& console, const std::string& address,
                            const std::string& address_key, const std::string& name, bool usable,
                            bool admin, const char* failure, int64_t now) {
    store::AuditEvent event{now, valid_account_name(name) ? name : "", address, "", "", ""};
    console.limiter.settle(address_key, !usable, now);
    if (!usable) {
        event.kind = cases::audit_kind::sign_in_failed;
        event.detail = failure;
        console.audit(event);
        return http::error(401, "wrong_name_or_password");
    }
    const std::string token = new_session_token();
    if (console.store.insert_session({session_key(token), name, now, now, address}) !=
        StoreStatus::Ok) {
        return http::error(503, "database_unavailable");
    }
    // Sessions that ended by time are removed when anyone signs in.
    console.store.delete_ended_sessions(now - console.settings.sessions.absolute_s,
                                        now - console.settings.sessions.idle_s);
    event.kind = cases::audit_kind::sign_in;
    console.audit(event);
    HttpResponse response = http::answer(
        200, {{"name", name}, {"admin", admin}, {"csrf_token", csrf_token_for(token)}});
    response.headers.emplace_back("Set-Cookie", session_cookie(token));
    return response;
}

}  // namespace

ConsoleResult sign_in(ConsoleContext& console, const ConsoleCall& call) {
    const http::HttpRequest& request = call.request;
    HttpResponse refusal;
    const std::optional<json> body = object_body(request, refusal);
    if (!body) return refusal;
    const auto name_member = body->find("name");
    const auto password_member = body->find("password");
    if (name_member == body->end() || !name_member->is_string() || password_member == body->end() ||
        !password_member->is_string()) {
        return http::error(400, "name_and_password_needed");
    }
    const std::string name = name_member->get<std::string>();
    std::string password = password_member->get<std::string>();
    const bool possible = valid_account_name(name);
    const std::string& address = request.head.client_address;
    const std::string& address_key = request.head.address_key;

    const int64_t wait = console.limiter.reserve(address_key, call.now);
    if (wait > 0) {
        console.audit({call.now, possible ? name : "", address, cases::audit_kind::sign_in_refused,
                       "",
                       std::string(cases::audit_detail::retry_after) + ":" + std::to_string(wait)});
        return http::retry_after(http::error(429, "too_many_failed_sign_ins"), wait);
    }

    AccountRecord account;
    const StoreStatus looked_up =
        possible ? console.store.find_account(name, account) : StoreStatus::NotFound;
    if (looked_up == StoreStatus::Failed) {
        console.limiter.settle(address_key, false, call.now);
        return http::error(503, "database_unavailable");
    }
    const bool found = looked_up == StoreStatus::Ok;
    const bool length_ok = password.size() <= kMaxPasswordLength;
    PasswordWork work;
    // The pacing's key for names that cannot exist: one bucket, not one per text sent.
    work.account = possible ? name : "";
    work.verify = [hash = found ? account.password_hash : std::string(), found,
                   password = std::move(password)] {
        // Without an account a dummy hash is checked, so that both take as long.
        return verify_password(found ? &hash : nullptr, password);
    };
    work.finish = [&console, address, address_key, name, found, admin = account.admin,
                   disabled = account.disabled, length_ok](bool right, int64_t at) {
        const bool usable = right && !disabled && length_ok;
        const char* failure = !found  ? cases::audit_detail::no_such_account
                              : right ? cases::audit_detail::account_disabled
                                      : cases::audit_detail::wrong_password;
        return finish_sign_in(console, address, address_key, name, usable, admin, failure, at);
    };
    work.busy = [&console, address_key](int64_t at) {
        console.limiter.settle(address_key, false, at);
        return http::retry_after(http::error(429, "too_many_sign_ins_in_progress"), 1);
    };
    return work;
}

ConsoleResult show_session(ConsoleContext&, const ConsoleCall& call) {
    return http::answer(200, {{"name", call.who->account},
                              {"admin", call.who->admin},
                              {"csrf_token", csrf_token_for(call.who->token)}});
}

ConsoleResult sign_out(ConsoleContext& console, const ConsoleCall& call) {
    // Without a session there is nothing to end; the cookie is cleared all the same.
    if (!call.who) return http::no_content();
    console.store.delete_session(call.who->key);
    console.audit({call.now, call.who->account, call.request.head.client_address,
                   cases::audit_kind::sign_out, "", ""});
    HttpResponse response = http::no_content();
    response.headers.emplace_back("Set-Cookie", session_cookie(""));
    return response;
}

ConsoleResult change_password(ConsoleContext& console, const ConsoleCall& call) {
    const http::HttpRequest& request = call.request;
    const SignedIn who = *call.who;
    HttpResponse refusal;
    const std::optional<json> body = object_body(request, refusal);
    if (!body) return refusal;
    const auto current = body->find("current");
    const auto chosen = body->find("new");
    if (current == body->end() || !current->is_string() || chosen == body->end() ||
        !chosen->is_string()) {
        return http::error(400, "current_and_new_needed");
    }
    std::string new_password = chosen->get<std::string>();
    if (!acceptable_password(new_password)) {
        return http::error(400, "password_must_be_12_to_256_bytes_without_control_characters");
    }
    AccountRecord account;
    if (console.store.find_account(who.account, account) != StoreStatus::Ok) {
        return http::error(503, "database_unavailable");
    }
    const std::string& address = request.head.client_address;
    const std::string& address_key = request.head.address_key;
    const int64_t wait = console.limiter.reserve(address_key, call.now);
    if (wait > 0) return http::retry_after(http::error(429, "too_many_failed_sign_ins"), wait);

    // The new hash is made on the pool too, once the current password is right.
    auto new_hash = std::make_shared<std::string>();
    PasswordWork work;
    work.account = who.account;
    work.verify = [hash = account.password_hash, current = current->get<std::string>(),
                   new_password = std::move(new_password), new_hash] {
        if (!verify_password(&hash, current)) return false;
        *new_hash = hash_password(new_password);
        return true;
    };
    work.finish = [&console, address, address_key, who, new_hash](bool right, int64_t at) {
        console.limiter.settle(address_key, !right, at);
        if (!right) {
            console.audit({at, who.account, address, cases::audit_kind::password_change_failed, "",
                           cases::audit_detail::wrong_password});
            return http::error(403, "current_password_wrong");
        }
        if (new_hash->empty()) return http::error(503, "out_of_memory");
        if (console.store.set_password(who.account, *new_hash, who.key) != StoreStatus::Ok) {
            return http::error(503, "database_unavailable");
        }
        console.audit({at, who.account, address, cases::audit_kind::password_changed, "", ""});
        return http::no_content();
    };
    work.busy = [&console, address_key](int64_t at) {
        console.limiter.settle(address_key, false, at);
        return http::retry_after(http::error(429, "too_many_sign_ins_in_progress"), 1);
    };
    return work;
}

ConsoleResult list_users(ConsoleContext& console, const ConsoleCall&) {
    std::vector<AccountRecord> accounts;
    if (console.store.list_accounts(accounts) != StoreStatus::Ok) {
        return http::error(503, "database_unavailable");
    }
    json users = json::array();
    for (const AccountRecord& account : accounts) {
        users.push_back({{"name", account.name},
                         {"admin", account.admin},
                         {"disabled", account.disabled},
                         {"created_at", cases::utc_text(account.created_at)}});
    }
    return http::answer(200, {{"users", users}});
}

ConsoleResult disable_user(ConsoleContext& console, const ConsoleCall& call) {
    const std::string& name = call.param("account");
    if (name == call.who->account) return http::error(400, "cannot_disable_own_account");
    const StoreStatus status = cases::disable_account(
        console.store, console.audit,
        cases::Actor{call.who->account, call.request.head.client_address}, name, call.now);
    if (status == StoreStatus::NotFound) return http::error(404, "no_such_account");
    if (status != StoreStatus::Ok) return http::error(503, "database_unavailable");
    return http::no_content();
}

}  // namespace console
