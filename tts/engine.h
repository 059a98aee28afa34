// engine.h: the narrator voice. The engine (voice model, lexicons, vocabulary, pronunciation model and
// the language, voice and style settings), the voice catalogue, speaking styles, the synthesis
// pipeline and speech in the narration language.
// Thread contract: one engine is shared by reference counting. Its read-only parts need no lock;
// language and voice are relaxed atomics; the style has its own lock; model runs take the voice
// model's lock (and the pronunciation model's own lock), one at a time. Text preparation runs
// outside any lock on the caller's thread.
#pragma once

#include <array>
#include <atomic>
#include <exception>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "llm/llm.h"
#include "tts/text_front_end.h"

namespace tts {

// A mutex that remembers that a holder failed with an exception: from then on every caller is
// answered with the owner's "unavailable" error instead of touching the state it guarded.
class PoisonMutex {
public:
    template <class F>
    auto locked(std::string_view unavailable, F&& body) -> decltype(body()) {
        std::lock_guard lock(m_mutex);
        if (m_poisoned) return base::fail(std::string(unavailable));
        try {
            return body();
        } catch (const std::exception& e) {
            m_poisoned = true;
            return base::Error(std::string(unavailable), {e.what()});
        } catch (...) {
            m_poisoned = true;
            return base::fail(std::string(unavailable));
        }
    }
    bool poisoned() const {
        std::lock_guard lock(m_mutex);
        return m_poisoned;
    }

private:
    mutable std::mutex m_mutex;
    bool m_poisoned = false;  // guarded by m_mutex
};

// ---- Voice catalogue, languages and style names ----

struct VoiceInfo {
    std::string_view id;
    std::uint32_t speaker;
    std::string_view display_name;
};
extern const std::array<VoiceInfo, 8> VOICE_TABLE;

struct LanguageInfo {
    std::string_view code;
    std::string_view name;
};
extern const std::array<LanguageInfo, 4> LANGUAGES;  // 0 en, 1 hi, 2 es, 3 fr

extern const std::array<std::string_view, 7> STYLE_NAMES;

std::optional<std::uint32_t> parse_voice_id(std::string_view id);
// The output-language rule for language-model prompts; unknown codes name English.
std::string output_language_instruction(std::string_view language_code);

// ---- Speaking styles ----

enum class SpeakingStyle : std::uint8_t {
    Neutral = 0,
    WarmTeacher = 1,
    FriendlyNarrator = 2,
    Happy = 3,
    Sad = 4,
    Angry = 5,
    Surprised = 6,
};
inline constexpr std::uint8_t no_emphasis_cue = 255;

struct StyleProsody {
    float speed;
    float pitch;
    float breath_db;
    float room_mix;
};

SpeakingStyle parse_style_name(std::string_view name);
struct StyledText {
    SpeakingStyle style;
    std::string rest;
};
// A leading [style:NAME], [emotion:NAME] or [tag:NAME] marker; neutral and the text unchanged without one.
StyledText split_style_tag(std::string_view text);
// A style index from cue phrases, or no_emphasis_cue.
std::uint8_t detect_emphasis_style(std::string_view text);
StyleProsody style_prosody(SpeakingStyle style);
float model_speed(const StyleProsody& prosody, float engine_speed);
std::vector<float> pitch_shift(std::span<const float> samples, float factor);
void end_contour(std::vector<float>& samples, std::uint32_t sample_rate, std::string_view text);
std::vector<float> breath_noise(std::uint32_t sample_rate, std::uint32_t duration_ms, float level_db, std::uint64_t seed);

// ---- Model runs, behind interfaces so the pipeline's rules are tested without a model ----

// The voice model: one run per chunk. `input_ids` already holds the boundary 0 at both ends.
class VoiceModel {
public:
    virtual ~VoiceModel() = default;
    virtual base::Result<std::vector<float>> run(std::span<const std::int64_t> input_ids, float speed,
                                                 std::int64_t voice) = 0;
};

// The pronunciation model: input ids in, the "best" output ids out.
class PronunciationModel {
public:
    virtual ~PronunciationModel() = default;
    virtual base::Result<std::vector<std::int64_t>> run(std::span<const std::int64_t> chars) = 0;
};

// ---- Multilingual pronunciation data and model ----

struct G2pLanguage {
    PhonemeMap numbers;   // "0".."99", "100".."900" and scale words
    PhonemeMap words;     // word as written -> phonemes
    PhonemeMap contexts;  // "word\tprev\tnext" -> phonemes
};

struct G2pSession {
    PoisonMutex mutex;
    std::unique_ptr<PronunciationModel> model;  // guarded by mutex
};

struct G2pModel {
    std::vector<std::string> output_vocab;
    std::unordered_map<std::string, std::int64_t, StringHash, std::equal_to<>> input_vocab;
    std::array<G2pLanguage, 3> languages;  // hi, fr, es: only these are consulted
    std::unique_ptr<G2pSession> session;

    // The data of "hi", "fr" or "es"; null for any other code.
    const G2pLanguage* language(std::string_view code) const;
};

// Reads the gzip-compressed JSON pronunciation data (symbol tables, number words, lexicons). The
// session is left empty.
base::Result<G2pModel> parse_g2p_data(std::string_view gzip_json);
// The data plus the pronunciation model from bytes in memory, on one intra-op thread.
base::Result<G2pModel> load_g2p_model(const std::filesystem::path& ort_library, std::string_view gzip_json,
                                      std::span<const std::uint8_t> onnx_bytes);

// Hindi, French or Spanish text to the phoneme string the voice model speaks.
base::Result<std::string> phonemize_multilingual(const G2pModel& model, std::string_view text,
                                                 std::string_view language);
std::vector<std::string> number_to_phonemes(const G2pModel& model, std::uint64_t value, std::string_view language);
std::string number_token_phonemes(const G2pModel& model, std::uint64_t value, std::string_view language,
                                   std::string_view previous);
std::vector<std::string> digits_to_phonemes(const G2pModel& model, std::string_view digits, std::string_view language);

// ---- The engine ----

struct TtsConfig {
    std::filesystem::path model_dir;
    std::string voice = "af_heart";
    std::int32_t threads = 4;
    float speed = 1.0f;
    // Where libonnxruntime.so.1 lives. Passed in rather than written to ORT_DYLIB_PATH, which other
    // threads may be reading; when empty, the value of ORT_DYLIB_PATH at load time is used.
    std::filesystem::path ort_library;
};
TtsConfig new_tts_config(const std::filesystem::path& model_dir);

// The data compiled into the program, given to the loader so it can be tested with fixtures.
struct TtsResources {
    std::string_view voice_model_config;  // JSON document with the phoneme vocabulary
    std::string_view lexicon_us;
    std::string_view lexicon_gb;
    std::string_view g2p_data_gzip;
    std::span<const std::uint8_t> g2p_model_onnx;
};

using VoiceVocab = std::unordered_map<char32_t, std::int64_t>;
// The "vocab" member of the voice-model configuration as symbol -> token id.
base::Result<VoiceVocab> parse_voice_vocab(std::string_view voice_model_config);

struct TtsEngine {
    G2pModel g2p;
    PronunciationLexicon lexicon_us;
    PronunciationLexicon lexicon_gb;
    VoiceVocab vocab;
    PoisonMutex session_mutex;
    std::unique_ptr<VoiceModel> session;  // guarded by session_mutex
    std::atomic<std::int32_t> language{0};
    std::atomic<std::int32_t> voice_index{0};
    float speed = 1.0f;
    std::uint32_t sample_rate = 24000;
    PoisonMutex style_mutex;
    std::uint8_t style = 1;  // guarded by style_mutex
};

// Opens "velmora_int8.onnx" in the model folder through ONNX Runtime, then checks the vocabulary and
// voice, parses both lexicons and loads the pronunciation model; nothing half-built survives a failure.
base::Result<std::shared_ptr<TtsEngine>> load_tts_engine(TtsConfig config, const TtsResources& resources);
// Assembles an engine around any voice model (the ONNX one, or a stand-in).
base::Result<std::shared_ptr<TtsEngine>> make_tts_engine(std::unique_ptr<VoiceModel> model, const TtsConfig& config,
                                                         std::string_view voice_model_config,
                                                         PronunciationLexicon lexicon_us,
                                                         PronunciationLexicon lexicon_gb, G2pModel g2p);

std::string effective_voice_id(const TtsEngine& engine, std::string_view language_code);
std::string current_voice_id(const TtsEngine& engine);
base::Result<void> set_narration_language(TtsEngine& engine, std::string_view code);
std::string language_code(const TtsEngine& engine);
void set_speaking_style(TtsEngine& engine, std::uint8_t index);
std::uint8_t speaking_style(TtsEngine& engine);

// The cache key of a sentence's audio. `style` defaults to the engine's; callers that cache by style
// read it once and pass the same value here and to synthesize.
std::string voice_signature(TtsEngine& engine, std::string_view text, std::string_view language_code,
                            std::optional<std::uint8_t> style = std::nullopt);

// ---- Synthesis pipeline ----

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct SynthesisResult {
    std::vector<float> samples;
    double first_audio_ms = 0;
    double total_ms = 0;
    std::uint32_t sample_rate = 24000;
    bool cancelled = false;
};

// What the pipeline needs of the playback device: queue one clip on a lane, answer its id.
class ClipPlayer {
public:
    virtual ~ClipPlayer() = default;
    virtual std::uint64_t enqueue_clip(std::uint8_t lane, std::vector<float> samples, std::uint32_t sample_rate) = 0;
};
inline constexpr std::uint8_t tutor_lane = 1;

struct StreamingPlayback {
    CancelFlag stop;
    CancelFlag spoke;
    std::shared_ptr<ClipPlayer> player;
    std::uint32_t sample_rate = 24000;
};

// Style resolution: marker, then cues, then `fallback` (the engine's style unless a caller fixed one).
StyledText resolve_speaking_style(TtsEngine& engine, std::string_view text,
                                  std::optional<std::uint8_t> fallback = std::nullopt);

std::vector<std::int64_t> phonemes_to_token_ids(const TtsEngine& engine, std::string_view phonemes);
// The front end of one text: phonemes for the language (English through the notation rewrite), "g"
// as U+0261, token ids; "Could not pronounce this text" when no id results.
base::Result<std::vector<std::int64_t>> text_to_token_ids(const TtsEngine& engine, std::string_view text,
                                                          std::string_view language_code);

base::Result<SynthesisResult> synthesize(TtsEngine& engine, std::string_view text, std::string_view language_code,
                                         const CancelFlag& cancel, std::optional<std::uint8_t> style = std::nullopt);
base::Result<SynthesisResult> speak_streaming(TtsEngine& engine, std::string_view text, const CancelFlag& cancel,
                                              const StreamingPlayback& playback);
base::Result<double> warm_up_tts(TtsEngine& engine);

// ---- Speaking in the narration language ----

// What speaking in the narration language needs of the language-model client: one blocking chat
// completion whose reply comes back trimmed; a raised cancel flag ends the reply early as a success.
using ChatMessage = llm::ChatMessage;
using CompleteChat = std::function<base::Result<std::string>(const std::vector<ChatMessage>& messages,
                                                             float temperature, std::uint32_t max_tokens,
                                                             const CancelFlag& cancel)>;

// The text is cut into sentences as it is spoken, so its length costs nothing before the first clip
// and a raised flag is seen within one phrase; a run of more than 4096 bytes without a sentence end
// is cut at blanks.
base::Result<void> speak_in_narration_language(const std::shared_ptr<TtsEngine>& engine,
                                               const std::shared_ptr<ClipPlayer>& player,
                                               const CompleteChat& complete_chat, std::string_view text,
                                               const CancelFlag& cancel);

}  // namespace tts
