#include "app/dispatch/detail/pools.h"

#include <algorithm>

namespace app::detail {
namespace {

// Jobs catch their own failures; this keeps a stray one from ending the process.
void run_job(Job& job) noexcept {
    try {
        job();
    } catch (...) {
    }
}

}  // namespace

TaskPool::TaskPool(std::size_t threads) {
    m_threads.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) m_threads.emplace_back([this] { run(); });
}

TaskPool::~TaskPool() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (auto& thread : m_threads) thread.join();
}

void TaskPool::post(Job job) {
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
}

void TaskPool::run() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [&] { return m_stopping || !m_jobs.empty(); });
            if (m_jobs.empty()) return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        run_job(job);
    }
}

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : m_max_threads(std::max<std::size_t>(1, max_threads)), m_keep_alive(keep_alive) {}

BlockingPool::~BlockingPool() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        reap_exited();
        threads.swap(m_threads);
    }
    m_wake.notify_all();
    for (auto& thread : threads) thread.join();
}

void BlockingPool::post(Job job) {
    std::unique_lock lock(m_mutex);
    m_jobs.push_back(std::move(job));
    // While stopping, only a job of this pool can post (work it starts in the background); the
    // threads being joined run it, and a thread made now would never be joined.
    if (m_stopping || m_idle >= m_jobs.size() || m_threads.size() - m_exited.size() >= m_max_threads) {
        lock.unlock();
        m_wake.notify_one();
        return;
    }
    reap_exited();
    try {
        m_threads.emplace_back([this] { run(); });
    } catch (...) {
        // No new thread: a live one runs the job later; with none, the caller learns of it.
        if (m_threads.size() > m_exited.size()) return;
        m_jobs.pop_back();
        throw;
    }
}

void BlockingPool::reap_exited() {
    for (const auto id : m_exited) {
        auto it = std::find_if(m_threads.begin(), m_threads.end(), [&](const std::thread& t) { return t.get_id() == id; });
        if (it == m_threads.end()) continue;
        it->join();  // it has left run() for good and needs no lock to finish
        m_threads.erase(it);
    }
    m_exited.clear();
}

void BlockingPool::run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (!m_jobs.empty()) {
            Job job = std::move(m_jobs.front());
            m_jobs.pop_front();
            lock.unlock();
            run_job(job);
            job = nullptr;  // release what the job held before waiting again
            lock.lock();
            continue;
        }
        if (m_stopping) return;
        ++m_idle;
        const bool woken = m_wake.wait_for(lock, m_keep_alive, [&] { return m_stopping || !m_jobs.empty(); });
        --m_idle;
        if (!woken) {
            m_exited.push_back(std::this_thread::get_id());
            return;
        }
    }
}

}  // namespace app::detail
