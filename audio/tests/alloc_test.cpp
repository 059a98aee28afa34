#include <gtest/gtest.h>

#include <vector>

#include "alloc_counter.h"
#include "audio/audio.h"
#include "audio/detail/capture.h"
#include "mixer_fixture.h"

namespace {

using audio::PlaybackLane;
using audio_test::CountAllocations;
using audio_test::ManualOutput;

// Every path of the render callback: clips starting and finishing on three lanes, a flush, a hold,
// ducking, drained reports. Not one allocation or free on the device thread.
TEST_F(ManualOutput, RenderCallbackNeverAllocates) {
    output->set_playback_speed(1.25f);
    output->set_lane_drain_notify(PlaybackLane::Chime, audio::Switch::On);
    for (int i = 0; i < 20; ++i) {
        enqueue(PlaybackLane::Narration, std::vector<float>(300, 0.1f));
        enqueue(PlaybackLane::Speech, std::vector<float>(200, 0.1f));
    }
    enqueue(PlaybackLane::Chime, output->listen_chime());
    std::vector<float> buffer(480);
    std::size_t allocations = 0, frees = 0;
    for (int block = 0; block < 40; ++block) {
        if (block == 5) output->mute_output(1);
        if (block == 10) output->hold_narration_lane(audio::Switch::On);
        if (block == 12) output->flush_lane(PlaybackLane::Speech);
        if (block == 20) output->hold_narration_lane(audio::Switch::Off);
        {
            CountAllocations counter;
            ASSERT_TRUE(host->render(buffer));
            allocations += counter.count();
            frees += counter.frees();
        }
        events();  // frees the played clips, as the runtime's tick does
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(frees, 0u);
}

// The most clips that can be queued, three full lanes, all given back in one callback (a flush of
// every lane, then clips finishing) with nobody emptying the played clips in between: the callback
// still frees none of them.
TEST_F(ManualOutput, RenderCallbackNeverFreesEvenWithEveryLaneFull) {
    const PlaybackLane lanes[] = {PlaybackLane::Narration, PlaybackLane::Speech, PlaybackLane::Chime};
    auto fill = [&] {
        for (PlaybackLane lane : lanes)
            for (int i = 0; i < 512; ++i) enqueue(lane, {0.1f});
    };
    fill();
    std::vector<float> buffer(1024);
    std::size_t frees = 0;
    for (PlaybackLane lane : lanes) output->flush_lane(lane);
    {
        CountAllocations counter;
        ASSERT_TRUE(host->render(buffer));
        frees += counter.frees();
    }
    fill();  // the played clips are emptied as these go in; nobody empties them after
    {
        CountAllocations counter;
        ASSERT_TRUE(host->render(buffer));  // every one-sample clip finishes in this buffer
        frees += counter.frees();
    }
    EXPECT_EQ(frees, 0u);
    for (PlaybackLane lane : lanes) EXPECT_EQ(output->lane_queued_count(lane), 0u);
}

TEST(CaptureCallbacks, InputCallbackNeverAllocates) {
    auto shared = std::make_shared<audio::detail::CaptureShared>(48000);
    audio::detail::CaptureCallbacks callbacks(shared, 2);
    const std::vector<float> stereo(960, 0.25f);
    const std::vector<std::int16_t> pcm(960, 100);
    CountAllocations counter;
    for (int i = 0; i < 300; ++i) {  // past the two-second queue, so the oldest samples give way
        callbacks.capture(stereo);
        callbacks.capture(pcm);
    }
    EXPECT_EQ(counter.count(), 0u);
}

}  // namespace
