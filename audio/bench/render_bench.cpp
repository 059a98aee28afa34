// The render callback's cost for one 10 ms block (480 stereo frames at 48 kHz) with all three lanes
// busy, as a share of the 10 ms it must fill, and the allocations made inside the callback.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <vector>

#include "audio/audio.h"
#include "audio/testing.h"
#include "audio/detail/mixer.h"

namespace {
// Raised only around the render call, so what refill, the setup and the benchmark library allocate
// stays out of the count.
std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_allocations{0};
}  // namespace

// GCC takes the replaced pair for a mismatch; both ends are malloc and free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may answer null, which would look like exhausted memory here, so an empty request
    // asks for one byte.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr std::uint32_t rate = 48000;
constexpr std::size_t block_frames = 480;

void RenderThreeBusyLanes(benchmark::State& state) {
    audio::ManualAudioHost host(audio::ManualDevice{.config = audio::DeviceConfig{2, rate, audio::SampleFormat::F32}},
                                std::nullopt);
    auto opened = audio::open_audio_output(host);
    if (!opened) {
        state.SkipWithError(opened.error().render().c_str());
        return;
    }
    auto& output = **opened;
    output.set_playback_speed(1.25f);
    output.mute_output(1);  // the duck ramp runs too
    // Two seconds, or 96000 samples: at speed 1.25 one clip lasts 1.6 s, which is 160 blocks, far
    // longer than the 16 blocks between refills.
    const std::vector<float> speech(rate * 2, 0.1f);
    const std::vector<float> chime = output.listen_chime();
    const auto refill = [&] {
        for (auto lane : {audio::PlaybackLane::Narration, audio::PlaybackLane::Speech})
            while (output.lane_queued_count(lane) < 2) (void)output.enqueue_clip(lane, 0, audio::Trace::Off, speech, rate);
        while (output.lane_queued_count(audio::PlaybackLane::Chime) < 2)
            (void)output.enqueue_clip(audio::PlaybackLane::Chime, 0, audio::Trace::On, chime, rate);
        // The events themselves are thrown away; the drain is called because it also frees the
        // played clips, which would otherwise pile up over a long run.
        std::vector<audio::ClipEvent> events;
        output.drain_playback_events(events);
    };
    refill();

    // Allocated before counting starts: 480 frames of two channels, 960 floats.
    std::vector<float> buffer(block_frames * 2);
    std::size_t blocks = 0;
    std::chrono::nanoseconds rendering{0};
    g_allocations = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // The flag goes up after the clock is read and comes down before it is read again, so both
        // measurements enclose the same render call.
        g_counting = true;
        host.render(buffer);
        g_counting = false;
        rendering += std::chrono::steady_clock::now() - start;
        benchmark::DoNotOptimize(buffer.data());
        ++blocks;
        if (blocks % 16 == 0) {
            // Queueing converts and allocates whole clips, so it is kept out of the library's
            // timing; the separate sum in rendering never includes it.
            state.PauseTiming();
            refill();
            state.ResumeTiming();
        }
    }
    // 480 / 48000 gives 0.01 s. If 1000 blocks took 50 ms in total, the share would be 100 × 0.05
    // / (1000 × 0.01) = 0.5 percent.
    const double block_seconds = static_cast<double>(block_frames) / rate;
    state.counters["share_of_real_time_percent"] =
        100.0 * std::chrono::duration<double>(rendering).count() / (static_cast<double>(blocks) * block_seconds);
    state.counters["allocations_in_callback"] = static_cast<double>(g_allocations.load());
}
BENCHMARK(RenderThreeBusyLanes);

}  // namespace

BENCHMARK_MAIN();
