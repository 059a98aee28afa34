/*
 * Answers a small set of named commands, some on the caller's thread and the rest on a detached
 * thread of their own. A task takes over the invocation, reads its arguments from the JSON body
 * and responds through it; an exception becomes a failed answer. Emitted events go to one
 * process-wide channel, which has to be set before a test expects any.
 */
#include <chrono>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/shell/stubs/stubs.h"

namespace app::shell::stubs {

std::atomic<int> stub_ticks{0};

namespace {

std::mutex channel_mutex;
EventChannel* channel = nullptr;  // guarded by channel_mutex

void fail(Invocation& inv, std::string text) { inv.respond(Answer{false, std::move(text)}); }

// The dispatcher's argument texts, for one key.
std::optional<nlohmann::json> argument(Invocation& inv, const std::string& key) {
    // Sends the failure itself, so a caller that gets nullopt must return without responding
    // again. A missing speed reads: invalid args `speed` for command `set_speed`: command
    // set_speed missing required key speed.
    auto invalid = [&](const std::string& cause) {
        fail(inv, "invalid args `" + key + "` for command `" + inv.name + "`: " + cause);
        return std::nullopt;
    };
    if (inv.kind == PayloadKind::Bytes)
        return invalid("command " + inv.name + " expected a value for key " + key +
                       " but the IPC call used a bytes payload");
    // A body that is not JSON, not an object, or holds null under the key is reported as a missing
    // key.
    auto args = nlohmann::json::parse(inv.body, nullptr, false);
    if (!args.is_object() || !args.contains(key) || args[key].is_null())
        return invalid("command " + inv.name + " missing required key " + key);
    return args[key];
}

void run_task(Invocation inv, std::function<void(Invocation&)> body) {
    // The closure owns the invocation, so the reference given to the body is valid only until the
    // body returns. An exception leaving a thread would end the process, hence the catch: a text
    // value for "ms" makes get<int>() throw and answers "The command failed."
    std::thread([inv = std::move(inv), body = std::move(body)]() mutable {
        try {
            body(inv);
        } catch (...) {
            fail(inv, "The command failed.");
        }
    }).detach();
}

}  // namespace

void set_stub_event_channel(EventChannel* c) {
    std::lock_guard lock(channel_mutex);
    channel = c;
}

void dispatch_stub_command(Invocation inv) {
    // Refers into inv, so a branch that moves inv into a task must return without using the name
    // again.
    const std::string& name = inv.name;
    if (name == "app_channel") return inv.respond(Answer{true, "\"direct\""});
    if (name == "debug_log") {
        auto msg = argument(inv, "msg");
        if (!msg) return;
        if (!msg->is_string()) return fail(inv, "invalid args `msg` for command `debug_log`: expected a string");
        std::fprintf(stderr, "[JS_LOG] %s\n", msg->get<std::string>().c_str());
        return inv.respond(Answer{true, "null"});
    }
    if (name == "runtime_tick")
        return run_task(std::move(inv), [](Invocation& i) {
            ++stub_ticks;
            i.respond(Answer{true, "[]"});
        });
    if (name == "set_speed")
        return run_task(std::move(inv), [](Invocation& i) {
            auto speed = argument(i, "speed");
            if (!speed) return;
            // Any JSON number passes; the value itself is not used.
            if (!speed->is_number())
                return fail(i, "invalid args `speed` for command `set_speed`: invalid type: expected f32");
            i.respond(Answer{true, "null"});
        });
    if (name == "backup_local_library")
        return run_task(std::move(inv), [](Invocation& i) {
            std::thread pool_job([&i] { i.respond(Answer{true, "null"}); });
            // The inner thread borrows the invocation by reference, so it has to end before this
            // body returns.
            pool_job.join();
        });
    if (name == "test_emit")
        return run_task(std::move(inv), [](Invocation& i) {
            auto event = argument(i, "event");
            if (!event) return;
            auto args = nlohmann::json::parse(i.body);
            {
                // Held for the whole emit, so once set_stub_event_channel returns, no emit is
                // still using the previous channel. For the same reason an emit must not call back
                // into that setter, as the mutex is not recursive.
                std::lock_guard lock(channel_mutex);
                if (channel) channel->emit(event->get<std::string>(), args.value("payload", nlohmann::json()).dump());
            }
            i.respond(Answer{true, "null"});
        });
    if (name == "test_sleep")
        return run_task(std::move(inv), [](Invocation& i) {
            auto ms = argument(i, "ms");
            if (!ms) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(ms->get<int>()));
            i.respond(Answer{true, "null"});
        });
    fail(inv, "Command " + name + " not found");
}

}  // namespace app::shell::stubs
