// mixer.h: the playback state shared by AudioOutput and its render callback, and the callback itself.
// Inside the audio module only; tests and the benchmark drive the Mixer directly.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio/audio.h"
#include "audio/detail/mpmc_queue.h"

namespace audio::detail {

inline constexpr std::size_t lane_queue_capacity = lane_clip_capacity;
inline constexpr std::size_t event_queue_capacity = 4096;

struct Clip {
    std::vector<float> samples;  // mono, at the output rate
    std::uint64_t id = 0;
    std::uint64_t tag = 0;
    Trace trace = Trace::Off;
    std::uint32_t flush_epoch = 0;  // the lane's flush epoch when the clip was counted
    Clip* next_played = nullptr;    // its link among the played clips
};

// The clips the callback is done with, on their way to a control thread that frees them: a lock-free
// stack linked through the clips themselves, so it holds every clip there can be, is never full, and
// the callback never has to free one. The device thread pushes; any thread takes the whole stack,
// which no one else can then see, so no clip is ever taken twice.
class PlayedClips {
public:
    PlayedClips() = default;
    PlayedClips(const PlayedClips&) = delete;
    PlayedClips& operator=(const PlayedClips&) = delete;

    void push(Clip* clip) noexcept {
        clip->next_played = m_head.load(std::memory_order_relaxed);
        while (!m_head.compare_exchange_weak(clip->next_played, clip, std::memory_order_release,
                                             std::memory_order_relaxed)) {
        }
    }
    // The clips pushed so far, linked through `next_played`; null when there are none.
    Clip* take_all() noexcept { return m_head.exchange(nullptr, std::memory_order_acquire); }

private:
    std::atomic<Clip*> m_head{nullptr};
    static_assert(std::atomic<Clip*>::is_always_lock_free);
};

// The queued count and the flush epoch share one word (epoch in the high half), so that a flush, an
// enqueue and a finishing clip can never disagree about which clips the count still covers: a clip
// only gives back its count in the epoch that counted it.
struct LaneShared {
    MpmcQueue<Clip*> clips{lane_queue_capacity};
    std::atomic<std::uint64_t> flush_id{0};
    std::atomic<std::uint64_t> count_word{0};
    std::atomic<std::uint8_t> flush_pending{0};
    std::atomic<std::uint8_t> report_drained{0};

    std::uint64_t queued_count() const noexcept;
    std::uint32_t flush_epoch() const noexcept;
    // Counts one more clip; answers the epoch that counted it.
    std::uint32_t count_clip() noexcept;
    // Gives back a clip's count if no flush has zeroed it since.
    void release_clip(std::uint32_t clip_epoch) noexcept;
    // Zeroes the count and starts a new epoch.
    void request_flush(std::uint64_t id) noexcept;
};

struct PlaybackShared {
    std::array<LaneShared, playback_lane_count> lanes;
    MpmcQueue<ClipEvent> events{event_queue_capacity};
    PlayedClips played;
    std::atomic<std::uint64_t> mute_token{0};
    std::atomic<float> speed{1.0f};
    std::atomic<float> duck_target{1.0f};
    std::atomic<float> volume{1.0f};
    std::atomic<std::uint8_t> narration_hold{0};
    std::atomic<std::uint8_t> speech_hold{0};
    // Cleared when the device stream stops for good: nothing will consume the lanes any more.
    std::atomic<std::uint8_t> stream_running{1};
    // Counts render callbacks, so a waiter can tell a stream that went silent without reporting it.
    std::atomic<std::uint64_t> render_calls{0};

    PlaybackShared() = default;
    PlaybackShared(const PlaybackShared&) = delete;
    PlaybackShared& operator=(const PlaybackShared&) = delete;
    // Frees what is still queued; only once no callback can run.
    ~PlaybackShared();

    // Control threads: pop and free every played clip.
    void free_played_clips() noexcept;
};

// The render callback and its own state. Only the device thread touches the render state.
class Mixer final : public StreamCallbacks {
public:
    Mixer(std::shared_ptr<PlaybackShared> shared, std::uint16_t channels);
    Mixer(const Mixer&) = delete;
    Mixer& operator=(const Mixer&) = delete;
    ~Mixer();

    void render(std::span<float> interleaved) noexcept override;
    void stream_error(std::string_view message) noexcept override;
    void stream_stopped() noexcept override;

private:
    struct LaneRender {
        Clip* clip = nullptr;
        double position = 0.0;      // in samples of the clip
        std::uint32_t live_epoch = 0;  // clips counted before this epoch were flushed
    };
    void carry_out_flush(std::size_t lane) noexcept;
    bool start_next_clip(std::size_t lane) noexcept;
    void retire(Clip* clip) noexcept;
    void push_event(ClipEventKind kind, std::size_t lane, std::uint64_t clip_id) noexcept;

    std::shared_ptr<PlaybackShared> m_shared;
    std::array<LaneRender, playback_lane_count> m_lanes{};
    std::uint16_t m_channels;
    float m_duck_gain = 1.0f;
};

}  // namespace audio::detail
