/*
 * Starts the recognition thread and a set of speaking and timer workers on one speech rig, stops
 * them and checks that joining them returns. The test shares the cancel flags and the running flag
 * with the workers, while the timer and the voice preview have no flag and must end by themselves.
 * The scenario runs once with the lanes flushed and once with the output stopped, as a worker
 * waiting for playback must wake in either case.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <thread>

#include "runtime/live/tests/live_fixtures.h"
#include "stt/tests/fake_transcriber.h"

namespace {

using namespace std::chrono_literals;
using audio::PlaybackLane;

// Every worker of this module running at once, each in the middle of its work, then torn down the
// way the runtime's stop does it: flags raised, channels dropped, and the lanes flushed or the
// output gone. Joining them all must come back.
TEST(Teardown, EveryWorkerEndsOnceItsFlagsAreRaisedAndItsChannelsDropped) {
    for (bool output_lost : {false, true}) {
        SCOPED_TRACE(output_lost ? "the output device is lost" : "the lanes are flushed");
        live::test::SpeechRig rig;
        auto narration = live::new_cancel_flag();
        auto quiz = live::new_cancel_flag();
        auto turn = live::new_cancel_flag();
        auto running = std::make_shared<std::atomic<bool>>(true);
        auto [capture, input] = base::make_channel<audio::CaptureMessage>();
        auto [sender, receiver] = base::make_channel<live::WorkerMessage>();
        // The turn gets audio but no End, so recognition is stopped with a session still open.
        capture.send({audio::CaptureKind::Start, 1, {}});
        capture.send({audio::CaptureKind::Samples, 1, std::vector<float>(4800, 0.01f)});

        live::WorkerList workers;
        auto start = [&workers](std::move_only_function<void()> body) {
            ASSERT_TRUE(live::start_worker(workers, std::move(body)));
        };
        auto recognition = live::start_speech_recognition_thread(
            {std::move(input), sender, {silero_model(), 0.35f}, running, nullptr, std::make_shared<FakeTranscriber>()});
        ASSERT_TRUE(recognition);
        workers.push_back(std::move(*recognition));
        const std::string text = "Hello there. The cat sat on the mat.";
        // Each body owns a copy of the sender, so the test can drop its own below. The rig, the
        // text and the flags are captured by reference and must outlive the join.
        start([&, s = sender] { live::speak_transition_task({4, s, text, rig.voice, narration, 1, 2, 3}); });
        start([&, s = sender] { live::speak_quiz_text_task({s, text, rig.voice, quiz, 1, 5}); });
        start([&, s = sender] { live::announce_resume_task({s, text, rig.voice, narration, 1, 4, 2}); });
        start([&] { live::speak_acknowledgement_task({turn, rig.voice, 1}); });
        // The 400 ms run out in their own time, so the event may find the receiver already gone.
        start([&, s = sender] { live::timer_task({s, 400ms, 1, 4, 2, live::TimerKind::Clear}); });
        start([&] { live::preview_voice_task({rig.voice, 1}); });
        start([&] { live::speak_announcement_task({rig.voice, text, narration, 1}); });
        while (rig.output->lane_queued_count(PlaybackLane::Speech) == 0) std::this_thread::yield();

        // Flags go up before the lanes are emptied, so a worker woken by an empty lane already
        // sees that it was cancelled.
        narration->store(true);
        quiz->store(true);
        turn->store(true);
        running->store(false);
        { auto dropped = std::move(capture); }
        { auto dropped = std::move(sender); }
        { auto dropped = std::move(receiver); }
        if (output_lost) {
            rig.host->stop(audio::StreamDirection::Output);
        } else {
            for (auto lane : {PlaybackLane::Narration, PlaybackLane::Speech, PlaybackLane::Chime})
                rig.output->flush_lane(lane);
        }
        // Joining on another thread lets the test put a limit on the wait and name the problem.
        auto joined = std::async(std::launch::async, [&workers] { live::join_workers(workers); });
        ASSERT_EQ(joined.wait_for(60s), std::future_status::ready) << "a worker is still waiting";
        EXPECT_TRUE(workers.empty());
    }
}

}  // namespace
