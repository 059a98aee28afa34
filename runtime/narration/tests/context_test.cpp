/*
 * Builds narration contexts and checks their starting state, their folders and log line, and the
 * claims that let one thread at a time generate a given script. A claim is an object:
 * claim_page_generation blocks until no equal key is held, and the end of the returned Claim frees
 * the key. The claim tests therefore steer releases by scope, by std::optional::reset or by an
 * exception. Threads share one context and are joined before the final state is read.
 */
#include "runtime/narration/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/narration/testing.h"
#include "runtime/narration/tests/library_fixture.h"
#include "testsupport/testsupport.h"

namespace narration {
namespace {

using namespace std::chrono_literals;

using narration_test::eventually;

TEST(NarrationContext, StartsEmptyWithTheGivenParts) {
    testsupport::TempDir dir;
    auto client = llm::new_llm_client({.base_url = "http://127.0.0.1:9"});
    auto context = new_narration_context(
        {.library = dir / "study.sqlite3", .audio_root = dir / "data" / "audio", .data_folder = dir / "data"}, nullptr,
        nullptr, client);
    EXPECT_EQ(context->locations.library, dir / "study.sqlite3");
    EXPECT_EQ(context->llm, client);
    EXPECT_EQ(context->generation.load(), 0u);
    EXPECT_FALSE(context->paused.load());
    // The flag is held through a pointer, so it is loaded in two steps here and compared by
    // identity further down.
    EXPECT_FALSE(context->recognition_running->load());
    EXPECT_TRUE(context->in_flight.empty());
    EXPECT_TRUE(context->playback.empty());
    EXPECT_FALSE(context->pending_page);
    EXPECT_FALSE(context->streaming_page);
    EXPECT_TRUE(context->claims.keys.empty());
    // The path is built from data_folder; a context given no folders yields no path at all, as the
    // second context shows.
    EXPECT_EQ(web_figure_folder(*context), dir / "data" / "figures" / "web");

    // Two contexts never share their recognition flag.
    auto other = new_narration_context({}, nullptr, nullptr, nullptr);
    EXPECT_NE(other->recognition_running, context->recognition_running);
    EXPECT_EQ(web_figure_folder(*other), std::nullopt);

    std::filesystem::create_directories(dir / "data" / "audio");
    // The clock is passed in as a callable, so the expected line can hold a fixed time in whole
    // seconds.
    append_debug_log(*context, "cache hit: book 3 page 12 mode casual",
                     [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); });
    std::ifstream log(dir / "data" / "brindlemoor.log");
    std::string line;
    std::getline(log, line);
    EXPECT_EQ(line, "1700000000 cache hit: book 3 page 12 mode casual");
}

TEST(GenerationClaims, AnEqualClaimWaitsForTheReleaseAndAnotherTagDoesNot) {
    auto context = new_narration_context({}, nullptr, nullptr, nullptr);
    const ClaimKey brief{812, "brief_page_v3"};

    std::mutex order_mutex;
    std::vector<std::string> order;
    auto record = [&](std::string event) {
        std::lock_guard lock(order_mutex);
        order.push_back(std::move(event));
    };

    // The optional lets the claim be released at a chosen moment instead of at the end of the
    // test.
    std::optional<Claim> first(claim_page_generation(*context, brief));
    std::atomic<bool> second_holds{false};
    std::thread second([&] {
        Claim claim = claim_page_generation(*context, brief);
        record("second claimed");
        second_holds = true;
    });
    // Seeing one waiter proves that the second thread is blocked inside the claim. Without this
    // wait, second_holds could be false just because the thread had not started.
    ASSERT_TRUE(eventually([&] { return testing::claim_waiters(*context) == 1; }));
    EXPECT_FALSE(second_holds.load());

    // Another tag of the same page is free while both wait.
    { Claim detailed = claim_page_generation(*context, {812, "detailed_page_v1"}); }

    // Recorded before the release: once the key is free the second thread may record at once, and
    // the order would be left to chance.
    record("first released");
    first.reset();
    second.join();
    EXPECT_EQ(order, (std::vector<std::string>{"first released", "second claimed"}));
    EXPECT_FALSE(testing::is_claimed(*context, brief));
    EXPECT_EQ(testing::claim_waiters(*context), 0u);
}

TEST(GenerationClaims, AClaimIsReleasedWhenItsHolderThrowsOrMovesItOn) {
    auto context = new_narration_context({}, nullptr, nullptr, nullptr);
    const ClaimKey key{812, "brief_page_v3"};
    std::thread holder([&] {
        try {
            Claim claim = claim_page_generation(*context, key);
            // Unwinding destroys the claim before the handler is entered. The exception has to be
            // caught on this thread, since one that escaped would end the process.
            throw std::runtime_error("the model failed");
        } catch (const std::runtime_error&) {
        }
    });
    holder.join();
    EXPECT_FALSE(testing::is_claimed(*context, key));

    // A moved claim releases once, when its last owner ends.
    std::optional<Claim> moved;
    {
        Claim claim = claim_page_generation(*context, key);
        moved.emplace(std::move(claim));
    }
    // The emptied source object has already been destroyed here, and that must not have freed the
    // key.
    EXPECT_TRUE(testing::is_claimed(*context, key));
    moved.reset();
    EXPECT_FALSE(testing::is_claimed(*context, key));
}

TEST(GenerationClaims, ManyThreadsOnOneKeyHoldItOneAtATime) {
    auto context = new_narration_context({}, nullptr, nullptr, nullptr);
    std::atomic<int> holders{0};
    std::atomic<int> most{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                Claim claim = claim_page_generation(*context, {7, "casual"});
                const int now = ++holders;
                int seen = most.load();
                // A failed exchange reloads seen, so the loop ends once the maximum is at least
                // now. With seen 1 and now 2 it stores 2, and the test fails.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                // Counted down while the claim is still held, so the next holder cannot find this
                // one still counted.
                --holders;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(most.load(), 1);
    EXPECT_FALSE(testing::is_claimed(*context, {7, "casual"}));
}

}  // namespace
}  // namespace narration
