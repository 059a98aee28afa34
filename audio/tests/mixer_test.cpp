/*
 * Checks opening an output stream and mixing clips on its lanes, from single samples up to races
 * between threads. Most tests queue clips, change a control such as speed, hold or volume, render
 * an exact number of frames by hand, then compare samples and events. Reading the events also
 * removes them, so each check sees only what happened since the previous one. Since nothing plays
 * until a render call, a wait for an idle lane needs another thread, an already empty lane or an
 * ended stream. The later tests use threads for such waits.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "audio/testing.h"
#include "mixer_fixture.h"

namespace {

using audio::ClipEvent;
using audio::ClipEventKind;
using audio::PlaybackLane;
using audio_test::ManualOutput;

constexpr ClipEvent started(PlaybackLane lane, std::uint64_t id) { return {ClipEventKind::Started, lane, id}; }
constexpr ClipEvent finished(PlaybackLane lane, std::uint64_t id) { return {ClipEventKind::Finished, lane, id}; }
// Drained belongs to the lane and not to a clip, so its id is 0.
constexpr ClipEvent drained(PlaybackLane lane) { return {ClipEventKind::Drained, lane, 0}; }

std::vector<float> constant(std::size_t n, float value) { return std::vector<float>(n, value); }

TEST(OpenAudioOutput, DeviceFailuresGiveTheirTexts) {
    struct Row {
        const char* name;
        // nullopt stands for a host with no output device at all.
        std::optional<audio::ManualDevice> device;
        const char* expected;
    };
    // The rows follow the stages of opening: find the device, read its config, check format and
    // rate, build the stream, start it. The start of the text tells which stage failed. The last
    // two rows set only an error and rely on the default config being usable, or they would fail
    // earlier.
    const Row rows[] = {
        {"no device", std::nullopt, "no output device"},
        {"config unreadable", audio::ManualDevice{.config = base::fail("device busy")}, "default output config: device busy"},
        {"16-bit device", audio::ManualDevice{.config = audio::DeviceConfig{2, 48000, audio::SampleFormat::I16}},
         "output format I16 not supported (need f32)"},
        {"rate 0", audio::ManualDevice{.config = audio::DeviceConfig{2, 0, audio::SampleFormat::F32}},
         "default output config: the device reports no channels or no sample rate"},
        {"build fails", audio::ManualDevice{.build_error = "device vanished"}, "build output stream: device vanished"},
        {"start fails", audio::ManualDevice{.start_error = "device busy"}, "start output stream: device busy"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        audio::ManualAudioHost host(row.device, std::nullopt);
        auto opened = audio::open_audio_output(host);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().render(), row.expected);
        std::vector<float> buffer(4);
        EXPECT_FALSE(host.render(buffer));  // no stream left running
    }
}

// A missing name is no reason to refuse the device: the open succeeds with a placeholder. The rate
// and channel count checked here are the defaults of ManualDevice.
TEST(OpenAudioOutput, UnreadableNameIsUnknown) {
    audio::ManualAudioHost host(audio::ManualDevice{.name = std::nullopt}, std::nullopt);
    auto opened = audio::open_audio_output(host);
    ASSERT_TRUE(opened);
    EXPECT_EQ((*opened)->device_name(), "unknown");
    EXPECT_EQ((*opened)->sample_rate(), 48000u);
    EXPECT_EQ((*opened)->channels(), 2u);
}

// The empty clip still takes up one frame, so the next clip begins at frame 1 and its 0.5 is the
// second sample. Two rendered frames play only one of that clip's three samples, which is why it
// has a Started but no Finished event.
TEST_F(ManualOutput, ZeroLengthClipStartsAndFinishesInOneFrameAsOneZeroSample) {
    const auto id = enqueue(PlaybackLane::Speech, {});
    const auto speech = enqueue(PlaybackLane::Speech, constant(3, 0.5f));
    EXPECT_EQ(render(2), (std::vector<float>{0.0f, 0.5f}));
    EXPECT_EQ(events(), (std::vector<ClipEvent>{started(PlaybackLane::Speech, id), finished(PlaybackLane::Speech, id),
                                                started(PlaybackLane::Speech, speech)}));
}

// A clip ends in the frame that moves its position to or past its length, so it lasts samples /
// speed frames: 1000 / 1.25 = 800 and 48000 / 1.5 = 32000. The chime lane advances one sample per
// frame at any speed.
TEST_F(ManualOutput, ClipFinishesAfterTheFramesItsSpeedImplies) {
    struct Row {
        const char* name;
        PlaybackLane lane;
        float speed;
        std::size_t samples;
        std::size_t frames;
    };
    const Row rows[] = {
        {"speech lane at 1.25", PlaybackLane::Speech, 1.25f, 1000, 800},
        {"narration lane at 1.5: one second in two thirds", PlaybackLane::Narration, 1.5f, 48000, 32000},
        {"chime lane ignores speed", PlaybackLane::Chime, 1.5f, 48000, 48000},
        {"normal speed", PlaybackLane::Narration, 1.0f, 480, 480},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one output, so each sets its own speed and must leave its lane empty for
        // the next.
        output->set_playback_speed(row.speed);
        const auto id = enqueue(row.lane, constant(row.samples, 0.25f));
        std::size_t frames = 0;
        bool done = false;
        // The bound ends the loop if Finished never arrives; the frame count check then fails.
        while (!done && frames < 2 * row.samples) {
            // One frame at a time, with the events read after each, pins Finished to an exact
            // frame.
            render(1);
            ++frames;
            for (const ClipEvent& e : events()) done = done || e == finished(row.lane, id);
        }
        EXPECT_EQ(frames, row.frames);
        EXPECT_EQ(output->lane_queued_count(row.lane), 0u);
    }
}

TEST_F(ManualOutput, InterpolatesBetweenSamplesAtFractionalPositions) {
    output->set_playback_speed(1.25f);
    enqueue(PlaybackLane::Speech, {0.0f, 0.4f, 0.8f, 0.4f});
    // Positions 0, 1.25, 2.5; then 3.75 reads past the end, where b = a.
    EXPECT_EQ(render(4), (std::vector<float>{0.0f, 0.5f, 0.6f, 0.4f}));
}

TEST_F(ManualOutput, HeldLaneResumesFromTheSamePositionWithoutEvents) {
    output->set_playback_speed(1.25f);
    // With notification on, a held lane wrongly treated as dry would add Drained events to the
    // check below.
    output->set_lane_drain_notify(PlaybackLane::Narration, audio::Switch::On);
    std::vector<float> clip = {0.0f, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f};
    const auto id = enqueue(PlaybackLane::Narration, clip);
    render(2);  // positions 0 and 1.25; next is 2.5
    output->hold_narration_lane(audio::Switch::On);
    EXPECT_EQ(render(50), constant(50, 0.0f));
    EXPECT_EQ(events(), (std::vector<ClipEvent>{started(PlaybackLane::Narration, id)}));
    output->hold_narration_lane(audio::Switch::Off);
    const auto resumed = render(1);
    // Position 2.5 lies midway between 0.2 and 0.3. Had the hold let the position run on, the 50
    // silent frames would have used up the 8-sample clip.
    EXPECT_FLOAT_EQ(resumed[0], 0.25f);
    EXPECT_TRUE(events().empty());
}

TEST_F(ManualOutput, FlushOfAHeldLaneDropsItsClipAndQueue) {
    const auto first = enqueue(PlaybackLane::Narration, constant(100, 0.5f));
    enqueue(PlaybackLane::Narration, constant(100, 0.5f));
    render(10);
    output->hold_narration_lane(audio::Switch::On);
    output->flush_lane(PlaybackLane::Narration);
    // The count falls to 0 in the flush call itself, before any callback has run.
    EXPECT_EQ(output->lane_queued_count(PlaybackLane::Narration), 0u);
    // The callback carries out the flush even though the lane is held; the wait below relies on
    // this frame, as no other thread renders.
    render(1);
    output->wait_lane_flushed(PlaybackLane::Narration);  // already carried out: returns at once
    output->hold_narration_lane(audio::Switch::Off);
    EXPECT_EQ(render(5), constant(5, 0.0f));
    // A flushed clip gets no Finished event, and the second clip never got as far as Started.
    EXPECT_EQ(events(), (std::vector<ClipEvent>{started(PlaybackLane::Narration, first)}));
    EXPECT_TRUE(output->wait_lane_idle(PlaybackLane::Narration));
}

TEST_F(ManualOutput, MuteFadesOnlyTheNarrationLaneWithin480Frames) {
    // Both clips outlast the 972 frames rendered here, so a change in level can come only from the
    // fade. Together they give 0.5 + 0.25 = 0.75.
    enqueue(PlaybackLane::Narration, constant(5000, 0.5f));
    enqueue(PlaybackLane::Speech, constant(5000, 0.25f));
    render(10);
    output->mute_output(7);
    EXPECT_EQ(output->mute_token(), 7u);
    // One frame more than the fade lasts, so the last sample shows the settled level.
    const auto fading = render(481);
    // The fade starts in the first frame after the mute, but with a small step. An even ramp of
    // 480 steps would give 0.5 * 479 / 480 + 0.25, about 0.749.
    EXPECT_LT(fading[0], 0.75f);
    EXPECT_GT(fading[0], 0.74f);
    EXPECT_NEAR(fading[479], 0.25f, 1e-5f);
    EXPECT_EQ(fading[480], 0.25f);  // lane 0 silent, lane 1 at full level
    output->unmute_output();
    const auto back = render(481);
    // Unmuting ramps back up over the same 480 frames instead of jumping to full level.
    EXPECT_NEAR(back[479], 0.75f, 1e-5f);
    EXPECT_EQ(back[480], 0.75f);
}

TEST_F(ManualOutput, VolumeIsClampedAndNeverNonFinite) {
    struct Row {
        const char* name;
        float set;
        float stored;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // The order matters: NaN leaves the stored volume alone, so its row expects the 1.5 set by the
    // row before it.
    const Row rows[] = {
        {"3.0 is stored as 2.0", 3.0f, 2.0f},     {"-1.0 is stored as 0.0", -1.0f, 0.0f},
        {"+inf is stored as 2.0", inf, 2.0f},     {"-inf is stored as 0.0", -inf, 0.0f},
        {"1.5 is kept", 1.5f, 1.5f},              {"NaN keeps the last volume", std::nanf(""), 1.5f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        output->set_output_volume(row.set);
        EXPECT_EQ(output->output_volume(), row.stored);
    }
    output->set_output_volume(2.0f);
    enqueue(PlaybackLane::Speech, {1.0f, -1.0f, 0.25f});
    // At volume 2.0 the samples become 2.0, -2.0 and 0.5, and the mix is then limited to the range
    // -1 to 1.
    EXPECT_EQ(render(3), (std::vector<float>{1.0f, -1.0f, 0.5f}));
}

// A speed of 0 would leave a clip at the same position for ever, and a negative one would move it
// backwards. Such values are dropped, not clamped, so the last good speed of 1.25 stays.
TEST_F(ManualOutput, SpeedIgnoresValuesThatCouldStallOrReverseTheLane) {
    const float inf = std::numeric_limits<float>::infinity();
    output->set_playback_speed(1.25f);
    for (float bad : {std::nanf(""), inf, -inf, 0.0f, -1.0f}) {
        SCOPED_TRACE(bad);
        output->set_playback_speed(bad);
        EXPECT_EQ(output->playback_speed(), 1.25f);
    }
}

TEST_F(ManualOutput, DrainedEveryBufferWhileIdleAndNoneWhileHeld) {
    output->set_lane_drain_notify(PlaybackLane::Narration, audio::Switch::On);
    render(4);
    render(4);
    // Each render call is one buffer, so an idle lane reports once per call and not once per
    // frame.
    EXPECT_EQ(events(), (std::vector<ClipEvent>{drained(PlaybackLane::Narration), drained(PlaybackLane::Narration)}));
    output->hold_narration_lane(audio::Switch::On);
    render(4);
    EXPECT_TRUE(events().empty());
    output->hold_narration_lane(audio::Switch::Off);
    const auto id = enqueue(PlaybackLane::Narration, constant(2, 0.1f));
    render(4);  // finishes in this buffer, then runs dry
    // The order within one buffer is fixed: the clip starts, finishes after 2 of the 4 frames, and
    // only then is the lane reported dry.
    EXPECT_EQ(events(), (std::vector<ClipEvent>{started(PlaybackLane::Narration, id), finished(PlaybackLane::Narration, id),
                                                drained(PlaybackLane::Narration)}));
}

// One id counter serves all the lanes. The 100 samples at 24 kHz become 200 at the device's 48
// kHz, so the speech clip must still be playing after 199 frames and finish in the 200th.
TEST_F(ManualOutput, ClipIdsCountUpAcrossLanesAndTwentyFourKilohertzDoubles) {
    EXPECT_EQ(enqueue(PlaybackLane::Speech, constant(100, 0.1f), 24000), 1u);
    EXPECT_EQ(enqueue(PlaybackLane::Chime, output->listen_chime()), 2u);
    EXPECT_EQ(enqueue(PlaybackLane::Narration, constant(1, 0.1f)), 3u);
    EXPECT_EQ(output->listen_chime().size(), 3360u);
    render(199);
    // Kept across both loops because events() empties the queue: a Finished event seen too early
    // would not come back in the second read.
    bool speech_done = false;
    for (const ClipEvent& e : events()) speech_done = speech_done || e == finished(PlaybackLane::Speech, 1);
    EXPECT_FALSE(speech_done);
    render(1);
    for (const ClipEvent& e : events()) speech_done = speech_done || e == finished(PlaybackLane::Speech, 1);
    EXPECT_TRUE(speech_done);
}

TEST_F(ManualOutput, StereoWritesEveryChannelAndAShortLastFrame) {
    open(2);
    enqueue(PlaybackLane::Speech, {0.5f, 0.25f, 0.125f});
    // Five samples are two full stereo frames and the first channel of a third. The fixture's
    // render() asks for whole frames only, so this test calls the host directly.
    std::vector<float> buffer(5, -9.0f);
    ASSERT_TRUE(host->render(buffer));
    EXPECT_EQ(buffer, (std::vector<float>{0.5f, 0.5f, 0.25f, 0.25f, 0.125f}));
}

// The rate is checked before the clip is counted, so a refused clip leaves the lane's count at 0.
TEST_F(ManualOutput, ZeroSampleRateNeverReachesTheResampler) {
    auto id = output->enqueue_clip(PlaybackLane::Speech, 0, audio::Trace::Off, constant(10, 0.1f), 0);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().render(), "clip sample rate must not be 0");
    EXPECT_EQ(output->lane_queued_count(PlaybackLane::Speech), 0u);
}

TEST_F(ManualOutput, StoppedStreamEndsWaitsInsteadOfHanging) {
    // Fill the lane, then block one more enqueue on the full queue until the device goes away.
    for (int i = 0; i < 512; ++i) enqueue(PlaybackLane::Speech, constant(10, 0.1f));
    std::atomic<bool> returned{false};
    // Starts out as a success, so the check after the join passes only if the thread has stored an
    // error.
    base::Result<std::uint64_t> blocked = std::uint64_t{0};
    std::thread producer([&] {
        blocked = output->enqueue_clip(PlaybackLane::Speech, 0, audio::Trace::Off, constant(10, 0.1f), 48000);
        returned = true;
    });
    // Gives the producer time to reach the full queue. If it starts late, the check below still
    // holds, since returned is then false too.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(returned.load());  // a running stream is waited on
    host->stop(audio::StreamDirection::Output);
    // Joining comes before reading blocked, which is not atomic.
    producer.join();
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().render(), "audio output stream has stopped");
    // Stopping does not empty the lane, and the refused clip was not added to the count.
    EXPECT_EQ(output->lane_queued_count(PlaybackLane::Speech), 512u);

    auto idle = output->wait_lane_idle(PlaybackLane::Speech);
    ASSERT_FALSE(idle);
    EXPECT_EQ(idle.error().render(), "audio output stream has stopped");
    // The narration lane has room, so this refusal comes from the stopped stream and not from a
    // full queue.
    EXPECT_FALSE(output->enqueue_clip(PlaybackLane::Narration, 0, audio::Trace::Off, constant(1, 0.1f), 48000));
}

// A device can go silent without reporting that it stopped. A stream that has made no callback for
// 2 s while someone waits answers as stopped, so the waits end; the manual stream here is never run.
TEST_F(ManualOutput, ASilentStreamEndsWaitsAsStopped) {
    for (int i = 0; i < 512; ++i) enqueue(PlaybackLane::Speech, constant(10, 0.1f));
    // Both waits run on another thread, one after the other, so that the test can give up on them
    // after 30 s.
    auto waits = std::async(std::launch::async, [&] {
        auto full = output->enqueue_clip(PlaybackLane::Speech, 0, audio::Trace::Off, constant(10, 0.1f), 48000);
        auto idle = output->wait_lane_idle(PlaybackLane::Speech);
        return std::make_pair(std::move(full), std::move(idle));
    });
    if (waits.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // Needed before FAIL returns: the destructor of a future from std::async blocks until its
        // task ends, so the test would hang there.
        host->stop(audio::StreamDirection::Output);  // lets the waits end, so the test can
        FAIL() << "the waits on a silent stream never ended";
    }
    auto [full, idle] = waits.get();
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().render(), "audio output stream has stopped");
    ASSERT_FALSE(idle);
    EXPECT_EQ(idle.error().render(), "audio output stream has stopped");
    // The enqueue that gave up left nothing behind in the lane.
    EXPECT_EQ(output->lane_queued_count(PlaybackLane::Speech), 512u);
    // The stream was never reported stopped: once it runs again, playback goes on.
    EXPECT_EQ(render(1), constant(1, 0.1f));
}

// A held lane keeps its clip while the callback goes on running, so a wait on it is no silent
// stream, however long the hold lasts.
TEST_F(ManualOutput, AWaitOnAHeldLaneOutlastsTheSilenceLimit) {
    output->hold_speech_lane(audio::Switch::On);
    enqueue(PlaybackLane::Speech, constant(10, 0.1f));
    // The held clip still counts as queued, so this wait cannot end before the hold is lifted.
    auto idle = std::async(std::launch::async, [&] { return output->wait_lane_idle(PlaybackLane::Speech); });
    // Three seconds, to go well past the 2 s after which a stream without callbacks counts as
    // stopped.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) {
        // Each call is a callback that shows the stream is alive, though the held lane makes no
        // progress. The pause between calls is about 5 ms, far below the limit.
        render(480);
        ASSERT_EQ(idle.wait_for(std::chrono::milliseconds(5)), std::future_status::timeout);
    }
    // The 10-sample clip fits in one 480-frame buffer; the loop goes on rendering until the
    // waiting thread has noticed and returned.
    output->hold_speech_lane(audio::Switch::Off);
    while (idle.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) render(480);
    EXPECT_TRUE(idle.get());
}

TEST_F(ManualOutput, StreamErrorsAreReportedAndPlaybackGoesOn) {
    enqueue(PlaybackLane::Speech, constant(4, 0.5f));
    // The capture must begin before the error is raised, or the message would go to the real
    // stderr.
    testing::internal::CaptureStderr();
    host->raise_error(audio::StreamDirection::Output, "buffer underrun");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "audio output error: buffer underrun\n");
    // An error, unlike a stop, leaves the stream and its clip in place: half of the 4 samples play
    // here.
    EXPECT_EQ(render(2), constant(2, 0.5f));
}

// Flushes race clips that finish and clips being added, on every lane. The count must end at 0 and
// every wait for an idle lane must end; the sanitizers watch the clip hand-offs.
TEST_F(ManualOutput, FlushRacingFinishingAndAddedClipsNeverLosesTheCount) {
    // Two flags, because the flusher has to end first while the device thread keeps rendering: the
    // final waits need callbacks to play what is left.
    std::atomic<bool> stop_render{false};
    std::atomic<bool> stop_flush{false};
    std::thread device([&] {
        std::vector<float> buffer(64);
        while (!stop_render.load()) host->render(buffer);
    });
    std::vector<std::thread> producers;
    for (std::size_t lane = 0; lane < audio::playback_lane_count; ++lane) {
        // lane is captured by value, since the loop variable changes while the threads run.
        producers.emplace_back([&, lane] {
            for (int i = 0; i < 400; ++i) {
                // The lengths cycle through 0, 13, 26 and so on up to 78 samples, so some clips
                // are empty and those of 65 and 78 cannot fit in one 64-frame buffer.
                auto id = output->enqueue_clip(static_cast<PlaybackLane>(lane), 0, audio::Trace::Off,
                                               constant(static_cast<std::size_t>(i % 7) * 13, 0.01f), 48000);
                ASSERT_TRUE(id);
                // At i = 0, 50, 100 and so on the producer waits for its own lane, so idle waits
                // also race with the flushes.
                if (i % 50 == 0) {
                    ASSERT_TRUE(output->wait_lane_idle(static_cast<PlaybackLane>(lane)));
                }
            }
        });
    }
    std::thread flusher([&] {
        std::uint64_t n = 0;
        while (!stop_flush.load()) {
            // Goes round the lanes in turn; n + 1 gives each flush a new id, starting at 1.
            output->flush_lane_with_id(static_cast<PlaybackLane>(n % audio::playback_lane_count), n + 1);
            // Reading events here makes the hand-off to this thread race with the callback as
            // well.
            std::vector<ClipEvent> drained_events;
            output->drain_playback_events(drained_events);
            ++n;
            std::this_thread::yield();
        }
    });
    for (auto& p : producers) p.join();
    stop_flush = true;
    flusher.join();
    for (std::size_t lane = 0; lane < audio::playback_lane_count; ++lane) {
        SCOPED_TRACE(lane);
        // No thread adds or flushes clips any more, so the count can only fall as the device
        // thread plays the rest.
        ASSERT_TRUE(output->wait_lane_idle(static_cast<PlaybackLane>(lane)));
        EXPECT_EQ(output->lane_queued_count(static_cast<PlaybackLane>(lane)), 0u);
    }
    // Only after the waits: without callbacks, a wait on a lane that still held clips would end
    // with an error. The join then makes sure that no render call is running when the output is
    // released.
    stop_render = true;
    device.join();
    output.reset();  // stop with clips possibly still in the played queue: freed, no deadlock
}

}  // namespace
