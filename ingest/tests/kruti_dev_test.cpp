/*
 * Checks the conversion of text typed for the Kruti Dev font into Unicode Devanagari, and the two
 * tests that judge a text before and after it. looks_like_kruti_dev goes by marker words, and
 * is_mostly_devanagari measures the outcome. The last test runs one sentence through all three.
 */
#include "ingest/kruti_dev.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
    const char* name;
    std::string input;
    std::string expected;
};

TEST(KrutiDev, ConvertsTheDocumentedExamplesExactly) {
    // Typed order differs from Unicode order. In "fdrkc" the f stands before its consonant and
    // must move behind it, while in "dk;Z" the Z is typed last and moves in front of the consonant
    // it follows. Longer sequences win, so "vks" is one vowel and not "vk" plus a sign. A comma is
    // a letter here, as at the end of "fy,".
    const Case cases[] = {
        {"kitab", "fdrkc", "\u0915\u093F\u0924\u093E\u092C"},
        {"hindi", "fganh", "हिंदी"},
        {"reph moves before its consonant", "dk;Z", "कार्य"},
        {"short i after a conjunct", "fLFkfr", "स्थिति"},
        {"pra", "iz;ksx", "प्रयोग"},
        {"sentence", "dk;Z ds fy, vko';d gS", "कार्य के लिए आवश्यक है"},
        {"longest sequence first: o", "vks", "ओ"},
        {"longest sequence first: au", "vkS", "औ"},
        {"longest sequence first: aa", "vk", "आ"},
        {"reph with nothing before it", "Zd", "र्क"},
        {"short i at the end", "df", "क\u093F"},
        {"short i before a non-consonant", "f1", "\u093F1"},
        {"devanagari, digits and spaces pass through", "कार्य 12 \t", "कार्य 12 \t"},
        {"comma and hyphen", ",-", "ए."},
        {"nukta row before the plain consonant", "t+", "ज़"},
        {"row 27 never used, same result", "[k+", "ख़"},
        {"a aa fix-up then o fix-up", "v" "k" "s", "ओ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ingest::convert_kruti_dev(c.input), c.expected);
    }
}

TEST(KrutiDev, RephMovesAcrossSignsAndWholeConjunct) {
    // Reph after a conjunct with a sign: र् goes before the whole cluster स्थ.
    EXPECT_EQ(ingest::convert_kruti_dev("LFkkZ"), "र्स्था");
}

TEST(KrutiDev, LooksLikeKrutiDev) {
    struct Row {
        const char* name;
        std::string text;
        bool expected;
    };
    // At least two marker words are needed, and they must make up a fifth of the counted words: 2
    // of 10 passes, 2 of 11 does not. In the last row i, j and k are not counted, so the total
    // stays at 10.
    const Row rows[] = {
        {"kruti dev sentence", "dk;Z ds fy, vko';d gS", true},
        {"english with contractions", "I don't think it's going to rain, we're fine and they'll come", false},
        {"unicode hindi", "यह एक सरल हिंदी वाक्य है जिसमें बहुत अक्षर हैं", false},
        {"one marker word only", "dk;Z ds fy, gS", false},
        {"blank", "   \n", false},
        {"links are not markers", "see http://a.b/c;d and x/y://z ftp://q;r here", false},
        {"two markers in ten words", "dk;Z vko';d aa bb cc dd ee ff gg hh", true},
        {"two markers in eleven words", "dk;Z vko';d aa bb cc dd ee ff gg hh ii", false},
        {"one-byte words are not counted", "dk;Z vko';d aa bb cc dd ee ff gg hh i j k", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(ingest::looks_like_kruti_dev(r.text), r.expected);
    }
}

TEST(KrutiDev, IsMostlyDevanagari) {
    EXPECT_TRUE(ingest::is_mostly_devanagari("कार्य के लिए आवश्यक है"));
    EXPECT_FALSE(ingest::is_mostly_devanagari("आवश्यकता"));            // one word
    EXPECT_FALSE(ingest::is_mostly_devanagari("कार के"));              // five code points
    // Three Latin letters stand against seven Devanagari code points, and 4 x 3 is more than 7.
    EXPECT_FALSE(ingest::is_mostly_devanagari("कार्य के abc"));        // Latin above a quarter
    EXPECT_TRUE(ingest::is_mostly_devanagari("कार्य के लिए a"));       // 4 x 1 <= 10
    EXPECT_FALSE(ingest::is_mostly_devanagari(""));
}

TEST(KrutiDev, ConvertedSentenceIsAcceptedAndNoLongerLooksLikeKrutiDev) {
    std::string converted = ingest::convert_kruti_dev("dk;Z ds fy, vko';d gS");
    // The converted text must pass this check and fail the next, so that it would not be taken for
    // Kruti Dev again.
    EXPECT_TRUE(ingest::is_mostly_devanagari(converted));
    EXPECT_FALSE(ingest::looks_like_kruti_dev(converted));
}

}  // namespace
