/*
 * Feeds scripted capture messages to the speech recognition loop and compares the worker messages
 * it sends with expected text. Most tests go through run_queued, which queues all inputs before
 * the loop starts, so the batches it forms follow from the order of the inputs and not from
 * timing. The fake transcriber answers with the number of samples it was given, so a transcript's
 * text tells which frames were decoded together. The last test runs the loop on its own thread and
 * checks two separate ways of ending it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "runtime/live/tests/live_fixtures.h"
#include "runtime/live/testing.h"
#include "stt/tests/fake_transcriber.h"
#include "testsupport/testsupport.h"

namespace {

using namespace std::chrono_literals;
using audio::CaptureKind;
using audio::CaptureMessage;

// Says how many samples each decode was given, so a transcript shows the batch it came from.
std::shared_ptr<FakeTranscriber> counting_transcriber() {
    auto transcriber = std::make_shared<FakeTranscriber>();
    transcriber->hear = [](std::span<const float> samples) { return "heard " + std::to_string(samples.size()); };
    return transcriber;
}

// A quiet tone: loud enough to be decoded at the end, too faint to be taken for speech.
std::vector<float> frames(std::size_t count) {
    // A frame is 160 samples here, so the 30 frames of one Samples message make 30 * 160 = 4800,
    // the unit in which the expected transcripts count.
    std::vector<float> samples(count * 160);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.01f * std::sin(0.05f * static_cast<float>(i));
    return samples;
}

CaptureMessage begin(std::uint64_t turn) { return {CaptureKind::Start, turn, {}}; }
CaptureMessage samples(std::uint64_t turn) { return {CaptureKind::Samples, turn, frames(30)}; }  // 4800 samples
CaptureMessage end(std::uint64_t turn) { return {CaptureKind::End, turn, {}}; }

// The tutor endpoint, counting the warm-ups it receives.
struct TutorServer {
    TutorServer() {
        server.route("GET", "/models", [](const testsupport::HttpRequest&) {
            return testsupport::HttpReply::json(200, R"({"data":[]})");
        });
    }
    std::shared_ptr<llm::LlmClient> client() const {
        return llm::new_llm_client({.base_url = server.base_url(), .access_token = "token", .model = "m"});
    }
    // Warm-ups run on detached threads: wait until `count` have arrived.
    std::size_t warm_ups_after_waiting_for(std::size_t count) const {
        testsupport::poll_until([&] { return server.requests().size() >= count; });
        // Returns the real number rather than `count`, so too few requests after the wait, or
        // extra ones already there, fail the caller's comparison.
        return server.requests().size();
    }
    testsupport::LoopbackServer server;
};

struct Outcome {
    std::vector<std::string> messages;
    // Counts attempts: the hook raises it before opening, so a session that fails to open is
    // counted too.
    int sessions_opened = 0;
};

// Queues every input, drops the microphone's sender and runs the loop on this thread until it ends.
Outcome run_queued(std::vector<CaptureMessage> inputs, const std::filesystem::path& vad_model,
                   std::shared_ptr<llm::LlmClient> llm = nullptr) {
    auto [capture, input] = base::make_channel<CaptureMessage>();
    auto [sender, receiver] = base::make_channel<live::WorkerMessage>();
    for (auto& message : inputs) capture.send(std::move(message));
    { auto dropped = std::move(capture); }

    Outcome outcome;
    live::testing::SessionOps ops;
    // Counts the call, then opens the real session, so the rows below run against the real voice
    // model.
    ops.open = [&outcome](stt::SpeechRecognizer recognizer, const stt::VadSettings& settings) {
        ++outcome.sessions_opened;
        return stt::open_speech_session(std::move(recognizer), settings);
    };
    // The running flag stays true throughout, so only the dropped microphone sender can end the
    // loop, and it does so after the queued messages have been taken.
    live::RecognitionWorker worker{std::move(input),   std::move(sender),
                                   {vad_model, 0.35f}, std::make_shared<std::atomic<bool>>(true),
                                   std::move(llm),     counting_transcriber()};
    live::testing::speech_recognition_loop_with(std::move(worker), ops);
    outcome.messages = live::test::drain(receiver);
    return outcome;
}

TEST(RecognitionLoop, QueuedInputsGiveTheirTurnsTranscripts) {
    struct Row {
        const char* name;
        std::vector<CaptureMessage> inputs;
        std::vector<std::string> messages;
        int sessions;
    };
    std::vector<Row> rows;
    // The Begin of turn 4 ends the batch of two frames, hence the partial with 2 * 4800 = 9600.
    // Turn 3 never gets a final, and its late frame and End are ignored because turn 4 is open by
    // then.
    rows.push_back({"a Begin replaces the open session; the batch before its End gets no partial",
                    {begin(3), samples(3), samples(3), begin(4), samples(3), end(3), samples(4), end(4)},
                    {R"(PartialTranscript(3, "heard 9600"))", R"(FinalTranscript(4, "heard 4800"))"},
                    2});
    // 3 * 4800 = 14400. The End is found while the batch is being gathered, so only the final is
    // sent.
    rows.push_back({"frames queued before their End form one batch",
                    {begin(5), samples(5), samples(5), samples(5), end(5)},
                    {R"(FinalTranscript(5, "heard 14400"))"},
                    1});
    // The frame of turn 6 adds nothing to the count: the partial and the final both decode the
    // 9600 samples of turn 5.
    rows.push_back({"a frame of another turn ends the batch and is dropped on the next pass",
                    {begin(5), samples(5), samples(5), samples(6), end(5)},
                    {R"(PartialTranscript(5, "heard 9600"))", R"(FinalTranscript(5, "heard 9600"))"},
                    1});
    // The End of turn 2 still cuts the batch, which is why a partial appears before the final of
    // turn 1.
    rows.push_back({"an End of another turn leaves the open session alone",
                    {begin(1), samples(1), end(2), end(1)},
                    {R"(PartialTranscript(1, "heard 4800"))", R"(FinalTranscript(1, "heard 4800"))"},
                    1});
    // Only turn 2 is ever opened, and it holds no audio. Its final is still sent, with empty text
    // instead of the fake's "heard 0".
    rows.push_back({"samples outside a session and an End without one are dropped",
                    {samples(1), end(1), begin(2), end(2), samples(2), end(2)},
                    {R"(FinalTranscript(2, ""))"},
                    1});
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        Outcome outcome = run_queued(std::move(row.inputs), silero_model());
        EXPECT_EQ(outcome.messages, row.messages);
        EXPECT_EQ(outcome.sessions_opened, row.sessions);
    }
}

TEST(RecognitionLoop, EveryBeginWarmsTheTutorConnectionOnce) {
    TutorServer tutor;
    Outcome outcome = run_queued({begin(3), samples(3), begin(4), end(4)}, silero_model(), tutor.client());
    EXPECT_EQ(outcome.sessions_opened, 2);
    EXPECT_EQ(tutor.warm_ups_after_waiting_for(2), 2u);
}

TEST(RecognitionLoop, AVoiceModelThatCannotLoadFailsTheTurnAndDropsItsAudio) {
    TutorServer tutor;
    testsupport::TempDir dir;
    // Nothing creates this file in the temporary directory, so opening the session fails. One
    // message for two frames and an End shows that the failure is reported once per turn, not once
    // per input.
    Outcome outcome = run_queued({begin(7), samples(7), samples(7), end(7)}, dir / "missing.onnx", tutor.client());
    EXPECT_EQ(outcome.messages, std::vector<std::string>{R"(MicrophoneFailed(7, "failed to create Silero VAD"))"});
    EXPECT_EQ(tutor.warm_ups_after_waiting_for(1), 1u);  // the warm-up runs even though the session failed
}

bool ends_soon(const live::WorkerThread& thread) {
    return testsupport::poll_until([&] { return thread.finished(); });
}

TEST(RecognitionThread, EndsWhenTheFlagIsClearedOrTheMicrophoneIsGone) {
    // Each round leaves the other cause untouched: with the flag cleared `capture` stays alive,
    // and with the sender dropped the flag stays true.
    for (bool clear_flag : {true, false}) {
        SCOPED_TRACE(clear_flag ? "flag cleared" : "sender dropped");
        auto [capture, input] = base::make_channel<CaptureMessage>();
        auto [sender, receiver] = base::make_channel<live::WorkerMessage>();
        auto running = std::make_shared<std::atomic<bool>>(true);
        capture.send(begin(1));
        capture.send(samples(1));
        auto thread = live::start_speech_recognition_thread(
            {std::move(input), std::move(sender), {silero_model(), 0.35f}, running, nullptr, counting_transcriber()});
        ASSERT_TRUE(thread);
        // The partial of turn 1 shows the session is open and the loop is waiting for input.
        EXPECT_EQ(live::test::next_message(receiver), R"(PartialTranscript(1, "heard 4800"))");
        if (clear_flag) {
            running->store(false);
        } else {
            // The local takes the sender over and dies at the closing brace, which closes the
            // channel.
            auto dropped = std::move(capture);
        }
        EXPECT_TRUE(ends_soon(*thread));
        thread->join();
        EXPECT_EQ(live::test::drain(receiver), std::vector<std::string>{});  // no transcript for the open turn
    }
}

}  // namespace
