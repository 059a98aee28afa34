/*
 * Covers the Unicode text helpers: case mapping, lossy decoding, character properties, counting,
 * trimming and reading words. Ill-formed UTF-8 runs through many of the cases, because the helpers
 * must agree on how such bytes divide into characters, whether they read forward or backward.
 * Several cases aim at shortcuts for ASCII, whose answers have to match those of the general path.
 */
#include "base/text.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <optional>
#include <string>
#include <vector>

namespace text = base::text;

TEST(Text, FullCaseMapping) {
    struct Row {
        const char* name;
        const char* input;
        const char* lower;
        const char* upper;
    };
    // Mapping depends on context and can change the length: the last Σ of a word becomes ς while
    // the first becomes σ, İ becomes two code points, and ß becomes SS.
    const Row rows[] = {
        {"final sigma", "ΣΑΣ", "σας", "ΣΑΣ"},
        {"dotted capital I", "İ", "i\u0307", "İ"},
        {"sharp s", "straße", "straße", "STRASSE"},
        {"devanagari has no case", "नमस्ते", "नमस्ते", "नमस्ते"},
        {"ascii", "Hello World", "hello world", "HELLO WORLD"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(text::to_lower(row.input), row.lower);
        EXPECT_EQ(text::to_upper(row.input), row.upper);
    }
}

TEST(Text, InvalidUtf8DecodesLossilyByMaximalSubparts) {
    struct Row {
        const char* name;
        std::string input;
        std::string expected;
    };
    // One U+FFFD replaces the longest prefix that could still have begun a valid sequence. E2 82
    // is such a prefix and gives one. In ED A0 80 the second byte is already impossible after ED,
    // so the three bytes are replaced one by one.
    const Row rows[] = {
        {"lone continuation", "a\x80" "b", "a\uFFFD" "b"},
        {"truncated three-byte", "\xE2\x82", "\uFFFD"},
        {"overlong", "\xC0\xAF", "\uFFFD\uFFFD"},
        {"surrogate", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"valid passes", "é€😀", "é€😀"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(text::decode_utf8_lossy(row.input), row.expected);
        // For these rows, text is valid exactly when decoding leaves it unchanged.
        EXPECT_EQ(text::is_valid_utf8(row.input), row.input == row.expected);
    }
    // Functions given invalid bytes neither crash nor read past the end.
    EXPECT_EQ(text::char_count("\xF0\x9F"), 1u);  // one truncated sequence, one U+FFFD
    EXPECT_EQ(text::to_lower("A\xFF"), "a\uFFFD");
    EXPECT_EQ(text::nfc("e\xCC\x81\xFF"), "é\uFFFD");
}

TEST(Text, PropertiesCountsAndTrimming) {
    EXPECT_TRUE(text::is_white_space(U'\u00A0'));
    EXPECT_TRUE(text::is_white_space(U'\u2003'));
    // The zero width space has no White_Space property in Unicode, despite its name.
    EXPECT_FALSE(text::is_white_space(U'\u200B'));
    EXPECT_TRUE(text::is_alphabetic(U'न'));
    EXPECT_TRUE(text::is_alphabetic(U'\u093F'));  // a Devanagari vowel sign is Alphabetic
    EXPECT_TRUE(text::is_numeric(U'५'));
    EXPECT_TRUE(text::is_numeric(U'½'));
    EXPECT_FALSE(text::is_alphabetic(U'5'));
    // Counts code points, not visible letters: the vowel sign and the virama count separately.
    EXPECT_EQ(text::char_count("नमस्ते"), 6u);
    EXPECT_EQ(text::take_chars("héllo", 2), "hé");
    EXPECT_EQ(text::nfc("e\u0301"), "é");
    EXPECT_EQ(text::trim("\u3000 hi there\u00A0\n"), "hi there");
    auto words = text::split_whitespace("  one\u2003two\tthree ");
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[1], "two");
}

TEST(Text, TrimmingTheEndReadsIllFormedBytesAsGoingForward) {
    // The end is found reading backwards; where the bytes are ill-formed, what counts is the
    // scalars a forward reading makes of them.
    struct Row {
        const char* name;
        std::string input;
        std::string expected;
    };
    // Trimming stops at the first thing from the end that is not white space. In C2 A0 80 20 the
    // final space goes, but the stray 80 then stands at the end and protects the no-break space
    // before it. In E0 80 A0 the bytes form no scalar, so nothing in them may be taken for a
    // space.
    const Row rows[] = {
        {"ascii spaces", "abc \t\r\n", "abc"},
        {"wide spaces and a line break", "abc\u00A0\u3000\u0085\u2003", "abc"},
        {"only white space", " \u3000\n\u00A0", ""},
        {"a character beyond the basic plane", "a\xF0\x9F\x98\x80 \u2003", "a\xF0\x9F\x98\x80"},
        {"a truncated lead byte", "abc\xC2", "abc\xC2"},
        {"a lone continuation byte", "abc \x80 ", "abc \x80"},
        {"a continuation byte after a wide space", "\xC2\xA0\x80 ", "\xC2\xA0\x80"},
        {"a truncated sequence", "x\xE2\x80 ", "x\xE2\x80"},
        {"a sequence that is no scalar", "\xE0\x80\xA0 ", "\xE0\x80\xA0"},
        {"an encoded surrogate", "\xED\xA0\x80 ", "\xED\xA0\x80"},
        {"above U+10FFFF", "\xF4\x90\x80\x80 ", "\xF4\x90\x80\x80"},
        {"five continuation bytes", "a\x80\x80\x80\x80\x80", "a\x80\x80\x80\x80\x80"},
        {"a wide space after ill-formed bytes", "\xFF\u3000", "\xFF"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(text::trim_end(row.input), row.expected);
    }
}

TEST(Text, TheScalarBeforeAPlaceIsReadOnlyWhenWellFormed) {
    struct Row {
        const char* name;
        std::string input;
        std::optional<char32_t> expected;
        std::size_t start;  // where the scalar starts; the end when none is read
    };
    // A valid é followed by a stray 80 yields nothing, because the bytes directly before the place
    // do not end a well-formed sequence; the search does not step over them.
    const Row rows[] = {
        {"ascii", "ab", U'b', 1},
        {"two bytes", "a\u00E9", U'\u00E9', 1},
        {"three bytes", "\u20AC", U'\u20AC', 0},
        {"four bytes", "a\xF0\x9F\x98\x80", U'\U0001F600', 1},
        {"nothing before the start", "", std::nullopt, 0},
        {"a truncated sequence", "a\xE2\x82", std::nullopt, 3},
        {"a lone continuation byte", "ab\x80", std::nullopt, 3},
        {"an overlong form", "\xC0\xAF", std::nullopt, 2},
        {"a sequence followed by a stray continuation", "\u00E9\x80", std::nullopt, 3},
        {"four continuation bytes", "\x80\x80\x80\x80", std::nullopt, 4},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The position goes in as the end of the text and comes back as the start of the scalar.
        // When nothing is read it must stay where it was.
        std::size_t end = row.input.size();
        EXPECT_EQ(text::previous_scalar(row.input, end), row.expected);
        EXPECT_EQ(end, row.start);
    }
}

TEST(Text, LongAsciiRunsAroundOtherBytesAreCountedAndChecked) {
    // Runs of ASCII are taken eight bytes at a time: put the other bytes at every offset.
    for (std::size_t run = 0; run <= 17; ++run) {
        SCOPED_TRACE(run);
        const std::string ascii(run, 'a');
        EXPECT_TRUE(text::is_valid_utf8(ascii + "\u00E9" + ascii + "b"));
        // Two runs, one é and one b: 2 * run + 2 characters, although é takes two bytes.
        EXPECT_EQ(text::char_count(ascii + "\u00E9" + ascii + "b"), 2 * run + 2);
        EXPECT_FALSE(text::is_valid_utf8(ascii + "\xFF" + ascii));
        EXPECT_FALSE(text::is_valid_utf8(ascii + ascii + "\xE2\x82"));
        // 80 cannot follow E0, so the pair counts as two replacement characters, not as one
        // truncated sequence.
        EXPECT_EQ(text::char_count(ascii + "\xE0\x80" + ascii), 2 * run + 2);
    }
}

TEST(Text, WordsAreReadOneAtATime) {
    const std::string s = "\u3000 one\u2003two\tthree\u00A0\xFF\n";
    std::size_t pos = 0;
    std::vector<std::string> read;
    // Each call moves pos past the word it returns, and an empty word means that none is left. The
    // lone 0xFF counts as a word, since an ill-formed byte is not white space.
    for (std::string_view word = text::next_word(s, pos); !word.empty(); word = text::next_word(s, pos))
        read.emplace_back(word);
    EXPECT_EQ(read, (std::vector<std::string>{"one", "two", "three", "\xFF"}));
    // The white space after the last word is consumed too, so pos ends at the size and a further
    // call stays empty.
    EXPECT_EQ(pos, s.size());
    EXPECT_TRUE(text::next_word(s, pos).empty());
    pos = s.find("wo");  // a start inside a word reads its rest
    EXPECT_EQ(text::next_word(s, pos), "wo");
    EXPECT_EQ(text::split_whitespace(s), (std::vector<std::string_view>{"one", "two", "three", "\xFF"}));
}

TEST(Text, AsciiPropertiesAgreeWithIcu) {
    // The ASCII shortcut must give ICU's own answers for every ASCII character.
    for (char32_t c = 0; c < 0x80; ++c) {
        auto u = static_cast<UChar32>(c);
        EXPECT_EQ(text::is_white_space(c), static_cast<bool>(u_hasBinaryProperty(u, UCHAR_WHITE_SPACE))) << int(c);
        EXPECT_EQ(text::is_alphabetic(c), static_cast<bool>(u_hasBinaryProperty(u, UCHAR_ALPHABETIC))) << int(c);
        // Within ASCII the decimal digits are the only numeric characters, so the general category
        // is enough here; it would not cover ½, which is numeric as well.
        EXPECT_EQ(text::is_numeric(c), u_charType(u) == U_DECIMAL_DIGIT_NUMBER) << int(c);
    }
}
