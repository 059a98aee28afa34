/*
 * Plays and records audio through PortAudio's default devices. A host hands out a device, the
 * device builds an opened stream, and start() sets it running; PortAudio then calls back with
 * buffers that go straight to the caller's StreamCallbacks. Host, devices and streams each hold
 * the same session, so PortAudio is terminated after the last of them is gone. PortAudio's error
 * codes become Error values with readable text.
 */
#include "audio/audio.h"

#include <portaudio.h>

#include <algorithm>
#include <atomic>

namespace audio {

namespace {

// One Pa_Initialize; devices and streams share it so PortAudio stays up while any of them lives.
class PaSession {
public:
    PaSession() : m_status(Pa_Initialize()) {}
    // PortAudio wants one Pa_Terminate for each successful Pa_Initialize, so a failed start is not
    // paired with one.
    ~PaSession() {
        if (m_status == paNoError) Pa_Terminate();
    }
    // A copy would call Pa_Terminate a second time for a single Pa_Initialize.
    PaSession(const PaSession&) = delete;
    PaSession& operator=(const PaSession&) = delete;
    bool ready() const { return m_status == paNoError; }

private:
    PaError m_status;
};

// Joins PortAudio's text with the driver's own, and keeps the numeric code on the error.
Error pa_error(PaError code) {
    std::string text = Pa_GetErrorText(code);
    // This code says little by itself; the detail sits in the host error record, which may be
    // missing or have empty text.
    if (code == paUnanticipatedHostError) {
        if (const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo(); info && info->errorText && *info->errorText)
            text += std::string(" (") + info->errorText + ")";
    }
    return base::fail(std::move(text)).with_code(code);
}

// One direction of audio on one device. Call open() and, once it succeeds, start(); destroying the
// object stops and closes the stream.
class PaDeviceStream final : public DeviceStream {
public:
    PaDeviceStream(std::shared_ptr<PaSession> session, StreamCallbacks& callbacks, StreamDirection direction,
                   std::uint16_t channels)
        : m_session(std::move(session)), m_callbacks(callbacks), m_direction(direction), m_channels(channels) {}

    // A stream that failed to open left m_stream null, so there is nothing to stop.
    ~PaDeviceStream() override {
        if (!m_stream) return;
        // Must come before Pa_StopStream, because stopping triggers on_finished, which would
        // otherwise report a device failure.
        m_closing.store(true, std::memory_order_release);
        Pa_StopStream(m_stream);  // waits for the callback in progress
        Pa_CloseStream(m_stream);
    }

    Result<void> open(PaDeviceIndex device, std::uint32_t sample_rate, PaTime latency) {
        PaStreamParameters params{};
        params.device = device;
        params.channelCount = m_channels;
        params.sampleFormat = paFloat32;
        params.suggestedLatency = latency;
        const bool output = m_direction == StreamDirection::Output;
        // PortAudio takes null for the direction that is not used. The buffer size is left to
        // PortAudio, so the frame count may differ from one callback to the next.
        PaError err = Pa_OpenStream(&m_stream, output ? nullptr : &params, output ? &params : nullptr, sample_rate,
                                    paFramesPerBufferUnspecified, paNoFlag, &PaDeviceStream::on_buffer, this);
        if (err != paNoError) {
            // Keeps the destructor from stopping or closing a stream that was not opened.
            m_stream = nullptr;
            return pa_error(err);
        }
        // PortAudio accepts this callback only while the stream is stopped, so it is set here,
        // before start().
        Pa_SetStreamFinishedCallback(m_stream, &PaDeviceStream::on_finished);
        return base::ok();
    }

    Result<void> start() override {
        if (PaError err = Pa_StartStream(m_stream); err != paNoError) return pa_error(err);
        return base::ok();
    }

private:
    // Runs on PortAudio's thread. It is noexcept because an exception must not unwind through
    // PortAudio's C code.
    static int on_buffer(const void* input, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                         PaStreamCallbackFlags, void* user) noexcept {
        auto* self = static_cast<PaDeviceStream*>(user);
        // The spans count samples, not frames: 480 stereo frames make 960 interleaved floats.
        const std::size_t count = static_cast<std::size_t>(frames) * self->m_channels;
        if (output) self->m_callbacks.render(std::span<float>(static_cast<float*>(output), count));
        if (input) self->m_callbacks.capture(std::span<const float>(static_cast<const float*>(input), count));
        return paContinue;
    }
    // Also runs when we stop the stream ourselves; only an unasked stop is news.
    static void on_finished(void* user) noexcept {
        auto* self = static_cast<PaDeviceStream*>(user);
        if (self->m_closing.load(std::memory_order_acquire)) return;
        self->m_callbacks.stream_error("the device stream stopped");
        self->m_callbacks.stream_stopped();
    }

    // Released after the destructor body has closed the stream, so Pa_CloseStream still finds
    // PortAudio running.
    std::shared_ptr<PaSession> m_session;
    // Held by reference, so the callbacks must outlive the stream.
    StreamCallbacks& m_callbacks;
    StreamDirection m_direction;
    std::uint16_t m_channels;
    PaStream* m_stream = nullptr;
    // Written by the destroying thread and read in on_finished, which may run on another.
    std::atomic<bool> m_closing{false};
};

class PaDevice final : public AudioDevice {
public:
    PaDevice(std::shared_ptr<PaSession> session, PaDeviceIndex index, StreamDirection direction)
        : m_session(std::move(session)), m_index(index), m_direction(direction) {}

    Result<std::string> name() override {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(m_index);
        if (!info || !info->name) return base::fail("the device has no name");
        return std::string(info->name);
    }

    // PortAudio converts from whatever the hardware uses, so the stream is always 32-bit float.
    Result<DeviceConfig> default_config() override {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(m_index);
        if (!info) return base::fail("the device is gone");
        const int max_channels = m_direction == StreamDirection::Output ? info->maxOutputChannels : info->maxInputChannels;
        // A rate below 1.0 would be cut to 0 by the integer conversion below.
        if (max_channels <= 0 || info->defaultSampleRate < 1.0) return base::fail("the device offers no usable configuration");
        // ALSA's "default" device claims up to 128 channels; stereo is what a speaker or headset wants.
        DeviceConfig config;
        config.channels = static_cast<std::uint16_t>(std::min(max_channels, 2));
        config.sample_rate = static_cast<std::uint32_t>(info->defaultSampleRate);
        config.format = SampleFormat::F32;
        return config;
    }

    // Takes channels and rate from the caller's config without comparing them to the device's
    // limits; a combination PortAudio refuses comes back as the error from open().
    Result<std::unique_ptr<DeviceStream>> build_stream(const DeviceConfig& config, StreamCallbacks& callbacks) override {
        if (config.format != SampleFormat::F32) return base::fail("only 32-bit float streams are built here");
        const PaDeviceInfo* info = Pa_GetDeviceInfo(m_index);
        if (!info) return base::fail("the device is gone");
        // The low-latency defaults are a suggestion; PortAudio may settle on another value.
        const PaTime latency = m_direction == StreamDirection::Output ? info->defaultLowOutputLatency : info->defaultLowInputLatency;
        auto stream = std::make_unique<PaDeviceStream>(m_session, callbacks, m_direction, config.channels);
        TRY(stream->open(m_index, config.sample_rate, latency));
        return std::unique_ptr<DeviceStream>(std::move(stream));
    }

private:
    std::shared_ptr<PaSession> m_session;
    PaDeviceIndex m_index;
    StreamDirection m_direction;
};

class PaHost final : public AudioHost {
public:
    PaHost() : m_session(std::make_shared<PaSession>()) {}
    std::unique_ptr<AudioDevice> default_output_device() override { return device(StreamDirection::Output); }
    std::unique_ptr<AudioDevice> default_input_device() override { return device(StreamDirection::Input); }

private:
    // Answers null both when PortAudio failed to start and when the system has no default device
    // in that direction. The default is looked up on each call.
    std::unique_ptr<AudioDevice> device(StreamDirection direction) {
        if (!m_session->ready()) return nullptr;
        const PaDeviceIndex index =
            direction == StreamDirection::Output ? Pa_GetDefaultOutputDevice() : Pa_GetDefaultInputDevice();
        if (index == paNoDevice) return nullptr;
        return std::make_unique<PaDevice>(m_session, index, direction);
    }
    std::shared_ptr<PaSession> m_session;
};

}  // namespace

std::shared_ptr<AudioHost> make_portaudio_host() { return std::make_shared<PaHost>(); }

}  // namespace audio
