/*
 * Checks the rewriting of written notation into spoken words, mostly as tables of an input and its
 * exact output. The table at the top serves two tests: one compares each output, the other takes
 * just the inputs and runs them from many threads at once. The remaining tests look at rule order,
 * nesting depth, broken UTF-8, acronyms and chemical formulas. The yes/no check
 * needs_speech_notation has its own table, because its answer does not follow from whether the
 * rewriter changes a text.
 */
#include <gtest/gtest.h>

#include <thread>

#include "tts/detail/speech_notation.h"
#include "tts/tts.h"

namespace {

struct RewriteCase {
    std::string input;
    std::string output;
};

// Outputs are byte for byte, doubled and edge spaces included.
const std::vector<RewriteCase> notation_examples = {
    {"The cat sat.", "The cat sat."},
    {"", ""},
    {"1.2.3 Energy levels", "Energy levels"},
    {"2.1. intro", "intro"},
    {"3.5 Newton's laws", "Newton's laws"},
    {"3.5 kg of water", "3.5 kg of water"},
    {"See 1.2.3 Energy", "See 1.2.3 Energy"},
    {"6.02e23 atoms", "6.02 times ten to the power of 23 atoms"},
    {"1e-5 m", "1 times ten to the power of  minus 5 m"},
    {"O(n log n) and O(1)", "big oh of en log en and big oh of one"},
    {"O(log n)", "big oh of log en"},
    {"O(n²)", "big oh of en squared"},
    {"O( n )", "big oh of en"},
    {"O(n^2)", "big oh of en squared"},
    {"\\frac{1}{2}", " ( 1 ) divided by ( 2 ) "},
    {"\\frac{\\frac{a}{b}}{c}", " (  ( a ) divided by ( b )  ) divided by ( c ) "},
    {"\\sqrt{\\frac{a}{b}}", " square root of  ( a ) divided by ( b )  "},
    {"E=mc^2", "E equals em see squared"},
    {"\\int_{0}^{1} x dx", " integral from 0 to 1 of  x dx"},
    {"x_{max}", "x sub max"},
    {"x_1", "x sub 1"},
    {"x_{i}^{2}", "x sub i squared "},
    {"x^{n+1}", "x to the power of n plus 1 "},
    {"y^3", "y cubed "},
    {"x^-1", "x to the power of  minus 1 "},
    {"x² and 10⁻³", "x squared  and 10 to the power of minus 3 "},
    {"3/4", "3 divided by 4"},
    {"a/b", "a divided by b"},
    {"and/or", "and/or"},
    {"a - b", "a minus b"},
    {"5 \u2212 3", "5 minus 3"},
    {"-5", " minus 5"},
    {"2020-2021", "2020-2021"},
    {"a*b*c", "a times b times c"},
    {"1*2*3*4*5*6", "1 times 2 times 3 times 4 times 5 times 6"},
    {"√2", " square root of 2 "},
    {"μm and μ", " micro m and  mu "},
    {"α + β = γ", " alpha   plus   beta   equals   gamma "},
    {"2 < 3 > 1", "2  less than  3  greater than  1"},
    {"50%", "50 percent "},
    {"DNA and mRNA use ATP", "dee en ay and messenger ar en ay use ay tee pee"},
    {"H2O and CO2", "aitch two oh and see oh two"},
    // The micro sign is not the Greek letter and passes through.
    {"5 \u00B5m", "5 \u00B5m"},
};

TEST(NormalizeSpeechNotation, MatchesTheWorkedExamples) {
    for (const auto& c : notation_examples) {
        // A failed EXPECT_EQ does not stop the loop, so the trace is what tells which row failed.
        SCOPED_TRACE(c.input);
        EXPECT_EQ(tts::normalize_speech_notation(c.input), c.output);
    }
}

// The fifth level wraps the other four. Its command and its {f} stay as written while the
// fractions inside are rewritten, so resolution runs from the innermost fraction outwards and
// stops after four levels.
TEST(NormalizeSpeechNotation, ResolvesFourLevelsOfFractionsAndNoMore) {
    std::string four = "\\frac{\\frac{\\frac{\\frac{a}{b}}{c}}{d}}{e}";
    EXPECT_EQ(tts::normalize_speech_notation(four).find("\\frac"), std::string::npos);
    std::string five = "\\frac{" + four + "}{f}";
    std::string out = tts::normalize_speech_notation(five);
    EXPECT_TRUE(out.starts_with("\\frac{")) << out;
    EXPECT_TRUE(out.ends_with("}{f}")) << out;
}

// Each row would read differently if one rule ran too early or matched too widely. Double spaces
// are expected: in "T = 20°" the sign becomes " equals " with its own blanks, and the blanks
// already around it stay, giving "T  equals  20".
TEST(NormalizeSpeechNotation, AppliesRulesInTheirOrder) {
    const std::vector<RewriteCase> cases = {
        // Heading numbers count only at the very start, even across lines.
        {"Intro\n1.2.3 Energy", "Intro\n1.2.3 Energy"},
        {"  4.1.2. Waves", "Waves"},
        // A LaTeX command goes before the bare symbol table; \pm is not eaten by \pi.
        {"\\pm 3 and \\pi", " plus or minus  3 and  pi "},
        {"\\leq and \u2264", " less than or equal to  and  less than or equal to "},
        // Subscript digits take part in fractions and formulas.
        {"H\u2082SO\u2084", "aitch two ess oh four"},
        {"\u2081/\u2082", "\u2081 divided by \u2082"},
        {"T = 20\u00B0", "T  equals  20 degrees "},
        {"A \u21CC B", "A  is in equilibrium with  B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(tts::normalize_speech_notation(c.input), c.output);
    }
}

TEST(NormalizeSpeechNotation, LeavesInvalidUtf8Alone) {
    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is a plain "(" and no continuation byte. The
    // whole text must come back unchanged, with no exception and no replacement character.
    const std::string bad = "x \xC3\x28 y";
    EXPECT_EQ(tts::normalize_speech_notation(bad), bad);
}

// The expected strings are computed on this thread first, so whatever the normaliser builds on
// first use exists before the threads start. The expected flags are computed after the join, so
// within this test the first needs_speech_notation calls come from the threads themselves.
TEST(NormalizeSpeechNotation, GivesTheSameResultsFromSixteenThreads) {
    std::vector<std::string> inputs;
    for (const auto& c : notation_examples) inputs.push_back(c.input);
    std::vector<std::string> expected;
    for (const auto& in : inputs) expected.push_back(tts::normalize_speech_notation(in));

    constexpr int thread_count = 16;
    std::vector<std::vector<std::string>> results(thread_count);
    // Both outer vectors get their full size here and do not grow later, so each thread writes to
    // its own element without a lock. That matters for vector<bool>, which packs several flags
    // into one word: threads sharing one such vector would race even on different indexes.
    std::vector<std::vector<bool>> flags(thread_count);
    {
        // The jthread destructors join at the end of this block, so the results are complete and
        // can be read without locking afterwards.
        std::vector<std::jthread> threads;
        for (int t = 0; t < thread_count; ++t) {
            // The index is captured by value because the loop goes on changing it; the captured
            // references outlive the threads thanks to the join.
            threads.emplace_back([&, t] {
                for (int round = 0; round < 20; ++round) {
                    // Clearing keeps one pass of results per thread, so the sizes match the
                    // expected vectors; the comparison sees the twentieth round.
                    results[t].clear();
                    flags[t].clear();
                    for (const auto& in : inputs) {
                        results[t].push_back(tts::normalize_speech_notation(in));
                        flags[t].push_back(tts::needs_speech_notation(in));
                    }
                }
            });
        }
    }
    std::vector<bool> expected_flags;
    for (const auto& in : inputs) expected_flags.push_back(tts::needs_speech_notation(in));
    for (int t = 0; t < thread_count; ++t) {
        EXPECT_EQ(results[t], expected) << "thread " << t;
        EXPECT_EQ(flags[t], expected_flags) << "thread " << t;
    }
}

// The flag and the rewriter differ in both directions. "H2O", "50%" and "x²" are rewritten but not
// flagged, while "2020-2021" is flagged although the rewriter leaves it alone. Near twins matter
// too: "x¹" counts and "x²" does not, and U+2212 counts between blanks but not in "5−3".
TEST(NeedsSpeechNotation, MatchesTheWorkedExamples) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", false},
        {"The cat sat.", false},
        {"page 3.2", false},
        {"H2O", false},
        {"DNA", false},
        {"O(n log n)", false},
        {"50%", false},
        {"√2", false},
        {"α", false},
        {"\u00B5m", false},
        {"x²", false},
        {"x³", false},
        {"x¹", true},
        {"10⁻³", true},
        {"3.2 Energy", true},
        {" 3.2 x", true},
        {"a - b", true},
        {"5 \u2212 3", true},
        {"5\u22123", false},
        {"-3", true},
        {"2020-2021", true},
        {"1e5", true},
        {"a/b", true},
        {"2*3", true},
        {"a<b", true},
        {"x_1", true},
        {"μ", true},
        {"E = mc^2", true},
        {"\\frac{1}{2}", true},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(tts::needs_speech_notation(text), expected);
    }
}

// Matching takes the whole word: ATP alone is spelled out in the table at the top, yet "ATP2"
// stays as it is. Some entries are read as words or with a prefix, such as "jay son" and
// "messenger".
TEST(AcronymReading, SpellsListedAcronymsOnly) {
    const std::vector<RewriteCase> cases = {
        {"Use SQL and JSON", "Use ess cue ell and jay son"},
        {"CNN and RNN", "see en en and ar en en"},
        {"HTTPS and RNAi", "aitch tee tee pee ess and ar en ay interference"},
        {"tRNA rRNA", "transfer ar en ay ribosomal ar en ay"},
        {"GPUs, The CTO and ATP2", "GPUs, The CTO and ATP2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(tts::normalize_speech_notation(c.input), c.output);
    }
    // "é" takes two bytes but gives one entry, so the split goes by character; a character without
    // a spoken name yields an empty string.
    EXPECT_EQ(tts::detail::spoken_letters("Wé"), (std::vector<std::string>{"double you", ""}));
}

// "NaCl" lacks a digit, "H2" has just one element and the final "e" of "CO2e" fits no element, so
// all three stay unchanged. Digits are read one at a time: the 12 in C6H12O6 becomes "one two".
TEST(ChemicalFormulaReading, ReadsTwoOrMoreElementsWithADigit) {
    const std::vector<RewriteCase> cases = {
        {"H₂SO₄", "aitch two ess oh four"},
        {"C6H12O6", "see six aitch one two oh six"},
        {"NaCl2", "en ay see ell two"},
        {"K2Cr2O7", "kay two see ar two oh seven"},
        {"CO", "CO"},
        {"NaCl", "NaCl"},
        {"H2", "H2"},
        {"O2", "O2"},
        {"B12", "B12"},
        {"U235", "U235"},
        {"MP3", "MP3"},
        {"A4", "A4"},
        {"Xy2", "Xy2"},
        {"Og2", "Og2"},
        {"CO2e", "CO2e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // The reader hands back its input when it is no formula. The second check then shows that
        // no other rule of the normaliser touches the same word, "MP3" for example.
        EXPECT_EQ(tts::detail::read_chemical_formula(c.input), c.output);
        EXPECT_EQ(tts::normalize_speech_notation(c.input), c.output);
    }
}

}  // namespace
