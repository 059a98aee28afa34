#include "base/text.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

namespace text = base::text;

TEST(Text, FullCaseMapping) {
    struct Row {
        const char* name;
        const char* input;
        const char* lower;
        const char* upper;
    };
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
    EXPECT_FALSE(text::is_white_space(U'\u200B'));
    EXPECT_TRUE(text::is_alphabetic(U'न'));
    EXPECT_TRUE(text::is_alphabetic(U'\u093F'));  // a Devanagari vowel sign is Alphabetic
    EXPECT_TRUE(text::is_numeric(U'५'));
    EXPECT_TRUE(text::is_numeric(U'½'));
    EXPECT_FALSE(text::is_alphabetic(U'5'));
    EXPECT_EQ(text::char_count("नमस्ते"), 6u);
    EXPECT_EQ(text::take_chars("héllo", 2), "hé");
    EXPECT_EQ(text::nfc("e\u0301"), "é");
    EXPECT_EQ(text::trim("\u3000 hi there\u00A0\n"), "hi there");
    auto words = text::split_whitespace("  one\u2003two\tthree ");
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[1], "two");
}

TEST(Text, AsciiPropertiesAgreeWithIcu) {
    // The ASCII shortcut must give ICU's own answers for every ASCII character.
    for (char32_t c = 0; c < 0x80; ++c) {
        auto u = static_cast<UChar32>(c);
        EXPECT_EQ(text::is_white_space(c), static_cast<bool>(u_hasBinaryProperty(u, UCHAR_WHITE_SPACE))) << int(c);
        EXPECT_EQ(text::is_alphabetic(c), static_cast<bool>(u_hasBinaryProperty(u, UCHAR_ALPHABETIC))) << int(c);
        EXPECT_EQ(text::is_numeric(c), u_charType(u) == U_DECIMAL_DIGIT_NUMBER) << int(c);
    }
}
