#include "service/http/metrics.h"

#include <cstdio>

namespace http {

void RequestMetrics::record(const std::string& route, unsigned status, double seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_[{route, status}] += 1;
    Histogram& histogram = latency_[route];
    for (size_t i = 0; i < kBucketCount; ++i) {
        if (seconds <= kLatencyBuckets[i]) histogram.buckets[i] += 1;
    }
    histogram.count += 1;
    histogram.sum += seconds;
}

std::string RequestMetrics::requests_text() {
    std::string text =
        "# HELP vatreluxino_cases_requests_total HTTP requests answered, by route and status.\n"
        "# TYPE vatreluxino_cases_requests_total counter\n";
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [key, count] : requests_) {
        text += "vatreluxino_cases_requests_total{route=\"" + key.first + "\",status=\"" +
                std::to_string(key.second) + "\"} " + std::to_string(count) + "\n";
    }
    return text;
}

std::string RequestMetrics::durations_text() {
    std::string text =
        "# HELP vatreluxino_cases_request_duration_seconds Time from a request's first byte to "
        "its answer sent.\n"
        "# TYPE vatreluxino_cases_request_duration_seconds histogram\n";
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [route, histogram] : latency_) {
        for (size_t i = 0; i < kBucketCount; ++i) {
            char bound[32];
            std::snprintf(bound, sizeof bound, "%g", kLatencyBuckets[i]);
            text += "vatreluxino_cases_request_duration_seconds_bucket{route=\"" + route +
                    "\",le=\"" + bound + "\"} " + std::to_string(histogram.buckets[i]) + "\n";
        }
        text += "vatreluxino_cases_request_duration_seconds_bucket{route=\"" + route +
                "\",le=\"+Inf\"} " + std::to_string(histogram.count) + "\n";
        char sum[64];
        std::snprintf(sum, sizeof sum, "%.6f", histogram.sum);
        text +=
            "vatreluxino_cases_request_duration_seconds_sum{route=\"" + route + "\"} " + sum + "\n";
        text += "vatreluxino_cases_request_duration_seconds_count{route=\"" + route + "\"} " +
                std::to_string(histogram.count) + "\n";
    }
    return text;
}

std::string listeners_text(const std::vector<const ListenerState*>& listeners) {
    std::string text;
    const auto per_listener = [&](const char* name, const char* type, const char* help,
                                  auto value) {
        text += std::string("# HELP ") + name + " " + help + "\n";
        text += std::string("# TYPE ") + name + " " + type + "\n";
        for (const ListenerState* one : listeners) {
            text += std::string(name) + "{listener=\"" + one->name + "\"} " +
                    std::to_string(value(*one)) + "\n";
        }
    };
    per_listener("vatreluxino_cases_open_connections", "gauge", "Open connections.",
                 [](const ListenerState& one) { return one.connections.open(); });
    per_listener("vatreluxino_cases_connection_cap", "gauge",
                 "Open connections allowed (lowered to fit the descriptor limit).",
                 [](const ListenerState& one) { return one.connections.cap(); });
    text +=
        "# HELP vatreluxino_cases_refused_connections_total Connections closed at once: the "
        "listener full, or its client address at its own cap.\n"
        "# TYPE vatreluxino_cases_refused_connections_total counter\n";
    for (const ListenerState* one : listeners) {
        text += "vatreluxino_cases_refused_connections_total{listener=\"" + one->name +
                "\",reason=\"full\"} " + std::to_string(one->refused_full.load()) + "\n";
        text += "vatreluxino_cases_refused_connections_total{listener=\"" + one->name +
                "\",reason=\"address\"} " + std::to_string(one->refused_address.load()) + "\n";
    }
    per_listener("vatreluxino_cases_accept_failures_total", "counter",
                 "Accepts that failed (out of descriptors or memory), each followed by a wait.",
                 [](const ListenerState& one) { return one.accept_failures.load(); });
    return text;
}

}  // namespace http
