// The dispatcher: lookup, the inline, task and blocking paths, and the one answer per invocation.
#include <algorithm>
#include <atomic>
#include <thread>

#include "app/dispatch/detail/call.h"
#include "app/dispatch/detail/commands.h"
#include "app/dispatch/detail/pools.h"

namespace app {
namespace {

// Large enough that the long bodies of many commands can wait on I/O at once.
constexpr std::size_t max_blocking_threads = 512;

// Null until install_dispatcher stores a dispatcher, and a plain pointer: nothing here owns or
// deletes what it names.
std::atomic<Dispatcher*> installed{nullptr};


// Sends at most one answer per callback. The function is moved out and the slot set to null,
// because a moved-from std::function is not guaranteed to be empty; a second call on the same slot
// then finds nothing and returns.
void answer(std::function<void(Answer)>& respond, Reply reply) noexcept {
    std::function<void(Answer)> send = std::move(respond);
    respond = nullptr;
    if (!send) return;
    try {
        Answer out;
        if (reply) {
            out.ok = true;
            out.body = std::move(*reply);
        } else {
            out.body = reply.error().render();
        }
        send(std::move(out));
    } catch (...) {
        // The transport failed to deliver; there is no one left to tell.
    }
}

}  // namespace

namespace detail {

// A command that declares no arguments returns before the body is scanned, so whatever body came
// with it cannot make it fail.
base::Result<Call> decode(AppHandle& handle, const CommandSpec& spec, const Invocation& invocation) {
    Call call{handle, spec, {}};
    if (spec.args.empty()) return call;
    const detail::ScannedArguments scanned = detail::scan_arguments(invocation.kind, invocation.body);
    call.args = TRY(detail::decode_arguments(scanned, spec));
    return call;
}

// Turns an exception from the command body into an error reply, since an exception leaving a pool
// job would end the process. The flag only chooses the wording.
Reply run_caught(Call& call, bool on_blocking_pool) noexcept {
    try {
        return call.spec.body(call);
    } catch (...) {
        const std::string why = detail::failure_description(std::current_exception());
        if (on_blocking_pool) return base::fail("Background task failed: " + why);
        return base::fail("The command " + std::string(call.spec.name) + " failed unexpectedly: " + why);
    }
}

}  // namespace detail

using detail::decode;
using detail::run_caught;

struct Dispatcher::Pools {
    // Declared first so it goes last: tasks still running may post to it.
    detail::BlockingPool blocking{max_blocking_threads};
    // hardware_concurrency may return 0 when the count is unknown, so 8 is the floor: 4 cores give
    // 8, 16 cores give 16.
    detail::TaskPool tasks{std::max<std::size_t>(8, std::thread::hardware_concurrency())};
};

Dispatcher::Dispatcher(AppHandle& handle) : m_handle(handle), m_pools(std::make_unique<Pools>()) {}

// Defined here because unique_ptr needs the complete Pools type to delete it.
Dispatcher::~Dispatcher() = default;

// Returns false only for an unknown name. A command that fails still returns true, and its error
// travels in the answer. Inline commands run on the calling thread and are answered before this
// returns.
bool Dispatcher::dispatch(Invocation invocation) {
    const CommandSpec* spec = find_command(invocation.name);
    if (spec == nullptr) {
        answer(invocation.respond, base::fail("Command " + invocation.name + " not found"));
        return false;
    }
    if (spec->mode == RunMode::Inline) {
        Reply reply = [&]() -> Reply {
            try {
                auto call = decode(m_handle, *spec, invocation);
                if (!call) return call.error();
                call->post_background = [this](std::function<void()> job) { m_pools->blocking.post(std::move(job)); };
                return run_caught(*call, false);
            } catch (...) {
                // Catches what decoding throws; run_caught already handles the body's own
                // exceptions.
                return base::fail(detail::failure_description(std::current_exception()));
            }
        }();
        answer(invocation.respond, std::move(reply));
        return true;
    }
    // The respond callback moves into the job only once the job exists, so a failure to queue it
    // can still be answered.
    auto respond = std::make_shared<std::function<void(Answer)>>(std::move(invocation.respond));
    try {
        post_task(*spec, std::move(invocation), respond);
    } catch (...) {
        answer(*respond, base::fail(detail::failure_description(std::current_exception())));
    }
    return true;
}

// Decoding happens on the task pool for both remaining modes. A Task command also runs there,
// while any other mode moves its decoded call on to the blocking pool, so a long body does not
// hold a task thread.
void Dispatcher::post_task(const CommandSpec& command, Invocation invocation,
                           std::shared_ptr<std::function<void(Answer)>> respond) {
    // The job captures this pointer rather than a copy of the spec, so the spec must outlive the
    // job.
    const CommandSpec* spec = &command;
    invocation.respond = nullptr;
    m_pools->tasks.post([this, spec, invocation = std::move(invocation), respond]() mutable noexcept {
        try {
            auto call = decode(m_handle, *spec, invocation);
            if (!call) return answer(*respond, call.error());
            call->post_background = [this](std::function<void()> job) { m_pools->blocking.post(std::move(job)); };
            if (spec->mode == RunMode::Task) return answer(*respond, run_caught(*call, false));
            // The callback is shared, not moved, so the catch below can still answer if this post
            // throws.
            m_pools->blocking.post([call = std::move(*call), respond]() mutable noexcept {
                answer(*respond, run_caught(call, true));
            });
        } catch (...) {
            answer(*respond, base::fail(detail::failure_description(std::current_exception())));
        }
    });
}

// The release store pairs with the acquire load in dispatch_command, so a thread that sees the
// pointer also sees the finished dispatcher. The caller must keep it alive while it is installed.
void install_dispatcher(Dispatcher* dispatcher) { installed.store(dispatcher, std::memory_order_release); }

void dispatch_command(Invocation invocation) {
    Dispatcher* dispatcher = installed.load(std::memory_order_acquire);
    if (dispatcher == nullptr) {
        answer(invocation.respond, base::fail("The application is still starting. Try again in a moment."));
        return;
    }
    dispatcher->dispatch(std::move(invocation));
}

}  // namespace app
