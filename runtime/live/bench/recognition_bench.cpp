// The speech-recognition loop's own cost beside the speech session's: 60 s of 16 kHz speech in 10 ms
// frames through the real Silero model and a recogniser that costs nothing, on thread CPU time. Also
// shows that a 10 s backlog waiting in the channel reaches the session as one batch.
// Build in Release (build/bench) and run: live_recognition_bench [frame gap in microseconds, 1000 by default]
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "runtime/live/testing.h"
#include "testsupport/testsupport.h"

namespace {

// Returns fixed text at almost no cost, so the measured session time holds no recognition work.
struct FreeTranscriber : stt::Transcriber {
    std::string decode(std::span<const float>) override { return "words"; }
};

// Counts only the calling thread's CPU time, so both readings of a difference must come from the
// same thread. Time spent asleep or waiting does not count.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Synthesises one short clip and repeats it to the wanted length at 16000 samples a second, so 60
// s gives 960,000 samples. Returns an empty vector when the command fails, which main reports.
std::vector<float> speech(std::size_t seconds) {
    testsupport::TempDir dir;
    auto raw = dir / "speech.f32";
    std::string make =
        "espeak-ng --stdout 'The cell wall protects the plant cell. Energy flows through the leaf.' | "
        "sox -t wav - -r 16000 -c 1 -e floating-point -b 32 -t raw '" +
        raw.string() + "' pad 0.5 0.5";
    if (std::system(make.c_str()) != 0) return {};
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The division drops a trailing piece shorter than one sample, and the copy below uses the
    // same rounded size.
    std::vector<float> clip(bytes.size() / sizeof(float));
    std::memcpy(clip.data(), bytes.data(), clip.size() * sizeof(float));
    std::vector<float> audio;
    while (!clip.empty() && audio.size() < seconds * 16000) audio.insert(audio.end(), clip.begin(), clip.end());
    // The last repetition usually runs past the end; this cuts it to the exact length, which feed
    // relies on to slice whole frames.
    audio.resize(seconds * 16000);
    return audio;
}

// The real session operations, timed on the loop's thread.
struct Meter {
    double session_cpu = 0;
    std::size_t pushes = 0, partials = 0, largest_batch = 0;
    // The callbacks hold a pointer to this Meter, so it must stay in place until the loop using
    // them has ended.
    live::testing::SessionOps ops() {
        live::testing::SessionOps ops;
        ops.push = [this](stt::SpeechSession& s, std::span<const float> batch) {
            double start = thread_cpu_seconds();
            stt::push_speech_samples(s, batch);
            // The clock is read right around the session call, so the counters below fall to the
            // loop's own cost.
            session_cpu += thread_cpu_seconds() - start;
            ++pushes;
            largest_batch = std::max(largest_batch, batch.size());
        };
        ops.partial = [this](stt::SpeechSession& s, std::span<const float> batch) {
            double start = thread_cpu_seconds();
            auto text = stt::partial_transcript(s, batch);
            session_cpu += thread_cpu_seconds() - start;
            ++partials;
            largest_batch = std::max(largest_batch, batch.size());
            return text;
        };
        // Finishing and opening add to the session's CPU time but not to the pass counts or the
        // largest batch.
        ops.finish = [this](stt::SpeechSession&& s) {
            double start = thread_cpu_seconds();
            auto transcript = stt::finish_utterance(std::move(s));
            session_cpu += thread_cpu_seconds() - start;
            return transcript;
        };
        ops.open = [this](stt::SpeechRecognizer r, const stt::VadSettings& v) {
            double start = thread_cpu_seconds();
            auto session = stt::open_speech_session(std::move(r), v);
            session_cpu += thread_cpu_seconds() - start;
            return session;
        };
        return ops;
    }
};

struct Run {
    Meter meter;
    double loop_cpu = 0;
    double wall = 0;
    std::size_t messages = 0;
    double receive_cpu = 0;  // a thread that only takes the same messages off the channel
};

// Sends 160 samples per message, 10 ms at 16 kHz. The audio length must be a multiple of 160, or
// the last slice would read past the end. With the default gap of 1000 microseconds a frame leaves
// about every millisecond, up to ten times faster than real speech.
void feed(base::Sender<audio::CaptureMessage> capture, const std::vector<float>& audio, std::chrono::microseconds gap) {
    capture.send({audio::CaptureKind::Start, 1, {}});
    for (std::size_t at = 0; at < audio.size(); at += 160) {
        capture.send(
            {audio::CaptureKind::Samples, 1, std::vector<float>(audio.begin() + at, audio.begin() + at + 160)});
        if (gap.count() > 0) std::this_thread::sleep_for(gap);
    }
    capture.send({audio::CaptureKind::End, 1, {}});
}

// The floor any consumer of these frames pays: waiting for each message and waking up.
double receive_only_cpu(const std::vector<float>& audio, std::chrono::microseconds gap) {
    // Sends the same frames with the same gap to a thread that discards them, so the waiting and
    // waking can be told apart from the loop's work.
    auto [capture, input] = base::make_channel<audio::CaptureMessage>();
    std::thread producer(feed, std::move(capture), std::cref(audio), gap);
    double cpu = 0;
    std::thread consumer([&cpu, &input] {
        double start = thread_cpu_seconds();
        while (true) {
            auto message = input.recv_for(std::chrono::milliseconds(50));
            // A timeout alone is no end, since the producer may just be slow; the thread stops
            // only when no message came and the channel is closed.
            if (!message && input.closed()) break;
        }
        cpu = thread_cpu_seconds() - start;
    });
    producer.join();
    consumer.join();
    return cpu;
}

// Feeds Begin, the frames and End; with gap 0 everything is queued before the loop starts.
Run run(const std::vector<float>& audio, std::chrono::microseconds gap) {
    auto [capture, input] = base::make_channel<audio::CaptureMessage>();
    auto [sender, receiver] = base::make_channel<live::WorkerMessage>();
    Run result;
    // The callbacks write into result.meter, so result must outlive the loop thread; both threads
    // are joined before it is returned.
    live::testing::SessionOps ops = result.meter.ops();
    live::RecognitionWorker worker{std::move(input),
                                   std::move(sender),
                                   {SILERO_VAD_MODEL, 0.35f},
                                   std::make_shared<std::atomic<bool>>(true),
                                   nullptr,
                                   std::make_shared<FreeTranscriber>()};
    auto started = std::chrono::steady_clock::now();
    std::thread producer;
    if (gap.count() == 0)
        feed(std::move(capture), audio, gap);
    else
        producer = std::thread(feed, std::move(capture), std::cref(audio), gap);
    std::thread loop([&] {
        // Read inside the new thread, because the clock covers only the thread that asks; the main
        // thread would measure its own waiting.
        double start = thread_cpu_seconds();
        live::testing::speech_recognition_loop_with(std::move(worker), ops);
        result.loop_cpu = thread_cpu_seconds() - start;
    });
    loop.join();
    if (producer.joinable()) producer.join();
    result.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    while (receiver.try_recv()) ++result.messages;
    // Runs after the wall time is taken, so this second pass adds nothing to it. For a queued
    // backlog the value stays 0 and report leaves its line out.
    if (gap.count() > 0) result.receive_cpu = receive_only_cpu(audio, gap);
    return result;
}

void report(const char* name, const Run& r) {
    // The session calls run on the loop's thread, so subtracting them leaves the loop's own share:
    // 1.02 s of loop time with 1.00 s in the session gives 0.02 s, or 2 %.
    const double own = r.loop_cpu - r.meter.session_cpu;
    std::printf(
        "%s\n  wall %.3f s; loop thread CPU %.4f s; session CPU %.4f s; loop's own %.5f s = %.2f %% of the "
        "session's\n  passes: %zu pushes, %zu partials; largest batch %zu samples; %zu messages sent\n",
        name, r.wall, r.loop_cpu, r.meter.session_cpu, own, 100.0 * own / r.meter.session_cpu, r.meter.pushes,
        r.meter.partials, r.meter.largest_batch, r.messages);
    if (r.receive_cpu > 0)
        std::printf("  receiving the same frames alone costs %.5f s; beyond that the loop's own is %.5f s = %.2f %%\n",
                    r.receive_cpu, own - r.receive_cpu, 100.0 * (own - r.receive_cpu) / r.meter.session_cpu);
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number gives 0, which makes the first run queue everything before the
    // loop starts, like the backlog run.
    const auto gap = std::chrono::microseconds(argc > 1 ? std::atoi(argv[1]) : 1000);
    auto minute = speech(60);
    if (minute.empty()) {
        std::fprintf(stderr, "could not make the speech clip (espeak-ng, sox)\n");
        return 1;
    }
    report("60 s in 10 ms frames, streamed", run(minute, gap));
    // Ten seconds are 160,000 samples; that figure as the largest batch in the report means the
    // session got the whole backlog in one call.
    std::vector<float> backlog(minute.begin(), minute.begin() + 10 * 16000);
    report("10 s backlog queued before the loop starts", run(backlog, std::chrono::microseconds(0)));
    return 0;
}
