// Argon2id off the console's thread: a small pool of threads runs password checks, with a
// bound on the checks queued or running (each running one takes the hash's 64 MiB and tens of
// milliseconds of a core), and each account's checks paced one at a time (AccountPacing). The
// console's other requests never wait for a hash.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "service/console/auth.h"
#include "service/http/worker_thread.h"

namespace console {

class PasswordChecks {
  public:
    // threads: at least 1. max_in_flight: checks queued or running, in all; an account may
    // hold a quarter of them (at least 1), so that checks paced for one account cannot take
    // every place.
    PasswordChecks(size_t threads, size_t max_in_flight, SignInLimits pacing);
    ~PasswordChecks();  // stop()

    enum class Admission { Queued, Busy };
    // check runs on a pool thread when the account's turn comes and returns true when the
    // password was wrong (which spaces the account's next check). An empty account (a name
    // that cannot exist) is not paced. Busy: over the bound, check will not run.
    Admission submit(const std::string& account, std::function<bool()> check);
    // Runs what is still queued without waiting for its turn, then ends the threads.
    void stop();

  private:
    struct Job {
        std::string account;
        std::function<bool()> check;
    };
    void run();
    static int64_t now_ms();

    const size_t max_in_flight_;
    const size_t max_per_account_;
    // The pool's threads and the queued checks; its lock also guards the counts and pacing.
    http::WorkerThread<Job> worker_;
    size_t in_flight_ = 0;
    std::unordered_map<std::string, size_t> per_account_;
    AccountPacing pacing_;
};

}  // namespace console
