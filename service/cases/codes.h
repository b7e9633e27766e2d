// The codes the service writes, which the command line, the console and the intake share and
// the console's pages read: the kinds of audit events and the codes in their details, which
// the pages put into words (viewer/src/lang/, `audit.kind.<kind>` and `audit.detail.<code>`),
// and the longest time a case's code may work. The viewer's build and its tests read this
// file: a kind or a code added here without words in both languages fails them, and the
// new-case page offers the same longest expiry as the service accepts.
// Keep one definition per line, in this form.
#pragma once

#include <cstdint>

namespace cases {

// audit_events.kind
namespace audit_kind {
inline constexpr char sign_in[] = "sign_in";
inline constexpr char sign_in_failed[] = "sign_in_failed";
inline constexpr char sign_in_refused[] = "sign_in_refused";
inline constexpr char sign_out[] = "sign_out";
inline constexpr char password_changed[] = "password_changed";
inline constexpr char password_change_failed[] = "password_change_failed";
inline constexpr char account_added[] = "account_added";
inline constexpr char account_disabled[] = "account_disabled";
inline constexpr char case_created[] = "case_created";
inline constexpr char case_closed[] = "case_closed";
inline constexpr char case_deleted[] = "case_deleted";
inline constexpr char report_opened[] = "report_opened";
inline constexpr char report_downloaded[] = "report_downloaded";
// The case list's read of its cases' last reports (for their most severe findings), one per
// page load; the detail is reports:COUNT.
inline constexpr char case_list_reports_read[] = "case_list_reports_read";
// Refused submissions to /api/engine; the detail is the refusal's error code.
inline constexpr char submission_refused[] = "submission_refused";
// The technician's result for the customer.
inline constexpr char result_draft_saved[] = "result_draft_saved";
inline constexpr char result_published[] = "result_published";
inline constexpr char result_withdrawn[] = "result_withdrawn";
// The customer's page: a case looked up with its code, one of its reports downloaded (detail
// scan:SCAN_ID), a code refused (the case named, when the text had one; retry_after:SECONDS
// when the address reached the failed-authentication limit).
inline constexpr char customer_case_viewed[] = "customer_case_viewed";
inline constexpr char customer_report_downloaded[] = "customer_report_downloaded";
inline constexpr char customer_code_refused[] = "customer_code_refused";
// Webhook endpoints (the detail is endpoint:ID): added, given a new secret, removed, tested,
// enabled again, a failed delivery retried, deliveries replayed; disabled by the sender when
// the endpoint answered 410 or answered no 2xx for --webhook-disable-after; the oldest waiting
// deliveries failed past --webhook-max-waiting (once until the endpoint recovers).
inline constexpr char webhook_added[] = "webhook_added";
inline constexpr char webhook_rotated[] = "webhook_rotated";
inline constexpr char webhook_removed[] = "webhook_removed";
inline constexpr char webhook_tested[] = "webhook_tested";
inline constexpr char webhook_enabled[] = "webhook_enabled";
inline constexpr char webhook_retried[] = "webhook_retried";
inline constexpr char webhook_replayed[] = "webhook_replayed";
inline constexpr char webhook_gone[] = "webhook_gone";
inline constexpr char webhook_unreachable[] = "webhook_unreachable";
inline constexpr char webhook_dropped[] = "webhook_dropped";
}  // namespace audit_kind

// audit_events.detail: empty, a code, or a code, ':' and a value (an account name, a scan id,
// a number of seconds). The case an event concerns is in audit_events.case_id.
namespace audit_detail {
inline constexpr char no_such_account[] = "no_such_account";
inline constexpr char account_disabled[] = "account_disabled";
inline constexpr char wrong_password[] = "wrong_password";
inline constexpr char retry_after[] = "retry_after";      // retry_after:SECONDS
inline constexpr char technician[] = "technician";        // technician:NAME, account_added
inline constexpr char administrator[] = "administrator";  // administrator:NAME, account_added
inline constexpr char account[] = "account";              // account:NAME, account_disabled
inline constexpr char scan[] = "scan";                    // scan:SCAN_ID, report_*
inline constexpr char reports[] = "reports";              // reports:COUNT, case_list_reports_read
inline constexpr char endpoint[] = "endpoint";            // endpoint:ID, webhook_*
}  // namespace audit_detail

// Days a new case's code works: the default, and the longest the console and `case new` accept
// (a code is a credential; a year covers a repair that waits for parts).
inline constexpr int64_t kDefaultCaseExpiresDays = 30;
inline constexpr int64_t kMaxCaseExpiresDays = 365;

}  // namespace cases
