// stt.h: offline speech recognition of one utterance at a time, with voice-activity detection, and
// the clean-up of what the recogniser heard. A recogniser is shared by many threads (each decode has
// its own stream); a session belongs to one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

struct SherpaOnnxVoiceActivityDetector;

namespace stt {

inline constexpr int sample_rate = 16000;

// Turns 16 kHz mono samples into text. The real one is a sherpa-onnx offline recogniser; tests script one.
class Transcriber {
public:
    virtual ~Transcriber() = default;
    virtual std::string decode(std::span<const float> samples) = 0;
};

using SpeechRecognizer = std::shared_ptr<Transcriber>;

// Whisper small ("small-encoder.int8.onnx", "small-decoder.int8.onnx", "small-tokens.txt").
base::Result<SpeechRecognizer> create_whisper_recognizer(const std::filesystem::path& model_folder, std::int32_t threads);
// Moonshine ("preprocess.onnx", "encode.int8.onnx", "uncached_decode.int8.onnx", "cached_decode.int8.onnx", "tokens.txt").
base::Result<SpeechRecognizer> create_moonshine_recognizer(const std::filesystem::path& model_folder,
                                                           std::int32_t threads);

// Trimmed text; stretches under 0.1 s are never decoded.
std::string transcribe_samples(Transcriber& recognizer, std::span<const float> samples);
// Milliseconds one decode of a fixed quiet tone took.
double warm_up_recognizer(Transcriber& recognizer);

struct VadSettings {
    std::filesystem::path model_path;  // the Silero model
    float min_silence_duration = 0.35f;
};

struct DetectorDeleter {
    void operator()(SherpaOnnxVoiceActivityDetector* detector) const noexcept;
};

// One utterance. Positions only grow: fed <= samples, decoded <= samples.
struct SpeechSession {
    std::vector<float> samples;
    std::vector<std::string> segment_texts;  // non-empty texts of decoded pieces, in order
    std::string partial_text;
    SpeechRecognizer recognizer;
    std::unique_ptr<SherpaOnnxVoiceActivityDetector, DetectorDeleter> detector;
    std::uint64_t fed_position = 0;      // samples given to the detector, a multiple of 512
    std::uint64_t decoded_position = 0;  // samples from the start already in segment texts
    std::uint64_t last_partial_position = 0;
    std::uint64_t partial_interval = 4800;
    std::uint64_t segment_decodes = 0;
    std::uint64_t partial_decodes = 0;
    double longest_partial_decode_ms = 0;
    double undecoded_at_finish_ms = 0;
    double final_decode_ms = 0;
};

struct UtteranceTranscript {
    std::string text;
    std::uint64_t segment_decodes = 0;
    std::uint64_t partial_decodes = 0;
    double longest_partial_decode_ms = 0;
    double undecoded_at_finish_ms = 0;
    double final_decode_ms = 0;
};

base::Result<SpeechSession> open_speech_session(SpeechRecognizer recognizer, const VadSettings& settings);
void push_speech_samples(SpeechSession& session, std::span<const float> samples);
// A partial transcript, or nothing when it is not yet time for one.
std::optional<std::string> partial_transcript(SpeechSession& session, std::span<const float> samples);
UtteranceTranscript finish_utterance(SpeechSession&& session);

// Repairs often-misheard technical words and tidies white space.
std::string clean_transcript(std::string_view text);

// The sherpa-onnx library's version string, and an error when it is not the one we were built for.
base::Result<void> check_speech_library();

}  // namespace stt
