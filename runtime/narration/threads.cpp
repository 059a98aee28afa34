/*
 * Starts background work on threads and copes when none can be had: a detached start reports
 * false, while spread work falls back to the calling thread. Both paths consult one process-wide
 * atomic flag, which tests raise for the life of a scope object to force that outcome. The test
 * helpers also read the count of detached starts and, under the claims mutex, the state of the
 * claims.
 */
#include "runtime/narration/detail/threads.h"

#include <pthread.h>

#include <exception>
#include <thread>
#include <vector>

#include "runtime/narration/testing.h"

namespace narration {
namespace detail {

std::atomic<std::size_t> detached_threads_started{0};
std::atomic<bool> fail_thread_starts{false};

bool start_detached_thread(const char* name, std::function<void()> body) noexcept {
    try {
        if (fail_thread_starts.load()) return false;
        // The closure holds the name as a bare pointer, so its text must outlive this call; a
        // string literal does.
        std::thread thread([name, body = std::move(body)] {
            if (name != nullptr) pthread_setname_np(pthread_self(), name);
            body();
        });
        thread.detach();
        detached_threads_started.fetch_add(1);
        return true;
    } catch (const std::exception&) {
        return false;  // std::system_error when the system has no thread left to give
    }
}

void run_spread(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& work) noexcept {
    std::atomic<std::size_t> next{0};
    auto take_turns = [&]() noexcept {
        for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) work(i);
    };
    std::vector<std::thread> helpers;
    try {
        helpers.reserve(threads);
        // The caller is one of the threads, so 4 starts 3 helpers, and 0 or 1 starts none.
        for (std::size_t started = 1; started < threads && !fail_thread_starts.load(); ++started)
            helpers.emplace_back(take_turns);
    } catch (const std::exception&) {
        // No thread left to give (or no room to keep one): those started and the caller do it all.
    }
    take_turns();
    // Helpers hold references to `next` and `work`, so they must finish before this frame goes.
    for (std::thread& helper : helpers) helper.join();
}

}  // namespace detail

namespace testing {

ScopedThreadStartFailure::ScopedThreadStartFailure() { detail::fail_thread_starts.store(true); }
ScopedThreadStartFailure::~ScopedThreadStartFailure() { detail::fail_thread_starts.store(false); }

std::size_t detached_threads_started() { return detail::detached_threads_started.load(); }

std::size_t claim_waiters(NarrationContext& context) {
    std::lock_guard lock(context.claims.mutex);
    return context.claims.waiting;
}

bool is_claimed(NarrationContext& context, const ClaimKey& key) {
    std::lock_guard lock(context.claims.mutex);
    return context.claims.keys.contains(key);
}

}  // namespace testing
}  // namespace narration
