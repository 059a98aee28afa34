/*
 * Simulates an audio host in memory, so that a test can play the part of the device thread. A
 * default device handle builds a stream, which registers its callbacks in the shared State, and
 * starting that stream lets render, capture and raise_error reach them. Handles and streams hold
 * the State by shared pointer, so they may outlive the host. One mutex guards both sides and stays
 * locked while a callback runs, so a callback must not call anything here that takes that lock.
 */
#include "audio/testing.h"

#include <mutex>

namespace audio {

// The test thread plays the device thread. The lock makes a stream's destruction wait for a callback
// in progress, as a real device layer does.
struct ManualAudioHost::State {
    struct Side {
        // Empty when the host has no such device. Handles are created only when it is set, and
        // nothing clears it later, which is why their methods dereference it unchecked.
        std::optional<ManualDevice> device;
        StreamCallbacks* callbacks = nullptr;  // of the stream built last, null once it is gone
        const void* stream = nullptr;
        bool started = false;
        bool stopped = false;
    };
    std::mutex mutex;
    Side sides[2];

    Side& side(StreamDirection direction) { return sides[direction == StreamDirection::Output ? 0 : 1]; }
};

namespace {

using State = ManualAudioHost::State;

class ManualStream final : public DeviceStream {
public:
    ManualStream(std::shared_ptr<State> state, StreamDirection direction)
        : m_state(std::move(state)), m_direction(direction) {}
    ~ManualStream() override {
        std::lock_guard lock(m_state->mutex);
        State::Side& side = m_state->side(m_direction);
        // A newer stream may already have taken this side, and its registration must survive the
        // old one's destruction. Otherwise the device is kept and the other fields return to their
        // defaults, so drive finds no callbacks.
        if (side.stream == this) side = State::Side{side.device};
    }
    Result<void> start() override {
        std::lock_guard lock(m_state->mutex);
        State::Side& side = m_state->side(m_direction);
        if (side.device->start_error) return base::fail(*side.device->start_error);
        // A stream that has been replaced still returns success here, but does not mark the newer
        // one as started.
        if (side.stream == this) side.started = true;
        return base::ok();
    }

private:
    std::shared_ptr<State> m_state;
    StreamDirection m_direction;
};

class ManualDeviceHandle final : public AudioDevice {
public:
    ManualDeviceHandle(std::shared_ptr<State> state, StreamDirection direction)
        : m_state(std::move(state)), m_direction(direction) {}
    Result<std::string> name() override {
        std::lock_guard lock(m_state->mutex);
        const auto& name = m_state->side(m_direction).device->name;
        if (!name) return base::fail("the device has no readable name");
        return *name;
    }
    Result<DeviceConfig> default_config() override {
        std::lock_guard lock(m_state->mutex);
        return m_state->side(m_direction).device->config;
    }
    Result<std::unique_ptr<DeviceStream>> build_stream(const DeviceConfig&, StreamCallbacks& callbacks) override {
        std::lock_guard lock(m_state->mutex);
        State::Side& side = m_state->side(m_direction);
        if (side.device->build_error) return base::fail(*side.device->build_error);
        auto stream = std::make_unique<ManualStream>(m_state, m_direction);
        // Registration comes after the build error check, so a failed build leaves the earlier
        // stream in place. Only the address is kept, so the callbacks must outlive the stream.
        // Clearing both flags lets a side that was stopped run again once the new stream is
        // started.
        side.callbacks = &callbacks;
        side.stream = stream.get();
        side.started = false;
        side.stopped = false;
        return std::unique_ptr<DeviceStream>(std::move(stream));
    }

private:
    std::shared_ptr<State> m_state;
    StreamDirection m_direction;
};

// Returns false without calling anything unless the side's latest stream is started and not
// stopped.
template <class Call>
bool drive(State& state, StreamDirection direction, Call call) {
    std::lock_guard lock(state.mutex);
    State::Side& side = state.side(direction);
    if (!side.callbacks || !side.started || side.stopped) return false;
    call(*side.callbacks);
    return true;
}

}  // namespace

ManualAudioHost::ManualAudioHost(std::optional<ManualDevice> output, std::optional<ManualDevice> input)
    : m_state(std::make_shared<State>()) {
    m_state->sides[0].device = std::move(output);
    m_state->sides[1].device = std::move(input);
}

ManualAudioHost::~ManualAudioHost() = default;

std::unique_ptr<AudioDevice> ManualAudioHost::default_output_device() {
    if (!m_state->sides[0].device) return nullptr;
    return std::make_unique<ManualDeviceHandle>(m_state, StreamDirection::Output);
}

std::unique_ptr<AudioDevice> ManualAudioHost::default_input_device() {
    if (!m_state->sides[1].device) return nullptr;
    return std::make_unique<ManualDeviceHandle>(m_state, StreamDirection::Input);
}

bool ManualAudioHost::render(std::span<float> interleaved) {
    return drive(*m_state, StreamDirection::Output, [&](StreamCallbacks& c) { c.render(interleaved); });
}

bool ManualAudioHost::capture(std::span<const float> interleaved) {
    return drive(*m_state, StreamDirection::Input, [&](StreamCallbacks& c) { c.capture(interleaved); });
}

bool ManualAudioHost::capture(std::span<const std::int16_t> interleaved) {
    return drive(*m_state, StreamDirection::Input, [&](StreamCallbacks& c) { c.capture(interleaved); });
}

void ManualAudioHost::raise_error(StreamDirection direction, std::string_view message) {
    drive(*m_state, direction, [&](StreamCallbacks& c) { c.stream_error(message); });
}

void ManualAudioHost::stop(StreamDirection direction) {
    std::lock_guard lock(m_state->mutex);
    State::Side& side = m_state->side(direction);
    // Unlike drive, this also reaches a stream that was built but never started. The flag makes a
    // second call do nothing.
    if (!side.callbacks || side.stopped) return;
    side.stopped = true;
    side.callbacks->stream_stopped();
}

// Defaults for callbacks a stream of one direction never gets.
void StreamCallbacks::render(std::span<float> interleaved) noexcept {
    for (float& sample : interleaved) sample = 0.0f;
}
void StreamCallbacks::capture(std::span<const float>) noexcept {}
void StreamCallbacks::capture(std::span<const std::int16_t>) noexcept {}
void StreamCallbacks::stream_error(std::string_view) noexcept {}
void StreamCallbacks::stream_stopped() noexcept {}

}  // namespace audio
