// pools.h: the two thread pools behind the asynchronous commands. Jobs must not throw; the
// dispatcher wraps every body in a catch-all before it posts it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace app::detail {

using Job = std::function<void()>;

// A fixed set of threads for the command tasks.
class TaskPool {
public:
    explicit TaskPool(std::size_t threads);
    // Runs what is queued, then joins.
    ~TaskPool();
    void post(Job job);

private:
    void run();
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;  // guarded by m_mutex
    bool m_stopping = false;  // guarded by m_mutex
    std::vector<std::thread> m_threads;
};

// Threads made on demand for long work, up to a cap; an idle thread ends after a while.
class BlockingPool {
public:
    explicit BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
    // Runs what is queued, then joins.
    ~BlockingPool();
    void post(Job job);

private:
    void run();
    void reap_exited();  // with m_mutex held
    const std::size_t m_max_threads;
    const std::chrono::milliseconds m_keep_alive;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;                  // guarded by m_mutex
    std::size_t m_idle = 0;                  // guarded by m_mutex
    bool m_stopping = false;                 // guarded by m_mutex
    std::vector<std::thread> m_threads;      // guarded by m_mutex
    std::vector<std::thread::id> m_exited;   // guarded by m_mutex: ended, not yet joined
};

}  // namespace app::detail
