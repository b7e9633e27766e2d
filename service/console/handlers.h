// The console's handlers, by area; router.cpp binds each to its method and path.
#pragma once

#include <nlohmann/json.hpp>

#include "service/console/console.h"

namespace console {

// accounts.cpp: the session (sign-in, its state, sign-out), one's password, the accounts.
ConsoleResult sign_in(ConsoleContext& console, const ConsoleCall& call);
ConsoleResult show_session(ConsoleContext& console, const ConsoleCall& call);
ConsoleResult sign_out(ConsoleContext& console, const ConsoleCall& call);
ConsoleResult change_password(ConsoleContext& console, const ConsoleCall& call);
ConsoleResult list_users(ConsoleContext& console, const ConsoleCall& call);
ConsoleResult disable_user(ConsoleContext& console, const ConsoleCall& call);

// cases.cpp: the list, a new case, one case with its reports' summaries, close, delete.
ConsoleResult list_cases(ConsoleContext& console, const ConsoleCall& call);
ConsoleResult create_case(ConsoleContext& console, const ConsoleCall& call);
ConsoleResult show_case(ConsoleContext& console, const ConsoleCall& call);
ConsoleResult close_case(ConsoleContext& console, const ConsoleCall& call);
ConsoleResult delete_case(ConsoleContext& console, const ConsoleCall& call);

// results.cpp: the technician's result for the customer (draft, publish, withdraw).
ConsoleResult save_result(ConsoleContext& console, const ConsoleCall& call);
ConsoleResult publish_result(ConsoleContext& console, const ConsoleCall& call);
ConsoleResult withdraw_result(ConsoleContext& console, const ConsoleCall& call);

// reports.cpp: one report opened or downloaded, the list's last reports.
ConsoleResult open_report(ConsoleContext& console, const ConsoleCall& call);
ConsoleResult download_report(ConsoleContext& console, const ConsoleCall& call);
ConsoleResult latest_reports(ConsoleContext& console, const ConsoleCall& call);

// audit.cpp: a page of the audit trail.
ConsoleResult audit_page(ConsoleContext& console, const ConsoleCall& call);

// static_files.cpp: the pages' own files.
ConsoleResult static_file(ConsoleContext& console, const ConsoleCall& call);

// webhooks.cpp: the webhook endpoints and their deliveries (administrators).
ConsoleResult list_webhooks(ConsoleContext& console, const ConsoleCall& call);
ConsoleResult add_webhook(ConsoleContext& console, const ConsoleCall& call);
ConsoleResult remove_webhook(ConsoleContext& console, const ConsoleCall& call);
ConsoleResult rotate_webhook(ConsoleContext& console, const ConsoleCall& call);
ConsoleResult test_webhook(ConsoleContext& console, const ConsoleCall& call);
ConsoleResult enable_webhook(ConsoleContext& console, const ConsoleCall& call);
ConsoleResult webhook_deliveries(ConsoleContext& console, const ConsoleCall& call);
ConsoleResult retry_webhook_delivery(ConsoleContext& console, const ConsoleCall& call);
ConsoleResult replay_webhook(ConsoleContext& console, const ConsoleCall& call);
}  // namespace console
