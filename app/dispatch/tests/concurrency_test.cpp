// Many invocations in flight at once, inline, task and blocking-pool commands mixed, some bodies
// throwing: each is answered exactly once and the runtime survives.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/dispatch/tests/harness.h"

namespace app::testing {
namespace {

// Five threads share one dispatcher and one fake runtime. Each answer callback adds to the slot of
// its own invocation and to a common total, so the test can wait for the total first and then
// check the slots one by one.
TEST_F(DispatchTest, FiveHundredInvocationsInFlightAreEachAnsweredOnce) {
    RecordingRuntime& runtime = start_runtime();
    // The throwing commands are chosen before a sender starts and cleared after the last answer,
    // so the set stays fixed while invocations run.
    runtime.throws["seek_book_page"] = true;
    runtime.throws["say_text"] = true;
    struct Kind {
        const char* name;
        const char* args;
    };
    const Kind kinds[] = {
        {"pause", "{}"},                                 // task
        {"seek_book_page", R"({"page":1})"},             // pool, throws
        {"open_book", R"({"bookId":1})"},                // pool
        {"say_text", R"({"text":"x"})"},                 // task, throws
        {"hold_down", "{}"},                             // inline
        {"voices", "{}"},                                // inline, no guard
        {"set_speed", R"({"speed":"bad"})"},             // decoding failure
        {"runtime_tick", "{}"},                          // task
        {"no_such_command", "{}"},                       // unknown
        {"study_figure", R"({"query":"heart"})"},        // pool, offline
    };
    constexpr int total = 500;
    std::vector<std::atomic<int>> answers(total);
    std::atomic<int> answered{0};
    std::mutex mutex;
    std::condition_variable all_done;

    ::testing::internal::CaptureStderr();
    std::vector<std::thread> senders;
    for (int s = 0; s < 5; ++s) {
        senders.emplace_back([&, s] {
            // Thread s takes indexes s, s+5, s+10 and so on: 100 each, with no index shared. As
            // the kind is i % 10, thread 0 alternates between `pause` and `voices`, and the mix
            // comes from the threads overlapping.
            for (int i = s; i < total; i += 5) {
                const Kind& kind = kinds[i % std::size(kinds)];
                // `i` is captured by value because the loop moves on before a pool or task command
                // has answered.
                Invocation invocation{kind.name, PayloadKind::Json, kind.args, [&, i](Answer) {
                                          answers[i].fetch_add(1);
                                          // fetch_add returns the old value, so just the callback
                                          // that brings the count to 500 sees 499 + 1 and
                                          // notifies.
                                          if (answered.fetch_add(1) + 1 == total) {
                                              // Without the lock the notification could fall
                                              // between the waiter's test of the count and its
                                              // sleep, and be lost.
                                              std::lock_guard lock(mutex);
                                              all_done.notify_all();
                                          }
                                      }};
                dispatcher.dispatch(std::move(invocation));
            }
        });
    }
    // Joining ends the sending, not the answering, so the wait below is still needed.
    for (auto& sender : senders) sender.join();
    {
        std::unique_lock lock(mutex);
        all_done.wait(lock, [&] { return answered.load() == total; });
    }
    (void)::testing::internal::GetCapturedStderr();
    // The total cannot show one answer lost and another doubled; the slots can.
    for (int i = 0; i < total; ++i) EXPECT_EQ(answers[i].load(), 1) << "invocation " << i;

    // After the storm the slot works and is no longer marked.
    runtime.throws.clear();
    // This call runs outside the capture, so its stderr output is not judged; the second one must
    // be silent.
    EXPECT_EQ(reply("resume"), "null");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(reply("resume"), "null");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// The callback counts and then throws. A count of 1 shows that the exception is not turned into a
// second, failing answer, and a true return shows that it does not escape from dispatch.
TEST_F(DispatchTest, ATransportThatThrowsStillGetsOneCall) {
    std::atomic<int> calls{0};
    Invocation invocation{"app_channel", PayloadKind::Json, "{}", [&](Answer) {
                              calls.fetch_add(1);
                              throw std::runtime_error("window gone");
                          }};
    EXPECT_TRUE(dispatcher.dispatch(std::move(invocation)));
    EXPECT_EQ(calls.load(), 1);
}

TEST(InstalledDispatcher, RoutesDispatchCommand) {
    std::promise<Answer> early;
    // Nothing is installed yet, so the call has to be answered with a failure; a dropped call
    // would leave the get() below blocked.
    dispatch_command({"app_channel", PayloadKind::Json, "{}", [&](Answer a) { early.set_value(std::move(a)); }});
    EXPECT_FALSE(early.get_future().get().ok);

    testsupport::TempDir temp;
    AppState state;
    ModelsState models;
    RecordingEventSink events;
    MemoryCredentialStore credentials;
    AppHandle handle{state, models, events, credentials, {}, temp.path()};
    Dispatcher dispatcher(handle);
    install_dispatcher(&dispatcher);
    std::promise<Answer> later;
    auto answered = later.get_future();
    dispatch_command({"app_channel", PayloadKind::Json, "{}", [&](Answer a) { later.set_value(std::move(a)); }});
    const Answer answer = answered.get();
    // The installed pointer refers to a local, so it is cleared before the dispatcher goes out of
    // scope, and after the answer has arrived.
    install_dispatcher(nullptr);
    EXPECT_TRUE(answer.ok);
    // A successful body is JSON text, so a string result carries its own quotes.
    EXPECT_EQ(answer.body, "\"direct\"");
}

}  // namespace
}  // namespace app::testing
