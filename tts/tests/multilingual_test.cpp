#include <gtest/gtest.h>

#include <stdexcept>

#include "tts/engine.h"
#include "tts/tests/engine_fixtures.h"
#include "tts/tests/stand_in_models.h"

namespace tts {
namespace {

// Records the ids it is given and echoes each three times, like the ONNX stand-in.
class EchoModel final : public PronunciationModel {
public:
    // Borrowed from the test, which must keep the vector alive longer than the model; the tests
    // declare it first for that reason.
    std::vector<std::vector<std::int64_t>>* seen;
    bool crash = false;
    explicit EchoModel(std::vector<std::vector<std::int64_t>>* s) : seen(s) {}
    base::Result<std::vector<std::int64_t>> run(std::span<const std::int64_t> chars) override {
        // Throws before anything is recorded, so a crashed run leaves no trace in seen.
        if (crash) throw std::runtime_error("pronunciation model crashed");
        seen->emplace_back(chars.begin(), chars.end());
        std::vector<std::int64_t> out;
        // Repeats in a row are folded into one when the output is decoded, so z z z u u u t t t
        // reads as "zut".
        for (auto c : chars) out.insert(out.end(), {c, c, c});
        return out;
    }
};

// Leaves the session unset, which is enough for numbers and lexicon words. It throws because
// GoogleTest's ASSERT macros work only in functions that return void.
G2pModel data_only() {
    auto model = parse_g2p_data(testing::gzip(testing::g2p_data_json()));
    if (!model) throw std::runtime_error(model.error().render());
    return std::move(*model);
}

G2pModel with_model(std::unique_ptr<PronunciationModel> runner) {
    G2pModel model = data_only();
    model.session = std::make_unique<G2pSession>();
    model.session->model = std::move(runner);
    return model;
}

// Takes the loading path through ONNX Runtime, where with_model puts a C++ object straight into
// the session.
G2pModel with_onnx_stand_in() {
    auto bytes = testing::as_bytes(testing::make_pronunciation_stand_in());
    auto model = load_g2p_model(testing::ort_library_path(), testing::gzip(testing::g2p_data_json()), bytes);
    if (!model) throw std::runtime_error(model.error().render());
    return std::move(*model);
}

TEST(MultilingualFrontEnd, OnlyHindiFrenchAndSpanishAreAccepted) {
    G2pModel model = data_only();
    for (const char* code : {"en", "HI", "fr-FR", "de", ""}) {
        SCOPED_TRACE(code);
        // The text is empty on purpose: a refused language is reported even when there is nothing
        // to read.
        auto out = phonemize_multilingual(model, "", code);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().message, "Unsupported pronunciation language");
    }
    EXPECT_EQ(*phonemize_multilingual(model, " \u00a0 ", "fr"), "");
}

TEST(MultilingualFrontEnd, LexiconsNumbersAndPunctuationMakeTheTokens) {
    // Words no lexicon holds go to a model that echoes its input, so every step shows in the output.
    std::vector<std::vector<std::int64_t>> seen;
    G2pModel model = with_model(std::make_unique<EchoModel>(&seen));
    // In Spanish a 2 after "de" softens to ðˈos, but the bracket in "de (2)" stands between the
    // vowel and the number and keeps the d hard. "007" is read by its value, 7, so the leading
    // zeros are not spoken.
    struct Row {
        const char* language;
        const char* text;
        const char* phonemes;
    } rows[] = {
        {"fr", "«Oui»", "“wˈi”"},
        {"fr", "le chat dort.", "lə ʃˈa dˈɔʁ."},
        {"fr", "50%", "sɛ̃kˈɑ̃t pˈuʁ sˈɑ̃"},
        {"fr", "50 %", "sɛ̃kˈɑ̃t pˈuʁ sˈɑ̃"},
        {"fr", "1 000", "mˈil"},
        {"fr", "1 000 000", "mˈil zeʁˈo"},  // matches do not overlap: 1000, then 0
        {"fr", "le de", "lə dœ"},           // context entry: "de" after a word ending in e
        {"fr", "de 2", "də dˈø"},
        {"fr", "porte-monnaie", "pɔʁtmɔnˈɛ"},
        {"fr", "— ?", "— ?"},
        {"fr", "a - b", "a  b"},
        {"es", "7,5%", "sjˈete  θˈinko poɾ θjˈento"},  // the comma is a part of its own
        {"es", "de 2", "de ðˈos"},
        {"es", "con 2", "kon dˈos"},
        {"es", "el 2", "el dˈos"},
        {"es", "de (2)", "de (dˈos)"},
        {"es", "007", "sjˈete"},
        {"hi", "नमस्ते दोस्त है।अगला", "nəmˈəsteː dˈoːst hɛː। aː"},
    };
    // The lone hyphen in "a - b" becomes an empty token, which leaves two blanks in a row. In the
    // Hindi row, अगला goes to the model, but of its characters only the vowel sign ा is in the
    // symbol table, so just aː comes back.
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.language) + " " + row.text);
        auto out = phonemize_multilingual(model, row.text, row.language);
        ASSERT_TRUE(out) << out.error().render();
        EXPECT_EQ(*out, row.phonemes);
    }
}

TEST(MultilingualFrontEnd, ContextSymbolsComeFromUnpunctuatedNeighbours) {
    std::vector<std::vector<std::int64_t>> seen;
    G2pModel model = with_model(std::make_unique<EchoModel>(&seen));
    // Uses at, so a symbol missing from the table throws and cannot slip in as a new id.
    auto id = [&](const char* s) { return model.input_vocab.at(s); };
    // "zut" is in no lexicon: its model input is <fr>, previous "e" (from "de"), <s1>, z u t, <s2>, "#".
    auto out = phonemize_multilingual(model, "de zut", "fr");
    ASSERT_TRUE(out) << out.error().render();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (std::vector<std::int64_t>{id("<fr>"), id("e"), id("<s1>"), id("z"), id("u"), id("t"),
                                                  id("<s2>"), id("#")}));
    EXPECT_EQ(*out, "də ezut");  // the echo model also "speaks" the context letter

    // A capital neighbour is unknown to the model's table; "3e" splits into a number and a part.
    seen.clear();
    ASSERT_TRUE(phonemize_multilingual(model, "Zut Oui", "fr"));
    // The next neighbour is the O of "Oui", looked up as written, and the table has small letters
    // only. The word itself starts at index 3, after the language, the previous letter and <s1>.
    EXPECT_EQ(seen[0].back(), id("<unk>"));
    EXPECT_EQ(seen[0][3], id("z"));  // the word itself is lower-cased
    seen.clear();
    auto third = phonemize_multilingual(model, "le 3e", "fr");
    ASSERT_TRUE(third);
    EXPECT_EQ(*third, "lə tʁwˈa e");
    // The number before "e" offers no letter as context, so # takes that place.
    EXPECT_EQ(seen[0][1], id("#"));
}

TEST(MultilingualFrontEnd, LongWordsAreCutToSixtyCharactersForTheModel) {
    std::vector<std::vector<std::int64_t>> seen;
    G2pModel model = with_model(std::make_unique<EchoModel>(&seen));
    ASSERT_TRUE(phonemize_multilingual(model, std::string(70, 'k'), "es"));
    ASSERT_EQ(seen.size(), 1u);
    // Sixty letters plus five symbols: the language, the previous and next context, <s1> and <s2>.
    // The other ten letters are dropped.
    EXPECT_EQ(seen[0].size(), 65u);
}

TEST(MultilingualFrontEnd, TheOnnxStandInPredictsUnknownWords) {
    G2pModel model = with_onnx_stand_in();
    auto out = phonemize_multilingual(model, "hola zèbre", "es");
    ASSERT_TRUE(out) << out.error().render();
    EXPECT_EQ(*out, "ˈola azɛbre");  // the context letter "a" is echoed too
    auto hindi = phonemize_multilingual(model, "किताब", "hi");
    ASSERT_TRUE(hindi) << hindi.error().render();
    // A single word has # on both sides, which decodes to nothing, so no context letter appears
    // here.
    EXPECT_EQ(*hindi, "kitaːb");
}

TEST(MultilingualFrontEnd, APoisonedModelLockFailsModelWordsButNotLexiconWords) {
    std::vector<std::vector<std::int64_t>> seen;
    auto runner = std::make_unique<EchoModel>(&seen);
    // Ownership moves to the model on the next line, but the object itself stays where it is, so
    // this pointer can still switch crash on and off.
    EchoModel* raw = runner.get();
    G2pModel model = with_model(std::move(runner));
    raw->crash = true;
    auto crashed = phonemize_multilingual(model, "zut", "fr");
    ASSERT_FALSE(crashed);
    EXPECT_EQ(crashed.error().message, "Pronunciation engine unavailable");
    // The runner would work again, yet the next call fails too: the first exception poisoned the
    // session's lock, so the runner is not reached and seen stays empty. Words from the lexicon
    // and numbers still come through.
    raw->crash = false;
    auto later = phonemize_multilingual(model, "zut", "fr");
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message, "Pronunciation engine unavailable");
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(*phonemize_multilingual(model, "le chat 2", "fr"), "lə ʃˈa dˈø");
}

TEST(MultilingualFrontEnd, TenDigitRunsAreReadDigitByDigit) {
    G2pModel model = data_only();
    EXPECT_EQ(*phonemize_multilingual(model, "2222222222", "es"),
              "dˈos dˈos dˈos dˈos dˈos dˈos dˈos dˈos dˈos dˈos");
    // Nine digits are one number: 222,222,222 is read with scale words.
    EXPECT_NE(*phonemize_multilingual(model, "222222222", "es"), "dˈos dˈos dˈos dˈos dˈos dˈos dˈos dˈos dˈos");
}

// ---- Numbers ----

TEST(NumberReading, ComposesScalesThousandsAndHundreds) {
    G2pModel model = data_only();
    using V = std::vector<std::string>;
    // French and Spanish leave out the one before a single thousand, while Hindi says it. Spanish
    // 100 has a form of its own, and 101 uses the "100+" entry.
    struct Row {
        const char* language;
        std::uint64_t value;
        V words;
    } rows[] = {
        {"es", 0, {"θˈeɾo"}},
        {"fr", 1000, {"mˈil"}},
        {"es", 1000, {"mˈil"}},
        {"hi", 1000, {"ˈeːk", "hˈʌɟaːɾ"}},
        {"es", 100, {"θjˈen"}},
        {"es", 101, {"θjˈento", "ˈuno"}},
        {"es", 200, {"dosθjˈentos"}},
        {"es", 21000, {"bejntjˈun", "mˈil"}},
        {"es", 111000, {"θjˈento", "ˈonθo", "mˈil"}},
        {"es", 21000000, {"bejntjˈuno", "miʝˈones"}},
        {"es", 1000000, {"ˈunmiʝˈon"}},
        {"fr", 1000000, {"œ̃", "miljˈɔ̃"}},
        {"fr", 2000000, {"dˈø", "miljˈɔ̃"}},
        {"hi", 150000, {"ˈeːk", "lˈaːkʰ", "pətʃˈaːs", "hˈʌɟaːɾ"}},
        {"hi", 1000000000, {"sˈɔː", "kəɾˈoːr"}},
        {"es", 2500, {"dˈos", "mˈil", "kinjˈentos"}},
        {"es", 42, {""}},  // a key the table lacks is an empty word
    };
    // Spanish drops the final o before "mˈil", so 21000 starts with bejntjˈun, but keeps it before
    // the millions. Hindi groups by lakh and crore: 150000 is 1 lakh and 50 thousand, and
    // 1000000000 is 100 crore.
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.language) + " " + std::to_string(row.value));
        EXPECT_EQ(number_to_phonemes(model, row.value, row.language), row.words);
    }
}

TEST(NumberReading, FrenchStressAndSpanishSofteningFollowTheirNeighbours) {
    G2pModel model = data_only();
    // In a French number of several words the stress mark stays on the last word alone: dˈø, mˈil,
    // tʁwˈa become dø mil tʁwˈa. A single word keeps its mark.
    EXPECT_EQ(number_token_phonemes(model, 2003, "fr", "#"), "dø mil tʁwˈa");
    EXPECT_EQ(number_token_phonemes(model, 2, "fr", "#"), "dˈø");
    struct Row {
        std::uint64_t value;
        const char* previous;
        const char* phonemes;
    } rows[] = {
        {2, "e", "ðˈos"},  {2, "n", "dˈos"},  {2, "l", "dˈos"}, {2, "#", "dˈos"},
        {2, "m", "dˈos"},  {200, "a", "ðosθjˈentos"},
        {2500, "e", "ðˈos mˈil kinjˈentos"},  // later words start with letters that never soften
    };
    // previous is the last letter of the word before, or # at the start. The first d softens to ð
    // after the vowels e and a, and stays hard after n, l, m and #.
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.value) + " after " + row.previous);
        EXPECT_EQ(number_token_phonemes(model, row.value, "es", row.previous), row.phonemes);
    }
    // Reading digit by digit takes no previous letter and returns one unsoftened word per digit.
    EXPECT_EQ(digits_to_phonemes(model, "22", "es"), (std::vector<std::string>{"dˈos", "dˈos"}));
}

}  // namespace
}  // namespace tts
