/*
 * Table tests for the step that turns digits and symbols in text into English words, and for the
 * number readers used to spell out values. The tables fix when a run of digits is read as a year,
 * as a quantity, with a decimal part or digit by digit, and how operators are spoken. Strings are
 * compared exactly, so spaces, even trailing ones, are part of the expected result.
 */
#include <gtest/gtest.h>

#include "tts/detail/numbers.h"

namespace {

using tts::detail::expand_numbers_and_symbols;

struct ExpandCase {
    std::string input;
    std::string output;
};

// Four plain digits from 1100 to 2099 are read in pairs, so 1905 is "nineteen oh five", while 1099
// and 2100 are quantities. A grouping comma or a decimal part also turns the year reading off, as
// 1,984 and 1984.5 show.
TEST(ExpandNumbersAndSymbols, MatchesTheWorkedExamples) {
    // A comma joins digits only when groups of three follow: "1,00" stays two numbers with the
    // comma between them. Up to 15 digits are read as a quantity; from 16 on they are read one by
    // one, commas or not.
    const std::vector<ExpandCase> cases = {
        {"7", "seven"},
        {"40", "forty"},
        {"115", "one hundred fifteen"},
        {"1001", "one thousand one"},
        {"12,345,678", "twelve million three hundred forty five thousand six hundred seventy eight"},
        {"1,000,000,000,000", "one trillion"},
        {"999,999,999,999,999",
         "nine hundred ninety nine trillion nine hundred ninety nine billion nine hundred ninety nine million "
         "nine hundred ninety nine thousand nine hundred ninety nine"},
        {"1984", "nineteen eighty four"},
        {"1905", "nineteen oh five"},
        {"1900", "nineteen hundred"},
        {"2000", "twenty hundred"},
        {"2024", "twenty twenty four"},
        {"2099", "twenty ninety nine"},
        {"1100", "eleven hundred"},
        {"2100", "two thousand one hundred"},
        {"1099", "one thousand ninety nine"},
        {"1,984", "one thousand nine hundred eighty four"},
        {"1984.5", "one thousand nine hundred eighty four point five"},
        {"3.14", "three point one four"},
        {"0.05", "zero point zero five"},
        {"5.", "five."},
        {"007", "seven"},
        {"0", "zero"},
        {"1,000,000", "one million"},
        {"1,00", "one,zero"},
        {"10,0000", "ten,zero"},
        {"1234567890123456", "one two three four five six seven eight nine zero one two three four five six"},
        {"1,234,567,890,123,456", "one two three four five six seven eight nine zero one two three four five six"},
        {"123456789012345", "one hundred twenty three trillion four hundred fifty six billion seven hundred eighty nine "
                            "million twelve thousand three hundred forty five"},
        {"H2O", "H two O"},
        {"mp3", "mp three"},
        {"5km", "five km"},
        {"5th", "five th"},
        {"21st", "twenty one st"},
        {"10^-3", "ten to the minus three "},
        {"10^\u22123", "ten to the minus three "},
        {"x^2", "x to the power two "},
        {"a^b", "a^b"},
        {"a^-b", "a^-b"},
        {"2^12345678901234567", "two to the power one two three four five six seven eight nine zero one two three four "
                                "five six seven "},
        {"5%", "five percent"},
        {"3 x 10^8", "three times ten to the power eight "},
        {" x 100", " times one hundred"},
        {"A&B", "A and B"},
        {"+5", " plus five"},
        {"20°C", "twenty degreesC"},
        {"2\u00D73", "two times three"},
        {"a=b", "a equals b"},
        {"a\u2192b", "a gives b"},
        {"-5", "-five"},
        {"\u0905\u0902\u0915 5", "\u0905\u0902\u0915 five"},
        {"\u03B15", "\u03B1 five"},
    };
    // A caret is spoken only before digits, with an optional minus, so "a^b" is left alone while
    // "10^-3" is read out. A hyphen in front of a number is copied, not spoken.
    for (const auto& c : cases) {
        // Names the input on failure, since all cases share the same assertion line.
        SCOPED_TRACE(c.input);
        EXPECT_EQ(expand_numbers_and_symbols(c.input), c.output);
    }
}

TEST(NumberToWords, ReadsEveryScale) {
    EXPECT_EQ(tts::detail::number_to_words(0), "zero");
    EXPECT_EQ(tts::detail::number_to_words(19), "nineteen");
    EXPECT_EQ(tts::detail::number_to_words(20), "twenty");
    EXPECT_EQ(tts::detail::number_to_words(1'000'000'001), "one billion one");
    EXPECT_EQ(tts::detail::number_to_words(2'000'010'000'000), "two trillion ten million");
    // Past the trillions the count of trillions is read whole rather than indexing past the tables.
    EXPECT_EQ(tts::detail::number_to_words(18'446'744'073'709'551'615ULL),
              "eighteen million four hundred forty six thousand seven hundred forty four trillion seventy three "
              "billion seven hundred nine million five hundred fifty one thousand six hundred fifteen");
    // Zero is empty here but "zero" in number_to_words, which lets empty groups vanish:
    // 1,000,000,001 reads "one billion one".
    EXPECT_EQ(tts::detail::hundreds_to_words(0), "");
    EXPECT_EQ(tts::detail::hundreds_to_words(900), "nine hundred");
    // Keeps the leading zero, whereas "007" in running text becomes "seven".
    EXPECT_EQ(tts::detail::digits_to_words("0451"), "zero four five one");
}

}  // namespace
