// testing.h: stand-ins for the platform that tests and benchmarks drive: an audio host whose streams
// run only when asked, buffer by buffer, and a keyboard that tests type on. Not for the program.
// Thread contract: the manual host runs its streams' callbacks on the thread that calls render() or
// capture(); the synthetic keyboard may be typed on from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "audio/audio.h"

namespace audio {

// A device as the manual host presents it.
struct ManualDevice {
    std::optional<std::string> name = std::string("Manual device");  // nullopt: reading it fails
    Result<DeviceConfig> config = DeviceConfig{2, 48000, SampleFormat::F32};
    std::optional<std::string> build_error;  // building a stream fails with this text
    std::optional<std::string> start_error;  // starting it fails with this text
};

// A host whose streams run only when a test drives them, buffer by buffer, on the test's thread.
class ManualAudioHost final : public AudioHost {
public:
    // nullopt: the host has no such device.
    ManualAudioHost(std::optional<ManualDevice> output, std::optional<ManualDevice> input);
    ~ManualAudioHost() override;

    std::unique_ptr<AudioDevice> default_output_device() override;
    std::unique_ptr<AudioDevice> default_input_device() override;

    // Runs the started output stream's render once; false when none is running.
    bool render(std::span<float> interleaved);
    bool capture(std::span<const float> interleaved);
    bool capture(std::span<const std::int16_t> interleaved);
    void raise_error(StreamDirection direction, std::string_view message);
    // The device goes away: the stream reports that it stopped and is never called again.
    void stop(StreamDirection direction);

    struct State;

private:
    std::shared_ptr<State> m_state;
};

// A keyboard that tests type on. Each event runs through the hook on the hook thread, like a real one.
class SyntheticKeyboard final : public KeyboardLayer {
public:
    struct Options {
        std::optional<std::string> install_error;  // install() fails with this text
        bool install_hangs = false;                // install() waits until quit()
        bool state_follows_events = true;          // key_down() reflects press/release
    };
    SyntheticKeyboard();
    explicit SyntheticKeyboard(Options options);
    ~SyntheticKeyboard() override;

    // The hook's verdict; PassOn when no hook thread runs.
    KeyVerdict press(std::uint32_t key);
    KeyVerdict release(std::uint32_t key);
    // Key state seen by key_down() alone, as if the hook had missed the event.
    void set_key_state(std::uint32_t key, KeyAction action);
    // How often key_down() has been asked so far, and a wait until it has been asked `count` times
    // in all (false after 30 s): a test sees the key-state poller at work instead of sleeping.
    std::uint64_t key_queries() const;
    bool wait_for_key_queries(std::uint64_t count);

    Result<void> install() override;
    void run(KeyHook& hook) override;
    void quit() noexcept override;
    bool key_down(std::uint32_t key) override;
    // Every typed event goes to the hook and press() answers its verdict, so the keys change nothing.
    void set_keys(std::uint32_t, std::uint32_t) override {}
    void set_armed(Switch) override {}

    struct State;

private:
    KeyVerdict deliver(std::uint32_t key, KeyAction action);
    std::unique_ptr<State> m_state;
};

}  // namespace audio
