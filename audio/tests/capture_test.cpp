/*
 * Tests microphone capture from the input callback to the messages an utterance produces. The
 * worker tests call run_pass() by hand, so which samples and which listening changes fall into one
 * pass is fixed and the expected messages are exact. The callback tests read the shared queue
 * directly. The OpenMicrophone tests go through open_microphone() with a manual host and wait for
 * messages with a timeout.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "audio/audio.h"
#include "audio/testing.h"
#include "audio/detail/capture.h"

namespace {

using audio::CaptureKind;
using audio::CaptureMessage;
using audio::detail::AfterPass;

// Gives each sample its own value, so a lost, repeated or reordered sample shows up in a
// comparison. Floats hold these small whole numbers exactly.
std::vector<float> counting(float from, std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = from + static_cast<float>(i);
    return v;
}

// One worker driven pass by pass, fed through the real input callback.
struct Worker {
    Worker(std::uint32_t rate, std::uint16_t channels)
        : shared(std::make_shared<audio::detail::CaptureShared>(rate)), callbacks(shared, channels) {
        auto [tx, rx] = base::make_channel<CaptureMessage>();
        receiver = std::move(rx);
        worker = std::make_unique<audio::detail::CaptureWorker>(shared, rate, std::move(tx));
    }
    // As MicCapture::start_listening does it.
    void listen(std::uint64_t id) {
        // The counter goes up on each listen, so a start remains visible even when listening is
        // back to 0 before the next pass.
        shared->listen_id = id;
        shared->starts += 1;
        shared->listening = 1;
    }
    void stop() { shared->listening = 0; }
    // Opens an utterance and forgets its first messages.
    void open(std::uint64_t id) {
        listen(id);
        worker->run_pass();
        messages();
    }
    // Takes what is waiting without blocking, so an empty result means the passes so far sent
    // nothing more.
    std::vector<CaptureMessage> messages() {
        std::vector<CaptureMessage> out;
        while (auto m = receiver.try_recv()) out.push_back(std::move(*m));
        return out;
    }

    std::shared_ptr<audio::detail::CaptureShared> shared;
    audio::detail::CaptureCallbacks callbacks;
    base::Receiver<CaptureMessage> receiver;
    std::unique_ptr<audio::detail::CaptureWorker> worker;
};

// Leaving out samples demands an empty list, which suits Start and End as well as a Samples
// message without audio.
void expect_message(const CaptureMessage& m, CaptureKind kind, std::uint64_t id, const std::vector<float>& samples = {}) {
    EXPECT_EQ(m.kind, kind);
    EXPECT_EQ(m.listen_id, id);
    EXPECT_EQ(m.samples, samples);
}

// The output is 16000 Hz, hence groups of 48000 / 16000 = 3 mono values.
TEST(CaptureWorker, StereoFortyEightKilohertzAveragesFramesAndGroupsOfThree) {
    Worker w(48000, 2);
    // Frame i carries (i, i + 2): its mono value is i + 1.
    std::vector<float> stereo;
    for (int i = 0; i < 8; ++i) {
        stereo.push_back(static_cast<float>(i));
        stereo.push_back(static_cast<float>(i + 2));
    }
    w.callbacks.capture(stereo);
    w.listen(4);
    EXPECT_EQ(w.worker->run_pass(), AfterPass::Sleep);
    auto first = w.messages();
    ASSERT_EQ(first.size(), 2u);
    expect_message(first[0], CaptureKind::Start, 4);
    expect_message(first[1], CaptureKind::Samples, 4, {2.0f, 5.0f});  // means of 1..3 and 4..6; 7 and 8 wait
    // This frame's mono value is 9, which completes the waiting group: (7 + 8 + 9) / 3 = 8. A
    // group may therefore span two passes.
    w.callbacks.capture(std::vector<float>{8.0f, 10.0f});
    w.worker->run_pass();
    auto second = w.messages();
    ASSERT_EQ(second.size(), 1u);
    expect_message(second[0], CaptureKind::Samples, 4, {8.0f});
}

TEST(CaptureWorker, UtteranceOpensWithExactlyTheLast150MillisecondsAndTheCurrentChunk) {
    Worker w(16000, 1);
    // At 16000 Hz, 150 ms is 2400 samples, so of these 3000 the worker keeps 600 to 2999.
    w.callbacks.capture(counting(0, 3000));
    w.worker->run_pass();
    EXPECT_TRUE(w.messages().empty());
    w.callbacks.capture(counting(3000, 10));
    w.listen(1);
    w.worker->run_pass();
    auto m = w.messages();
    ASSERT_EQ(m.size(), 2u);
    expect_message(m[0], CaptureKind::Start, 1);
    // The 2400 kept samples and the 10 new ones arrive as one run of 2410 starting at 600.
    expect_message(m[1], CaptureKind::Samples, 1, counting(600, 2410));
}

// The single Samples message shows that neither an End nor a second Start was sent for the quick
// stop and restart.
TEST(CaptureWorker, StopAndStartWithTheSameIdInOnePassKeepsTheUtterance) {
    Worker w(16000, 1);
    w.open(3);
    w.stop();
    w.listen(3);
    w.callbacks.capture(counting(1, 2));
    EXPECT_EQ(w.worker->run_pass(), AfterPass::Sleep);
    auto m = w.messages();
    ASSERT_EQ(m.size(), 1u);
    expect_message(m[0], CaptureKind::Samples, 3, {1.0f, 2.0f});
}

TEST(CaptureWorker, NewIdClosesTheOldUtteranceThenOpensWithoutPreRoll) {
    Worker w(16000, 1);
    w.callbacks.capture(counting(0, 100));
    w.worker->run_pass();  // pre-roll holds 100 samples
    w.open(1);
    // The id changes with no stop in between, so the worker itself has to close utterance 1.
    w.listen(2);
    w.callbacks.capture(counting(7, 2));
    // Audio already queued goes to the old utterance before its End. RunAgain tells the caller
    // that the new one still has to be opened, in another pass.
    EXPECT_EQ(w.worker->run_pass(), AfterPass::RunAgain);
    auto closing = w.messages();
    ASSERT_EQ(closing.size(), 2u);
    expect_message(closing[0], CaptureKind::Samples, 1, {7.0f, 8.0f});
    expect_message(closing[1], CaptureKind::End, 1);
    w.worker->run_pass();
    auto opening = w.messages();
    ASSERT_EQ(opening.size(), 2u);
    expect_message(opening[0], CaptureKind::Start, 2);
    // Empty, because 7 and 8 already went to utterance 1 and must not be sent twice.
    expect_message(opening[1], CaptureKind::Samples, 2);
}

// A tap of the key can start and stop listening before the worker looks: the utterance still
// opens and ends, once, or the transcript it waits for never comes.
TEST(CaptureWorker, AListenThatStartsAndStopsBetweenTwoPassesStillOpensAndEnds) {
    Worker w(16000, 1);
    w.callbacks.capture(counting(0, 100));
    w.worker->run_pass();  // pre-roll holds 100 samples
    w.listen(5);
    w.callbacks.capture(counting(100, 2));
    w.stop();
    EXPECT_EQ(w.worker->run_pass(), AfterPass::Sleep);
    auto m = w.messages();
    ASSERT_EQ(m.size(), 3u);
    expect_message(m[0], CaptureKind::Start, 5);
    // The 100 samples of pre-roll and the 2 captured during the tap come out together.
    expect_message(m[1], CaptureKind::Samples, 5, counting(0, 102));
    expect_message(m[2], CaptureKind::End, 5);
    // A further pass stays silent, which shows that the start was used up and does not reopen the
    // utterance.
    w.worker->run_pass();
    EXPECT_TRUE(w.messages().empty());
}

TEST(CaptureWorker, StopListeningSendsEnd) {
    Worker w(16000, 1);
    w.open(9);
    w.stop();
    w.worker->run_pass();
    auto m = w.messages();
    // With no audio waiting, End comes alone, without an empty Samples message before it.
    ASSERT_EQ(m.size(), 1u);
    expect_message(m[0], CaptureKind::End, 9);
}

TEST(CaptureCallbacks, SixteenBitFullScaleAndAFullQueueLosesTheOldest) {
    auto shared = std::make_shared<audio::detail::CaptureShared>(16000);
    audio::detail::CaptureCallbacks callbacks(shared, 1);
    // Samples are divided by 32768, so -32768 becomes exactly -1 and 16384 becomes 0.5.
    callbacks.capture(std::vector<std::int16_t>{-32768, 16384});
    float sample = 0;
    ASSERT_TRUE(shared->queue.try_pop(sample));
    EXPECT_EQ(sample, -1.0f);
    ASSERT_TRUE(shared->queue.try_pop(sample));
    EXPECT_EQ(sample, 0.5f);

    // Five samples too many push out 0 to 4, leaving 5 at the front.
    callbacks.capture(counting(0, 32005));  // two seconds hold 32000
    ASSERT_TRUE(shared->queue.try_pop(sample));
    EXPECT_EQ(sample, 5.0f);
}

// Each row breaks one step of opening and leaves the device's other settings at their working
// defaults, so the expected text belongs to that step.
TEST(OpenMicrophone, DeviceFailuresGiveTheirTexts) {
    struct Row {
        const char* name;
        std::optional<audio::ManualDevice> device;
        const char* expected;
    };
    const Row rows[] = {
        {"no device", std::nullopt, "no microphone found"},
        {"config unreadable", audio::ManualDevice{.config = base::fail("busy")}, "default input config: busy"},
        {"24-bit microphone", audio::ManualDevice{.config = audio::DeviceConfig{1, 48000, audio::SampleFormat::I24}},
         "mic format I24 not supported"},
        {"8-bit microphone", audio::ManualDevice{.config = audio::DeviceConfig{1, 8000, audio::SampleFormat::U8}},
         "mic format U8 not supported"},
        {"build fails", audio::ManualDevice{.build_error = "gone"}, "build input stream: gone"},
        {"start fails", audio::ManualDevice{.start_error = "busy"}, "start mic: busy"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        audio::ManualAudioHost host(std::nullopt, row.device);
        auto [tx, rx] = base::make_channel<CaptureMessage>();
        auto mic = audio::open_microphone(host, tx);
        ASSERT_FALSE(mic);
        EXPECT_EQ(mic.error().render(), row.expected);
    }
}

TEST(OpenMicrophone, ListensThroughTheWorkerAndDroppingTheHandleStopsIt) {
    audio::ManualAudioHost host(std::nullopt, audio::ManualDevice{.config = audio::DeviceConfig{1, 16000, audio::SampleFormat::I16}});
    auto [tx, rx] = base::make_channel<CaptureMessage>();
    auto mic = audio::open_microphone(host, std::move(tx));
    ASSERT_TRUE(mic) << mic.error().render();
    EXPECT_EQ((*mic)->sample_rate(), 16000u);
    // Ids count up from 1 whichever flag is passed.
    EXPECT_EQ((*mic)->begin_utterance(true), 1u);
    EXPECT_EQ((*mic)->begin_utterance(false), 2u);

    (*mic)->start_listening(11);
    // No pass is driven by hand here, so the test waits; the long limit matters only when
    // something is broken.
    auto start = rx.recv_for(std::chrono::seconds(10));
    ASSERT_TRUE(start);
    EXPECT_EQ(start->kind, CaptureKind::Start);
    EXPECT_EQ(start->listen_id, 11u);
    ASSERT_TRUE(host.capture(std::vector<std::int16_t>(160, 16384)));

    std::size_t heard = 0;
    // The 160 samples may be split over several messages, so their sizes are added up rather than
    // expecting one message.
    while (heard < 160) {
        auto m = rx.recv_for(std::chrono::seconds(10));
        ASSERT_TRUE(m);
        ASSERT_EQ(m->kind, CaptureKind::Samples);
        for (float s : m->samples) EXPECT_EQ(s, 0.5f);
        heard += m->samples.size();
    }
    EXPECT_EQ(heard, 160u);

    testing::internal::CaptureStderr();
    host.raise_error(audio::StreamDirection::Input, "overrun");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "mic error: overrun\n");

    mic->reset();  // still listening: the worker stops without an End
    while (auto m = rx.try_recv()) EXPECT_NE(m->kind, CaptureKind::End);
    // The sender was moved into open_microphone(), so the channel closes once the microphone has
    // let go of it.
    EXPECT_TRUE(rx.closed());
    EXPECT_FALSE(host.capture(std::vector<std::int16_t>(4)));  // the input stream is gone too
}

}  // namespace
