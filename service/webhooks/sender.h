// The webhook sender: a thread of its own with its own database connection (never an intake,
// console or files thread). It fans committed events out to the endpoints that take them,
// claims due deliveries, signs and sends them over libcurl, and writes their outcomes back in
// batches, so that it never contends with the intake's writer commit by commit. At least once:
// a delivery whose outcome was not written yet is sent again after its lease.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "service/store/store.h"
#include "service/webhooks/policy.h"
#include "service/webhooks/secret_box.h"
#include "service/webhooks/transfer.h"

namespace webhooks {

struct SenderSettings {
    TransferSettings transfer;
    SendLimits limits;
    int64_t max_waiting = 100'000;      // deliveries waiting per endpoint
    int64_t event_days = 30;            // ended events are kept this long
    std::string console_url;            // "https://HOST[:PORT]" or empty: no links
    std::optional<SecretKey> key;       // none: endpoints are held
    int64_t reload_interval_ms = 5000;  // endpoints changed elsewhere are read this often
};

class Sender {
  public:
    Sender(std::unique_ptr<store::Store> store, SenderSettings settings);
    ~Sender();
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    void start();
    // Sends nothing more; outcomes already known are written first.
    void stop();
    // Events were committed: fan them out now rather than at the next look.
    void notify();

    // vatreluxino_cases_webhook_attempts_total, _webhook_waiting_deliveries,
    // _webhook_oldest_waiting_seconds, _webhooks_held
    std::string metrics_text() const;

  private:
    struct Loop;
    void run();

    std::unique_ptr<store::Store> store_;
    const SenderSettings settings_;
    std::unique_ptr<Transfers> transfers_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> notified_{false};
    std::thread thread_;

    mutable std::mutex metrics_mutex_;
    uint64_t delivered_ = 0, failed_ = 0, gone_ = 0, refused_ = 0;
    int64_t waiting_ = 0;
    std::optional<int64_t> oldest_waiting_at_;
    bool held_ = false;
};

}  // namespace webhooks
