// A whole hold-to-talk turn through the real parts: the synthetic key source and the keyboard hook,
// the manual microphone and its capture worker, the recognition thread with the real Silero VAD and
// the scripted transcriber, the hold timer, the chime and the acknowledgement.
#include "runtime/controller/tests/runtime_fixture.h"

namespace controller_test {
namespace {

using answer::StateKind;

constexpr std::uint32_t alt = 18;
constexpr std::string_view question = "Okay, please jump ahead to where it mentions osmosis";

class HoldTest : public RuntimeTest {
protected:
    // One tick with 10 ms of a quiet tone on the microphone before it; the events are kept.
    void step() {
        capture_quiet_tone();
        auto ticked = runtime->tick();
        ASSERT_TRUE(ticked) << ticked.error().render();
        for (auto& event : take_events()) events.push_back(std::move(event));
    }
    bool step_until(const std::function<bool()>& done) {
        return testsupport::poll_until([&] { return ::testing::Test::HasFatalFailure() || done(); }, [&] { step(); },
                                       std::chrono::milliseconds(5)) &&
               !::testing::Test::HasFatalFailure();
    }
    bool seen(const std::string& event) const { return std::find(events.begin(), events.end(), event) != events.end(); }
    StateKind state() { return r().controller.state.kind; }

    std::vector<std::string> events;
};

TEST_F(HoldTest, AHeldKeyListensChimesAndHandsTheTranscriptToTheTurn) {
    transcriber->hear = [](std::span<const float>) { return std::string(question); };
    start();
    const std::int64_t book = add_book({"Osmosis moves water across a membrane.", "Diffusion spreads particles."});
    r().active_book = book;
    r().controller.position = answer::NarrationPosition{book, page_id(book, 1), 0};

    step();  // the first tick arms the key: Idle with a position takes a hold
    EXPECT_EQ(keyboard->press(alt), audio::KeyVerdict::Swallow);
    ASSERT_TRUE(step_until([&] { return state() == StateKind::Ducked; }));
    EXPECT_EQ(r().controller.turn, 1u);
    EXPECT_TRUE(r().controller.return_to_idle);

    // The 150 ms timer: narration stops and the chime waits on its own lane.
    ASSERT_TRUE(step_until([&] { return state() == StateKind::Listening; }));
    EXPECT_EQ(r().audio->lane_queued_count(audio::PlaybackLane::Chime), 1u);
    for (int i = 0; i < 50; ++i) step();  // half a second of the learner speaking

    keyboard->release(alt);
    ASSERT_TRUE(step_until([&] { return state() != StateKind::Listening; }));
    EXPECT_EQ(state(), StateKind::Answering);
    {
        std::lock_guard lock(r().turn_flags->mutex);
        ASSERT_TRUE(r().turn_flags->flags.contains(1));
        EXPECT_FALSE(r().turn_flags->flags.at(1)->load());
    }

    // A request to move somewhere ends the turn: the front end navigates, the tutor is not asked.
    const std::string navigate = R"({"NavCommand":{"text":")" + std::string(question) + R"("}})";
    ASSERT_TRUE(step_until([&] { return seen(navigate); }));
    EXPECT_TRUE(seen(R"({"TranscriptFinal":{"turn":1,"text":")" + std::string(question) + R"("}})"));
    EXPECT_EQ(state(), StateKind::Idle);
    EXPECT_EQ(r().controller.recently_answered, std::optional<std::uint64_t>(1));

    // The acknowledgement of the question speaks on the speech lane.
    EXPECT_TRUE(wait_until([&] { return r().audio->lane_queued_count(audio::PlaybackLane::Speech) > 0; }));
}

// The talk button and the page's view of the key share the hook's talk state: whichever of the two
// reports a press or a release first, one physical press makes one turn, and the key works as before
// once the hold has ended.
TEST_F(HoldTest, TheHookAndThePageReportOneHoldInEitherOrder) {
    enum Side { Hook, Page };
    struct Row {
        const char* name;
        std::vector<Side> presses;
        std::vector<Side> releases;
    };
    const std::vector<Row> rows = {
        {"hook then page, hook then page", {Hook, Page}, {Hook, Page}},
        {"hook then page, page then hook", {Hook, Page}, {Page, Hook}},
        {"page then hook, hook then page", {Page, Hook}, {Hook, Page}},
        {"page then hook, page then hook", {Page, Hook}, {Page, Hook}},
        {"the talk button alone", {Page}, {Page}},
    };
    // Should a hold outlast the timer, the turn hears nothing and ends where it began.
    transcriber->hear = [](std::span<const float>) { return std::string(); };
    start();
    const std::int64_t book = add_book({"Osmosis moves water across a membrane."});
    auto press = [&](Side side) {
        if (side == Hook) {
            EXPECT_EQ(keyboard->press(alt), audio::KeyVerdict::Swallow);
        } else {
            EXPECT_TRUE(runtime->hold_down());
        }
    };
    auto release = [&](Side side) {
        if (side == Hook) {
            keyboard->release(alt);
        } else {
            EXPECT_TRUE(runtime->hold_up());
        }
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        answer::reset_controller_state(r().controller);
        r().active_book = book;
        r().controller.position = answer::NarrationPosition{book, page_id(book, 1), 0};
        step();  // arms the key

        for (Side side : row.presses) press(side);
        // The key poller has seen the key down before anything lets go: a poll that first sees it
        // after the page's release would take it for a fresh press.
        ASSERT_TRUE(keyboard->wait_for_key_queries(keyboard->key_queries() + 2));
        step();
        EXPECT_EQ(r().controller.turn, 1u);
        for (Side side : row.releases) release(side);
        ASSERT_TRUE(step_until([&] { return state() == StateKind::Idle; }));
        EXPECT_EQ(r().controller.turn, 1u);

        // The next press of the key alone is a turn of its own.
        wait_for_workers();  // the turn's timers, whose late reports must not reach the next turn
        press(Hook);
        ASSERT_TRUE(step_until([&] { return r().controller.turn == 2; }));
        release(Hook);
        ASSERT_TRUE(step_until([&] { return state() == StateKind::Idle; }));
        wait_for_workers();
    }
}

}  // namespace
}  // namespace controller_test
