/*
 * Stands in for sound hardware by driving the caller's stream callbacks from a clock. The host
 * hands out devices, a device builds a stream, and start launches a thread that requests output or
 * supplies a generated tone every 10 ms. Output buffers also pass through a level meter, whose
 * changes go to one log shared by all streams and read through output_level_changes.
 */
#include "app/testing/null_audio_host.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <thread>
#include <vector>

#include "app/testing/kept_log.h"

namespace app::testing {
namespace {

// Tied to the division by 100 in run, which sizes a buffer for 10 ms; change both together.
constexpr std::chrono::milliseconds period{10};
constexpr std::size_t kept_changes = 100000;

KeptLog<LevelChange>& level_log() {
    static auto* log = new KeptLog<LevelChange>(kept_changes);  // outlives every stream thread at exit
    return *log;
}

// Peaks are rounded to hundredths, so 0.501 and then 0.498 both give 0.50 and add one entry.
// Comparing inside append_after keeps the test and the append under one lock.
void note_level(std::span<const float> buffer) {
    float peak = 0;
    for (float sample : buffer) peak = std::max(peak, std::fabs(sample));
    const float level = std::round(peak * 100.0f) / 100.0f;
    level_log().append_after([&](const LevelChange* last) -> std::optional<LevelChange> {
        if (last && last->level == level) return std::nullopt;
        return LevelChange{steady_now_ms(), level};
    });
}

// Calls the stream's callback once per period on its own thread, keeping to real time.
class ClockedStream final : public audio::DeviceStream {
public:
    ClockedStream(audio::StreamDirection direction, audio::DeviceConfig config, audio::StreamCallbacks& callbacks)
        : m_direction(direction), m_config(config), m_callbacks(callbacks) {}
    // Waits for the current callback and sleep to end. A callback must not destroy its own stream,
    // since a thread cannot join itself.
    ~ClockedStream() override {
        m_running.store(false);
        if (m_thread.joinable()) m_thread.join();
    }
    base::Result<void> start() override {
        if (m_thread.joinable()) return base::ok();
        // Set before the thread exists, or run could see false and end at once.
        m_running.store(true);
        try {
            m_thread = std::thread([this] { run(); });
        } catch (const std::exception& e) {
            return base::fail("could not start the null audio stream", base::fail(e.what()));
        }
        return base::ok();
    }

private:
    void run() noexcept {
        // At 24000 Hz this is 240 frames, at 16000 Hz 160.
        const std::size_t frames = m_config.sample_rate / 100;
        std::vector<float> buffer(frames * m_config.channels);
        std::uint64_t phase = 0;
        auto next = std::chrono::steady_clock::now();
        while (m_running.load()) {
            if (m_direction == audio::StreamDirection::Output) {
                m_callbacks.render(buffer);
                note_level(buffer);
            } else {
                for (std::size_t i = 0; i < frames; ++i, ++phase) {
                    // 125664 steps of 0.05 come to 6283.2, almost exactly 1000 full turns, so the
                    // wrap makes no audible jump and the float argument stays small.
                    const float sample = 0.01f * std::sin(0.05f * static_cast<float>(phase % 125664));
                    for (std::size_t c = 0; c < m_config.channels; ++c) buffer[i * m_config.channels + c] = sample;
                }
                m_callbacks.capture(std::span<const float>(buffer));
            }
            // Deadlines advance from the last deadline, not from now, so a callback that overruns
            // is followed by immediate calls until the stream has caught up.
            next += period;
            std::this_thread::sleep_until(next);
        }
    }

    audio::StreamDirection m_direction;
    audio::DeviceConfig m_config;
    audio::StreamCallbacks& m_callbacks;
    std::atomic<bool> m_running{false};
    std::thread m_thread;  // last: joined before the rest goes
};

class NullDevice final : public audio::AudioDevice {
public:
    explicit NullDevice(audio::StreamDirection direction) : m_direction(direction) {}
    base::Result<std::string> name() override {
        return std::string(m_direction == audio::StreamDirection::Output ? "Null output" : "Null microphone");
    }
    base::Result<audio::DeviceConfig> default_config() override {
        if (m_direction == audio::StreamDirection::Output) return audio::DeviceConfig{1, 24000, audio::SampleFormat::F32};
        return audio::DeviceConfig{1, 16000, audio::SampleFormat::F32};
    }
    base::Result<std::unique_ptr<audio::DeviceStream>> build_stream(const audio::DeviceConfig& config,
                                                                    audio::StreamCallbacks& callbacks) override {
        return std::unique_ptr<audio::DeviceStream>(std::make_unique<ClockedStream>(m_direction, config, callbacks));
    }

private:
    audio::StreamDirection m_direction;
};

class NullAudioHost final : public audio::AudioHost {
public:
    std::unique_ptr<audio::AudioDevice> default_output_device() override {
        return std::make_unique<NullDevice>(audio::StreamDirection::Output);
    }
    std::unique_ptr<audio::AudioDevice> default_input_device() override {
        return std::make_unique<NullDevice>(audio::StreamDirection::Input);
    }
};

}  // namespace

std::shared_ptr<audio::AudioHost> make_null_audio_host() { return std::make_shared<NullAudioHost>(); }

std::vector<LevelChange> output_level_changes() { return level_log().entries(); }

// The clock's zero point is arbitrary, so use differences between readings within one process.
double steady_now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace app::testing
