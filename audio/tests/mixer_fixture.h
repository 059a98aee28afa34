// mixer_fixture.h: an AudioOutput on a manual mono 48 kHz device that the test renders frame by frame.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "audio/audio.h"
#include "audio/testing.h"

namespace audio_test {

// Each test gets a fresh mono stream, and playback moves only when host->render is called, so a
// test can count frames exactly.
class ManualOutput : public ::testing::Test {
protected:
    void SetUp() override { open(1); }

    // A test may call this again for another channel count; the old output goes before its host is
    // replaced. A failed open returns from here with output still null.
    void open(std::uint16_t channels) {
        output.reset();
        host = std::make_shared<audio::ManualAudioHost>(
            audio::ManualDevice{.config = audio::DeviceConfig{channels, 48000, audio::SampleFormat::F32}}, std::nullopt);
        auto opened = audio::open_audio_output(*host);
        ASSERT_TRUE(opened) << opened.error().render();
        output = *opened;
    }

    // Renders `frames` frames and answers the first channel of each.
    std::vector<float> render(std::size_t frames) {
        const std::size_t channels = output->channels();
        // The -9.0 fill lies outside the sample range, so a sample the callback left unwritten
        // shows up in comparisons.
        std::vector<float> buffer(frames * channels, -9.0f);
        EXPECT_TRUE(host->render(buffer));
        std::vector<float> mono(frames);
        for (std::size_t i = 0; i < frames; ++i) mono[i] = buffer[i * channels];
        return mono;
    }

    std::vector<audio::ClipEvent> events() {
        std::vector<audio::ClipEvent> out;
        output->drain_playback_events(out);
        return out;
    }

    std::uint64_t enqueue(audio::PlaybackLane lane, const std::vector<float>& samples, std::uint32_t rate = 48000) {
        auto id = output->enqueue_clip(lane, 0, audio::Trace::Off, samples, rate);
        EXPECT_TRUE(id) << id.error().render();
        // Ids start at 1, so 0 marks a refused clip.
        return id ? *id : 0;
    }

    std::shared_ptr<audio::ManualAudioHost> host;
    // Declared after host, so it is destroyed first.
    std::shared_ptr<audio::AudioOutput> output;
};

}  // namespace audio_test
