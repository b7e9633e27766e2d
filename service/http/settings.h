// Every limit of the service, the console's included: one table with its default and reason,
// from which the command line options and the README's settings table are made.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace http {

struct Limits {
    uint64_t max_connections = 1024;
    uint64_t max_connections_per_address = 64;
    uint64_t console_max_connections = 256;
    uint64_t metrics_max_connections = 16;
    uint64_t redirect_max_connections = 256;
    uint64_t max_reports_per_case = 50;
    uint64_t max_header_bytes = 8192;
    uint64_t idle_timeout_s = 15;
    uint64_t header_timeout_s = 10;
    uint64_t body_timeout_s = 20;
    uint64_t write_timeout_s = 10;
    uint64_t failed_auth_limit = 10;
    uint64_t failed_auth_window_s = 600;
    uint64_t password_check_threads = 2;
    uint64_t max_password_checks = 16;
    uint64_t max_queued_submissions = 4096;
    uint64_t max_batch = 256;
    uint64_t shutdown_grace_s = 10;
    uint64_t retention_days = 90;
    uint64_t viewing_days = 30;
    uint64_t threads = 0;
    // The console's.
    uint64_t session_idle_timeout_s = 1800;
    uint64_t session_lifetime_s = 43200;
    uint64_t sign_in_free_failures = 3;
    uint64_t sign_in_max_delay_s = 60;
    uint64_t sign_in_refuse_after = 10;
    uint64_t sign_in_window_s = 900;
    uint64_t case_list_reports = 100;
    // The webhooks'.
    uint64_t webhook_timeout_s = 15;
    std::string webhook_retry_schedule = "0s,5s,5m,30m,2h,5h,10h,14h,20h,24h";
    uint64_t webhook_probe_interval_s = 900;
    uint64_t webhook_disable_after_s = 432000;
    uint64_t webhook_max_waiting = 100000;
    uint64_t webhook_rotation_overlap_s = 86400;
    uint64_t event_days = 30;
};

struct LimitSetting {
    const char* option;  // without the leading "--"
    uint64_t Limits::*field;  // null for a setting given as text
    uint64_t minimum;
    uint64_t maximum;
    const char* unit;
    const char* reason;
    std::string Limits::*text = nullptr;  // a list with units; checked where it is used
};
const std::vector<LimitSetting>& limit_settings();

// VATRELUXINO_CASES_ and the option's name in upper case with underscores.
std::string environment_name(const std::string& option);

// The README's settings table (Markdown), from the same list.
std::string settings_markdown();

}  // namespace http
