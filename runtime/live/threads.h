// threads.h: the study runtime's worker threads: starting one so that a failure to start is an error
// value, the list of join handles the runtime keeps, and the detached threads it does not keep.
// A worker list belongs to the runtime's own thread (it is not locked); a handle may be checked for
// having finished from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"

namespace live {

using SharedFlag = std::shared_ptr<std::atomic<bool>>;
// A cancel flag is raised by its owner and never lowered; fresh work gets a fresh flag.
using CancelFlag = SharedFlag;
CancelFlag new_cancel_flag();
bool is_raised(const CancelFlag& flag) noexcept;

inline constexpr std::string_view speech_recognition_thread_name = "speech-recognition";
inline constexpr std::string_view prewarm_thread_name = "runtime-prewarm";

// The name the operating system keeps: at most 15 bytes, cut on a character boundary.
std::string os_thread_name(std::string_view name);

// One started thread. Dropping or reassigning a handle joins its thread, so a handle must only be
// dropped once its thread has finished or will finish on its own.
class WorkerThread {
public:
    WorkerThread() = default;
    WorkerThread(WorkerThread&&) noexcept = default;
    WorkerThread& operator=(WorkerThread&& other) noexcept;
    ~WorkerThread();

    // The body has returned (the thread may still be a moment from its exit).
    bool finished() const noexcept;
    bool joinable() const noexcept { return m_thread.joinable(); }
    void join() noexcept;

private:
    friend base::Result<WorkerThread> start_worker_thread(std::move_only_function<void()> body, std::string_view name);
    std::thread m_thread;
    SharedFlag m_finished;
};

// Runs `body` on a new thread, named for the operating system when `name` is not empty. An exception
// that leaves the body is swallowed there; bodies catch their own and report them. Fails with
// "Could not start a worker thread." when the system gives no thread.
base::Result<WorkerThread> start_worker_thread(std::move_only_function<void()> body, std::string_view name = {});

// A detached thread, for work nobody waits for (the tutor warm-up of each listening turn). False
// when it could not be started; the body is then dropped unrun.
bool start_detached_worker(std::move_only_function<void()> body) noexcept;

using WorkerList = std::vector<WorkerThread>;

// Drops every handle whose thread has finished, in one pass, keeping the others in order.
void prune_finished_workers(WorkerList& workers);
// Prunes, then starts `body` and appends its handle.
base::Result<void> start_worker(WorkerList& workers, std::move_only_function<void()> body);
// Takes every handle out and joins each in turn (the runtime's stop).
void join_workers(WorkerList& workers);

}  // namespace live
