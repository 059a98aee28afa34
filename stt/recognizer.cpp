/*
 * Builds speech recognisers from model folders and turns samples into text with them. Each creator
 * first finds its files, then fills a zeroed configuration with their paths. The shared create
 * step checks the library version before passing that record on, and puts the resulting handle in
 * a shared SherpaTranscriber that frees it. Audio then goes through transcribe_samples, which
 * skips very short input and trims what decode returns.
 */
#include <chrono>
#include <cmath>
#include <cstring>

#include "base/text.h"
#include "stt/detail/sherpa_onnx.h"
#include "stt/stt.h"

namespace stt {
namespace {

namespace fs = std::filesystem;

class SherpaTranscriber final : public Transcriber {
public:
    // Takes ownership of the handle; create has already ruled out null.
    explicit SherpaTranscriber(const SherpaOnnxOfflineRecognizer* r) : m_recognizer(r) {}
    ~SherpaTranscriber() override { SherpaOnnxDestroyOfflineRecognizer(m_recognizer); }
    // A copy would hold the same handle and destroy it a second time.
    SherpaTranscriber(const SherpaTranscriber&) = delete;
    SherpaTranscriber& operator=(const SherpaTranscriber&) = delete;

    // Each decode has a stream of its own, so several threads may decode at once.
    std::string decode(std::span<const float> samples) override {
        const SherpaOnnxOfflineStream* stream = SherpaOnnxCreateOfflineStream(m_recognizer);
        // A stream that cannot be made gives empty text, which callers cannot tell from silence.
        if (!stream) return {};
        SherpaOnnxAcceptWaveformOffline(stream, sample_rate, samples.data(), static_cast<std::int32_t>(samples.size()));
        SherpaOnnxDecodeOfflineStream(m_recognizer, stream);
        const SherpaOnnxOfflineRecognizerResult* result = SherpaOnnxGetOfflineStreamResult(stream);
        // Copies the text while the result still owns it; a missing result or null text becomes an
        // empty string.
        std::string text = result && result->text ? result->text : "";
        if (result) SherpaOnnxDestroyOfflineRecognizerResult(result);
        SherpaOnnxDestroyOfflineStream(stream);
        return text;
    }

private:
    const SherpaOnnxOfflineRecognizer* m_recognizer;
};

// The model files, in order; the first missing one is the error.
base::Result<std::vector<std::string>> model_files(const fs::path& folder, std::initializer_list<const char*> names) {
    std::vector<std::string> paths;
    for (const char* name : names) {
        fs::path path = folder / name;
        // With an error code, exists does not throw; a path that cannot be examined is reported as
        // missing too.
        std::error_code ec;
        if (!fs::exists(path, ec)) return base::fail("missing model file: " + path.string());
        paths.push_back(path.string());
    }
    return paths;
}

// The record keeps a pointer into tokens, not a copy, so the caller's string must outlive the
// record's use. Both creators pass an element of files, which lives until they return.
SherpaOnnxOfflineRecognizerConfig base_config(const std::string& tokens, std::int32_t threads) {
    SherpaOnnxOfflineRecognizerConfig config;
    std::memset(&config, 0, sizeof config);  // null fields mean "library default"
    config.feat_config.sample_rate = sample_rate;
    config.feat_config.feature_dim = 80;
    config.model_config.tokens = tokens.c_str();
    config.model_config.num_threads = threads;
    config.model_config.provider = "cpu";
    return config;
}

base::Result<SpeechRecognizer> create(const SherpaOnnxOfflineRecognizerConfig& config, const char* failure) {
    // Must come before the create call, since the record's layout fits only the expected version.
    // On a mismatch TRY returns that error and the library never sees the record.
    TRY(check_speech_library());
    const SherpaOnnxOfflineRecognizer* recognizer = SherpaOnnxCreateOfflineRecognizer(&config);
    if (!recognizer) return base::fail(failure);
    return SpeechRecognizer(std::make_shared<SherpaTranscriber>(recognizer));
}

}  // namespace

// The match is exact, so "2.0.30" fails as well; a null version is reported as "none".
base::Result<void> check_speech_library() {
    const char* version = SherpaOnnxGetVersionStr();
    if (!version || std::strcmp(version, detail::expected_sherpa_onnx_version) != 0)
        return base::fail("The speech recognition library has the wrong version.",
                          base::Error(std::string("found ") + (version ? version : "none") + ", expected " +
                                      detail::expected_sherpa_onnx_version));
    return base::ok();
}

base::Result<SpeechRecognizer> create_whisper_recognizer(const fs::path& model_folder, std::int32_t threads) {
    // The indexes below follow the order of this list: 0 encoder, 1 decoder, 2 tokens. Reordering
    // the names means changing them too.
    auto files = TRY(model_files(model_folder, {"small-encoder.int8.onnx", "small-decoder.int8.onnx", "small-tokens.txt"}));
    SherpaOnnxOfflineRecognizerConfig config = base_config(files[2], threads);
    config.model_config.whisper.encoder = files[0].c_str();
    config.model_config.whisper.decoder = files[1].c_str();
    config.model_config.whisper.task = "transcribe";  // language unset: the model detects it
    return create(config, "failed to create multilingual Whisper recognizer");
}

base::Result<SpeechRecognizer> create_moonshine_recognizer(const fs::path& model_folder, std::int32_t threads) {
    auto files = TRY(model_files(model_folder, {"preprocess.onnx", "encode.int8.onnx", "uncached_decode.int8.onnx",
                                                "cached_decode.int8.onnx", "tokens.txt"}));
    // tokens.txt is last in the list, hence index 4. merged_decoder stays null from the zeroing,
    // as this model has separate decoders.
    SherpaOnnxOfflineRecognizerConfig config = base_config(files[4], threads);
    config.model_config.moonshine.preprocessor = files[0].c_str();
    config.model_config.moonshine.encoder = files[1].c_str();
    config.model_config.moonshine.uncached_decoder = files[2].c_str();
    config.model_config.moonshine.cached_decoder = files[3].c_str();
    return create(config, "failed to create Moonshine recognizer");
}

std::string transcribe_samples(Transcriber& recognizer, std::span<const float> samples) {
    // 1,600 samples are a tenth of a second at 16 kHz. 1,599 return empty text without reaching
    // the model; 1,600 are decoded.
    if (samples.size() < 1600) return {};
    return std::string(base::text::trim(recognizer.decode(samples)));
}

// Runs one throwaway decode so that first-use costs fall here and not on real speech, and returns
// the time in milliseconds.
double warm_up_recognizer(Transcriber& recognizer) {
    // A second of audio, well over the 1,600-sample minimum; anything shorter than that would
    // return at once and warm up nothing.
    std::vector<float> tone(16000);
    // A quiet tone of about 127 Hz at 16 kHz: 0.05 radians a sample times 16,000, divided by 2π.
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.01f * std::sin(0.05f * static_cast<float>(i));
    auto start = std::chrono::steady_clock::now();
    (void)transcribe_samples(recognizer, tone);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace stt
