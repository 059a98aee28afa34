// A whole hold-to-talk turn through the real parts: the synthetic key source and the keyboard hook,
// the manual microphone and its capture worker, the recognition thread with the real Silero VAD and
// the scripted transcriber, the hold timer, the chime and the acknowledgement.
#include <cmath>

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
        std::vector<float> tone(160);
        for (std::size_t i = 0; i < tone.size(); ++i, ++m_phase)
            tone[i] = 0.01f * std::sin(0.05f * static_cast<float>(m_phase));
        host->capture(tone);
        auto ticked = runtime->tick();
        ASSERT_TRUE(ticked) << ticked.error().render();
        for (auto& event : take_events()) events.push_back(std::move(event));
    }
    bool step_until(const std::function<bool()>& done) {
        for (int i = 0; i < 3000; ++i) {
            if (done()) return true;
            step();
            if (::testing::Test::HasFatalFailure()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    }
    bool seen(const std::string& event) const { return std::find(events.begin(), events.end(), event) != events.end(); }
    StateKind state() { return r().controller.state.kind; }

    std::vector<std::string> events;

private:
    std::size_t m_phase = 0;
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

}  // namespace
}  // namespace controller_test
