// The one type of the service's worker threads (the intake's writer, the console's thread and
// its password checks, the customer's files): a queue of jobs, the threads that take them, and
// stopping. How a job is taken and done is the owner's: its loop runs on each thread and holds
// the lock while it looks at the queue and waits to be woken.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace http {

template <class Job>
class WorkerThread {
  public:
    WorkerThread() = default;
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;
    ~WorkerThread() { stop(); }

    // Starts count threads (at least one), each running loop until it returns.
    void start(const std::function<void()>& loop, size_t count = 1) {
        for (size_t i = 0; i < (count == 0 ? 1 : count); ++i) threads_.emplace_back(loop);
    }
    // Queues a job and wakes a thread; false (the job not queued) once stopping, or when bound
    // jobs wait already (0: no bound).
    bool push(Job job, size_t bound = 0) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_ || (bound != 0 && queue_.size() >= bound)) return false;
            queue_.push_back(std::move(job));
        }
        wake_.notify_one();
        return true;
    }
    // Queues a job whatever the bound and the stopping (the rest of a job already taken).
    void push_always(Job job) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(std::move(job));
        }
        wake_.notify_one();
    }
    // Stopping from now on: every thread is woken (and whatever also_wake wakes), and each is
    // joined once its loop has done what it does with the queue at a stop.
    void stop(const std::function<void()>& also_wake = nullptr) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (also_wake) also_wake();
        for (std::thread& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
    }

    // The lock of the queue (and of what the owner keeps beside it), and what its threads wait on.
    std::mutex& mutex() const { return mutex_; }
    std::condition_variable& wake() { return wake_; }
    // Under the lock.
    std::deque<Job>& queue() { return queue_; }
    bool stopping() const { return stopping_; }

  private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace http
