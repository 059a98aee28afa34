// capture.h: the microphone's shared state, its input callback and the worker's pass, inside the audio
// module. Tests run the worker pass by pass.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "audio/detail/mpmc_queue.h"

namespace audio::detail {

struct CaptureShared {
    explicit CaptureShared(std::uint32_t input_rate) : queue(std::max<std::size_t>(2 * std::size_t{input_rate}, 1)) {}
    MpmcQueue<float> queue;  // mono at the input rate; two seconds, the oldest sample gives way
    std::atomic<std::uint64_t> listen_id{0};
    std::atomic<std::uint64_t> generation{0};
    std::atomic<std::uint8_t> listening{0};
    std::atomic<std::uint64_t> starts{0};  // every start_listening, so a listen between two passes is not lost
    std::atomic<std::uint8_t> running{1};
    std::atomic<std::uint8_t> utterance_flag{0};
};

// The input callback: each frame's channels averaged into one sample, pushed without ever waiting.
class CaptureCallbacks final : public StreamCallbacks {
public:
    CaptureCallbacks(std::shared_ptr<CaptureShared> shared, std::uint16_t channels);
    void capture(std::span<const float> interleaved) noexcept override;
    void capture(std::span<const std::int16_t> interleaved) noexcept override;
    void stream_error(std::string_view message) noexcept override;

private:
    void push(float sample) noexcept;
    std::shared_ptr<CaptureShared> m_shared;
    std::uint16_t m_channels;
};

enum class AfterPass : std::uint8_t { Sleep, RunAgain };

// The "mic-pump" worker's state and one pass of it: convert what arrived to 16 kHz, then run the
// listening protocol. Only the worker thread touches it.
class CaptureWorker {
public:
    CaptureWorker(std::shared_ptr<CaptureShared> shared, std::uint32_t input_rate, CaptureSender sender);
    AfterPass run_pass();

private:
    std::vector<float> convert_arrivals();
    void send(CaptureKind kind, std::uint64_t id, std::vector<float> samples = {});

    std::shared_ptr<CaptureShared> m_shared;
    std::uint32_t m_input_rate;
    CaptureSender m_sender;
    std::vector<float> m_residual;  // input-rate samples not yet converted
    std::vector<float> m_pre_roll;  // the last 150 ms at 16 kHz while nobody listens
    bool m_active = false;
    std::uint64_t m_active_id = 0;
    std::uint64_t m_starts_seen = 0;
};

class CaptureThread {
public:
    CaptureThread(std::shared_ptr<CaptureShared> shared, std::uint32_t input_rate, CaptureSender sender);
    // Clears running and joins: the worker ends within one pass, without an End for an open utterance.
    ~CaptureThread();

private:
    std::shared_ptr<CaptureShared> m_shared;
    std::thread m_thread;
};

}  // namespace audio::detail
