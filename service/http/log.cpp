#include "service/http/log.h"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "service/cases/time.h"

namespace http {

namespace {
std::mutex log_mutex;
}  // namespace

void log_line(nlohmann::json fields) {
    fields["time"] = utc_text(std::chrono::system_clock::now(), cases::UtcForm::Milliseconds);
    const std::string line =
        fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::lock_guard<std::mutex> lock(log_mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void log_event(const std::string& event, nlohmann::json fields) {
    fields["event"] = event;
    log_line(std::move(fields));
}

}  // namespace http
