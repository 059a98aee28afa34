/*
 * Turns one utterance into text while its samples are still arriving. A push normally just
 * appends; once more than 64000 samples would be undecoded, and on each partial request,
 * segment_step feeds the detector, decodes closed segments and may cut long speech. Finishing
 * picks the last partial or a fresh decode of the tail, then may replace it with one decode of the
 * whole buffer. Everything works on the SpeechSession, where decoded_position separates audio
 * already turned into segment_texts from the tail still to decode.
 */
#include <chrono>
#include <cmath>
#include <cstring>

#include "base/text.h"
#include "stt/detail/sherpa_onnx.h"
#include "stt/stt.h"

namespace stt {
namespace {

// The detector gets whole windows only: after a first 1600 samples it has been fed 1536, and the
// other 64 wait for the next step.
constexpr std::uint64_t window = 512;
constexpr std::uint64_t max_pending = 64000;         // 4 s never left undecoded
constexpr std::uint64_t whole_utterance_limit = 320000;  // 20 s

using Clock = std::chrono::steady_clock;

double elapsed_ms(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double rms(std::span<const float> s) {
    if (s.empty()) return 0;
    double sum = 0;
    for (float x : s) sum += static_cast<double>(x) * x;
    return std::sqrt(sum / static_cast<double>(s.size()));
}

// A view into s.samples, so it must not be kept across an append, which may move the buffer. Needs
// from <= to <= samples.size().
std::span<const float> range(const SpeechSession& s, std::uint64_t from, std::uint64_t to) {
    return std::span<const float>(s.samples).subspan(from, to - from);
}

std::string join(const std::vector<std::string>& texts, const std::string& tail) {
    std::string out;
    for (const auto& t : texts) {
        if (!out.empty()) out += ' ';
        out += t;
    }
    if (!tail.empty()) {
        if (!out.empty()) out += ' ';
        out += tail;
    }
    return out;
}

std::size_t word_count(std::string_view text) { return base::text::split_whitespace(text).size(); }

// Advances decoded_position even when the text is empty, so a silent stretch is not decoded again.
void decode_into_segments(SpeechSession& s, std::uint64_t end) {
    std::string text = transcribe_samples(*s.recognizer, range(s, s.decoded_position, end));
    if (!text.empty()) s.segment_texts.push_back(std::move(text));
    s.decoded_position = end;
    ++s.segment_decodes;
}

// Shared by pushes and partial requests: feed the detector, decode closed segments, cut overlong
// speech at a quiet spot, and with `partial` set produce a partial transcript when it is time.
std::optional<std::string> segment_step(SpeechSession& s, std::span<const float> added, bool partial) {
    s.samples.insert(s.samples.end(), added.begin(), added.end());
    std::uint64_t count = s.samples.size();
    while (s.fed_position + window <= count) {
        SherpaOnnxVoiceActivityDetectorAcceptWaveform(s.detector.get(), s.samples.data() + s.fed_position,
                                                      static_cast<std::int32_t>(window));
        s.fed_position += window;
    }
    bool segment_decoded = false;
    while (!SherpaOnnxVoiceActivityDetectorEmpty(s.detector.get())) {
        const SherpaOnnxSpeechSegment* segment = SherpaOnnxVoiceActivityDetectorFront(s.detector.get());
        // Without a segment record the end is unknown, so everything received so far is taken.
        std::uint64_t end = count;
        if (segment) {
            // Negative values are clamped before the cast, which would turn them into huge
            // unsigned positions.
            std::uint64_t start = segment->start > 0 ? static_cast<std::uint64_t>(segment->start) : 0;
            std::uint64_t length = segment->n > 0 ? static_cast<std::uint64_t>(segment->n) : 0;
            end = std::min(start + length, count);
            SherpaOnnxDestroySpeechSegment(segment);
        }
        SherpaOnnxVoiceActivityDetectorPop(s.detector.get());
        // A quiet cut may already have passed this segment's end; skipping it then keeps audio
        // from being decoded twice and decoded_position from moving back.
        if (end > s.decoded_position) {
            decode_into_segments(s, end);  // includes any silence before the segment
            segment_decoded = true;
        }
    }
    std::uint64_t pending = count - s.decoded_position;
    if (pending <= max_pending) {
        if (!partial) return std::nullopt;
        // A segment decoded in this step yields a partial at once; otherwise 4800 new samples (0.3
        // s) by default must have come since the last one.
        if (!segment_decoded && count - s.last_partial_position < s.partial_interval) return std::nullopt;
    } else {
        // Cut in the middle of the quietest 20 ms window between 1.5 s and 0.22 s before the end.
        std::uint64_t best_start = count - 24000;
        double best = rms(range(s, best_start, best_start + 320));
        // The first window is measured above; this visits 23680 down to 3520 back in steps of 320.
        // With count 65600 the starts run from 41600 to 62080. More than 64000 samples are pending
        // here, so no start falls before decoded_position.
        for (std::uint64_t back = 24000 - 320; back >= 3520; back -= 320) {
            std::uint64_t start = count - back;
            double value = rms(range(s, start, start + 320));
            if (value < best) {
                best = value;
                best_start = start;
            }
        }
        // Between 3360 and 23840 samples stay undecoded after the cut, so one cut is enough to get
        // back under max_pending.
        decode_into_segments(s, best_start + 160);
        if (!partial) return std::nullopt;
    }
    s.last_partial_position = count;
    auto started = Clock::now();
    // The tail's text goes into partial_text only and decoded_position stays put, so the next
    // partial decodes this audio again with more context behind it.
    std::string tail = transcribe_samples(*s.recognizer, range(s, s.decoded_position, count));
    s.longest_partial_decode_ms = std::max(s.longest_partial_decode_ms, elapsed_ms(started));
    ++s.partial_decodes;
    s.partial_text = join(s.segment_texts, tail);
    return s.partial_text;
}

// Four or more consecutive one-letter runs of ASCII letters.
bool has_spelled_sequence(std::string_view text) {
    int singles = 0;
    std::size_t run = 0;
    auto close_run = [&] {
        // A run of zero changes nothing, so repeated separators or digits between letters do not
        // break the sequence; a longer word resets it.
        if (run == 1) ++singles;
        else if (run > 1) singles = 0;
        run = 0;
    };
    for (char c : text) {
        bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (letter) {
            ++run;
        } else {
            close_run();
        }
        if (singles >= 4) return true;
    }
    // Text may end on a letter: in "C A T S" the fourth single is counted only here.
    close_run();
    return singles >= 4;
}

std::string whole_utterance_check(SpeechSession& s, std::string candidate) {
    // With no segment text nothing was joined from pieces, so a whole decode is not worth its
    // time; the limit bounds that time for long utterances.
    if (s.segment_texts.empty() || s.samples.size() > whole_utterance_limit) return candidate;
    std::string whole = transcribe_samples(*s.recognizer, s.samples);
    if (has_spelled_sequence(candidate) && !has_spelled_sequence(whole)) return candidate;
    std::size_t w = word_count(whole), c = word_count(candidate);
    // The whole decode must have at least 3/5 of the candidate's words and at most twice as many
    // plus 3. For 5 words that accepts 3 to 13. An empty candidate gives way to any whole decode
    // that has words.
    if (w == 0 || (c > 0 && (5 * w < 3 * c || w > 2 * c + 3))) return candidate;
    return whole;
}

}  // namespace

void DetectorDeleter::operator()(SherpaOnnxVoiceActivityDetector* detector) const noexcept {
    SherpaOnnxDestroyVoiceActivityDetector(detector);
}

base::Result<SpeechSession> open_speech_session(SpeechRecognizer recognizer, const VadSettings& settings) {
    TRY(check_speech_library());
    // Must outlive the create call below, since the configuration holds only a pointer to its
    // characters.
    std::string model = settings.model_path.string();
    SherpaOnnxVadModelConfig config;
    // Fields not set below reach the C library as zero or null instead of stack garbage.
    std::memset(&config, 0, sizeof config);
    config.silero_vad.model = model.c_str();
    config.silero_vad.threshold = 0.5f;
    config.silero_vad.min_silence_duration = settings.min_silence_duration;
    config.silero_vad.min_speech_duration = 0.2f;
    config.silero_vad.window_size = static_cast<std::int32_t>(window);
    config.silero_vad.max_speech_duration = 15.0f;
    config.sample_rate = sample_rate;
    config.num_threads = 1;
    config.provider = "cpu";
    config.debug = 0;
    SherpaOnnxVoiceActivityDetector* detector = SherpaOnnxCreateVoiceActivityDetector(&config, 60.0f);
    if (!detector) return base::fail("failed to create Silero VAD");
    SpeechSession session;
    session.detector.reset(detector);
    session.recognizer = std::move(recognizer);
    session.samples.reserve(480000);
    return session;
}

void push_speech_samples(SpeechSession& s, std::span<const float> added) {
    // From an empty session, pushes of 1600 only append up to 64000 samples; the 41st would make
    // 65600 and runs the full step.
    if (s.samples.size() + added.size() > s.decoded_position + max_pending) {
        (void)segment_step(s, added, false);
        return;
    }
    s.samples.insert(s.samples.end(), added.begin(), added.end());  // the detector is fed later
}

std::optional<std::string> partial_transcript(SpeechSession& s, std::span<const float> added) {
    return segment_step(s, added, true);
}

UtteranceTranscript finish_utterance(SpeechSession&& s) {
    auto started = Clock::now();
    std::uint64_t count = s.samples.size();
    s.undecoded_at_finish_ms = static_cast<double>(count - s.decoded_position) * 1000.0 / sample_rate;

    // Samples that arrived after the last partial; zero means the partial already covers
    // everything.
    std::uint64_t g = count > s.last_partial_position ? count - s.last_partial_position : 0;
    double since_partial = rms(range(s, count - g, count));
    // The shorter the stretch, the louder it may be and still count as silent: 300 samples at an
    // RMS of 0.001 pass, 5000 at that level do not.
    bool silent = g == 0 || since_partial <= 0.0002 || (g <= 4000 && since_partial <= 0.002) ||
                  (g <= 2000 && since_partial <= 0.004);

    std::string candidate;
    if (silent && !base::text::trim(s.partial_text).empty()) {
        candidate = s.partial_text;
    } else {
        std::string tail;
        auto rest = range(s, s.decoded_position, count);
        if (rms(rest) > 0.0002) tail = transcribe_samples(*s.recognizer, rest);
        std::string joined = join(s.segment_texts, tail);
        // A final decode that lost words against the last partial is passed over; on a tie the
        // newer text wins.
        candidate = word_count(joined) < word_count(s.partial_text) ? s.partial_text : joined;
    }
    std::string text = whole_utterance_check(s, std::move(candidate));
    s.final_decode_ms = elapsed_ms(started);
    return {std::move(text), s.segment_decodes, s.partial_decodes, s.longest_partial_decode_ms,
            s.undecoded_at_finish_ms, s.final_decode_ms};
}

}  // namespace stt
