/*
 * Mixes queued clips from several lanes into one device stream and gives callers the queueing,
 * flushing and waiting around it. A clip is resampled, counted and pushed by enqueue_clip, played
 * by Mixer::render on the device's callback, then passed through a played list to caller threads,
 * which free it. The two sides meet in PlaybackShared, through atomics for settings and queues for
 * clips and events. A lane's count and flush epoch share one atomic word, so a flush cancels the
 * counted clips at once and late ones are known by their older epoch. The stream must be destroyed
 * before the mixer it calls.
 */
#include "audio/audio.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "audio/detail/device_open.h"
#include "audio/detail/mixer.h"

namespace audio {

namespace detail {

namespace {
// The low 32 bits of a lane's word count its queued and playing clips, the high 32 bits hold the
// flush epoch. 0x2'0000'0003 means three clips in epoch 2.
constexpr std::uint64_t count_mask = 0xffff'ffffULL;
constexpr std::uint64_t epoch_of(std::uint64_t word) { return word >> 32; }
// The duck gain moves by this much per frame: a full fade takes 480 frames (10 ms at 48 kHz).
constexpr float duck_step = 1.0f / 480.0f;
}  // namespace

std::uint64_t LaneShared::queued_count() const noexcept {
    return count_word.load(std::memory_order_acquire) & count_mask;
}

std::uint32_t LaneShared::flush_epoch() const noexcept {
    return static_cast<std::uint32_t>(epoch_of(count_word.load(std::memory_order_acquire)));
}

std::uint32_t LaneShared::count_clip() noexcept {
    std::uint64_t word = count_word.load(std::memory_order_relaxed);
    while (!count_word.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel)) {
    }
    return static_cast<std::uint32_t>(epoch_of(word));
}

void LaneShared::release_clip(std::uint32_t clip_epoch) noexcept {
    std::uint64_t word = count_word.load(std::memory_order_relaxed);
    // A flush has already zeroed the count of older epochs, so a clip from one must not subtract
    // from clips counted since. With the word at epoch 3, count 1, releasing a clip of epoch 2
    // changes nothing. The test repeats after a failed exchange because a flush may have come in
    // between.
    while (epoch_of(word) == clip_epoch && (word & count_mask) != 0) {
        if (count_word.compare_exchange_weak(word, word - 1, std::memory_order_acq_rel)) return;
    }
}

void LaneShared::request_flush(std::uint64_t id) noexcept {
    flush_id.store(id, std::memory_order_relaxed);
    std::uint64_t word = count_word.load(std::memory_order_relaxed);
    std::uint64_t next;
    do {
        // One exchange moves to the next epoch and zeroes the count: epoch 2 with 3 clips becomes
        // epoch 3 with 0. Epoch 0xffffffff wraps to 0.
        next = ((epoch_of(word) + 1) & count_mask) << 32;
    } while (!count_word.compare_exchange_weak(word, next, std::memory_order_acq_rel));
    // Set last, with release order, so that a callback that sees the flag also sees the new epoch.
    flush_pending.store(1, std::memory_order_release);
}

PlaybackShared::~PlaybackShared() {
    Clip* clip = nullptr;
    for (auto& lane : lanes)
        while (lane.clips.try_pop(clip)) delete clip;
    free_played_clips();
}

void PlaybackShared::free_played_clips() noexcept {
    for (Clip* clip = played.take_all(); clip != nullptr;) {
        Clip* next = clip->next_played;
        delete clip;
        clip = next;
    }
}

Mixer::Mixer(std::shared_ptr<PlaybackShared> shared, std::uint16_t channels)
    : m_shared(std::move(shared)), m_channels(std::max<std::uint16_t>(channels, 1)) {}

Mixer::~Mixer() {
    for (auto& lane : m_lanes) delete lane.clip;
}

void Mixer::push_event(ClipEventKind kind, std::size_t lane, std::uint64_t clip_id) noexcept {
    // A full event queue loses the event; the callback never waits for a reader.
    m_shared->events.try_push(ClipEvent{kind, static_cast<PlaybackLane>(lane), clip_id});
}

void Mixer::retire(Clip* clip) noexcept { m_shared->played.push(clip); }

void Mixer::carry_out_flush(std::size_t lane) noexcept {
    LaneShared& shared = m_shared->lanes[lane];
    LaneRender& state = m_lanes[lane];
    shared.flush_id.exchange(0, std::memory_order_acq_rel);
    // Clips counted before this epoch lost their count to a flush; one that reaches the queue only
    // now is dropped when it comes up.
    state.live_epoch = shared.flush_epoch();
    if (state.clip) {
        shared.release_clip(state.clip->flush_epoch);
        retire(state.clip);
        state.clip = nullptr;
    }
    Clip* clip = nullptr;
    // The whole queue goes, including clips counted after the request but before this callback.
    // Those carry the new epoch, so release_clip takes them off the count; for older ones it does
    // nothing.
    while (shared.clips.try_pop(clip)) {
        shared.release_clip(clip->flush_epoch);
        retire(clip);
    }
}

bool Mixer::start_next_clip(std::size_t lane) noexcept {
    LaneShared& shared = m_shared->lanes[lane];
    LaneRender& state = m_lanes[lane];
    Clip* clip = nullptr;
    while (shared.clips.try_pop(clip)) {
        // The signed difference keeps the order right across the wrap: epoch 0xffffffff against a
        // live epoch of 0 gives -1 and is dropped, epoch 1 gives 1 and plays. A dropped clip needs
        // no release_clip, as its count went with the flush, and it produces no events.
        if (static_cast<std::int32_t>(clip->flush_epoch - state.live_epoch) < 0) {
            retire(clip);
            continue;
        }
        state.clip = clip;
        state.position = 0.0;
        push_event(ClipEventKind::Started, lane, clip->id);
        return true;
    }
    return false;
}

void Mixer::render(std::span<float> out) noexcept {
    PlaybackShared& shared = *m_shared;
    shared.render_calls.fetch_add(1, std::memory_order_relaxed);
    // The entries must follow the lane numbers. A held lane keeps its clip and position, so it
    // resumes where it paused, but a flush still empties it.
    const bool held[playback_lane_count] = {shared.narration_hold.load(std::memory_order_relaxed) != 0,
                                            shared.speech_hold.load(std::memory_order_relaxed) != 0, false};
    float speed = shared.speed.load(std::memory_order_relaxed);
    if (!std::isfinite(speed) || speed <= 0.0f) speed = 1.0f;
    const float duck_target = std::clamp(shared.duck_target.load(std::memory_order_relaxed), 0.0f, 1.0f);
    float volume = shared.volume.load(std::memory_order_relaxed);
    if (!(volume >= 0.0f && volume <= 2.0f)) volume = 1.0f;

    // Flushes come before the first frame, so a clip whose flush is pending adds no sample to this
    // buffer. The flag is cleared before the work starts, so a request that arrives meanwhile sets
    // it again and is handled by the next call.
    for (std::size_t lane = 0; lane < playback_lane_count; ++lane)
        if (shared.lanes[lane].flush_pending.exchange(0, std::memory_order_acq_rel) != 0) carry_out_flush(lane);

    bool ran_dry[playback_lane_count] = {false, false, false};
    const std::size_t channels = m_channels;
    for (std::size_t frame = 0; frame < out.size(); frame += channels) {
        if (m_duck_gain < duck_target)
            m_duck_gain = std::min(m_duck_gain + duck_step, duck_target);
        else if (m_duck_gain > duck_target)
            m_duck_gain = std::max(m_duck_gain - duck_step, duck_target);

        float sum = 0.0f;
        for (std::size_t lane = 0; lane < playback_lane_count; ++lane) {
            if (held[lane]) continue;
            LaneRender& state = m_lanes[lane];
            if (!state.clip && !start_next_clip(lane)) {
                ran_dry[lane] = true;
                continue;
            }
            const std::vector<float>& samples = state.clip->samples;
            const std::size_t n = samples.size();
            const std::size_t i = static_cast<std::size_t>(state.position);
            const float a = i < n ? samples[i] : 0.0f;
            // Linear interpolation between neighbours: at position 2.25, with samples 0.4 and 0.8
            // at indexes 2 and 3, the value is 0.5. The last sample has no neighbour and is held.
            // An empty clip gives one frame of silence and then finishes.
            const float b = i + 1 < n ? samples[i + 1] : a;
            float value = a + static_cast<float>(state.position - static_cast<double>(i)) * (b - a);
            // Chimes ignore the playback speed. In the other lanes a three-sample clip at speed
            // 1.5 is read at 0 and 1.5, and ends when the position reaches 3.
            state.position += lane == static_cast<std::size_t>(PlaybackLane::Chime) ? 1.0 : static_cast<double>(speed);
            if (lane == static_cast<std::size_t>(PlaybackLane::Narration)) value *= m_duck_gain;
            if (state.position >= static_cast<double>(n)) {
                Clip* done = state.clip;
                state.clip = nullptr;
                shared.lanes[lane].release_clip(done->flush_epoch);
                push_event(ClipEventKind::Finished, lane, done->id);
                // Must come last: once the clip is on the played list another thread may free it,
                // and the lines above still read its fields.
                retire(done);
            }
            sum += value;
        }
        const float value = std::clamp(sum * volume, -1.0f, 1.0f);
        const std::size_t end = std::min(frame + channels, out.size());
        for (std::size_t k = frame; k < end; ++k) out[k] = value;
    }

    for (std::size_t lane = 0; lane < playback_lane_count; ++lane) {
        // Reports a lane only if it found no clip on some frame and has none in play at the end. A
        // clip that ends on the very last frame is therefore reported by the next call at the
        // earliest. While the lane stays empty, the event repeats on each call.
        if (held[lane] || !ran_dry[lane] || m_lanes[lane].clip) continue;
        if (shared.lanes[lane].report_drained.load(std::memory_order_relaxed) != 0)
            push_event(ClipEventKind::Drained, lane, 0);
    }
}

void Mixer::stream_error(std::string_view message) noexcept {
    std::fprintf(stderr, "audio output error: %.*s\n", static_cast<int>(message.size()), message.data());
}

void Mixer::stream_stopped() noexcept { m_shared->stream_running.store(0, std::memory_order_release); }

}  // namespace detail

// Members are destroyed in reverse order, so when opening fails partway the stream goes before the
// mixer that it calls. Moving the pointers leaves the mixer at its address, so the reference given
// to build_stream stays valid.
struct AudioOutput::Parts {
    std::string device_name;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::shared_ptr<detail::PlaybackShared> shared;
    std::unique_ptr<detail::Mixer> mixer;
    std::unique_ptr<DeviceStream> stream;
};

AudioOutput::AudioOutput(Parts parts)
    : m_device_name(std::move(parts.device_name)),
      m_sample_rate(parts.sample_rate),
      m_channels(parts.channels),
      m_shared(std::move(parts.shared)),
      m_mixer(std::move(parts.mixer)),
      m_stream(std::move(parts.stream)) {}

AudioOutput::~AudioOutput() {
    m_stream.reset();  // no callback runs after this
    m_mixer.reset();
}

namespace {
detail::LaneShared& lane_of(detail::PlaybackShared& shared, PlaybackLane lane) {
    return shared.lanes[static_cast<std::size_t>(lane) % playback_lane_count];
}
bool stream_running(const detail::PlaybackShared& shared) {
    return shared.stream_running.load(std::memory_order_acquire) != 0;
}
Error stream_stopped_error() { return base::fail("audio output stream has stopped"); }

// A device can go silent without reporting that it stopped. A stream meant to run that has made no
// callback for this long while someone waits counts as stopped, so that waiter never hangs on it.
// Holds and pauses keep the callback running.
constexpr auto silent_stream_limit = std::chrono::seconds(2);

// Watches the stream for one wait.
class StreamWatch {
public:
    explicit StreamWatch(const detail::PlaybackShared& shared)
        : m_shared(shared), m_calls(calls()), m_since(std::chrono::steady_clock::now()) {}

    // False once the stream has stopped for good or has been silent for too long.
    bool running() {
        if (!stream_running(m_shared)) return false;
        const auto now = std::chrono::steady_clock::now();
        if (const std::uint64_t seen = calls(); seen != m_calls) {
            m_calls = seen;
            m_since = now;
            return true;
        }
        return now - m_since < silent_stream_limit;
    }

private:
    std::uint64_t calls() const { return m_shared.render_calls.load(std::memory_order_relaxed); }
    const detail::PlaybackShared& m_shared;
    std::uint64_t m_calls;
    std::chrono::steady_clock::time_point m_since;
};
}  // namespace

void AudioOutput::free_played_clips() noexcept { m_shared->free_played_clips(); }

Result<std::uint64_t> AudioOutput::enqueue_clip(PlaybackLane lane, std::uint64_t tag, Trace trace,
                                                 std::span<const float> samples, std::uint32_t sample_rate) {
    if (sample_rate == 0) return base::fail("clip sample rate must not be 0");
    if (!stream_running(*m_shared)) return stream_stopped_error();
    const std::uint64_t id = m_next_clip_id.fetch_add(1, std::memory_order_relaxed);
    auto clip = std::make_unique<detail::Clip>();
    clip->samples = resample(samples, sample_rate, m_sample_rate);
    clip->id = id;
    clip->tag = tag;
    clip->trace = trace;

    detail::LaneShared& shared = lane_of(*m_shared, lane);
    // Counted before the push, because the mixer could otherwise play and release the clip before
    // it was counted. The epoch must be set by then too, since the mixer reads it.
    clip->flush_epoch = shared.count_clip();
    detail::Clip* raw = clip.release();
    StreamWatch watch(*m_shared);
    // A full queue makes the caller wait, polling every 5 ms. The clip belongs to this thread
    // until a push succeeds, so giving up has to take back its count and delete it.
    while (!shared.clips.try_push(raw)) {
        if (!watch.running()) {
            shared.release_clip(raw->flush_epoch);
            delete raw;
            free_played_clips();
            return stream_stopped_error();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    free_played_clips();
    // Uses the local copy, because after the push the clip may already be played and freed.
    return id;
}

void AudioOutput::flush_lane(PlaybackLane lane) { flush_lane_with_id(lane, 0); }

void AudioOutput::flush_lane_with_id(PlaybackLane lane, std::uint64_t id) { lane_of(*m_shared, lane).request_flush(id); }

void AudioOutput::wait_lane_flushed(PlaybackLane lane) {
    const detail::LaneShared& shared = lane_of(*m_shared, lane);
    for (int waited_ms = 0; waited_ms < 150; ++waited_ms) {
        if (shared.flush_pending.load(std::memory_order_acquire) == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

Result<void> AudioOutput::wait_lane_idle(PlaybackLane lane) {
    const detail::LaneShared& shared = lane_of(*m_shared, lane);
    StreamWatch watch(*m_shared);
    // A flush request zeroes the count at once, so the wait can end before the callback has acted
    // on the flush. A held lane keeps its count while callbacks go on, so the wait then lasts
    // until the hold ends, the lane is flushed or the stream stops.
    while (shared.queued_count() != 0) {
        if (!watch.running()) return stream_stopped_error();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        free_played_clips();
    }
    return base::ok();
}

std::uint64_t AudioOutput::lane_queued_count(PlaybackLane lane) const { return lane_of(*m_shared, lane).queued_count(); }

std::uint32_t AudioOutput::lane_flush_count(PlaybackLane lane) const { return lane_of(*m_shared, lane).flush_epoch(); }

void AudioOutput::drain_playback_events(std::vector<ClipEvent>& events) {
    for (ClipEvent event; m_shared->events.try_pop(event);) events.push_back(event);
    free_played_clips();
}

void AudioOutput::set_lane_drain_notify(PlaybackLane lane, Switch on) {
    lane_of(*m_shared, lane).report_drained.store(on == Switch::On ? 1 : 0, std::memory_order_relaxed);
}

void AudioOutput::hold_narration_lane(Switch on) {
    m_shared->narration_hold.store(on == Switch::On ? 1 : 0, std::memory_order_relaxed);
}

void AudioOutput::hold_speech_lane(Switch on) {
    m_shared->speech_hold.store(on == Switch::On ? 1 : 0, std::memory_order_relaxed);
}

// Fades out only the narration lane, as render applies the duck gain to no other; speech and
// chimes stay audible. Unlike a held lane, muted narration keeps advancing and finishes its clips.
void AudioOutput::mute_output(std::uint64_t token) noexcept {
    m_shared->mute_token.store(token, std::memory_order_relaxed);
    m_shared->duck_target.store(0.0f, std::memory_order_relaxed);
}

void AudioOutput::unmute_output() noexcept { m_shared->duck_target.store(1.0f, std::memory_order_relaxed); }

std::uint64_t AudioOutput::mute_token() const noexcept { return m_shared->mute_token.load(std::memory_order_relaxed); }

void AudioOutput::set_output_volume(float volume) {
    // std::clamp would pass NaN through. Infinities need no check, as they end at 0 or 2.
    if (std::isnan(volume)) return;
    m_shared->volume.store(std::clamp(volume, 0.0f, 2.0f), std::memory_order_relaxed);
}

float AudioOutput::output_volume() const noexcept { return m_shared->volume.load(std::memory_order_relaxed); }

void AudioOutput::set_playback_speed(float speed) {
    if (!std::isfinite(speed) || speed <= 0.0f) return;
    m_shared->speed.store(speed, std::memory_order_relaxed);
}

float AudioOutput::playback_speed() const noexcept { return m_shared->speed.load(std::memory_order_relaxed); }

std::vector<float> AudioOutput::listen_chime() const { return audio::listen_chime(m_sample_rate); }

Result<std::shared_ptr<AudioOutput>> open_audio_output(AudioHost& host) {
    auto [device, name, config] =
        TRY(detail::default_device(host, StreamDirection::Output, "no output device", "default output config"));
    // The mixer writes floats straight into the device buffer, so no other format can be played.
    if (config.format != SampleFormat::F32)
        return base::fail("output format " + std::string(sample_format_name(config.format)) + " not supported (need f32)");

    AudioOutput::Parts parts;
    parts.device_name = std::move(name);
    parts.sample_rate = config.sample_rate;
    parts.channels = config.channels;
    parts.shared = std::make_shared<detail::PlaybackShared>();
    parts.mixer = std::make_unique<detail::Mixer>(parts.shared, config.channels);
    parts.stream = TRY(with_context(device->build_stream(config, *parts.mixer), "build output stream"));
    TRY(with_context(parts.stream->start(), "start output stream"));
    return std::make_shared<AudioOutput>(std::move(parts));
}

Result<std::shared_ptr<AudioOutput>> open_audio_output() {
    std::shared_ptr<AudioHost> host = make_portaudio_host();
    return open_audio_output(*host);
}

}  // namespace audio
