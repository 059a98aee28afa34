/*
 * Carries microphone audio from the device callback to a message channel as utterances of 16 kHz
 * mono. The callback mixes each frame to one sample and pushes it into a bounded queue; a worker
 * thread empties that queue about every 5 ms, converts the rate and decides whether the audio
 * belongs to an open utterance or to the rolling pre-roll. Callers steer the worker only through
 * atomics in the shared state, so starting and stopping never wait for it. Each utterance goes out
 * as Start, then Samples, then End, unless the worker is shut down while it is open.
 */
#include "audio/audio.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "audio/detail/capture.h"
#include "audio/detail/device_open.h"

namespace audio {

namespace detail {

// At least one channel: with zero, the frame loops would never advance and the mean would divide
// by zero.
CaptureCallbacks::CaptureCallbacks(std::shared_ptr<CaptureShared> shared, std::uint16_t channels)
    : m_shared(std::move(shared)), m_channels(std::max<std::uint16_t>(channels, 1)) {}

// On a full queue this thread pops too, alongside the worker, so the queue has to allow two
// consumers. The tries are bounded to keep the callback's time bounded; after the fourth failure
// the new sample itself is dropped.
void CaptureCallbacks::push(float sample) noexcept {
    // A stalled worker loses the oldest audio; the callback never waits.
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (m_shared->queue.try_push(sample)) return;
        float dropped;
        m_shared->queue.try_pop(dropped);
    }
}

void CaptureCallbacks::capture(std::span<const float> interleaved) noexcept {
    for (std::size_t frame = 0; frame < interleaved.size(); frame += m_channels) {
        // Keeps a last frame with fewer samples than channels inside the span.
        const std::size_t end = std::min(frame + m_channels, interleaved.size());
        float sum = 0.0f;
        for (std::size_t k = frame; k < end; ++k) sum += interleaved[k];
        push(sum / static_cast<float>(m_channels));
    }
}

void CaptureCallbacks::capture(std::span<const std::int16_t> interleaved) noexcept {
    for (std::size_t frame = 0; frame < interleaved.size(); frame += m_channels) {
        const std::size_t end = std::min(frame + m_channels, interleaved.size());
        float sum = 0.0f;
        // Scales to -1.0 up to just under 1.0: -32768 becomes -1.0 and 16384 becomes 0.5.
        for (std::size_t k = frame; k < end; ++k) sum += static_cast<float>(interleaved[k]) / 32768.0f;
        push(sum / static_cast<float>(m_channels));
    }
}

void CaptureCallbacks::stream_error(std::string_view message) noexcept {
    std::fprintf(stderr, "mic error: %.*s\n", static_cast<int>(message.size()), message.data());
}

CaptureWorker::CaptureWorker(std::shared_ptr<CaptureShared> shared, std::uint32_t input_rate, CaptureSender sender)
    : m_shared(std::move(shared)), m_input_rate(input_rate), m_sender(std::move(sender)) {
    m_pre_roll.reserve(pre_roll_samples + 512);
}

// Moves everything queued into the residual, converts as much of it as the rate allows and keeps
// the rest for a later pass. The answer is empty when nothing new arrived.
std::vector<float> CaptureWorker::convert_arrivals() {
    const std::size_t before = m_residual.size();
    for (float sample; m_shared->queue.try_pop(sample);) m_residual.push_back(sample);
    if (m_residual.size() == before) return {};
    // Whole groups only at a multiple of 16 kHz, so 48 and 32 kHz are plain group means.
    std::size_t take = m_residual.size();
    if (m_input_rate % capture_rate == 0) {
        const std::size_t k = m_input_rate / capture_rate;
        // At 48 kHz k is 3, so of 1000 samples 999 are converted to 333 and one waits for the next
        // arrivals. At 44.1 kHz the whole residual is taken each time and interpolated on its own.
        take -= take % k;
    }
    std::vector<float> chunk = resample(std::span<const float>(m_residual.data(), take), m_input_rate, capture_rate);
    m_residual.erase(m_residual.begin(), m_residual.begin() + static_cast<std::ptrdiff_t>(take));
    return chunk;
}

void CaptureWorker::send(CaptureKind kind, std::uint64_t id, std::vector<float> samples) {
    // A gone receiver is no error: capture carries on.
    m_sender.send(CaptureMessage{kind, id, std::move(samples)});
}

// One step of the utterance state: continue the open one, close it, open a new one, or, when idle,
// feed the pre-roll. The arrivals are converted first in every case, so the queue keeps emptying
// while nobody listens.
AfterPass CaptureWorker::run_pass() {
    std::vector<float> chunk = convert_arrivals();
    // The count first: a start after it is seen by the flag, or by the count at the next pass.
    const std::uint64_t starts = m_shared->starts.load(std::memory_order_acquire);
    const bool listening = m_shared->listening.load(std::memory_order_acquire) != 0;
    // Read last: start_listening stores the id before the count and the flag, so whichever of them
    // revealed the start, its id is already visible.
    const std::uint64_t id = m_shared->listen_id.load(std::memory_order_acquire);

    if (m_active && listening && id == m_active_id) {
        // Marks a repeated start under the same id as handled, so it does not open another
        // utterance after the stop.
        m_starts_seen = starts;
        if (!chunk.empty()) send(CaptureKind::Samples, m_active_id, std::move(chunk));
        return AfterPass::Sleep;
    }
    // Either listening stopped or another id took over; the latest chunk still belongs to the old
    // utterance. The start count is left unseen on purpose: if id 8 starts while 7 is open, this
    // pass ends 7 and the immediate next one opens 8, even if 8 has been stopped by then.
    if (m_active) {
        if (!chunk.empty()) send(CaptureKind::Samples, m_active_id, std::move(chunk));
        send(CaptureKind::End, m_active_id);
        // Still holds the audio sent at the opening of this utterance; kept, it would be sent
        // again at the start of the next one.
        m_pre_roll.clear();
        m_active = false;
        return AfterPass::RunAgain;
    }
    // A listen that started and stopped between two passes still gets its utterance, of what came
    // before the stop, so whoever waits for its transcript is answered.
    if (listening || starts != m_starts_seen) {
        m_starts_seen = starts;
        send(CaptureKind::Start, id);
        std::vector<float> first;
        first.reserve(m_pre_roll.size() + chunk.size());
        first.insert(first.end(), m_pre_roll.begin(), m_pre_roll.end());
        first.insert(first.end(), chunk.begin(), chunk.end());
        send(CaptureKind::Samples, id, std::move(first));
        // Start and stop both fell between two passes, so Start, Samples and End go out together
        // and the worker never becomes active.
        if (!listening) {
            send(CaptureKind::End, id);
            m_pre_roll.clear();
            return AfterPass::Sleep;
        }
        m_active = true;
        m_active_id = id;
        return AfterPass::Sleep;
    }
    // Idle: only the newest 2400 samples are kept. With 2400 held and 80 arriving, the 80 oldest
    // go.
    m_pre_roll.insert(m_pre_roll.end(), chunk.begin(), chunk.end());
    if (m_pre_roll.size() > pre_roll_samples)
        m_pre_roll.erase(m_pre_roll.begin(), m_pre_roll.end() - static_cast<std::ptrdiff_t>(pre_roll_samples));
    return AfterPass::Sleep;
}

CaptureThread::CaptureThread(std::shared_ptr<CaptureShared> shared, std::uint32_t input_rate, CaptureSender sender)
    : m_shared(shared) {
    // The worker is built and used on this thread alone, so its state needs no lock. Exceptions
    // are caught here because one leaving the noexcept lambda would end the process.
    m_thread = std::thread([shared, input_rate, sender = std::move(sender)]() mutable noexcept {
        pthread_setname_np(pthread_self(), "mic-pump");
        try {
            CaptureWorker worker(shared, input_rate, std::move(sender));
            while (shared->running.load(std::memory_order_acquire) != 0) {
                if (worker.run_pass() == AfterPass::Sleep) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        } catch (...) {
            std::fprintf(stderr, "mic error: the capture worker stopped\n");
        }
    });
}

// The loop tests the flag between passes, so the join waits for at most the current pass and its 5
// ms sleep.
CaptureThread::~CaptureThread() {
    m_shared->running.store(0, std::memory_order_release);
    if (m_thread.joinable()) m_thread.join();
}

}  // namespace detail

// Members are destroyed in reverse order, so when opening fails halfway the stream goes before the
// callbacks it calls.
struct MicCapture::Parts {
    std::string device_name;
    std::uint32_t sample_rate = 0;
    std::shared_ptr<detail::CaptureShared> shared;
    std::unique_ptr<detail::CaptureCallbacks> callbacks;
    std::unique_ptr<DeviceStream> stream;
    std::unique_ptr<detail::CaptureThread> worker;
};

MicCapture::MicCapture(Parts parts)
    : m_device_name(std::move(parts.device_name)),
      m_sample_rate(parts.sample_rate),
      m_shared(std::move(parts.shared)),
      m_callbacks(std::move(parts.callbacks)),
      m_stream(std::move(parts.stream)),
      m_worker(std::move(parts.worker)) {}

MicCapture::~MicCapture() {
    // The worker ends first, then the stream, whose destructor waits for a callback in progress;
    // only after that do the members free the callbacks.
    m_worker.reset();
    m_stream.reset();
}

void MicCapture::start_listening(std::uint64_t listen_id) {
    // The id goes first, so the worker never opens an utterance under a stale id.
    m_shared->listen_id.store(listen_id, std::memory_order_release);
    // Lets the worker notice a listen whose flag is already down again by its next pass.
    m_shared->starts.fetch_add(1, std::memory_order_acq_rel);
    m_shared->listening.store(1, std::memory_order_release);
}

void MicCapture::stop_listening() { m_shared->listening.store(0, std::memory_order_release); }

std::uint64_t MicCapture::begin_utterance(bool flag) {
    // Cleared before the generation moves on, so with one caller at a time, a reader that acquires
    // the new generation cannot still see the previous utterance's flag.
    m_shared->utterance_flag.store(0, std::memory_order_relaxed);
    const std::uint64_t generation = m_shared->generation.fetch_add(1, std::memory_order_acq_rel) + 1;
    m_shared->utterance_flag.store(flag ? 1 : 0, std::memory_order_relaxed);
    return generation;
}

Result<std::unique_ptr<MicCapture>> open_microphone(AudioHost& host, CaptureSender sender) {
    auto [device, name, config] =
        TRY(detail::default_device(host, StreamDirection::Input, "no microphone found", "default input config"));
    // CaptureCallbacks takes only float and 16-bit samples, so other formats are refused before a
    // stream is built.
    if (config.format != SampleFormat::F32 && config.format != SampleFormat::I16)
        return base::fail("mic format " + std::string(sample_format_name(config.format)) + " not supported");

    MicCapture::Parts parts;
    parts.device_name = std::move(name);
    parts.sample_rate = config.sample_rate;
    parts.shared = std::make_shared<detail::CaptureShared>(config.sample_rate);
    parts.callbacks = std::make_unique<detail::CaptureCallbacks>(parts.shared, config.channels);
    parts.stream = TRY(with_context(device->build_stream(config, *parts.callbacks), "build input stream"));
    TRY(with_context(parts.stream->start(), "start mic"));
    // Started last, so every failure above returns before a thread exists.
    parts.worker = std::make_unique<detail::CaptureThread>(parts.shared, config.sample_rate, std::move(sender));
    return std::make_unique<MicCapture>(std::move(parts));
}

Result<std::unique_ptr<MicCapture>> open_microphone(CaptureSender sender) {
    // The host may go at the end of this function: the stream keeps PortAudio initialised.
    std::shared_ptr<AudioHost> host = make_portaudio_host();
    return open_microphone(*host, std::move(sender));
}

}  // namespace audio
