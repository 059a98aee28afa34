// A question asked aloud during narration, end to end on the manual backend: the synthetic talk key,
// the microphone and the recognition thread with the scripted transcriber, the tutor's answer
// streamed from the loopback server and spoken on lane 1, and narration going on afterwards.
#include <gtest/gtest.h>

#include <cmath>

#include "runtime/controller/tests/runtime_fixture.h"
#include "runtime/controller/tests/tutor_fixture.h"

namespace controller_test {
namespace {

using answer::StateKind;

constexpr std::uint32_t alt = 18;

class AnswerEndToEndTest : public RuntimeTest {
protected:
    // 10 ms of a quiet tone on the microphone, a buffer of output played, one tick.
    void step() {
        capture_quiet_tone();
        if (state() == StateKind::Answering && r().audio->lane_queued_count(audio::PlaybackLane::Speech) > 0)
            speech_seen = true;
        render(960);
        auto ticked = runtime->tick();
        ASSERT_TRUE(ticked) << ticked.error().render();
        for (auto& event : take_events()) events.push_back(std::move(event));
    }
    bool step_until(const std::function<bool()>& done) {
        return testsupport::poll_until([&] { return ::testing::Test::HasFatalFailure() || done(); }, [&] { step(); }) &&
               !::testing::Test::HasFatalFailure();
    }
    StateKind state() { return r().controller.state.kind; }
    std::vector<std::string> starting_with(std::string_view prefix) const {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e.starts_with(prefix)) out.push_back(e);
        return out;
    }

    std::vector<std::string> events;
    bool speech_seen = false;
};

TEST_F(AnswerEndToEndTest, AQuestionAskedDuringNarrationIsAnsweredAloudAndNarrationGoesOn) {
    transcriber->hear = [](std::span<const float>) { return std::string("What are cells made of?"); };
    chat.route("POST", "/v1/chat/completions", [](const testsupport::HttpRequest& request) {
        const auto body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_discarded() && body.contains("temperature") &&
            std::abs(body["temperature"].get<double>() - 0.3) < 1e-6)
            return tutor_test::streamed_reply({"Cells hold many ", "tiny parts. Each part does ",
                                               "one job that keeps the whole cell alive and well. "},
                                              std::chrono::milliseconds(5));
        return tutor_test::streamed_reply({});
    });
    {
        // Clips long enough to be seen waiting on their lane.
        std::lock_guard lock(voice_model->mutex);
        voice_model->samples_per_id = 400;
    }
    start();
    const std::int64_t book = add_book({"Cells are the units of life.", "Tissues are groups of cells."});
    r().active_book = book;
    r().mode = 2;
    r().controller.mode = 2;
    r().controller.position = answer::NarrationPosition{book, page_id(book, 1), 0};
    r().controller.state = answer::RuntimeState::of(StateKind::Narrating);
    // Five seconds of narration playing on lane 0.
    const std::uint64_t narration_clip = queue_clip(audio::PlaybackLane::Narration, 5 * 24000);
    (void)narration_clip;
    step();
    ASSERT_EQ(r().audio->lane_queued_count(audio::PlaybackLane::Narration), 1u);

    EXPECT_EQ(keyboard->press(alt), audio::KeyVerdict::Swallow);
    ASSERT_TRUE(step_until([&] { return state() == StateKind::Listening; }));
    for (int i = 0; i < 50; ++i) step();  // half a second of the learner speaking
    keyboard->release(alt);
    ASSERT_TRUE(step_until([&] { return state() == StateKind::Answering; }));
    ASSERT_TRUE(step_until([&] { return state() != StateKind::Answering; }));

    EXPECT_EQ(starting_with("{\"AnswerChunk\""),
              (std::vector<std::string>{
                  R"({"AnswerChunk":"Cells hold many tiny parts."})",
                  R"({"AnswerChunk":"Each part does one job that keeps the whole cell alive and well."})"}));
    EXPECT_TRUE(speech_seen);  // the answer's clips waited and played on lane 1
    EXPECT_EQ(r().recent_answer,
              "Cells hold many tiny parts. Each part does one job that keeps the whole cell alive and well.");
    {
        std::lock_guard lock(r().tutor_history->mutex);
        ASSERT_EQ(r().tutor_history->exchanges.size(), 1u);
        EXPECT_EQ(r().tutor_history->exchanges[0].first, "What are cells made of?");
    }

    // Narration goes on where it stopped: the held clip plays out.
    ASSERT_TRUE(step_until([&] { return state() == StateKind::Narrating; }));
    ASSERT_TRUE(step_until([&] { return r().audio->lane_queued_count(audio::PlaybackLane::Narration) == 0; }));
}

}  // namespace
}  // namespace controller_test
