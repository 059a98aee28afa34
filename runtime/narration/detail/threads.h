// detail/threads.h: detached worker threads of the narration code, started so that a failure to
// start one is an answer rather than an exception, and counted for the tests.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

namespace narration::detail {

// Starts `body` on a detached thread, named `name` when it is not null (at most 15 characters).
// False when the thread could not be started; `body` is then dropped unrun. The body must not throw.
bool start_detached_thread(const char* name, std::function<void()> body) noexcept;

// Runs work(i) for every i below `count` on up to `threads` threads, the caller's among them, and
// returns once every call has returned. The threads take the next i in turn, so uneven calls even
// out. A helper thread that cannot be started leaves its share to the others. `work` must not throw.
void run_spread(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& work) noexcept;

// For the testing header: starts so far, and whether starts are made to fail.
extern std::atomic<std::size_t> detached_threads_started;
extern std::atomic<bool> fail_thread_starts;

}  // namespace narration::detail
