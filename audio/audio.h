// audio.h: the audio devices of a study session: a three-lane playback mixer on the default output
// device, microphone capture converted to 16 kHz mono, and the global hold-to-talk key.
// Thread contract: every operation of AudioOutput, MicCapture and GlobalHotkey may be called from any
// thread. The device callbacks never lock, wait or allocate; they meet the other threads only through
// lock-free bounded queues and atomics. A host and a keyboard that tests drive are in audio/testing.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/result.h"

namespace audio {

using base::Error;
using base::Result;

enum class Switch : std::uint8_t { Off, On };

// ---------------------------------------------------------------------------------------------
// Device layer: the platform's audio host behind a small interface, so the mixer and the microphone
// run the same way on PortAudio, on a manual host that tests drive buffer by buffer (audio/testing.h),
// and on ALSA's null device in CI.

enum class SampleFormat : std::uint8_t { F32, I16, I24, U8 };
std::string_view sample_format_name(SampleFormat format);  // "F32", "I16", "I24", "U8"

struct DeviceConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    SampleFormat format = SampleFormat::F32;
};

// What a running stream calls. render and capture run on the device thread and must stay real-time
// safe; stream_error and stream_stopped are reports from outside the real-time path.
class StreamCallbacks {
public:
    virtual void render(std::span<float> interleaved) noexcept;
    virtual void capture(std::span<const float> interleaved) noexcept;
    virtual void capture(std::span<const std::int16_t> interleaved) noexcept;
    // A stream error while running; the stream goes on.
    virtual void stream_error(std::string_view message) noexcept;
    // The stream has stopped for good (device lost); no callback follows.
    virtual void stream_stopped() noexcept;

protected:
    ~StreamCallbacks() = default;
};

class DeviceStream {
public:
    // Stops the stream and waits for a callback in progress, so the callbacks may be freed next.
    virtual ~DeviceStream() = default;
    virtual Result<void> start() = 0;
};

class AudioDevice {
public:
    virtual ~AudioDevice() = default;
    virtual Result<std::string> name() = 0;
    virtual Result<DeviceConfig> default_config() = 0;
    // Interleaved samples in config.format at the device's default buffer size.
    virtual Result<std::unique_ptr<DeviceStream>> build_stream(const DeviceConfig& config,
                                                               StreamCallbacks& callbacks) = 0;
};

class AudioHost {
public:
    virtual ~AudioHost() = default;
    // Null when the host has no such device.
    virtual std::unique_ptr<AudioDevice> default_output_device() = 0;
    virtual std::unique_ptr<AudioDevice> default_input_device() = 0;
};

// PortAudio over ALSA. Each host holds one PortAudio initialisation; devices and streams keep it alive.
// Create hosts on one thread at a time (PortAudio's initialisation is not thread-safe).
std::shared_ptr<AudioHost> make_portaudio_host();

enum class StreamDirection : std::uint8_t { Output, Input };

// ---------------------------------------------------------------------------------------------
// Playback mixer

enum class PlaybackLane : std::uint8_t { Narration = 0, Speech = 1, Chime = 2 };
inline constexpr std::size_t playback_lane_count = 3;

// A lane holds at most this many clips waiting to play; enqueue_clip waits for room beyond them.
inline constexpr std::size_t lane_clip_capacity = 512;

enum class ClipEventKind : std::uint8_t { Started = 0, Finished = 1, Drained = 2 };

struct ClipEvent {
    ClipEventKind kind = ClipEventKind::Started;
    PlaybackLane lane = PlaybackLane::Narration;
    std::uint64_t clip_id = 0;  // 0 for Drained
    bool operator==(const ClipEvent&) const = default;
};

// Only a latency trace reads it; playback ignores it.
enum class Trace : std::uint8_t { Off, On };

namespace detail {
struct PlaybackShared;
class Mixer;
}  // namespace detail

class AudioOutput {
public:
    AudioOutput(const AudioOutput&) = delete;
    AudioOutput& operator=(const AudioOutput&) = delete;
    // Stops the stream, then frees every clip still queued, playing or played.
    ~AudioOutput();

    // Converts the samples to the output rate and queues them on the lane; answers the clip id (the
    // first clip is 1). A full lane is waited on, 5 ms at a time, while the stream runs. Fails when the
    // sample rate is 0 or the stream has stopped for good, since the clip could never play. A stream
    // that has made no callback for 2 s of the wait counts as stopped.
    Result<std::uint64_t> enqueue_clip(PlaybackLane lane, std::uint64_t tag, Trace trace,
                                       std::span<const float> samples, std::uint32_t sample_rate);
    // The lane's current and queued clips are dropped at the start of the next callback; the queued
    // count reads 0 at once.
    void flush_lane(PlaybackLane lane);
    void flush_lane_with_id(PlaybackLane lane, std::uint64_t id);
    // Polls every 1 ms until the callback has carried out the flush; gives up after 150 ms.
    void wait_lane_flushed(PlaybackLane lane);
    // Waits, 5 ms at a time, until no clip is queued or playing on the lane. Fails instead of waiting
    // forever once the stream has stopped for good or has made no callback for 2 s of the wait.
    Result<void> wait_lane_idle(PlaybackLane lane);
    std::uint64_t lane_queued_count(PlaybackLane lane) const;
    // Counts the flushes asked of the lane (it wraps): a speaker that queues its clips over time
    // notes it first and stops once it has moved on, so nothing it queues follows a flush.
    std::uint32_t lane_flush_count(PlaybackLane lane) const;
    // Appends every pending event, oldest first, then frees the played clips.
    void drain_playback_events(std::vector<ClipEvent>& events);
    // While on, each buffer in which the idle lane ran dry reports Drained.
    void set_lane_drain_notify(PlaybackLane lane, Switch on);
    // A held lane keeps its clip and position and its queue waits.
    void hold_narration_lane(Switch on);
    void hold_speech_lane(Switch on);
    // Fades the narration lane out within 480 frames; it keeps advancing silently. Only two stores, so
    // the keyboard hook may call it.
    void mute_output(std::uint64_t token) noexcept;
    void unmute_output() noexcept;
    std::uint64_t mute_token() const noexcept;
    // Clamped to 0.0 .. 2.0; NaN is ignored.
    void set_output_volume(float volume);
    float output_volume() const noexcept;
    // The rate of lanes 0 and 1 (1.0 is normal). NaN, infinite, zero or negative values are ignored.
    void set_playback_speed(float speed);
    float playback_speed() const noexcept;
    // The listen chime at the output rate; queue it on the chime lane to play it.
    std::vector<float> listen_chime() const;

    const std::string& device_name() const noexcept { return m_device_name; }
    std::uint32_t sample_rate() const noexcept { return m_sample_rate; }
    std::uint16_t channels() const noexcept { return m_channels; }

    struct Parts;
    explicit AudioOutput(Parts parts);

private:
    void free_played_clips() noexcept;

    std::string m_device_name;
    std::uint32_t m_sample_rate = 0;
    std::uint16_t m_channels = 0;
    std::atomic<std::uint64_t> m_next_clip_id{1};
    std::shared_ptr<detail::PlaybackShared> m_shared;
    std::unique_ptr<detail::Mixer> m_mixer;
    std::unique_ptr<DeviceStream> m_stream;  // declared last: stopped first
};

// Opens the default output device of PortAudio, or of the given host.
Result<std::shared_ptr<AudioOutput>> open_audio_output();
Result<std::shared_ptr<AudioOutput>> open_audio_output(AudioHost& host);

// Mono conversion between rates: a copy at equal rates, group means when the target divides the
// source, else linear interpolation to floor(n × to ÷ from) samples. A rate of 0 gives no samples.
std::vector<float> resample(std::span<const float> samples, std::uint32_t from_rate, std::uint32_t to_rate);
// 70 ms: 660 Hz then 990 Hz, 5 ms fades, peak 0.18.
std::vector<float> listen_chime(std::uint32_t sample_rate);

// ---------------------------------------------------------------------------------------------
// Microphone capture

enum class CaptureKind : std::uint8_t { Start, Samples, End };

struct CaptureMessage {
    CaptureKind kind = CaptureKind::Start;
    std::uint64_t listen_id = 0;
    std::vector<float> samples;  // 16 kHz mono, only for Samples
};

using CaptureSender = base::Sender<CaptureMessage>;

inline constexpr std::uint32_t capture_rate = 16000;
inline constexpr std::size_t pre_roll_samples = 2400;  // 150 ms at 16 kHz

namespace detail {
struct CaptureShared;
class CaptureCallbacks;
class CaptureThread;
}  // namespace detail

class MicCapture {
public:
    MicCapture(const MicCapture&) = delete;
    MicCapture& operator=(const MicCapture&) = delete;
    // Stops the worker (it sends no End for an open utterance) and then the stream.
    ~MicCapture();

    // The worker opens an utterance under this id with the 150 ms pre-roll.
    void start_listening(std::uint64_t listen_id);
    // The worker closes the utterance within one pass.
    void stop_listening();
    // Returns the new utterance generation (1 for the first call).
    std::uint64_t begin_utterance(bool flag);

    const std::string& device_name() const noexcept { return m_device_name; }
    std::uint32_t sample_rate() const noexcept { return m_sample_rate; }

    struct Parts;
    explicit MicCapture(Parts parts);

private:
    std::string m_device_name;
    std::uint32_t m_sample_rate = 0;
    std::shared_ptr<detail::CaptureShared> m_shared;
    std::unique_ptr<detail::CaptureCallbacks> m_callbacks;
    std::unique_ptr<DeviceStream> m_stream;
    std::unique_ptr<detail::CaptureThread> m_worker;  // declared last: stopped first
};

Result<std::unique_ptr<MicCapture>> open_microphone(CaptureSender sender);
Result<std::unique_ptr<MicCapture>> open_microphone(AudioHost& host, CaptureSender sender);

// ---------------------------------------------------------------------------------------------
// Hold-to-talk key. Key codes are Windows virtual-key codes, the codes the front end reports; the
// X11 layer translates its key symbols into them.

enum class HotkeyEvent : std::uint8_t { Pressed = 0, Released = 1 };
enum class KeyAction : std::uint8_t { Down, Up };
enum class KeyVerdict : std::uint8_t { PassOn, Swallow };

// Left and right Shift, Ctrl and Alt (160..165) become 16, 17 and 18; other codes stay.
std::uint32_t fold_key(std::uint32_t key) noexcept;

// The hook procedure a keyboard layer calls for each key event it sees.
class KeyHook {
public:
    virtual KeyVerdict on_key(std::uint32_t key, KeyAction action) noexcept = 0;

protected:
    ~KeyHook() = default;
};

// The platform's global keyboard: a hook thread that sees every key event, and a key-state query.
class KeyboardLayer {
public:
    virtual ~KeyboardLayer() = default;
    // On the hook thread, once: install the global hook.
    virtual Result<void> install() = 0;
    // On the hook thread: deliver key events to the hook until quit() is called.
    virtual void run(KeyHook& hook) = 0;
    // Any thread, also before run(): make run() return.
    virtual void quit() noexcept = 0;
    // Any thread: whether the key (a folded code) is down now.
    virtual bool key_down(std::uint32_t key) = 0;
    // Any thread, also before install(): the talk keys (folded; key2 0 for none), the keys whose events
    // wait for the hook's verdict where the platform lets a layer hold keys back. Once this returns
    // while the hook runs, the next press of a new key waits for the verdict and an old key is free.
    virtual void set_keys(std::uint32_t key1, std::uint32_t key2) = 0;
    // Any thread, also before install(): whether the talk keys are armed. A layer that holds keys back
    // holds them only while they are armed; once this returns while the hook runs, the next press of
    // a talk key waits for the verdict (armed) or costs other programs nothing (disarmed).
    virtual void set_armed(Switch armed) = 0;
};

// The code of a keyboard layer's install failure when it finds no display to watch.
inline constexpr long keyboard_without_display = 1;

// X11: while the talk keys are armed, a passive grab of every key code of the talk keys on the root
// window, in synchronous keyboard mode, so that each such press waits for the hook's verdict: a
// swallowed event stays with the hook, any other is replayed to the focused window as if nothing had
// grabbed it. While they are disarmed no grab is held, so other programs' keys never wait for this
// one. A swallowed press keeps its grab until its release, which is swallowed too; a talk key already
// down when the keys are armed is grabbed once it is up. XInput2 raw key events bring the rest (a
// release whose press went on, keys grabbed by another program, every key while disarmed);
// XQueryKeymap answers key_down. A keymap change moves the grabs to the talk keys' new codes. An empty
// display name means $DISPLAY. A layer serves one hook: once told to quit it stays quit, and when run()
// returns its connection and grabs are gone, whatever the order of install(), quit() and run() (the X
// server also drops them when the program ends). Without a display, install() fails with the code
// keyboard_without_display and nothing else is touched.
// What X cannot hold back: a talk key's release after another key was pressed during the hold (that
// key is replayed, which ends the grab), and a key another program grabbed first (it is only watched).
std::shared_ptr<KeyboardLayer> make_x11_keyboard_layer(std::string display_name = {});

namespace detail {
struct HotkeyHookState;
}

class GlobalHotkey {
public:
    GlobalHotkey(const GlobalHotkey&) = delete;
    GlobalHotkey& operator=(const GlobalHotkey&) = delete;
    // Stops the poller and the hook thread, then frees the process-wide slot.
    ~GlobalHotkey();

    // The next event without waiting.
    std::optional<HotkeyEvent> poll_hotkey_event();
    // The keyboard layer is told only when the flag changes, so calling this on every tick is cheap.
    void set_hotkey_enabled(Switch on);
    void set_hotkey_mute_token(std::uint64_t token);
    // Rebinds; a talk state in progress ends silently (no Released).
    void set_hotkey_keys(std::uint32_t key1, std::uint32_t key2);
    // Brings the talk state in line with what the front end saw: Up ends it, Down starts it when key 1
    // is down now.
    void resync_hotkey(KeyAction state);
    // A hold the front end starts or ends itself (its talk button, or the key as the page saw it),
    // merged into the talk state that the hook keeps: answers whether it changed that state, and
    // sends no event. A caller that dispatches its own hold only on true makes one physical press
    // one hold, whichever of the hook and the page reports it first.
    bool front_end_hold(KeyAction action);

    struct Parts;
    explicit GlobalHotkey(std::unique_ptr<Parts> parts);

private:
    std::unique_ptr<Parts> m_parts;
};

// One hook per process: a second start fails with "only one global keyboard hook can be active".
// key2 = 0 means a single talk key. `enabled` and `mute_token` are shared with the caller; the keyboard
// layer holds keys back as `enabled` is at start and as set_hotkey_enabled sets it later.
Result<std::unique_ptr<GlobalHotkey>> start_global_hotkey(std::shared_ptr<AudioOutput> output,
                                                          std::shared_ptr<std::atomic<std::uint8_t>> enabled,
                                                          std::shared_ptr<std::atomic<std::uint64_t>> mute_token,
                                                          std::uint32_t key1, std::uint32_t key2,
                                                          std::shared_ptr<KeyboardLayer> layer);

}  // namespace audio
