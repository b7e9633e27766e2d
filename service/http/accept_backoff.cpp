/*
 * Keeps the state of a run of failures under mutex_, with failing_ atomic so that succeeded can
 * return without the lock while nothing fails.
 */
#include "service/http/accept_backoff.h"

namespace http {

AcceptBackoff::Failure AcceptBackoff::failed(size_t acceptor) {
    std::lock_guard<std::mutex> lock(mutex_);
    Failure failure;
    ++failures_;
    if (!failing_.load(std::memory_order_relaxed)) {
        failure.began_run = true;
        prober_ = acceptor;
        failing_.store(true, std::memory_order_release);
    }
    if (acceptor != prober_) {
        parked_.push_back(acceptor);
        return failure;
    }
    failure.retry_after = next_;
    // The waits are 10, 20, 40, 80, 160, 320, 640 and then 1000 ms, as 1280 would pass kLongest.
    next_ = next_ * 2 > kLongest ? kLongest : next_ * 2;
    return failure;
}

AcceptBackoff::Recovery AcceptBackoff::succeeded() {
    Recovery recovery;
    if (!failing()) return recovery;
    std::lock_guard<std::mutex> lock(mutex_);
    // Another thread may have ended the run before this one got the lock; the second check keeps
    // it from being reported twice.
    if (!failing_.load(std::memory_order_relaxed)) return recovery;
    recovery.ended_run = true;
    recovery.failures = failures_;
    recovery.resume.swap(parked_);
    failures_ = 0;
    next_ = kFirst;
    failing_.store(false, std::memory_order_release);
    return recovery;
}

}  // namespace http
