// The transport's part of /metrics (Prometheus' text format): requests answered by route and
// status, their durations, and each listener's connections. The handlers add their own parts;
// serve.cpp puts the page together.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "service/http/connection_counter.h"

namespace http {

class RequestMetrics {
  public:
    void record(const std::string& route, unsigned status, double seconds);
    // vatreluxino_cases_requests_total
    std::string requests_text();
    // vatreluxino_cases_request_duration_seconds
    std::string durations_text();

  private:
    static constexpr double kLatencyBuckets[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                 0.25,  0.5,    1,     2.5,  5,     10};
    static constexpr size_t kBucketCount = sizeof kLatencyBuckets / sizeof kLatencyBuckets[0];
    struct Histogram {
        uint64_t buckets[kBucketCount] = {};
        uint64_t count = 0;
        double sum = 0;
    };
    std::mutex mutex_;
    std::map<std::pair<std::string, unsigned>, uint64_t> requests_;
    std::map<std::string, Histogram> latency_;
};

// One listener's connections and what it turned away.
struct ListenerState {
    ListenerState(std::string name, uint64_t cap, uint64_t per_address)
        : name(std::move(name)), connections(cap, per_address) {}
    const std::string name;
    ConnectionCounter connections;
    std::atomic<uint64_t> refused_full{0};
    std::atomic<uint64_t> refused_address{0};
    std::atomic<uint64_t> accept_failures{0};
};

// Open connections, caps, refused connections and failed accepts of each listener.
std::string listeners_text(const std::vector<const ListenerState*>& listeners);

}  // namespace http
