/*
 * Starts threads whose end can be polled through a shared atomic flag as well as joined.
 * start_worker_thread gives the same flag to the handle and to the thread's closure, so finished()
 * can answer without blocking. start_worker collects such handles in a list after clearing out the
 * finished ones, and join_workers empties the list and waits for each thread. Detached threads
 * have neither handle nor flag, so nothing here can wait for them.
 */
#include "runtime/live/threads.h"

#include <pthread.h>

#include <exception>
#include <utility>

namespace live {

CancelFlag new_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

bool is_raised(const CancelFlag& flag) noexcept { return flag && flag->load(); }

std::string os_thread_name(std::string_view name) {
    constexpr std::size_t limit = 15;  // Linux keeps 16 bytes with the terminating zero
    if (name.size() <= limit) return std::string(name);
    // With a two-byte character in bytes 14 and 15, name[15] is a continuation byte, so cut steps
    // back to 14 and the whole character is dropped, leaving 14 bytes.
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    return std::string(name.substr(0, cut));
}

WorkerThread& WorkerThread::operator=(WorkerThread&& other) noexcept {
    if (this != &other) {
        // Must come before the move: assigning to a std::thread that is still joinable terminates
        // the program.
        join();
        m_thread = std::move(other.m_thread);
        m_finished = std::move(other.m_finished);
    }
    return *this;
}

WorkerThread::~WorkerThread() { join(); }

// An empty or moved-from handle has no flag and counts as finished, so pruning removes it too.
bool WorkerThread::finished() const noexcept { return !m_finished || m_finished->load(); }

void WorkerThread::join() noexcept {
    if (!m_thread.joinable()) return;
    try {
        m_thread.join();
    } catch (const std::exception&) {
        // join throws only for a thread that joins itself or is not joinable; neither can happen here
    }
}

base::Result<WorkerThread> start_worker_thread(std::move_only_function<void()> body, std::string_view name) {
    WorkerThread handle;
    handle.m_finished = std::make_shared<std::atomic<bool>>(false);
    try {
        handle.m_thread = std::thread(
            [body = std::move(body), finished = handle.m_finished, os_name = os_thread_name(name)]() mutable noexcept {
                if (!os_name.empty()) pthread_setname_np(pthread_self(), os_name.c_str());
                try {
                    body();
                } catch (...) {
                    // bodies report their own failures; nothing may leave a thread
                }
                // Set after the try block, so a body that threw counts as finished as well.
                finished->store(true);
            });
    } catch (const std::exception& e) {
        return base::Error("Could not start a worker thread.", {e.what()});
    }
    return handle;
}

bool start_detached_worker(std::move_only_function<void()> body) noexcept {
    try {
        std::thread([body = std::move(body)]() mutable noexcept {
            try {
                body();
            } catch (...) {
            }
        }).detach();
        return true;
    } catch (...) {
        return false;
    }
}

void prune_finished_workers(WorkerList& workers) {
    // Erasing assigns over or destroys finished handles, and both join, so a thread that has set
    // its flag is waited for only through its last steps.
    std::erase_if(workers, [](const WorkerThread& worker) { return worker.finished(); });
}

base::Result<void> start_worker(WorkerList& workers, std::move_only_function<void()> body) {
    prune_finished_workers(workers);
    workers.push_back(TRY(start_worker_thread(std::move(body))));
    return base::ok();
}

void join_workers(WorkerList& workers) {
    WorkerList taken = std::move(workers);
    workers.clear();
    for (WorkerThread& worker : taken) worker.join();
}

}  // namespace live
