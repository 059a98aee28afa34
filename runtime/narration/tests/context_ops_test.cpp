/*
 * Exercises the operations that pause, resume and cancel narration requests, together with the
 * pending page and playback state they share in one context. The tests change that context
 * directly or through a fake chat server, then check the cancel flags, the list of registered
 * requests and the replies. Several of them depend on the order of a pause and a request, so
 * worker threads and server hooks fix the moment at which the pause falls.
 */
#include <gtest/gtest.h>

#include <thread>

#include "runtime/narration/context.h"
#include "runtime/narration/requests.h"
#include "preparation_fixture.h"

namespace narration {
namespace {

using namespace std::chrono_literals;
using narration_test::chat_pieces;
using narration_test::eventually;

class ContextOperations : public narration_test::Preparing {
protected:
    std::vector<llm::ChatMessage> messages() { return {llm::system_message("system"), llm::user_message("user")}; }
    // Takes the list's mutex, because requests register and unregister on the threads that make
    // them.
    std::size_t in_flight() {
        std::lock_guard lock(context->in_flight_mutex);
        return context->in_flight.size();
    }
};

TEST_F(ContextOperations, APauseCancelsRegisteredRequestsAndKeepsThemRegistered) {
    auto first = std::make_shared<std::atomic<bool>>(false);
    auto second = std::make_shared<std::atomic<bool>>(false);
    // The test keeps its own shared pointers to the flags, so it can read them whatever the
    // context does with its list.
    context->in_flight = {first, second};

    set_requests_paused(*context, false);
    EXPECT_FALSE(first->load() || second->load());
    set_requests_paused(*context, true);
    EXPECT_TRUE(context->paused);
    EXPECT_TRUE(first->load() && second->load());
    // A pause raises the flags but leaves the entries: removing one is left to the request that
    // registered it.
    EXPECT_EQ(in_flight(), 2u);

    set_requests_paused(*context, false);
    EXPECT_FALSE(context->paused);
    set_requests_paused(*context, true);
    // Cancelling also lifts a pause that is still in force, as the next line checks.
    EXPECT_EQ(cancel_narration_work(*context), 1u);
    EXPECT_FALSE(context->paused);
}

TEST_F(ContextOperations, WaitingWhilePausedEndsOnResumeOrANewGeneration) {
    for (const bool resume : {true, false}) {
        SCOPED_TRACE(resume ? "resumed" : "a new generation");
        set_requests_paused(*context, true);
        std::atomic<bool> waited = false;
        std::thread waiting([&] {
            wait_while_paused(*context);
            waited = true;
        });
        if (resume) {
            set_requests_paused(*context, false);
        } else {
            // A generation that moves on ends the wait although the pause still stands. The waiter compares
            // with the value it read first, so the generation moves until the waiter has seen it move.
            EXPECT_TRUE(eventually([&] {
                std::lock_guard lock(context->queue_mutex);
                context->generation.fetch_add(1);
                return waited.load();
            }));
        }
        // Joining inside the loop matters: the thread refers to this round's `waited`, and
        // destroying a thread that is still joinable ends the program.
        waiting.join();
        EXPECT_TRUE(waited);
        set_requests_paused(*context, false);
    }
    wait_while_paused(*context);  // not paused: returns at once
}

TEST_F(ContextOperations, ThePendingPageAndThePlaybackMapAreClearedTogether) {
    EXPECT_FALSE(has_pending_page(*context));
    // With no page pending this must do nothing, and in particular must not create one.
    mark_pending_started(*context);
    EXPECT_FALSE(has_pending_page(*context));

    // A fixed clock makes the new time exact: the page queued at 1 s must read 42 s once it is
    // marked as started.
    context->monotonic_clock = [] { return std::chrono::steady_clock::time_point(42s); };
    context->pending_page = PendingPage{.page_id = 7, .queued_at = std::chrono::steady_clock::time_point(1s)};
    context->playback = {{1, QueuedSentence{.page_id = 7}}, {2, QueuedSentence{.page_id = 7, .sentence_index = 1}}};
    EXPECT_TRUE(has_pending_page(*context));
    mark_pending_started(*context);
    EXPECT_EQ(context->pending_page->queued_at, std::chrono::steady_clock::time_point(42s));

    clear_pending_preparation(*context);
    EXPECT_FALSE(has_pending_page(*context));
    EXPECT_TRUE(context->playback.empty());
}

TEST_F(ContextOperations, ATrackedRequestGivesTheReplyAndUnregisters) {
    answer({"  The reply ", "in two pieces.  "});
    auto reply = tracked_complete_chat(*context, messages(), 0.25f, 300, context->generation.load());
    ASSERT_TRUE(reply) << reply.error().render();
    EXPECT_EQ(*reply, "The reply in two pieces.");
    EXPECT_EQ(in_flight(), 0u);
    const narration_test::ChatRequest request = chat_requests().at(0);
    EXPECT_EQ(request.system, "system");
    EXPECT_EQ(request.user, "user");
    EXPECT_EQ(request.max_tokens, 300u);

    // An HTTP failure comes back as an error, unlike a cancelled request, which succeeds with an
    // empty optional. Both must leave no entry behind.
    answer_with([](const testsupport::HttpRequest&, std::size_t) { return testsupport::HttpReply::text(429, "busy"); });
    auto failed = tracked_complete_chat(*context, messages(), 0.25f, 300, context->generation.load());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().render(), "LLM HTTP 429: busy");
    EXPECT_EQ(in_flight(), 0u);
}

TEST_F(ContextOperations, ATrackedRequestWaitsOutAPauseAndAPauseCancelsIt) {
    // Started while paused: nothing is sent until the pause ends.
    set_requests_paused(*context, true);
    // Starts as a success without a reply, so the later has_value check shows that the thread
    // really stored one. It is read only after the join, when the other thread has finished
    // writing.
    base::Result<std::optional<std::string>> held = std::nullopt;
    std::thread asking([&] { held = tracked_complete_chat(*context, messages(), 0.25f, 300, context->generation.load()); });
    std::this_thread::sleep_for(200ms);  // some waiting steps pass; no event marks "not sent"
    EXPECT_TRUE(server.requests().empty());
    set_requests_paused(*context, false);
    asking.join();
    ASSERT_TRUE(held) << held.error().render();
    EXPECT_TRUE(held->has_value());
    EXPECT_EQ(server.requests().size(), 1u);

    // Paused while it runs: it ends with nothing, and its part reply is dropped.
    answer_with([&](const testsupport::HttpRequest&, std::size_t) {
        testsupport::HttpReply reply = chat_pieces({"A part", " and the rest."});
        // The pause is set just before the second chunk goes out, so it meets a request that is
        // already running and has part of its reply.
        reply.chunks[1].before_send = [&] { set_requests_paused(*context, true); };
        return reply;
    });
    auto cancelled = tracked_complete_chat(*context, messages(), 0.25f, 300, context->generation.load());
    ASSERT_TRUE(cancelled) << cancelled.error().render();
    EXPECT_EQ(*cancelled, std::nullopt);
    EXPECT_EQ(in_flight(), 0u);
    set_requests_paused(*context, false);
}

}  // namespace
}  // namespace narration
