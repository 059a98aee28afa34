// The voice engine: loading, the catalogue, the language, voice and style settings, voice signatures.
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "tts/engine.h"
#include "tts/onnx_runtime.h"

namespace tts {

using base::Error;
using base::Result;
using base::fail;

// The speaker number is not the row position: am_puck is in row 1 but is speaker 2.
// effective_voice_id repeats these numbers and ids in its own branches, so change both together.
const std::array<VoiceInfo, 8> VOICE_TABLE = {{
    {"af_heart", 0, "Heart"},
    {"am_puck", 2, "Puck"},
    {"bf_isabella", 1, "Isabella"},
    {"bm_fable", 3, "Fable"},
    {"hf_alpha", 4, "Alpha · Hindi"},
    {"hm_omega", 5, "Omega · Hindi"},
    {"ff_siwis", 6, "Siwis · French"},
    {"em_alex", 7, "Alex · Spanish"},
}};

// TtsEngine::language holds a row position of this table. English must stay first, because a new
// engine starts at 0 and language_code falls back to row 0.
const std::array<LanguageInfo, 4> LANGUAGES = {{
    {"en", "English"},
    {"hi", "Hindi"},
    {"es", "Spanish"},
    {"fr", "French"},
}};

// Indexed by the SpeakingStyle values, so the order must match that enum. The names also go into
// voice_signature, so renaming one changes the cache keys.
const std::array<std::string_view, 7> STYLE_NAMES = {
    "neutral", "warm-teacher", "friendly-narrator", "happy", "sad", "angry", "surprised",
};

// Exact, case-sensitive search: "am_puck" gives 2, "AM_PUCK" gives nothing.
std::optional<std::uint32_t> parse_voice_id(std::string_view id) {
    for (const VoiceInfo& v : VOICE_TABLE)
        if (v.id == id) return v.speaker;
    return std::nullopt;
}

std::string output_language_instruction(std::string_view code) {
    // Codes are compared exactly, so "FR" or "fr-CA" also keeps English.
    std::string name = "English";
    if (code == "hi") name = "Hindi";
    if (code == "es") name = "Spanish";
    if (code == "fr") name = "French";
    return "OUTPUT LANGUAGE: " + name + ". All spoken narration, explanations, questions, answers, examples and "
           "teaching notes MUST be in " + name + ", even if the document or the student's question is in another "
           "language. Understand and answer the actual question across languages. Translate meaning faithfully, "
           "preserving facts, names, formulas and essential technical terms. Use natural spoken " + name +
           "; explain jargon in " + name + ". Never switch output language merely because the student speaks "
           "another language. Only an explicit language setting changes it. Keep machine JSON keys and @@ markers "
           "unchanged. These language rules override earlier English-only style wording. For Hindi use Devanagari "
           "script.";
}

TtsConfig new_tts_config(const std::filesystem::path& model_dir) {
    TtsConfig config;
    config.model_dir = model_dir;
    return config;
}

Result<VoiceVocab> parse_voice_vocab(std::string_view voice_model_config) {
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(voice_model_config);
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
    // A document that is not an object, such as an array, gets the end iterator and so the same
    // error as a missing "vocab".
    auto it = doc.is_object() ? doc.find("vocab") : doc.end();
    if (it == doc.end() || !it->is_object()) return fail("Missing voice vocabulary");
    VoiceVocab vocab;
    vocab.reserve(it->size());
    for (const auto& [key, value] : it->items()) {
        std::size_t pos = 0;
        // Skips one bad key instead of failing the whole vocabulary; the test also ensures
        // next_scalar gets at least one valid character.
        if (key.empty() || !base::text::is_valid_utf8(key)) continue;
        char32_t symbol = base::text::next_scalar(key, pos);
        // Keeps only keys of exactly one code point. A two-letter key such as "ab" leaves pos at 1
        // with size 2 and is skipped.
        if (pos != key.size()) continue;
        // Only whole numbers written without a fraction part count; 16.0 is left out.
        if (value.is_number_unsigned()) {
            auto id = value.get<std::uint64_t>();
            // A larger value would turn negative in the cast to a signed id, so the entry is
            // dropped.
            if (id > static_cast<std::uint64_t>(INT64_MAX)) continue;
            vocab.emplace(symbol, static_cast<std::int64_t>(id));
        } else if (value.is_number_integer()) {
            vocab.emplace(symbol, value.get<std::int64_t>());
        }
    }
    return vocab;
}

namespace {

class OnnxVoiceModel final : public VoiceModel {
public:
    explicit OnnxVoiceModel(ort::Session session) : m_session(std::move(session)) {}

    Result<std::vector<float>> run(std::span<const std::int64_t> input_ids, float speed, std::int64_t voice) override {
        // The model takes speed and voice as tensors of shape {1}, hence the one-element arrays.
        // As locals they stay alive until the run below has returned.
        const float speeds[] = {speed};
        const std::int64_t voices[] = {voice};
        const std::vector<ort::TensorInput> inputs{
            ort::int64_tensor("input_ids", input_ids, {1, static_cast<std::int64_t>(input_ids.size())}),
            ort::float_tensor("speed", speeds, {1}),
            ort::int64_tensor("voice", voices, {1}),
        };
        const char* outputs[] = {"waveform"};
        auto result = TRY(m_session.run(inputs, outputs));
        // Checked before floats is read, since only a Float output is expected to fill it.
        if (result[0].type != ort::ElementType::Float) return fail("The voice model's waveform is not 32-bit float");
        // An element of result is not moved automatically on return; without std::move the whole
        // waveform would be copied.
        return std::move(result[0].floats);
    }

private:
    ort::Session m_session;  // run under the engine's session lock
};

// An explicit path in the configuration wins over ORT_DYLIB_PATH; with neither set the path is
// empty.
std::filesystem::path ort_library_of(const TtsConfig& config) {
    if (!config.ort_library.empty()) return config.ort_library;
    const char* env = std::getenv("ORT_DYLIB_PATH");
    return env ? std::filesystem::path(env) : std::filesystem::path();
}

Result<std::uint32_t> configured_speaker(const TtsConfig& config) {
    auto speaker = parse_voice_id(config.voice);
    if (!speaker) return fail("unknown voice " + config.voice);
    return *speaker;
}

}  // namespace

Result<std::shared_ptr<TtsEngine>> make_tts_engine(std::unique_ptr<VoiceModel> model, const TtsConfig& config,
                                                   std::string_view voice_model_config,
                                                   PronunciationLexicon lexicon_us, PronunciationLexicon lexicon_gb,
                                                   G2pModel g2p) {
    // Both steps that can fail come before the engine is created, so an error returns no partly
    // filled engine. The model was passed by value and is destroyed with the call.
    VoiceVocab vocab = TRY(parse_voice_vocab(voice_model_config));
    std::uint32_t speaker = TRY(configured_speaker(config));
    auto engine = std::make_shared<TtsEngine>();
    engine->g2p = std::move(g2p);
    engine->lexicon_us = std::move(lexicon_us);
    engine->lexicon_gb = std::move(lexicon_gb);
    engine->vocab = std::move(vocab);
    engine->session = std::move(model);
    // Relaxed stores are enough here because no other thread can hold the engine yet.
    engine->language.store(0, std::memory_order_relaxed);
    engine->voice_index.store(static_cast<std::int32_t>(speaker), std::memory_order_relaxed);
    engine->speed = config.speed;
    engine->sample_rate = 24000;
    // Warm-teacher, the same value speaking_style answers when the style lock is poisoned.
    engine->style = 1;
    return engine;
}

Result<std::shared_ptr<TtsEngine>> load_tts_engine(TtsConfig config, const TtsResources& resources) {
    const std::filesystem::path model_path = config.model_dir / "velmora_int8.onnx";
    const std::filesystem::path library = ort_library_of(config);
    const ort::Runtime* runtime = TRY(ort::Runtime::load(library));
    auto options = TRY(ort::SessionOptions::create(*runtime));
    // Zero and negative counts become 1, so ONNX Runtime never gets 0, which would let it pick the
    // thread count itself. A setting of 4 stays 4.
    TRY(options.set_intra_op_threads(config.threads >= 2 ? config.threads : 1));
    auto session = ort::Session::open_file(options, model_path);
    // Handled by hand instead of with TRY so that the message names the model file and still
    // carries the underlying error.
    if (!session) return fail("Could not load narrator voice from " + model_path.string(), session.error());
    auto model = std::make_unique<OnnxVoiceModel>(std::move(*session));
    // Cheap checks first, so a bad configuration is reported before the lexicons are parsed.
    TRY(parse_voice_vocab(resources.voice_model_config));
    TRY(configured_speaker(config));
    PronunciationLexicon us = parse_lexicon(resources.lexicon_us);
    PronunciationLexicon gb = parse_lexicon(resources.lexicon_gb);
    G2pModel g2p = TRY(load_g2p_model(library, resources.g2p_data_gzip, resources.g2p_model_onnx));
    return make_tts_engine(std::move(model), config, resources.voice_model_config, std::move(us), std::move(gb),
                           std::move(g2p));
}

// Hindi honours the chosen voice only when it is 5; French and Spanish ignore it. With voice 2,
// "hi" gives hf_alpha and "en" gives am_puck; with voice 5, "en" falls to af_heart. The stored
// choice is not changed, so it applies again when the language switches back.
std::string effective_voice_id(const TtsEngine& engine, std::string_view code) {
    const std::int32_t voice = engine.voice_index.load(std::memory_order_relaxed);
    if (code == "hi") return voice == 5 ? "hm_omega" : "hf_alpha";
    if (code == "fr") return "ff_siwis";
    if (code == "es") return "em_alex";
    switch (voice) {
        case 1: return "bf_isabella";
        case 2: return "am_puck";
        case 3: return "bm_fable";
        default: return "af_heart";
    }
}

std::string language_code(const TtsEngine& engine) {
    // A negative index becomes a huge unsigned number in the cast, so the one upper-bound test
    // below covers both ends.
    auto i = static_cast<std::size_t>(engine.language.load(std::memory_order_relaxed));
    return std::string(i < LANGUAGES.size() ? LANGUAGES[i].code : LANGUAGES[0].code);
}

std::string current_voice_id(const TtsEngine& engine) { return effective_voice_id(engine, language_code(engine)); }

Result<void> set_narration_language(TtsEngine& engine, std::string_view code) {
    for (std::size_t i = 0; i < LANGUAGES.size(); ++i) {
        if (LANGUAGES[i].code == code) {
            engine.language.store(static_cast<std::int32_t>(i), std::memory_order_relaxed);
            return {};
        }
    }
    // Reached without a store, so an unknown code leaves the current language in place.
    return fail("Unsupported narration language: " + std::string(code));
}

void set_speaking_style(TtsEngine& engine, std::uint8_t index) {
    // A poisoned lock drops the write without a report.
    (void)engine.style_mutex.locked("", [&]() -> Result<void> {
        // The index is stored without a range check; voice_signature names any value past 6 as
        // style 1.
        engine.style = index;
        return {};
    });
}

std::uint8_t speaking_style(TtsEngine& engine) {
    auto style = engine.style_mutex.locked("", [&]() -> Result<std::uint8_t> { return engine.style; });
    return style ? *style : 1;
}

std::string voice_signature(TtsEngine& engine, std::string_view text, std::string_view code,
                            std::optional<std::uint8_t> style) {
    // The argument of value_or is evaluated even when a style is given, so this call takes the
    // style lock each time and must not be made while holding it.
    std::uint8_t s = style.value_or(speaking_style(engine));
    // For example, voice 2, code "en" and style 3 give "velmora-v1.3-am_puck-happy", plus
    // "-notation2" when the text needs the notation rewrite. The effective voice is used, so
    // voices that sound the same in French share a key.
    std::string signature = "velmora-v1.3-" + effective_voice_id(engine, code) + "-" +
                            std::string(STYLE_NAMES[s < STYLE_NAMES.size() ? s : 1]);
    if (needs_speech_notation(text)) signature += "-notation2";
    return signature;
}

}  // namespace tts
