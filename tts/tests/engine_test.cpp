#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "testsupport/testsupport.h"
#include "tts/engine.h"
#include "tts/tests/engine_fixtures.h"
#include "tts/tests/stand_in_models.h"

namespace tts {
namespace {

using testing::RecordingVoiceModel;

// Gives a new engine at each call, so a style or language set in one test cannot reach another.
// The recorder is not handed out, which suits tests that have no interest in the model runs.
std::shared_ptr<TtsEngine> fake_engine() {
    return testing::make_fake_engine(std::make_shared<RecordingVoiceModel::Shared>());
}

// The number returned is the position in VOICE_TABLE, the same number that voice_index holds. Case
// matters, and a string that matches no id gives nullopt, not a default voice.
TEST(VoiceCatalogue, VoiceIdsMatchExactly) {
    EXPECT_EQ(parse_voice_id("af_heart"), 0u);
    EXPECT_EQ(parse_voice_id("bf_isabella"), 1u);
    EXPECT_EQ(parse_voice_id("em_alex"), 7u);
    EXPECT_EQ(parse_voice_id("AF_HEART"), std::nullopt);
    EXPECT_EQ(parse_voice_id(""), std::nullopt);
    EXPECT_EQ(VOICE_TABLE[4].display_name, "Alpha · Hindi");
}

// The selected voice stays when it speaks the language; otherwise the language's own default steps
// in. Voice 5 is the Hindi hm_omega and stays for "hi", while voice 2, the English am_puck, gives
// way to hf_alpha. The code "de" is treated as English, so voice 3 remains bm_fable.
TEST(VoiceCatalogue, EffectiveVoiceFollowsLanguageAndSelection) {
    auto engine = fake_engine();
    struct Row {
        int voice;
        const char* language;
        const char* id;
    } rows[] = {
        {5, "hi", "hm_omega"}, {2, "hi", "hf_alpha"}, {6, "en", "af_heart"}, {1, "en", "bf_isabella"},
        {2, "en", "am_puck"},  {3, "en", "bm_fable"}, {4, "en", "af_heart"}, {0, "fr", "ff_siwis"},
        {3, "es", "em_alex"},  {3, "de", "bm_fable"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.language) + " " + std::to_string(row.voice));
        engine->voice_index = row.voice;
        EXPECT_EQ(effective_voice_id(*engine, row.language), row.id);
    }
}

// The selected voice index stays at 3 throughout; the voice in use is worked out from it and the
// language at the time of asking. A refused code leaves the earlier language in place, so "fr" is
// still set after "EN" fails.
TEST(VoiceCatalogue, NarrationLanguageAcceptsOnlyTheFourExactCodes) {
    auto engine = fake_engine();
    engine->voice_index = 3;
    EXPECT_EQ(current_voice_id(*engine), "bm_fable");
    ASSERT_TRUE(set_narration_language(*engine, "fr"));
    EXPECT_EQ(language_code(*engine), "fr");
    EXPECT_EQ(current_voice_id(*engine), "ff_siwis");
    auto upper = set_narration_language(*engine, "EN");
    ASSERT_FALSE(upper);
    EXPECT_EQ(upper.error().message, "Unsupported narration language: EN");
    EXPECT_EQ(language_code(*engine), "fr");
    ASSERT_TRUE(set_narration_language(*engine, "es"));
    EXPECT_EQ(engine->language.load(), 2);
}

// The language passed in picks the voice, not the engine's own setting: the engine is still in
// English when "hi" yields hf_alpha. The formula adds the notation suffix, which the plain
// sentence lacks.
TEST(VoiceCatalogue, SignatureNamesVoiceStyleAndNotation) {
    auto engine = fake_engine();
    EXPECT_EQ(voice_signature(*engine, "The cat sat.", "en"), "velmora-v1.3-af_heart-warm-teacher");
    set_speaking_style(*engine, 0);
    EXPECT_EQ(voice_signature(*engine, "x^2 + y^2 = z^2", "hi"), "velmora-v1.3-hf_alpha-neutral-notation2");
    // An explicit style is the one the caller also hands to synthesize, whatever the engine holds.
    EXPECT_EQ(voice_signature(*engine, "The cat sat.", "en", 4), "velmora-v1.3-af_heart-sad");
}

// Checks the text around the places where the name is filled in, so a place that kept another
// language would show. An unsupported code and an empty one both get the English wording.
TEST(VoiceCatalogue, OutputLanguageInstructionNamesTheLanguageFourTimes) {
    std::string hindi = output_language_instruction("hi");
    EXPECT_TRUE(hindi.starts_with("OUTPUT LANGUAGE: Hindi. All spoken narration"));
    EXPECT_NE(hindi.find("MUST be in Hindi, even"), std::string::npos);
    EXPECT_NE(hindi.find("Use natural spoken Hindi; explain jargon in Hindi. Never"), std::string::npos);
    EXPECT_TRUE(hindi.ends_with("For Hindi use Devanagari script."));
    EXPECT_TRUE(output_language_instruction("de").starts_with("OUTPUT LANGUAGE: English."));
    EXPECT_TRUE(output_language_instruction("").starts_with("OUTPUT LANGUAGE: English."));
}

TEST(VoiceCatalogue, APoisonedStyleLockReadsAsWarmTeacherAndDropsWrites) {
    auto engine = fake_engine();
    set_speaking_style(*engine, 5);
    EXPECT_EQ(speaking_style(*engine), 5);
    // The exception leaves the callback while the style lock is held. That poisons the lock, and
    // locked reports it as an error and does not rethrow. From then on the stored 5 is out of
    // reach: reading gives 1, and the write of 3 below is dropped.
    auto crashed = engine->style_mutex.locked("", []() -> base::Result<void> { throw std::runtime_error("boom"); });
    EXPECT_FALSE(crashed);
    EXPECT_EQ(speaking_style(*engine), 1);
    set_speaking_style(*engine, 3);
    EXPECT_EQ(speaking_style(*engine), 1);
}

// Keys are single code points. The phonetic ɡ (U+0261) has an id while the ASCII letter g has
// none, so the two must not be swapped in phoneme text.
TEST(VoiceVocabulary, ShippedDocumentGivesTheFullMap) {
    std::string config = testing::voice_model_config();
    EXPECT_EQ(config.size(), 2069u);
    auto vocab = parse_voice_vocab(config);
    ASSERT_TRUE(vocab) << vocab.error().render();
    EXPECT_EQ(vocab->size(), 114u);
    EXPECT_EQ(vocab->at(U' '), 16);
    EXPECT_EQ(vocab->at(U'ɡ'), 92);
    EXPECT_EQ(vocab->count(U'g'), 0u);
}

TEST(VoiceVocabulary, MalformedMembersAreSkippedAndAMissingVocabularyFails) {
    // Two members survive. "ab" has more than one character, "a" and "b" are floating-point
    // numbers (even the whole 16.0), "c" is a string, and the value of "f" is 2^64 - 1, too large
    // for a signed 64-bit integer. A negative id such as -4 is kept.
    auto vocab = parse_voice_vocab(R"({"vocab": {"ab": 1, "a": 3.5, "b": 16.0, "c": "7", "d": -4, "e": 9,
                                                  "f": 18446744073709551615}})");
    ASSERT_TRUE(vocab) << vocab.error().render();
    EXPECT_EQ(*vocab, (VoiceVocab{{U'd', -4}, {U'e', 9}}));

    // An empty object counts as a vocabulary without entries and is accepted, unlike a missing
    // member or one that is not an object.
    auto empty = parse_voice_vocab(R"({"vocab": {}})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    for (const char* doc : {R"({"voices": []})", R"({"vocab": [1]})", "[]"}) {
        SCOPED_TRACE(doc);
        auto missing = parse_voice_vocab(doc);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().message, "Missing voice vocabulary");
    }
    // Text cut off in the middle reports the JSON parser's own message, which keeps it apart from
    // a well-formed document that has no vocabulary.
    auto broken = parse_voice_vocab("{\"vocab\": ");
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().message.find("parse error"), std::string::npos) << broken.error().message;
}

// The configuration document and the pronunciation data are good, which leaves the voice id in the
// wrong case as the reason for the refusal.
TEST(VoiceEngine, AssemblyRefusesAVoiceOutsideTheCatalogue) {
    auto g2p = parse_g2p_data(testing::gzip(testing::g2p_data_json()));
    ASSERT_TRUE(g2p);
    TtsConfig config = new_tts_config("/models");
    config.voice = "AF_HEART";
    auto engine = make_tts_engine(std::make_unique<RecordingVoiceModel>(std::make_shared<RecordingVoiceModel::Shared>()),
                                  config, testing::voice_model_config(), {}, {}, std::move(*g2p));
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().message, "unknown voice AF_HEART");
}

TEST(VoiceEngine, NewConfigHasTheDefaults) {
    TtsConfig config = new_tts_config("/models/voice");
    EXPECT_EQ(config.model_dir, "/models/voice");
    EXPECT_EQ(config.voice, "af_heart");
    EXPECT_EQ(config.threads, 4);
    EXPECT_EQ(config.speed, 1.0f);
}

TEST(VoiceEngine, AssembledEngineStartsInEnglishWithWarmTeacher) {
    auto engine = fake_engine();
    EXPECT_EQ(language_code(*engine), "en");
    EXPECT_EQ(speaking_style(*engine), 1);
    EXPECT_EQ(engine->voice_index.load(), 0);
    EXPECT_EQ(engine->sample_rate, 24000u);
}

// ---- Pronunciation data ----

TEST(PronunciationData, SymbolTablesKeepPositionsAndTolerateOddElements) {
    // The letters start at id 8, so input 10 is "c" and output 9 is "b" before the edits below.
    nlohmann::json doc = nlohmann::json::parse(testing::g2p_data_json());
    doc["vocab"]["in"][10] = 42;  // a number still takes its position, under the empty string
    // A null becomes an empty string but keeps its place; if it were dropped, the later ids would
    // decode to the wrong symbols.
    doc["vocab"]["out"][9] = nullptr;
    auto model = parse_g2p_data(testing::gzip(doc.dump()));
    ASSERT_TRUE(model) << model.error().render();
    EXPECT_EQ(model->input_vocab.at(""), 10);
    EXPECT_EQ(model->input_vocab.at("<fr>"), 4);
    EXPECT_EQ(model->input_vocab.at("<unk>"), static_cast<std::int64_t>(doc["vocab"]["in"].size() - 1));
    EXPECT_EQ(model->output_vocab[9], "");
    EXPECT_EQ(model->output_vocab.size(), doc["vocab"]["out"].size());
    // Non-string lexicon values count as absent.
    EXPECT_EQ(model->language("es")->words.count("numero"), 0u);
    EXPECT_EQ(model->language("fr")->contexts.at("de\te\t#"), "dœ");
    // A null pointer is the answer for a language the model does not hold. The document does have
    // an en-us lexicon, but it is not taken over.
    EXPECT_EQ(model->language("en-us"), nullptr);
}

TEST(PronunciationData, MissingTablesAndDamagedStreamsFailTheLoad) {
    nlohmann::json doc = nlohmann::json::parse(testing::g2p_data_json());
    doc["vocab"].erase("out");
    auto no_out = parse_g2p_data(testing::gzip(doc.dump()));
    ASSERT_FALSE(no_out);
    EXPECT_EQ(no_out.error().message, "Missing G2P output vocabulary");
    // With both tables gone the message names the input one, so that table is looked up first.
    doc["vocab"].erase("in");
    auto neither = parse_g2p_data(testing::gzip(doc.dump()));
    ASSERT_FALSE(neither);
    EXPECT_EQ(neither.error().message, "Missing G2P input vocabulary");

    std::string damaged = testing::gzip(testing::g2p_data_json());
    // The changed bytes lie in the middle, well past the gzip header. Whether the compressed data
    // breaks or the checksum at the end no longer fits, the message must begin with "gzip: ".
    damaged[damaged.size() / 2] ^= 0x5A;
    damaged[damaged.size() / 2 + 1] ^= 0x33;
    auto bad = parse_g2p_data(damaged);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message.starts_with("gzip: ")) << bad.error().message;

    // Forty bytes hold the ten-byte header and the start of the data but no end, so the stream
    // runs out before it is complete.
    auto truncated = parse_g2p_data(testing::gzip(testing::g2p_data_json()).substr(0, 40));
    ASSERT_FALSE(truncated);
    EXPECT_TRUE(truncated.error().message.starts_with("gzip: ")) << truncated.error().message;

    // The byte 0xff occurs in no valid UTF-8 text. The stream itself unpacks well, so this error
    // comes from the check on the unpacked text and has its own message.
    auto not_utf8 = parse_g2p_data(testing::gzip("{\"vocab\": \"\xff\"}"));
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error().message, "The pronunciation data is not valid UTF-8");
}

// ---- Loading through ONNX Runtime ----

struct InstalledVoice {
    testsupport::TempDir dir;
    std::string config = testing::voice_model_config();
    std::string lexicon = testing::english_lexicon_text();
    std::string g2p_gzip = testing::gzip(testing::g2p_data_json());
    std::vector<std::uint8_t> g2p_model = testing::as_bytes(testing::make_pronunciation_stand_in());

    // The voice model is the one piece read from disk, under the file name that the loader looks
    // for in model_dir. The rest is passed in memory through resources().
    InstalledVoice() {
        std::ofstream(dir.path() / "velmora_int8.onnx", std::ios::binary) << testing::make_voice_stand_in();
    }
    TtsConfig config_for(std::int32_t threads = 4) const {
        TtsConfig c = new_tts_config(dir.path());
        c.threads = threads;
        c.ort_library = testing::ort_library_path();
        return c;
    }
    // The members are filled by position: configuration, two English lexicons, compressed data,
    // pronunciation model. Both lexicons get the same text, so a swap of those two would not show
    // in these tests.
    TtsResources resources() const { return {config, lexicon, lexicon, g2p_gzip, g2p_model}; }
};

TEST(VoiceEngineLoad, LoadsWithAnyThreadCount) {
    InstalledVoice voice;
    // Zero and a negative count must load just as 1 and 2 do, so a caller need not check the
    // setting first.
    for (int threads : {0, 1, -3, 2}) {
        SCOPED_TRACE(threads);
        auto engine = load_tts_engine(voice.config_for(threads), voice.resources());
        ASSERT_TRUE(engine) << engine.error().render();
        EXPECT_EQ((*engine)->vocab.size(), 114u);
        EXPECT_FALSE((*engine)->lexicon_gb.words.empty());
    }
}

// Each case starts from a working setup and spoils one piece, so the error can be traced to that
// piece.
TEST(VoiceEngineLoad, FailuresNameWhatWentWrong) {
    InstalledVoice voice;
    TtsConfig missing_dir = voice.config_for();
    missing_dir.model_dir = voice.dir.path() / "absent";
    auto no_model = load_tts_engine(missing_dir, voice.resources());
    ASSERT_FALSE(no_model);
    EXPECT_EQ(no_model.error().message,
              "Could not load narrator voice from " + (voice.dir.path() / "absent" / "velmora_int8.onnx").string());
    // The message names the file, and the underlying reason is kept apart in causes.
    EXPECT_FALSE(no_model.error().causes.empty());

    TtsConfig no_library = voice.config_for();
    no_library.ort_library = voice.dir.path() / "libonnxruntime.so.1";
    auto unloadable = load_tts_engine(no_library, voice.resources());
    ASSERT_FALSE(unloadable);
    EXPECT_TRUE(unloadable.error().message.starts_with("Could not load the ONNX Runtime library from "));

    TtsConfig unknown = voice.config_for();
    unknown.voice = "AF_HEART";
    auto bad_voice = load_tts_engine(unknown, voice.resources());
    ASSERT_FALSE(bad_voice);
    EXPECT_EQ(bad_voice.error().message, "unknown voice AF_HEART");

    TtsResources no_vocab = voice.resources();
    no_vocab.voice_model_config = R"({"voices": []})";
    auto vocab = load_tts_engine(voice.config_for(), no_vocab);
    ASSERT_FALSE(vocab);
    EXPECT_EQ(vocab.error().message, "Missing voice vocabulary");

    // Three bytes are no ONNX model. The test asks for some message but does not fix its wording.
    std::vector<std::uint8_t> junk{1, 2, 3};
    TtsResources bad_g2p = voice.resources();
    bad_g2p.g2p_model_onnx = junk;
    auto g2p = load_tts_engine(voice.config_for(), bad_g2p);
    ASSERT_FALSE(g2p);
    EXPECT_FALSE(g2p.error().message.empty());
}

TEST(VoiceEngineLoad, ASentenceInEachLanguageBecomesSpeechThroughTheRealRuntime) {
    InstalledVoice voice;
    auto engine = load_tts_engine(voice.config_for(), voice.resources());
    ASSERT_TRUE(engine) << engine.error().render();
    struct Row {
        const char* language;
        const char* text;
    } rows[] = {
        {"en", "hello world."},
        {"hi", "नमस्ते दोस्त, किताब।"},  // किताब comes from the pronunciation model
        {"fr", "le chat dort."},
        {"es", "hola amigo, zèbre."},
    };
    // The Spanish row needs the pronunciation model as well, since "zèbre" is in no lexicon. The
    // English and French rows are covered by the word lists alone.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.language);
        // These ids come without the two boundaries, hence the + 2 below: 10 ids would have to
        // give 12 × 100 = 1200 samples.
        auto ids = text_to_token_ids(**engine, row.text, row.language);
        ASSERT_TRUE(ids) << ids.error().render();
        auto result = synthesize(**engine, row.text, row.language, nullptr);
        ASSERT_TRUE(result) << result.error().render();
        EXPECT_EQ(result->sample_rate, 24000u);
        // One chunk: the stand-in gives 100 samples per id, boundaries included; the warm-teacher
        // style keeps the length (pitch factor 1).
        EXPECT_EQ(result->samples.size(), (ids->size() + 2) * testing::voice_samples_per_id);
        // A buffer of the right length could still be silent, so one sample from the middle is
        // checked too.
        EXPECT_NE(result->samples[result->samples.size() / 2], 0.0f);
    }
}

}  // namespace
}  // namespace tts
