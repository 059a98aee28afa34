/*
 * Tests the path from English text to phonemes on a small lexicon: parsing entries, spelling
 * variants, tokenizing, finding each word's sounds and joining the results. A word can be answered
 * by an override, a lexicon entry, letter names, a respelling, an ending, a split into parts or,
 * at the end, letter-to-sound rules. Some of these results contain spaces and others do not, so
 * the tests check spacing separately from the sounds.
 */
#include <gtest/gtest.h>

#include "tts/detail/phonemize.h"
#include "tts/tts.h"

namespace {

using tts::detail::EnglishToken;

// A small US-style lexicon in the embedded line format.
constexpr std::string_view fixture_lexicon =
    "a A\n"
    "b b ˈ i\n"
    "d d ˈ i\n"
    "h ˈ A ʧ\n"
    "n ˈ ɛ n\n"
    "o ˈ O\n"
    "s ˈ ɛ s\n"
    "t t ˈ i\n"
    "w d ˈ ʌ b ə l j u\n"
    "x ˈ ɛ k s\n"
    "z z ˈ i\n"
    "the ð ə\n"
    "nasa n ˈ æ s ə\n"
    "who h ˈ u\n"
    "hello h ə l ˈ O\n"
    "world w ˈ ɜ ɹ l d\n"
    "wait w ˈ A t\n"
    "what w ˈ ʌ t\n"
    "cat k ˈ æ t\n"
    "dog d ˈ ɔ ɡ\n"
    "box b ˈ ɑ k s\n"
    "study s t ˈ ʌ d i\n"
    "bake b ˈ A k\n"
    "cake k ˈ A k\n"
    "to t ˈ u\n"
    "toe t ˈ O\n"
    "quick k w ˈ ɪ k\n"
    "myth m ˈ ɪ θ\n"
    "colorful k ˈ ʌ l ɚ f ə l\n"
    "organization ˌ ɔ ɹ ɡ ə n ə z ˈ A ʃ ə n\n"
    "anemia ə n ˈ i m i ə\n"
    "realize ɹ ˈ i ə l ˌ I z\n"
    "well w ˈ ɛ l\n"
    "known n ˈ O n\n"
    "sun s ˈ ʌ n\n"
    "flower f l ˈ W ɚ\n"
    "foot f ˈ ʊ t\n"
    "ball b ˈ ɔ l\n"
    "football f ˈ ʊ t b ˌ ɔ l\n"
    "player p l ˈ A ɚ\n"
    "ox ˈ ɑ k s\n"
    "elephant ˈ ɛ l ə f ə n t\n"
    "don d ˈ ɑ n\n"
    "five f ˈ I v\n"
    "i ˈ I\n"
    "have h ˈ æ v\n"
    "cytoplasm s ˈ I t ə p l æ z ə m\n"
    "Polish p ˈ O l ɪ ʃ\n"
    "polish p ˈ ɑ l ɪ ʃ\n";

// Parsed on first use and then shared by the tests as a const reference, so no test can change
// what another one sees.
const tts::PronunciationLexicon& lexicon() {
    static const tts::PronunciationLexicon parsed = tts::parse_lexicon(fixture_lexicon);
    return parsed;
}

TEST(ParseLexicon, SkipsMalformedLinesAndKeepsTheFirstEntry) {
    // Lines with no space, a leading space, no text or no phonemes are dropped, and the second
    // "cat" loses to the first. That leaves four words: cat, a, Mr. and last. A carriage return, a
    // doubled space and a missing final newline do no harm.
    auto lex = tts::parse_lexicon(
        "cat k ˈ æ t\r\n"
        "nospace\n"
        " leading ˈ x\n"
        "\n"
        "a  b\n"
        "empty \n"
        "cat d ˈ ɔ ɡ\n"
        "Mr. m ˈ ɪ s t ɚ\n"
        "last l ˈ æ s t");
    EXPECT_EQ(lex.words.size(), 4u);
    EXPECT_EQ(lex.words.at("cat"), "kˈæt");
    EXPECT_EQ(lex.words.at("a"), "b");
    EXPECT_EQ(lex.words.at("Mr."), "mˈɪstɚ");
    EXPECT_EQ(lex.words.at("last"), "lˈæst");
    EXPECT_FALSE(lex.words.contains("nospace"));
    EXPECT_FALSE(lex.words.contains("empty"));
    // The input holds no overrides, so these two are added by parse_lexicon itself. They keep the
    // spaces between symbols, whereas ordinary entries are stored without them.
    EXPECT_EQ(lex.overrides.size(), 2u);
    EXPECT_EQ(lex.overrides.at("cytoplasm"), "s ˈ I t ə p l ˌ æ z ə m");
    EXPECT_TRUE(tts::parse_lexicon("").words.empty());
}

// The name only labels the case in failure output.
struct WordCase {
    const char* name;
    std::string word;
    std::string phonemes;  // spaces removed, as phonemize_english emits them
};

std::string without_spaces(std::string s) {
    std::erase(s, ' ');
    return s;
}

// The order of the steps decides the result. NASA is spelled out although the lexicon has "nasa",
// while THE is looked up; XYZ loses its Y because the fixture has no entry for that letter.
TEST(PhonemizeWord, FollowsTheCascade) {
    // Endings are tried on stems: "cakes" minus "es" leaves "cak", which is unknown, so the "s"
    // ending with "cake" is used. "toes" must come from "toe": taking "to" plus "es" would give
    // the wrong vowel, and so short a stem is refused.
    const std::vector<WordCase> cases = {
        {"lexicon word", "cat", "kˈæt"},
        {"capitalised word", "Cat", "kˈæt"},
        {"exact case before lower case", "Polish", "pˈOlɪʃ"},
        {"upper-case word the lexicon knows", "THE", "ðə"},
        {"always spelled although the lexicon knows it", "NASA", "ˈɛnAˈɛsA"},
        {"WHO is always spelled", "WHO", "dˈʌbəljuˈAʧˈO"},
        {"unknown capital acronym spelled, missing letters skipped", "XYZ", "ˈɛkszˈi"},
        {"seven capitals looked up like any word", "ELEPHANT", "ˈɛləfənt"},
        {"single capital looked up", "A", "A"},
        {"override beats the lexicon", "cytoplasm", "sˈItəplˌæzəm"},
        {"override for capitalised word", "Cytoplasmic", "sˌItəplˈæzmɪk"},
        {"british -isation", "organisation", "ˌɔɹɡənəzˈAʃən"},
        {"british ae", "anaemia", "ənˈimiə"},
        {"british our", "colourful", "kˈʌlɚfəl"},
        {"plural z", "dogs", "dˈɔɡz"},
        {"plural s after t", "cats", "kˈæts"},
        {"plural s after theta", "myths", "mˈɪθs"},
        {"possessive", "dog's", "dˈɔɡz"},
        {"es ending", "boxes", "bˈɑksᵻz"},
        {"ies ending", "studies", "stˈʌdiz"},
        {"ed restores e", "baked", "bˈAkd"},
        {"es falls through to s", "cakes", "kˈAks"},
        {"two-byte stem never inflected", "toes", "tˈOz"},
        {"ly ending", "quickly", "kwˈɪkli"},
        {"inflection over a spelling variant", "realised", "ɹˈiəlˌIzd"},
        {"hyphen parts", "well-known", "wˈɛlnˈOn"},
        {"hyphen parts with empty pieces", "well--known", "wˈɛlnˈOn"},
        {"compound", "sunflower", "sˈʌnflˈWɚ"},
        {"fewest parts win", "footballplayer", "fˈʊtbˌɔlplˈAɚ"},
        {"short final part allowed", "catox", "kˈætˈɑks"},
        {"inflected part", "catsdog", "kˈætsdˈɔɡ"},
        {"four parts is too many", "catdogcatdog", "kætdɑgkætdɑg"},
        {"letter to sound", "blorf", "blɔɹf"},
        {"no rule knows Greek", "αβγ", ""},
    };
    // Stress marks show which route a compound took. "footballplayer" carries the weaker stress of
    // the "football" entry, so it was split into two parts and not into foot, ball and player.
    // "catdogcatdog" would need four parts, so it falls through to letter-to-sound, which adds no
    // stress marks.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(without_spaces(tts::detail::phonemize_word(lexicon(), c.word)), c.phonemes);
    }
}

TEST(PhonemizeWord, IntermediateResultsKeepTheirSpaces) {
    // Letter names are separated by single spaces, with no spaces inside a name.
    EXPECT_EQ(tts::detail::spell_letters(lexicon(), "DNA"), "dˈi ˈɛn A");
    // An override is returned as stored, with a space between all symbols.
    EXPECT_EQ(tts::detail::phonemize_word(lexicon(), "cytoplasm"), "s ˈ I t ə p l ˌ æ z ə m");
    // Hyphenated parts are looked up separately and joined by one space.
    EXPECT_EQ(tts::detail::phonemize_word(lexicon(), "well-known"), "wˈɛl nˈOn");
}

TEST(SpellingVariants, KeepsTableOrderAndReplacesEveryOccurrence) {
    EXPECT_EQ(tts::detail::spelling_variants("organisation"), (std::vector<std::string>{"organization"}));
    EXPECT_EQ(tts::detail::spelling_variants("anaemia"), (std::vector<std::string>{"anemia"}));
    // Two replacements lead to the same spelling, and the duplicate is kept.
    EXPECT_EQ(tts::detail::spelling_variants("realised"), (std::vector<std::string>{"realized", "realized"}));
    // Each variant applies one replacement to the original word, not to the previous variant: the
    // first changes both "our" and leaves "tre", the second does the reverse.
    EXPECT_EQ(tts::detail::spelling_variants("colourourtre"),
              (std::vector<std::string>{"colorortre", "colourourter"}));
    EXPECT_TRUE(tts::detail::spelling_variants("cat").empty());
}

TEST(PhonemizeCompound, OnlySplitsWordsOfFourToFortyCharacters) {
    EXPECT_FALSE(tts::detail::phonemize_compound(lexicon(), "oxo"));
    std::string long_word;
    for (int i = 0; i < 14; ++i) long_word += "cat";  // 42 characters
    EXPECT_FALSE(tts::detail::phonemize_compound(lexicon(), long_word));
    // Three parts are accepted; the four-part word in the cascade table is not.
    EXPECT_EQ(tts::detail::phonemize_compound(lexicon(), "catdogcat"), "kˈætdˈɔɡkˈæt");
}

TEST(TokenizeEnglish, KeepsWordsAndSentencePunctuation) {
    auto word = [](std::string t) { return EnglishToken{EnglishToken::Kind::Word, std::move(t)}; };
    auto mark = [](std::string t) { return EnglishToken{EnglishToken::Kind::Punctuation, std::move(t)}; };
    // An en dash becomes an em dash token, while quotes, brackets and the ellipsis are dropped. A
    // curly apostrophe splits "don't" in two, hyphens and straight apostrophes at a word's edges
    // are stripped, and a piece made only of them yields no token.
    EXPECT_EQ(tts::detail::tokenize_english("Wait\u2014what? \"(x)\" \u2026 a\u2013b don\u2019t '-- -'s' x²"),
              (std::vector<EnglishToken>{word("Wait"), mark("\u2014"), word("what"), mark("?"), word("x"),
                                         word("a"), mark("\u2014"), word("b"), word("don"), word("t"),
                                         word("s"), word("x²")}));
}

// Punctuation attaches to the word before it, so marks ahead of the first word disappear. A word
// without any sound still takes its place in the join, which leaves two spaces between "cat" and
// "dog". Digits are turned into words before tokenizing.
TEST(PhonemizeEnglish, JoinsWordsAndAttachesPunctuation) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Hello, world.", "həlˈO, wˈɜɹld."},
        {"Wait\u2014what?", "wˈAt\u2014 wˈʌt?"},
        {"a \u2013 b", "A\u2014 bˈi"},
        {", . cat", "kˈæt"},
        {"\"cat\" (dog) \u2026", "kˈæt dˈɔɡ"},
        {"cat αβγ dog", "kˈæt  dˈɔɡ"},
        {"I have 5 cats!", "ˈI hˈæv fˈIv kˈæts!"},
        {"don\u2019t", "dˈɑn tˈi"},
        {"-5", "fˈIv"},  // the hyphen is copied by the number step and dropped by the tokenizer
        {"", ""},
        {"!?", ""},
    };
    for (const auto& [text, phonemes] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(tts::phonemize_english(lexicon(), text), phonemes);
    }
}

// Symbols are separated by single spaces, and characters without a rule add nothing: "café" loses
// its last letter and "123'-" gives an empty string. Neighbouring letters matter: c is soft before
// y but hard before l in "cycle", and g differs at the two ends of "gig". A q without a following
// u is silent, as in "qatar".
TEST(LetterToSound, MatchesTheWorkedExamples) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"blorf", "b l ɔ ɹ f"},
        {"nation", "n æ ʃ ə n"},
        {"through", "θ ɹ ə f"},
        {"night", "n I t"},
        {"cycle", "s i k l ɛ"},
        {"quick", "k w ɪ k"},
        {"boat", "b ɑ æ t"},
        {"xylophone", "k s i l ɑ f ɑ n ɛ"},
        {"made", "m æ d ɛ"},
        {"qatar", "æ t ɑ ɹ"},
        {"quay", "k w eɪ"},
        {"o'clock", "ɑ k l ɑ k"},
        {"thought", "θ ə f t"},
        {"café", "k æ f"},
        {"gig", "ʤ ɪ g"},
        {"gem", "ʤ ɛ m"},
        {"", ""},
        {"123'-", ""},
    };
    for (const auto& [word, phonemes] : cases) {
        SCOPED_TRACE(word);
        EXPECT_EQ(tts::detail::letter_to_sound(word), phonemes);
    }
}

}  // namespace
