// The real PortAudio path on ALSA's null device, configured by an ALSA file of the test's own, so no
// sound card is needed and the user's configuration is never read or written.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "audio/audio.h"
#include "testsupport/testsupport.h"

namespace {

using audio::ClipEventKind;
using audio::PlaybackLane;

class AlsaDevice : public ::testing::Test {
protected:
    // Replaces ALSA's whole configuration for this process with `config`.
    void use_alsa_config(const std::string& config) {
        const auto path = dir / "asound.conf";
        testsupport::write_text_file(path, config);
        setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
        setenv("JACK_NO_START_SERVER", "1", 1);
    }
    testsupport::TempDir dir;
};

constexpr const char* null_device = "pcm.!default { type null }\nctl.!default { type null }\n";
// A default that names a card which does not exist: ALSA then lists no device at all.
constexpr const char* no_device = "pcm.!default { type hw card 99 }\n";

TEST_F(AlsaDevice, PlaysAClipToCompletionOnTheNullDevice) {
    use_alsa_config(null_device);
    auto opened = audio::open_audio_output();
    ASSERT_TRUE(opened) << opened.error().render();
    auto& output = **opened;
    EXPECT_EQ(output.device_name(), "default");
    EXPECT_GT(output.sample_rate(), 0u);

    const std::vector<float> speech(2400, 0.1f);  // 100 ms at 24 kHz
    auto id = output.enqueue_clip(PlaybackLane::Speech, 0, audio::Trace::Off, speech, 24000);
    ASSERT_TRUE(id) << id.error().render();
    ASSERT_TRUE(output.wait_lane_idle(PlaybackLane::Speech));

    std::vector<audio::ClipEvent> events;
    output.drain_playback_events(events);
    EXPECT_EQ(events, (std::vector<audio::ClipEvent>{{ClipEventKind::Started, PlaybackLane::Speech, *id},
                                                     {ClipEventKind::Finished, PlaybackLane::Speech, *id}}));
}

TEST_F(AlsaDevice, MicrophoneCapturesFromTheNullDevice) {
    use_alsa_config(null_device);
    auto [tx, rx] = base::make_channel<audio::CaptureMessage>();
    auto mic = audio::open_microphone(std::move(tx));
    ASSERT_TRUE(mic) << mic.error().render();
    (*mic)->start_listening(5);
    auto start = rx.recv_for(std::chrono::seconds(10));
    ASSERT_TRUE(start);
    EXPECT_EQ(start->kind, audio::CaptureKind::Start);
    EXPECT_EQ(start->listen_id, 5u);
    mic->reset();
    while (rx.try_recv()) {
    }
    EXPECT_TRUE(rx.closed());
}

TEST_F(AlsaDevice, WithoutADeviceTheOpenErrorsAppear) {
    use_alsa_config(no_device);
    auto output = audio::open_audio_output();
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().render(), "no output device");
    auto [tx, rx] = base::make_channel<audio::CaptureMessage>();
    auto mic = audio::open_microphone(std::move(tx));
    ASSERT_FALSE(mic);
    EXPECT_EQ(mic.error().render(), "no microphone found");
}

}  // namespace
