// sherpa_onnx.h: our declarations of the few sherpa-onnx C functions and records we use, laid out
// as the 2.0.3 library expects. No header ships with the library; the sizes are asserted below and
// the version is checked at run time before the first call that takes a record.
#pragma once

#include <cstdint>

extern "C" {

// One pointer and five 4-byte fields make 28 bytes, padded to 32 for pointer alignment. Field
// order is part of the binary contract: the library reads by offset, not by name.
struct SherpaOnnxSileroVadModelConfig {
    const char* model;
    float threshold;
    float min_silence_duration;
    float min_speech_duration;
    std::int32_t window_size;
    float max_speech_duration;
};

// The library lays the TEN VAD block out exactly like the Silero one; we never fill it.
using SherpaOnnxTenVadModelConfig = SherpaOnnxSileroVadModelConfig;

// The parts add up to 88 bytes: 32 for silero_vad, 8 for the two integers, 8 for provider, 4 for
// debug, 4 of padding and 32 for ten_vad.
struct SherpaOnnxVadModelConfig {
    SherpaOnnxSileroVadModelConfig silero_vad;
    std::int32_t sample_rate;
    std::int32_t num_threads;
    const char* provider;
    std::int32_t debug;
    SherpaOnnxTenVadModelConfig ten_vad;
};

// Padding follows both integers, because the pointer between them needs 8-byte alignment; hence 24
// bytes rather than 16.
struct SherpaOnnxSpeechSegment {
    std::int32_t start;
    float* samples;
    std::int32_t n;
};

struct SherpaOnnxFeatureConfig {
    std::int32_t sample_rate;
    std::int32_t feature_dim;
};

// Four pointers and three integers take 44 bytes, padded to 48, which sets the offset of every
// field after it in the model record.
struct SherpaOnnxOfflineWhisperModelConfig {
    const char* encoder;
    const char* decoder;
    const char* language;
    const char* task;
    std::int32_t tail_paddings;
    std::int32_t enable_token_timestamps;
    std::int32_t enable_segment_timestamps;
};

struct SherpaOnnxOfflineMoonshineModelConfig {
    const char* preprocessor;
    const char* encoder;
    const char* uncached_decoder;
    const char* cached_decoder;
    const char* merged_decoder;
};

// Model families we never configure are kept as opaque blocks of their exact layout.
struct SherpaOnnxOfflineModelConfig {
    // Unused entries still hold space. Dropping or resizing one would shift every later field, so
    // that tokens or moonshine, for example, would be read from the wrong place.
    const char* transducer[3];
    const char* paraformer;
    const char* nemo_ctc;
    SherpaOnnxOfflineWhisperModelConfig whisper;
    const char* tdnn;
    const char* tokens;
    std::int32_t num_threads;
    std::int32_t debug;
    const char* provider;
    const char* model_type;
    const char* modeling_unit;
    const char* bpe_vocab;
    const char* telespeech_ctc;
    struct {
        const char* model;
        const char* language;
        std::int32_t use_itn;
    } sense_voice;
    SherpaOnnxOfflineMoonshineModelConfig moonshine;
    const char* fire_red_asr[2];
    const char* dolphin;
    const char* zipformer_ctc;
    struct {
        const char* paths[4];
        std::int32_t flag;
    } canary;
    const char* wenet_ctc;
    const char* omnilingual;
    const char* medasr;
    // This block takes 88 bytes: 48 of paths, 16 of numbers, a pointer, an integer with 4 bytes of
    // padding, and a last pointer.
    struct {
        const char* paths[6];
        std::int32_t i0;
        float f0;
        float f1;
        std::int32_t i1;
        const char* p0;
        std::int32_t i2;
        const char* p1;
    } funasr_nano;
    const char* fire_red_asr_ctc;
    // 64 bytes: the five numbers after the paths end at 52, and padding moves the last pointer to
    // 56.
    struct {
        const char* paths[4];
        std::int32_t i0;
        std::int32_t i1;
        float f0;
        float f1;
        std::int32_t i2;
        const char* p0;
    } qwen3_asr;
    struct {
        const char* paths[3];
        std::int32_t i0;
        std::int32_t i1;
    } cohere_transcribe;
};

struct SherpaOnnxOfflineLMConfig {
    const char* model;
    float scale;
};

struct SherpaOnnxHomophoneReplacerConfig {
    const char* dict_dir;
    const char* lexicon;
    const char* rule_fsts;
};

// The creators start from a zeroed record and set only the fields they need. Pointers in it are
// borrowed, so the strings behind them must live until the create call returns.
struct SherpaOnnxOfflineRecognizerConfig {
    SherpaOnnxFeatureConfig feat_config;
    SherpaOnnxOfflineModelConfig model_config;
    SherpaOnnxOfflineLMConfig lm_config;
    const char* decoding_method;
    std::int32_t max_active_paths;
    const char* hotwords_file;
    float hotwords_score;
    const char* rule_fsts;
    const char* rule_fars;
    float blank_penalty;
    SherpaOnnxHomophoneReplacerConfig hr;
    // 2.0.3 reads this block after `hr` (found by probing with marker strings; a record without it
    // lets the library read past the end).
    struct {
        // These 16 bytes, padding included, bring the record from 608 to 624.
        const char* graph;
        std::int32_t max_active;
    } ctc_fst_decoder_config;
};

// Incomplete types: code here can hold pointers to them but cannot create, copy or measure them.
struct SherpaOnnxOfflineRecognizer;
struct SherpaOnnxOfflineStream;
struct SherpaOnnxVoiceActivityDetector;
// Shorter than the library's own record, so use it only through pointers the library returns,
// never by value or by size.
struct SherpaOnnxOfflineRecognizerResult {
    const char* text;  // only this first field is read
};

const char* SherpaOnnxGetVersionStr();

// Returns null on failure. A recogniser is released with its own destroy function, not with delete
// or free.
const SherpaOnnxOfflineRecognizer* SherpaOnnxCreateOfflineRecognizer(const SherpaOnnxOfflineRecognizerConfig* config);
void SherpaOnnxDestroyOfflineRecognizer(const SherpaOnnxOfflineRecognizer* recognizer);
// A stream carries the audio and result of one decode: create it, give it samples, decode, fetch
// the result, then destroy both.
const SherpaOnnxOfflineStream* SherpaOnnxCreateOfflineStream(const SherpaOnnxOfflineRecognizer* recognizer);
void SherpaOnnxDestroyOfflineStream(const SherpaOnnxOfflineStream* stream);
void SherpaOnnxAcceptWaveformOffline(const SherpaOnnxOfflineStream* stream, std::int32_t sample_rate,
                                     const float* samples, std::int32_t n);
void SherpaOnnxDecodeOfflineStream(const SherpaOnnxOfflineRecognizer* recognizer,
                                   const SherpaOnnxOfflineStream* stream);
// The result is a separate allocation with its own destroy call; its text must be copied before
// that.
const SherpaOnnxOfflineRecognizerResult* SherpaOnnxGetOfflineStreamResult(const SherpaOnnxOfflineStream* stream);
void SherpaOnnxDestroyOfflineRecognizerResult(const SherpaOnnxOfflineRecognizerResult* result);

SherpaOnnxVoiceActivityDetector* SherpaOnnxCreateVoiceActivityDetector(const SherpaOnnxVadModelConfig* config,
                                                                       float buffer_size_in_seconds);
void SherpaOnnxDestroyVoiceActivityDetector(SherpaOnnxVoiceActivityDetector* p);
void SherpaOnnxVoiceActivityDetectorAcceptWaveform(SherpaOnnxVoiceActivityDetector* p, const float* samples,
                                                   std::int32_t n);
// Nonzero means no finished segment is queued. Check this before Front, which needs one.
std::int32_t SherpaOnnxVoiceActivityDetectorEmpty(SherpaOnnxVoiceActivityDetector* p);
// Tells whether speech is going on now, which can be so while the queue is still empty.
std::int32_t SherpaOnnxVoiceActivityDetectorDetected(SherpaOnnxVoiceActivityDetector* p);
// Removes the front segment from the queue; the record obtained from Front must still be destroyed
// separately.
void SherpaOnnxVoiceActivityDetectorPop(SherpaOnnxVoiceActivityDetector* p);
// Drops queued segments only, whereas Reset restarts detection itself.
void SherpaOnnxVoiceActivityDetectorClear(SherpaOnnxVoiceActivityDetector* p);
const SherpaOnnxSpeechSegment* SherpaOnnxVoiceActivityDetectorFront(SherpaOnnxVoiceActivityDetector* p);
void SherpaOnnxDestroySpeechSegment(const SherpaOnnxSpeechSegment* p);
void SherpaOnnxVoiceActivityDetectorReset(SherpaOnnxVoiceActivityDetector* p);
// Ends the input, so speech still open becomes a segment without waiting for the closing silence.
void SherpaOnnxVoiceActivityDetectorFlush(SherpaOnnxVoiceActivityDetector* p);

}  // extern "C"

// These sizes assume 8-byte pointers, so a 32-bit build stops here. They catch a missing or
// resized field, but not two fields of equal size swapped.
static_assert(sizeof(SherpaOnnxSileroVadModelConfig) == 32);
static_assert(sizeof(SherpaOnnxVadModelConfig) == 88);
static_assert(sizeof(SherpaOnnxSpeechSegment) == 24);
static_assert(sizeof(SherpaOnnxOfflineModelConfig) == 504);
static_assert(sizeof(SherpaOnnxOfflineRecognizerConfig) == 624);

namespace stt::detail {
// Tied to the layouts above: changing it means checking every record against the new library.
inline constexpr const char* expected_sherpa_onnx_version = "2.0.3";
}
