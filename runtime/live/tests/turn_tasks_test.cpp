/*
 * Covers the short tasks around a turn: the acknowledgement chosen from the transcript and spoken
 * after a pause, the timer, the resume announcement and the engine warm-up. The acknowledgement
 * takes its pause as a function, so the tests count waiting time instead of spending it and can
 * change the rig at an exact step. It reads the transcript from a slot shared by the whole
 * process, which a test fills beforehand.
 */
#include <gtest/gtest.h>

#include <thread>

#include "runtime/live/testing.h"
#include "runtime/live/tests/live_fixtures.h"
#include "stt/tests/fake_transcriber.h"
#include "testsupport/testsupport.h"

namespace {

using namespace std::chrono_literals;
using audio::PlaybackLane;
using live::test::SpeechRig;

TEST(Acknowledgement, TheReplyComesFromTheFirstTriggeredGroupByTurn) {
    struct Row {
        const char* transcript;
        std::uint64_t turn;
        std::string reply;
    };
    // The transcript picks the group and the turn picks the reply within it: the moon question
    // gets different replies at turns 12 and 17. Matching ignores case, and where "example" stands
    // beside an earlier trigger, as at turns 3 and 4, the earlier group wins. An empty transcript
    // still gets a reply.
    const Row rows[] = {
        {"Can you give me an analogy?", 7, "Sure, let me pull up a fresh example."},
        {"why does the moon glow", 12, "Let me think about that."},
        {"why does the moon glow", 17, "Just a moment on that."},
        {"I don't understand this example", 3, "Got what you mean, one sec."},
        {"You get me? Another EXAMPLE please", 4, "Yeah, I hear you, let me think."},
        {"what im saying is", 5, "Got what you mean, one sec."},
        {"Give me an Example", 8, "Let me think of a good example."},
        {"", 1, "Good point, let me check."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.transcript);
        EXPECT_EQ(live::acknowledgement_reply(row.transcript, row.turn), row.reply);
    }
}

// Runs the acknowledgement with pauses that only count, calling `at_pause` before each.
std::size_t acknowledge(SpeechRig& rig, std::uint64_t turn, live::CancelFlag cancel,
                        const std::function<void(std::size_t)>& at_pause = {}) {
    std::size_t pauses = 0;
    live::testing::speak_acknowledgement_task_with({std::move(cancel), rig.voice, turn},
                                                   [&](std::chrono::milliseconds step) {
                                                       // Each pause stands for 50 ms, so the returned count
                                                       // times 50 is the time the task would have waited.
                                                       EXPECT_EQ(step, 50ms);
                                                       ++pauses;
                                                       // What the callback changes is seen by the task's
                                                       // check after this pause. The test for empty is
                                                       // needed because calling an empty std::function
                                                       // throws.
                                                       if (at_pause) at_pause(pauses);
                                                   });
    return pauses;
}

TEST(Acknowledgement, SaysTheReplyForThisTurnsTranscriptAfterNineHundredFiftyMilliseconds) {
    struct Row {
        const char* name;
        std::uint64_t slot_turn;
        std::uint64_t turn;
        std::string reply;
    };
    // Both rows store the same analogy question. In the second it belongs to turn 11 while turn 12
    // is acknowledged, so it is not used and the reply is the one turn 12 gets for a transcript
    // without a trigger.
    const Row rows[] = {
        {"the slot holds this turn", 7, 7, "Sure, let me pull up a fresh example."},
        {"the slot holds another turn", 11, 12, "Let me think about that."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        live::store_latest_transcript(row.slot_turn, "Could you use an ANALOGY for this?");
        SpeechRig rig;
        // 19 pauses of 50 ms make the 950 ms.
        EXPECT_EQ(acknowledge(rig, row.turn, live::new_cancel_flag()), 19u);
        EXPECT_EQ(rig.runs(), live::test::runs_for(row.reply));
    }
}

TEST(Acknowledgement, NothingIsSaidOnceTheAnswerSpeaksOrTheTurnIsCancelled) {
    live::store_latest_transcript(7, "analogy");
    {
        SCOPED_TRACE("the answer's first clip arrives at 400 ms");
        SpeechRig rig;
        std::size_t pauses = acknowledge(rig, 7, live::new_cancel_flag(), [&](std::size_t n) {
            // The eighth pause ends at 8 * 50 = 400 ms. The clip is queued for the same turn, 7,
            // as the answer's would be.
            if (n == 8)
                (void)rig.output->enqueue_clip(PlaybackLane::Speech, 7, audio::Trace::Off,
                                               std::vector<float>(480, 0.1f), 24000);
        });
        // Exactly 8 means that the task looks at the lane after each pause and gives up at once,
        // without sitting out the remaining 11.
        EXPECT_EQ(pauses, 8u);
        EXPECT_TRUE(rig.runs().empty());
    }
    {
        SCOPED_TRACE("the turn is cancelled");
        SpeechRig rig;
        auto cancel = live::new_cancel_flag();
        std::size_t pauses = acknowledge(rig, 7, cancel, [&](std::size_t n) {
            // Raised during the third pause, and the count stays at 3, so the flag too is checked
            // before another pause begins.
            if (n == 3) cancel->store(true);
        });
        EXPECT_EQ(pauses, 3u);
        EXPECT_TRUE(rig.runs().empty());
    }
}

TEST(Timer, SendsItsEventStampedWithBookAndGeneration) {
    for (auto kind : {live::TimerKind::Hold, live::TimerKind::Clear}) {
        auto [sender, receiver] = base::make_channel<live::WorkerMessage>();
        // The job lists 7, 4, 2, while the message shows book 4 and generation 2 first and puts
        // the 7 inside the event.
        live::timer_task({std::move(sender), 1ms, 7, 4, 2, kind});
        EXPECT_EQ(live::test::drain(receiver),
                  std::vector<std::string>{kind == live::TimerKind::Hold ? "Event(4, 2, TimerFired(7))"
                                                                         : "Event(4, 2, ClearPending(7))"});
    }
}

TEST(ResumeAnnouncement, ResumesOnceHeardEvenWhenSpeakingFailsUnlessCancelled) {
    const std::string text = "Back to the page.";
    {
        SCOPED_TRACE("spoken");
        SpeechRig rig;
        auto [sender, receiver] = base::make_channel<live::WorkerMessage>();
        // On its own thread, because the task waits for the lane that this thread plays out
        // further down.
        std::thread body(live::announce_resume_task, live::ResumeAnnouncementJob{std::move(sender), text, rig.voice,
                                                                                 live::new_cancel_flag(), 9, 4, 2});
        while (rig.output->lane_queued_count(PlaybackLane::Speech) == 0) std::this_thread::yield();
        EXPECT_EQ(live::test::next_message(receiver, 200ms), "");  // not before it has been heard
        ASSERT_TRUE(rig.play_out(PlaybackLane::Speech));
        EXPECT_EQ(live::test::next_message(receiver), "Event(4, 2, ResumeReady(9))");
        body.join();
        EXPECT_EQ(rig.runs(), live::test::runs_for(text));
    }
    {
        SCOPED_TRACE("speaking fails");
        SpeechRig rig;
        // With the first run failing nothing is queued, so there is no playback to wait for. The
        // resume event still goes out, so a broken voice cannot hold the resume back.
        rig.model->fail_on_run = 0;
        auto [sender, receiver] = base::make_channel<live::WorkerMessage>();
        live::announce_resume_task({std::move(sender), text, rig.voice, live::new_cancel_flag(), 9, 4, 2});
        EXPECT_EQ(live::test::drain(receiver), std::vector<std::string>{"Event(4, 2, ResumeReady(9))"});
    }
    {
        SCOPED_TRACE("cancelled");
        SpeechRig rig;
        auto cancel = live::new_cancel_flag();
        // Raised before the task starts; unlike a failure, a cancel also suppresses the resume
        // event.
        cancel->store(true);
        auto [sender, receiver] = base::make_channel<live::WorkerMessage>();
        live::announce_resume_task({std::move(sender), text, rig.voice, cancel, 9, 4, 2});
        EXPECT_EQ(live::test::drain(receiver), std::vector<std::string>{});
    }
}

TEST(EngineWarmUp, RunsTheVoiceTheRecognizerAndTheConnectionOnce) {
    SpeechRig rig;
    auto transcriber = std::make_shared<FakeTranscriber>();
    testsupport::LoopbackServer server;
    server.route("GET", "/models",
                 [](const testsupport::HttpRequest&) { return testsupport::HttpReply::json(200, R"({"data":[]})"); });
    auto client = llm::new_llm_client({.base_url = server.base_url(), .access_token = "token", .model = "m"});
    auto prewarm = live::start_prewarm_thread({rig.voice->tts, transcriber, client});
    ASSERT_TRUE(prewarm);
    // The counts below are read only after the join, when the warm-up's work is complete, so no
    // polling is needed for the request.
    prewarm->join();
    EXPECT_EQ(rig.runs(), live::test::runs_for("Ready, let's begin."));
    // One decode of 16000 samples is the recognizer's entire warm-up.
    EXPECT_EQ(transcriber->decoded_lengths, std::vector<std::size_t>{16000});
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(rig.output->lane_queued_count(PlaybackLane::Speech), 0u);  // warmed, never played
}

}  // namespace
