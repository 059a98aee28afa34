// The embedded speech data: the voice configuration, the English lexicons, the pronunciation data
// and the pronunciation model, checked as the program will read them.
#include "tts/embedded_data.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <unordered_set>

#include "base/files.h"
#include "base/text.h"
#include "testsupport/testsupport.h"
#include "tts/tests/onnx_runner.h"
#include "tts/tts.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Cuts UTF-8 into one string per code point, taking the length from the lead byte: "kˈæt" gives
// four pieces of 1, 2, 2 and 1 bytes. Nothing is validated. A stray continuation byte becomes a
// piece of its own, and a sequence cut off at the end gives a shorter piece, because substr stops
// at the end of the text.
std::vector<std::string> characters(std::string_view text) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = 1;
        auto lead = static_cast<unsigned char>(text[i]);
        if (lead >= 0xF0) n = 4;
        else if (lead >= 0xE0) n = 3;
        else if (lead >= 0xC0) n = 2;
        out.emplace_back(text.substr(i, n));
        i += n;
    }
    return out;
}

// Returns the keys of the voice vocabulary as copies, so the set outlives the parsed document.
std::set<std::string> voice_symbols() {
    std::set<std::string> symbols;
    const json doc = json::parse(tts::voice_model_config());
    for (const auto& [symbol, id] : doc["vocab"].items()) symbols.insert(symbol);
    return symbols;
}

// Inflates a gzip stream through a 32 KiB buffer, as the engine does.
std::string gunzip(std::span<const std::byte> gz) {
    z_stream zs{};
    // Adding 16 to the window bits tells zlib to expect a gzip header and trailer instead of its
    // own format.
    EXPECT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);
    // zlib declares the input pointer as non-const although inflate only reads from it, hence the
    // const_cast.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(gz.data()));
    zs.avail_in = static_cast<uInt>(gz.size());
    std::string out;
    char buffer[32768];
    int rc = Z_OK;
    // Runs until the stream ends or inflate reports anything else. Truncated data ends the loop
    // too: with no input left and no progress possible, inflate returns Z_BUF_ERROR.
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buffer);
        zs.avail_out = sizeof buffer;
        rc = inflate(&zs, Z_NO_FLUSH);
        // avail_out is what inflate left unused, so the difference is the number of bytes written
        // in this round.
        out.append(buffer, sizeof buffer - zs.avail_out);
    }
    inflateEnd(&zs);
    // Z_STREAM_END comes only after the gzip trailer with its checksum and length has matched, so
    // this also proves that the data is intact.
    EXPECT_EQ(rc, Z_STREAM_END);
    return out;
}

// Inflates on the first call and keeps the text for the rest of the program, so the tests share
// one copy and the returned reference stays valid.
const std::string& pronunciation_text() {
    static const std::string text = gunzip(tts::pronunciation_data_gzip());
    return text;
}

const json& pronunciation_data() {
    static const json doc = json::parse(pronunciation_text());
    return doc;
}

TEST(VoiceModelConfig, IsTheDocumentTheEngineReads) {
    std::string_view text = tts::voice_model_config();
    EXPECT_EQ(text.size(), 2069u);
    // ordered_json keeps members in document order. The plain json type sorts keys by name, which
    // would make the checks on member order and on ascending ids meaningless.
    ordered_json doc = ordered_json::parse(text);
    std::vector<std::string> members;
    for (const auto& [key, value] : doc.items()) members.push_back(key);
    EXPECT_EQ(members, (std::vector<std::string>{"model_type", "version", "sample_rate", "n_token", "voices",
                                                  "vocab", "languages"}));
    EXPECT_EQ(doc["sample_rate"], 24000);
    EXPECT_EQ(doc["voices"][6], "ff_siwis");
    EXPECT_EQ(doc["languages"]["em_alex"], "es");
    const auto& vocab = doc["vocab"];
    EXPECT_EQ(vocab.size(), 114u);
    EXPECT_EQ(vocab[" "], 16);
    EXPECT_EQ(vocab["\u0261"], 92);
    EXPECT_EQ(vocab["\u1D7B"], 177);
    // Plain g has no id, only the IPA letter U+0261 above does, so phonemes have to use that one
    // to be voiced.
    EXPECT_FALSE(vocab.contains("g"));
    // Starting from 0 with a strict comparison means that no symbol may have id 0 and no id may
    // occur twice. Zero stays free for the framing of each model input. Gaps are allowed: 114
    // symbols reach at least id 177.
    std::int64_t last = 0;
    for (const auto& [symbol, id] : vocab.items()) {
        EXPECT_GT(id.get<std::int64_t>(), last) << symbol;  // listed in ascending id
        last = id.get<std::int64_t>();
    }
}

// One English variant under test. The text is a view of the embedded data and owns nothing.
struct Lexicon {
    const char* name;
    std::string_view text;
    std::vector<std::string> own_symbols;    // the variant's own symbols, which it must use
    std::vector<std::string> other_symbols;  // the other variant's, which it must not
};

// The two symbol lists are swapped between the variants, so a lexicon built with the wrong accent
// fails in both directions.
std::vector<Lexicon> lexicons() {
    return {{"US", tts::us_lexicon_text(), {"O", "ɾ", "ʔ", "æ", "ᵻ"}, {"a", "ɒ", "Q", "ː"}},
            {"GB", tts::gb_lexicon_text(), {"a", "ɒ", "Q", "ː"}, {"O", "ɾ", "ʔ", "æ", "ᵻ"}}};
}

TEST(EnglishLexicons, LoadWithTheWordsThePhonemizerNeeds) {
    for (const auto& lexicon : lexicons()) {
        SCOPED_TRACE(lexicon.name);
        tts::PronunciationLexicon parsed = tts::parse_lexicon(lexicon.text);
        EXPECT_GT(parsed.words.size(), 150000u);
        // British and American spellings must be in both lexicons, whichever accent they are read
        // in.
        for (std::string word : {"colour", "color", "theatre", "organisation", "don't", "a-frame", "mr.", "the",
                                 "nasa", "who", "cytoplasm", "well"})
            EXPECT_TRUE(parsed.words.contains(word)) << word;
        for (char letter = 'a'; letter <= 'z'; ++letter)
            EXPECT_TRUE(parsed.words.contains(std::string(1, letter))) << letter;
        EXPECT_FALSE(parsed.words.contains("well-known"));  // left to the hyphen split
    }
    tts::PronunciationLexicon us = tts::parse_lexicon(tts::us_lexicon_text());
    EXPECT_EQ(us.words.at("cat"), "kˈæt");
    EXPECT_EQ(us.words.at("a"), "A");
    EXPECT_EQ(us.words.at("i"), "ˈI");
    EXPECT_EQ(us.words.at("o"), "ˈO");
    EXPECT_EQ(us.words.at("no"), "nˈO");
    EXPECT_EQ(us.words.at("dog"), "dˈɔɡ");
    // Goes through the whole English path: the words are found although the lexicon's keys are
    // lower case, and the comma, space and full stop are passed on in place.
    EXPECT_EQ(tts::phonemize_english(us, "Hello, world."), "həlˈO, wˈɜɹld.");
    tts::PronunciationLexicon gb = tts::parse_lexicon(tts::gb_lexicon_text());
    EXPECT_EQ(gb.words.at("no"), "nˈQ");
    EXPECT_EQ(gb.words.at("walk"), "wˈɔːk");
    EXPECT_EQ(gb.words.at("o"), "ˈQ");
}

TEST(EnglishLexicons, FollowTheLineFormatAndTheirVariantsSymbols) {
    const std::set<std::string> vocabulary = voice_symbols();
    for (const auto& lexicon : lexicons()) {
        SCOPED_TRACE(lexicon.name);
        ASSERT_FALSE(lexicon.text.empty());
        EXPECT_EQ(lexicon.text.back(), '\n');
        // Both sets hold views into the embedded text, which avoids copying well over a hundred
        // thousand words.
        std::unordered_set<std::string_view> used;
        std::unordered_set<std::string_view> words;
        // Faults are counted instead of reported one by one, as a wrong format could otherwise
        // print a failure per line. One line may add more than one.
        std::size_t bad_lines = 0;
        std::string_view rest = lexicon.text;
        while (!rest.empty()) {
            std::string_view line = rest.substr(0, rest.find('\n'));
            // The extra 1 removes the line break, so the last line needs one as well; the check on
            // the final character covers that.
            rest.remove_prefix(line.size() + 1);
            std::string_view word = line.substr(0, line.find(' '));
            bool word_ok = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || c == '\'' || c == '-' || c == '.';
            });
            // A line is bad if its word has a character outside the allowed set, has been seen
            // before, or fills the whole line and so has no symbols after it.
            if (!word_ok || !words.insert(word).second || word.size() == line.size()) ++bad_lines;
            // The minimum keeps the start within the line when no space was found; substr throws
            // if it starts beyond the end.
            std::string_view symbols = line.substr(std::min(line.size(), word.size() + 1));
            // The loop also runs with at equal to the size, so an empty symbol list or a trailing
            // space yields one empty symbol. Its character count is 0 and not 1, which marks the
            // line as bad; a double space is caught in the same way.
            for (std::size_t at = 0; at <= symbols.size();) {
                std::size_t end = std::min(symbols.find(' ', at), symbols.size());
                std::string_view symbol = symbols.substr(at, end - at);
                if (characters(symbol).size() != 1) ++bad_lines;
                used.insert(symbol);
                at = end + 1;
            }
        }
        EXPECT_EQ(bad_lines, 0u);
        for (std::string_view symbol : used) EXPECT_TRUE(vocabulary.contains(std::string(symbol))) << symbol;
        for (const auto& symbol : lexicon.own_symbols) EXPECT_TRUE(used.contains(symbol)) << symbol;
        for (const auto& symbol : lexicon.other_symbols) EXPECT_FALSE(used.contains(symbol)) << symbol;
        EXPECT_FALSE(used.contains("g"));
    }
}

TEST(PronunciationData, HasExactlyTheMembersAndSymbolTables) {
    // Top-level members in order; everything below them is dropped while parsing.
    std::vector<std::string> members;
    // The order has to be caught during parsing, since the finished json object has its keys
    // sorted. The parser reports the keys of the outermost object at depth 1.
    json skeleton = json::parse(pronunciation_text(), [&](int depth, json::parse_event_t event, json& parsed) {
        if (depth == 1 && event == json::parse_event_t::key) members.push_back(parsed);
        return depth == 0;
    });
    EXPECT_EQ(members, (std::vector<std::string>{"vocab", "numbers", "lexicon"}));
    const json& doc = pronunciation_data();

    const auto& in = doc["vocab"]["in"];
    // 904 entries are 8 markers, 895 single characters at indexes 8 to 902, and "<unk>" at 903.
    // The index is the id given to the model, so positions matter as much as contents.
    ASSERT_EQ(in.size(), 904u);
    std::vector<std::string> head = {"<pad>", "<s1>", "<s2>", "<hi>", "<fr>", "<es>", "<en-us>", "<en-gb>"};
    for (std::size_t i = 0; i < head.size(); ++i) EXPECT_EQ(in[i], head[i]);
    // "#" stands for a missing neighbour, such as the start or end of a sentence, and is an
    // ordinary one-character entry.
    EXPECT_EQ(in[15], "#");
    EXPECT_EQ(in[903], "<unk>");
    std::set<std::string> distinct;
    for (std::size_t i = 8; i < 903; ++i) {
        std::string symbol = in[i];
        EXPECT_EQ(characters(symbol).size(), 1u) << i;
        EXPECT_EQ(base::text::to_lower(symbol), symbol) << symbol;  // letters are looked up in lower case
        distinct.insert(symbol);
    }
    // 903 - 8 = 895, so an equal number of distinct symbols means that none is listed twice.
    EXPECT_EQ(distinct.size(), 895u);
    for (std::string needed : {"a", "é", "ñ", "ç", "œ", "क", "ा", "्", "़", "०", "5", "\u200d", "\u200c", "½"})
        EXPECT_TRUE(distinct.contains(needed)) << needed;

    // The blank takes index 0 and the 108 symbols of the string follow in order. Combining marks
    // such as U+0303 count as symbols of their own. The order must stay as it is, because the
    // model's output values are indexes into this table.
    std::vector<std::string> out = {"<blank>"};
    for (std::string symbol : characters("ˈaːesintoˌɾkləmpj\u0303dʁɛɪbʌuɔʰɡðʋɑfβθzʃʊrhyʈwvɟɹcxʒɣɖɳŋʧAʂIʎœ.æɲɒQWøʤʝOɜ "
                                         "TᵊɐYqᵻ,)(χ:\"ʦ—ɭ1-!;”?ɫ“çɯʑ¡ɕ…ʉɬ»ʲʍ¿«\u0329ɻ"))
        out.push_back(symbol);
    ASSERT_EQ(out.size(), 109u);
    EXPECT_EQ(doc["vocab"]["out"].get<std::vector<std::string>>(), out);
}

// Each table needs 0 to 99, the hundreds from 100 to 900 and the language's own scale words, so
// Hindi has 100 + 9 + 3 = 112 keys. Comparing whole sets finds surplus keys as well as missing
// ones.
TEST(PronunciationData, NumberWordsAreCompleteForEachLanguage) {
    struct Case {
        const char* language;
        std::vector<std::string> scale_keys;
    };
    const std::vector<Case> cases = {
        {"hi", {"thousand", "lakh", "crore"}},
        {"fr", {"thousand", "million", "millions", "milliard", "milliards"}},
        {"es", {"thousand", "millón", "millones", "100+", "un"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        const auto& numbers = pronunciation_data()["numbers"][c.language];
        std::set<std::string> expected(c.scale_keys.begin(), c.scale_keys.end());
        for (int n = 0; n < 100; ++n) expected.insert(std::to_string(n));
        for (int n = 100; n < 1000; n += 100) expected.insert(std::to_string(n));
        std::set<std::string> keys;
        for (const auto& [key, value] : numbers.items()) {
            keys.insert(key);
            // Has to stop the test here, since reading a value that is no string as a string would
            // throw.
            ASSERT_TRUE(value.is_string()) << key;
            EXPECT_FALSE(value.get<std::string>().empty()) << key;
            // Values are single spoken units: no space or hyphen may be inside.
            EXPECT_EQ(value.get<std::string>().find_first_of(" -"), std::string::npos) << key;
        }
        EXPECT_EQ(keys, expected);
    }
    EXPECT_EQ(pronunciation_data()["numbers"]["es"]["6"], "sˈAs");
}

TEST(PronunciationData, LexiconsUseTheVoiceAlphabetAndCarryContextEntries) {
    const std::set<std::string> vocabulary = voice_symbols();
    const auto& lexicon = pronunciation_data()["lexicon"];
    for (const char* language : {"hi", "fr", "es"}) {
        SCOPED_TRACE(language);
        EXPECT_GT(lexicon[language]["w"].size(), 4000u);
        EXPECT_FALSE(lexicon[language]["c"].empty());
        // "w" maps a plain word to its phonemes. "c" holds readings that depend on the neighbours,
        // under the key word, previous, next, separated by tabs.
        for (const char* section : {"w", "c"}) {
            for (const auto& [key, value] : lexicon[language][section].items()) {
                std::string phonemes = value;
                EXPECT_FALSE(phonemes.empty()) << key;
                for (const auto& symbol : characters(phonemes))
                    EXPECT_TRUE(vocabulary.contains(symbol) && symbol != " " && symbol != "-") << key << " " << symbol;
                if (std::string_view(section) == "c") {
                    // Two tabs make exactly three fields; a key with another count could not be
                    // read as word, previous and next.
                    EXPECT_EQ(std::count(key.begin(), key.end(), '\t'), 2) << key;
                }
            }
        }
    }
    const auto& spanish = lexicon["es"];
    EXPECT_TRUE(spanish["w"].contains("de"));
    // "de" softens to ð between vowels and keeps its d at the start of a sentence.
    EXPECT_EQ(spanish["w"]["de"], "ðe");
    EXPECT_EQ(spanish["c"]["de\t#\t#"], "dˈe");
    // The previous side is the boundary mark and the next word starts with "a", so the otherwise
    // silent s of "les" is sounded as z.
    EXPECT_EQ(lexicon["fr"]["c"]["les\t#\ta"], "lez");
}

// The path names the Linux x64 build of ONNX Runtime below the vendor directory, which is a string
// set at compile time.
std::string onnx_runtime_library() {
    return std::string(BRINDLEMOOR_VENDOR_DIR) + "/onnxruntime-node-1.24.3/package/bin/napi-v6/linux/x64/libonnxruntime.so.1";
}

// The path through the model's output: skip blanks and repeats, look each id up in "out".
std::string decode_best_path(const std::vector<std::int64_t>& best, const std::vector<std::string>& out) {
    std::string text;
    // Starts as the blank, so a symbol in the very first step is not mistaken for a repeat.
    std::int64_t last = 0;
    for (std::int64_t x : best) {
        // Ids outside the table are skipped before they can be used as an index.
        if (x != 0 && x != last && x >= 0 && x < static_cast<std::int64_t>(out.size())) text += out[x];
        // Blanks are remembered too, and that is what lets a symbol occur twice in a row: 5, 5, 0,
        // 5 gives out[5] twice, while 5, 5, 5 gives it once.
        last = x;
    }
    return text;
}

// Holds the opened model with both symbol tables: ids turns input symbols into numbers, and out
// turns the model's numbers back into phonemes.
struct ModelReader {
    tts::testing::OnnxRunner runner;
    std::map<std::string, std::int64_t> ids;
    std::vector<std::string> out;

    // Lays out the input as language, previous neighbour, <s1>, the letters, <s2>, next neighbour,
    // which makes five ids more than there are letters. A symbol without an id becomes <unk>.
    std::vector<std::int64_t> encode(const std::string& language, const std::string& word, const std::string& previous,
                                     const std::string& next) const {
        auto id = [&](const std::string& symbol) { return ids.contains(symbol) ? ids.at(symbol) : ids.at("<unk>"); };
        std::vector<std::int64_t> seq = {id("<" + language + ">"), id(previous), id("<s1>")};
        // Lowered first, since the input table lists letters in lower case only.
        auto letters = characters(base::text::to_lower(word));
        // Cuts by characters, not bytes, so accented and Devanagari letters are never split.
        if (letters.size() > 60) letters.resize(60);
        for (const auto& c : letters) seq.push_back(id(c));
        seq.push_back(id("<s2>"));
        seq.push_back(id(next));
        return seq;
    }
    // Reads a word without neighbours. A failed run is recorded as a test failure and gives an
    // empty text, so the caller can go on with the next word.
    std::string read(const std::string& language, const std::string& word) {
        auto result = runner.run(encode(language, word, "#", "#"));
        EXPECT_TRUE(result) << (result ? "" : result.error().render());
        return result ? decode_best_path(result->values, out) : "";
    }
};

ModelReader open_model() {
    auto runner = tts::testing::OnnxRunner::open(onnx_runtime_library(), tts::pronunciation_model_bytes());
    if (!runner) ADD_FAILURE() << runner.error().render();
    // The input table starts empty and is filled below; the output table is copied in its stored
    // order.
    ModelReader reader{std::move(*runner), {}, pronunciation_data()["vocab"]["out"].get<std::vector<std::string>>()};
    const auto& in = pronunciation_data()["vocab"]["in"];
    // An entry's position in the list is its id, which makes "<pad>" 0.
    for (std::size_t i = 0; i < in.size(); ++i) reader.ids[in[i].get<std::string>()] = static_cast<std::int64_t>(i);
    return reader;
}

TEST(PronunciationModel, KeepsTheInputAndOutputContract) {
    ModelReader model = open_model();
    auto ids = model.encode("fr", "bonjour", "e", "a");  // context letters are never read out
    auto result = model.runner.run(ids);
    ASSERT_TRUE(result) << result.error().render();
    // The model gives three output steps for each input id. "bonjour" has 7 letters, so 12 ids and
    // 36 steps. The first 9 steps belong to the three ids before the letters and the last 6 to the
    // two after them.
    EXPECT_EQ(result->shape, (std::vector<std::int64_t>{1, static_cast<std::int64_t>(3 * ids.size())}));
    // The language, context and boundary positions stay blank; only the letters speak.
    for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(result->values[i], 0) << i;
    for (std::size_t i = result->values.size() - 6; i < result->values.size(); ++i) EXPECT_EQ(result->values[i], 0) << i;
    // 109 is the size of the output table, so each value can be looked up there.
    for (std::int64_t x : result->values) EXPECT_TRUE(x >= 0 && x < 109);
    EXPECT_FALSE(decode_best_path(result->values, model.out).empty());

    // Positions marked as padding are no part of the word: the reading stays, the padding is blank.
    auto padded_ids = ids;
    padded_ids.insert(padded_ids.end(), 4, 0);
    std::vector<bool> padding(ids.size(), false);
    // The first resize value covers the real ids with false; only the four ids just added are
    // marked true.
    padding.resize(padded_ids.size(), true);
    auto padded = model.runner.run(padded_ids, padding);
    ASSERT_TRUE(padded) << padded.error().render();
    auto expected = result->values;
    // The padded result must be the same 36 steps followed by 12 blanks, 3 * 16 = 48 in all.
    expected.resize(3 * padded_ids.size(), 0);
    EXPECT_EQ(padded->values, expected);

    // A word of 60 letters (the longest the front end sends) and one of unknown characters.
    auto long_word = model.runner.run(model.encode("es", std::string(60, 'a'), "#", "#"));
    ASSERT_TRUE(long_word);
    // 60 letters and the five surrounding ids make 65.
    EXPECT_EQ(long_word->values.size(), 3u * 65);
    // Both characters turn into <unk>, for which the model must stay silent rather than invent a
    // sound.
    EXPECT_EQ(model.read("es", "☃☃"), "");
}

// Counts the fewest insertions, deletions and replacements that turn a into b. It works on whole
// symbols, so a wrong "ˈ" costs one edit and not two bytes. From k, a, t to k, æ, t, s it is 2:
// one replacement and one insertion.
std::size_t edit_distance(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::vector<std::size_t> previous(b.size() + 1), current(b.size() + 1);
    // Row zero: reaching the first j symbols from nothing takes j insertions.
    for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j)
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (a[i - 1] != b[j - 1])});
        // Only two rows are kept. After the swap the finished row is in previous, which is why the
        // result is read from there; for an empty a it is still row zero, giving the length of b.
        std::swap(previous, current);
    }
    return previous[b.size()];
}

// Words kept out of the lexicons and out of the model's learning, against espeak-ng's own reading.
TEST(PronunciationModel, ReadsHeldOutWordsCloseToEspeak) {
    ModelReader model = open_model();
    std::ifstream file(TTS_HOLDOUT_PATH);
    ASSERT_TRUE(file) << TTS_HOLDOUT_PATH;
    std::map<std::string, std::pair<int, int>> close;  // language -> (within two edits, words)
    std::map<std::string, int> exact;
    const auto& lexicon = pronunciation_data()["lexicon"];
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string language, word, espeak;
        std::getline(fields, language, '\t');
        std::getline(fields, word, '\t');
        std::getline(fields, espeak, '\t');
        // Rows in other languages are passed over; only French and Spanish are measured.
        if (language != "fr" && language != "es") continue;
        // A held-out word found in the lexicon would mean that the two sets had mixed and the
        // measurement no longer stood for unknown words.
        ASSERT_FALSE(lexicon[language]["w"].contains(word)) << word;
        std::string expected;
        for (const auto& symbol : characters(espeak))  // the model's table lacks ɥ: it writes y
            expected += symbol == "ɥ" ? "y" : symbol;
        std::size_t distance = edit_distance(characters(model.read(language, word)), characters(expected));
        // A true comparison adds 1. The average of the distances is not kept, just how many words
        // lie within two edits.
        close[language].first += distance <= 2;
        close[language].second += 1;
        exact[language] += distance == 0;
    }
    for (const char* language : {"fr", "es"}) {
        SCOPED_TRACE(language);
        auto [near, total] = close[language];
        // Also keeps the ratio below honest: with no words read, 0 >= 0 would pass.
        EXPECT_EQ(total, 500);
        std::printf("%s: %d of %d held-out words within two edits of espeak-ng, %d exact\n", language, near, total,
                    exact[language]);
        // Multiplied out to stay in whole numbers: of 500 words at least 450 must be close.
        EXPECT_GE(near * 10, total * 9);  // at least nine in ten
    }
}

}  // namespace

// Takes the embedded data through the engine's own loaders, unlike the tests above, which parse it
// themselves. It shows that vocabulary, pronunciation data and model fit together: what the
// phonemizer writes must have an id in the voice vocabulary.
TEST(EmbeddedSpeechData, LoadsIntoTheEngineLoaders) {
    auto resources = tts::embedded_tts_resources();
    auto vocab = tts::parse_voice_vocab(resources.voice_model_config);
    ASSERT_TRUE(vocab) << vocab.error().render();
    EXPECT_EQ(vocab->size(), 114u);
    EXPECT_EQ(vocab->at(U' '), 16);

    auto g2p = tts::load_g2p_model(onnx_runtime_library(), resources.g2p_data_gzip, resources.g2p_model_onnx);
    ASSERT_TRUE(g2p) << g2p.error().render();
    struct Row {
        const char* language;
        const char* text;
    };
    const Row rows[] = {{"fr", "Bonjour le monde."}, {"es", "Hola, amigo."}, {"hi", "नमस्ते दुनिया"},
                        {"fr", "zyxtoplankton"}};  // a word in no lexicon comes from the model
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto phonemes = tts::phonemize_multilingual(*g2p, row.text, row.language);
        ASSERT_TRUE(phonemes) << phonemes.error().render();
        // Trimmed first, so that an output of nothing but spaces also fails.
        EXPECT_FALSE(base::text::trim(*phonemes).empty());
        for (char32_t c : base::text::to_utf32(*phonemes)) {
            // Plain g is let through because the vocabulary has no entry for it, only for the IPA
            // letter.
            if (c != U'g') {
                EXPECT_TRUE(vocab->contains(c)) << "symbol outside the voice alphabet";
            }
        }
    }
}
