/*
 * Runs the tasks that speak a text (transition, quiz, voice preview, announcement) on a rig whose
 * voice model can be told to fail on a chosen run, and checks the model runs and the messages
 * sent. Transition and quiz speech report their end only when the speech lane has emptied, so
 * tests that reach that wait put the task on its own thread and then play the lane out, cancel or
 * stop the output. Tasks that fail on their first run have nothing to wait for and are called
 * directly.
 */
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

#include "testsupport/testsupport.h"

#include "runtime/live/tests/live_fixtures.h"

namespace {

using namespace std::chrono_literals;
using audio::PlaybackLane;
using live::test::SpeechRig;

// Two sentences let a test fail the second model run after the first has already queued a clip.
constexpr std::string_view two_sentences = "Hello there. The cat sat on the mat.";

// Waits until the body has queued every clip of its text on the speech lane.
void wait_until_spoken(SpeechRig& rig, std::size_t runs) {
    // `runs` is the number of model runs the whole text takes, as given by runs_for(text).size().
    // There is no time limit, so this suits only texts whose speaking succeeds and whose lane
    // nobody empties meanwhile.
    while (rig.runs().size() < runs || rig.output->lane_queued_count(PlaybackLane::Speech) == 0)
        std::this_thread::yield();
}

live::TransitionJob transition(SpeechRig& rig, live::WorkerSender sender, std::optional<std::int64_t> book,
                               live::CancelFlag cancel) {
    // The closing 2 and 9 come back in TransitionSpoken(2, 9). The book decides whether a failure
    // is reported at all.
    return {book, std::move(sender), std::string(two_sentences), rig.voice, std::move(cancel), 3, 2, 9};
}

TEST(SpokenTransition, AFailureWithABookIsReportedAndTheEndFollowsOnceTheLaneIsEmpty) {
    SpeechRig rig;
    rig.model->fail_on_run = 1;  // the first sentence is queued, the second fails
    auto [sender, receiver] = base::make_channel<live::WorkerMessage>();
    // The task blocks until the lane is empty, and this thread is the one that plays it out, so
    // the two cannot share a thread.
    std::thread body(live::speak_transition_task, transition(rig, std::move(sender), 4, live::new_cancel_flag()));

    EXPECT_EQ(live::test::next_message(receiver),
              R"(BookUi(4, {"Error":"Could not speak tutor transition: model run failed"}))");
    // The failure of the second sentence leaves the clip of the first in the lane.
    EXPECT_GT(rig.output->lane_queued_count(PlaybackLane::Speech), 0u);
    EXPECT_EQ(live::test::next_message(receiver, 200ms), "");  // the first sentence is still to be heard
    ASSERT_TRUE(rig.play_out(PlaybackLane::Speech));
    EXPECT_EQ(live::test::next_message(receiver), "TransitionSpoken(2, 9)");
    body.join();
    EXPECT_EQ(live::test::drain(receiver), std::vector<std::string>{});
}

TEST(SpokenTransition, AFailureWithoutABookOnlyEndsTheTransition) {
    SpeechRig rig;
    // Run 0 is the first one, so no clip is queued and the task can run on this thread without
    // waiting for playback. With no book to address, the error produces no BookUi message.
    rig.model->fail_on_run = 0;
    auto [sender, receiver] = base::make_channel<live::WorkerMessage>();
    live::speak_transition_task(transition(rig, std::move(sender), std::nullopt, live::new_cancel_flag()));
    EXPECT_EQ(live::test::drain(receiver), std::vector<std::string>{"TransitionSpoken(2, 9)"});
}

TEST(SpokenTransition, ACancelWhileItPlaysSendsNothing) {
    SpeechRig rig;
    auto [sender, receiver] = base::make_channel<live::WorkerMessage>();
    auto cancel = live::new_cancel_flag();
    std::thread body(live::speak_transition_task, transition(rig, std::move(sender), 4, cancel));
    wait_until_spoken(rig, live::test::runs_for(two_sentences).size());
    // Nobody plays the lane out in this test, so the flag alone can end the task's wait.
    cancel->store(true);
    body.join();
    EXPECT_EQ(live::test::drain(receiver), std::vector<std::string>{});
    EXPECT_GT(rig.output->lane_queued_count(PlaybackLane::Speech), 0u);  // it stopped waiting, not the lane
}

live::QuizSpeechJob quiz(SpeechRig& rig, live::WorkerSender sender, live::CancelFlag cancel) {
    // The 5 is the speech_id that the finished and failed messages carry.
    return {std::move(sender), std::string(two_sentences), rig.voice, std::move(cancel), 3, 5};
}

TEST(QuizSpeech, FinishesOnceTheLaneIsIdle) {
    SpeechRig rig;
    auto [sender, receiver] = base::make_channel<live::WorkerMessage>();
    std::thread body(live::speak_quiz_text_task, quiz(rig, std::move(sender), live::new_cancel_flag()));
    wait_until_spoken(rig, live::test::runs_for(two_sentences).size());
    // Emptying the lane is what releases the finished message; without it the task would go on
    // waiting and the join below would not return.
    ASSERT_TRUE(rig.play_out(PlaybackLane::Speech));
    EXPECT_EQ(live::test::next_message(receiver), R"(Ui({"QuizSpeechFinished":{"speech_id":5}}))");
    body.join();
    EXPECT_EQ(rig.runs(), live::test::runs_for(two_sentences));
}

TEST(QuizSpeech, AFailureIsReportedWithItsCauses) {
    {
        SCOPED_TRACE("the voice fails");
        SpeechRig rig;
        // The first run fails, so the lane stays empty. The single message also shows that no
        // finished message follows a failed one.
        rig.model->fail_on_run = 0;
        auto [sender, receiver] = base::make_channel<live::WorkerMessage>();
        live::speak_quiz_text_task(quiz(rig, std::move(sender), live::new_cancel_flag()));
        EXPECT_EQ(live::test::drain(receiver),
                  std::vector<std::string>{R"(Ui({"QuizSpeechFailed":{"speech_id":5,"error":"model run failed"}}))"});
    }
    {
        SCOPED_TRACE("the translation cannot reach the model");
        SpeechRig rig;
        // A narration language other than the text's makes the task translate first, which brings
        // the language model client into play.
        ASSERT_TRUE(tts::set_narration_language(*rig.voice->tts, "es"));
        testsupport::LoopbackServer server;
        server.stop();  // nobody answers
        // The copy shares the rig's tts, with the language set above, and differs only in its
        // client; rig.voice itself is left alone.
        auto voice = std::make_shared<live::VoiceContext>(*rig.voice);
        voice->llm = llm::new_llm_client({.base_url = server.base_url(), .access_token = "token", .model = "m"});
        auto [sender, receiver] = base::make_channel<live::WorkerMessage>();
        live::speak_quiz_text_task(
            {std::move(sender), std::string(two_sentences), voice, live::new_cancel_flag(), 3, 5});
        auto messages = live::test::drain(receiver);
        ASSERT_EQ(messages.size(), 1u);
        // The client's message, then its cause after ": ".
        EXPECT_TRUE(messages[0].starts_with(R"(Ui({"QuizSpeechFailed":{"speech_id":5,"error":"LLM request failed )"
                                            R"((network?): Failed to connect to 127.0.0.1 port )"))
            << messages[0];
    }
}

TEST(QuizSpeech, StoppedSpeechSendsNeitherFinishedNorFailed) {
    {
        SCOPED_TRACE("stopped while it plays");
        SpeechRig rig;
        auto cancel = live::new_cancel_flag();
        auto [sender, receiver] = base::make_channel<live::WorkerMessage>();
        std::thread body(live::speak_quiz_text_task, quiz(rig, std::move(sender), cancel));
        wait_until_spoken(rig, live::test::runs_for(two_sentences).size());
        // What stopping quiz speech does: raise the token, then stop the lane.
        cancel->store(true);
        rig.output->flush_lane(PlaybackLane::Speech);
        body.join();
        EXPECT_EQ(live::test::drain(receiver), std::vector<std::string>{});
    }
    {
        SCOPED_TRACE("stopped while its translation is on the way");
        SpeechRig rig;
        ASSERT_TRUE(tts::set_narration_language(*rig.voice->tts, "fr"));
        testsupport::LoopbackServer server;
        // Two signals fix the order of events: `asked` tells the test that the request has
        // arrived, and `stopped` tells the handler that the cancel has been raised.
        std::latch asked(1);
        std::promise<void> stopped;
        std::shared_future<void> stop_seen = stopped.get_future().share();
        server.route("POST", "/chat/completions", [&asked, stop_seen](const testsupport::HttpRequest&) {
            asked.count_down();
            // The limit keeps the server's handler from waiting for ever if the test never gets as
            // far as the stop.
            stop_seen.wait_for(10s);  // the reply comes only after the stop
            return testsupport::HttpReply::sse({R"({"choices":[{"delta":{"content":"Bonjour."}}]})"});
        });
        auto voice = std::make_shared<live::VoiceContext>(*rig.voice);
        voice->llm = llm::new_llm_client({.base_url = server.base_url(), .access_token = "token", .model = "m"});
        auto cancel = live::new_cancel_flag();
        auto [sender, receiver] = base::make_channel<live::WorkerMessage>();
        // The job type is spelled out because std::thread cannot deduce an argument from a bare
        // braced list.
        std::thread body(live::speak_quiz_text_task,
                         live::QuizSpeechJob{std::move(sender), std::string(two_sentences), voice, cancel, 3, 5});
        asked.wait();
        // Raised before the reply is released, so the flag is already up when the first line
        // reaches the client.
        cancel->store(true);
        stopped.set_value();  // the client sees the cancel at the reply's first line
        body.join();
        EXPECT_EQ(live::test::drain(receiver), std::vector<std::string>{});
        // The translated text never got to the voice model.
        EXPECT_TRUE(rig.runs().empty());
    }
}

TEST(QuizSpeech, AnOutputThatStoppedForGoodIsAFailureNotAFinish) {
    SpeechRig rig;
    auto [sender, receiver] = base::make_channel<live::WorkerMessage>();
    std::thread body(live::speak_quiz_text_task, quiz(rig, std::move(sender), live::new_cancel_flag()));
    wait_until_spoken(rig, live::test::runs_for(two_sentences).size());
    // Stopped only after the sentences have been through the model, so the error comes from the
    // wait for playback and not from speaking.
    rig.host->stop(audio::StreamDirection::Output);
    EXPECT_EQ(live::test::next_message(receiver),
              R"(Ui({"QuizSpeechFailed":{"speech_id":5,"error":"audio output stream has stopped"}}))");
    body.join();
}

TEST(VoicePreview, SpeaksItsWholeSentenceAndReportsAFailureOnlyOnStandardError) {
    {
        SpeechRig rig;
        // The preview does not wait for its clips to be heard, so it can run here without anyone
        // playing the lane.
        live::preview_voice_task({rig.voice, 3});
        EXPECT_EQ(rig.runs(), live::test::runs_for(live::voice_preview_text));
    }
    SpeechRig rig;
    rig.model->fail_on_run = 0;
    ::testing::internal::CaptureStderr();
    // The job carries no sender, so standard error is the only place for its failure. The capture
    // has to start before this call and be read after it.
    live::preview_voice_task({rig.voice, 3});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Voice preview failed: model run failed\n");
}

TEST(Announcement, SpeaksUnlessTheNarrationFlagIsRaised) {
    const std::string text = "Narration has finished for the selected section.";
    for (bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled ? "cancelled" : "spoken");
        SpeechRig rig;
        auto cancel = live::new_cancel_flag();
        cancel->store(cancelled);
        live::speak_announcement_task({rig.voice, text, cancel, 3});
        // An empty list means that a raised flag keeps the text from the voice model altogether,
        // not just from the lane.
        EXPECT_EQ(rig.runs(), cancelled ? std::vector<std::vector<std::int64_t>>{} : live::test::runs_for(text));
    }
}

}  // namespace
