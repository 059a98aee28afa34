// Numbers and a few symbols as English words: plain cardinals without "and" or hyphens, years read
// in pairs, decimals digit by digit.
#include "tts/detail/numbers.h"

#include <array>

#include "base/text.h"
#include "tts/detail/strings.h"

namespace tts::detail {
namespace {

// Rewrites digits and symbols in English text as words. expand_numbers_and_symbols first replaces
// the symbols across the whole text, then scans once from left to right, copying other characters
// and handing each number to the year, cardinal or digit-by-digit reading. number_to_words splits
// a value by scale and leaves each group to hundreds_to_words, which hands values of 1000 or more
// back to it. The helpers share only constant tables.
constexpr std::array<std::string_view, 20> number_words = {
    "zero",    "one",     "two",       "three",    "four",     "five",    "six",
    "seven",   "eight",   "nine",      "ten",      "eleven",   "twelve",  "thirteen",
    "fourteen", "fifteen", "sixteen",  "seventeen", "eighteen", "nineteen"};
// The first two slots are empty because values below 20 come from number_words; the index here
// starts at 2.
constexpr std::array<std::string_view, 10> tens_words = {"",      "",      "twenty",  "thirty", "forty",
                                                         "fifty", "sixty", "seventy", "eighty", "ninety"};
struct Scale {
    std::uint64_t value;
    std::string_view word;
};
// Largest first, since number_to_words keeps only the remainder after each scale.
constexpr std::array<Scale, 4> scales = {{{1'000'000'000'000ULL, "trillion"},
                                          {1'000'000'000ULL, "billion"},
                                          {1'000'000ULL, "million"},
                                          {1'000ULL, "thousand"}}};

// Applied one after another, before numbers are read. "3 x 10^8" becomes "3 times 10^8"; the blank
// before the x keeps words that merely end in x from matching.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> symbol_replacements = {{
    {"\u00D7", " times "},
    {" x 10", " times 10"},
    {"%", " percent"},
    {"&", " and "},
    {"\u00B0", " degrees"},
    {"+", " plus "},
    {"=", " equals "},
    {"\u2192", " gives "},
}};

// Beyond this many digits a number is read digit by digit (and stays below 10^15).
constexpr std::size_t max_cardinal_digits = 15;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Answers false past the end, so the scanner can look several characters ahead without checking
// the length.
bool digit_at(std::string_view s, std::size_t i) { return i < s.size() && is_digit(s[i]); }

void append_words(std::string& out, std::string_view words) {
    if (words.empty()) return;
    if (!out.empty()) out += ' ';
    out += words;
}

// Steps back over UTF-8 continuation bytes to the start of the character before i, so accented
// letters are recognised too.
bool alphabetic_before(std::string_view s, std::size_t i) {
    if (i == 0) return false;
    std::size_t start = i - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    return base::text::is_alphabetic(base::text::next_scalar(s, start));
}

bool alphabetic_at(std::string_view s, std::size_t i) {
    if (i >= s.size()) return false;
    return base::text::is_alphabetic(base::text::next_scalar(s, i));
}

// Callers pass at most 15 digits, which fits 64 bits with room to spare.
std::uint64_t value_of(std::string_view digits) {
    std::uint64_t v = 0;
    for (char c : digits) v = v * 10 + static_cast<std::uint64_t>(c - '0');
    return v;
}

std::string cardinal_or_digits(std::string_view digits) {
    if (digits.size() > max_cardinal_digits) return digits_to_words(digits);
    return number_to_words(value_of(digits));
}

// Reads the two halves as separate numbers: 1987 is "nineteen eighty seven", 1905 "nineteen oh
// five" and 1900 "nineteen hundred".
std::string year_words(std::uint64_t value) {
    std::uint64_t h = value / 100, r = value % 100;
    std::string out = number_to_words(h);
    if (r == 0) return out + " hundred";
    if (r < 10) return out + " oh " + number_to_words(r);
    return out + " " + number_to_words(r);
}

}  // namespace

// Zero gives an empty string; 342 gives "three hundred forty two".
std::string hundreds_to_words(std::uint64_t n) {
    // Only reached with n >= 1000 for values past the trillions; reading them whole keeps every
    // 64-bit value speakable.
    if (n >= 1000) return number_to_words(n);
    std::string out;
    if (n >= 100) {
        append_words(out, number_words[n / 100]);
        out += " hundred";
        n %= 100;
    }
    if (n >= 20) {
        append_words(out, tens_words[n / 10]);
        if (n % 10) append_words(out, number_words[n % 10]);
    } else if (n >= 1) {
        append_words(out, number_words[n]);
    }
    return out;
}

// 1,234,567 takes "one million", then "two hundred thirty four thousand", then 567. Zero is
// answered by the first line, so a remainder of zero below is simply silent.
std::string number_to_words(std::uint64_t n) {
    if (n <= 19) return std::string(number_words[n]);
    std::string out;
    for (const Scale& scale : scales) {
        if (n >= scale.value) {
            append_words(out, hundreds_to_words(n / scale.value));
            out += ' ';
            out += scale.word;
            n %= scale.value;
        }
    }
    if (n > 0) append_words(out, hundreds_to_words(n));
    return out;
}

std::string digits_to_words(std::string_view digits) {
    std::string out;
    for (char c : digits)
        if (is_digit(c)) append_words(out, number_words[static_cast<std::size_t>(c - '0')]);
    return out;
}

std::string expand_numbers_and_symbols(std::string_view input) {
    std::string text(input);
    for (const auto& [from, to] : symbol_replacements)
        if (text.find(from) != std::string::npos) text = replace_every(text, from, to);

    std::string out;
    out.reserve(text.size() * 2);
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        // Exponents are read here, digits included, so they do not reach the year rule: 2^1990
        // ends in "one thousand nine hundred ninety". A caret without a number after it is copied.
        if (c == '^') {
            std::size_t exponent = std::string::npos;
            std::string_view phrase;
            if (digit_at(text, i + 1)) {
                exponent = i + 1;
                phrase = " to the power ";
            } else if (text.compare(i + 1, 1, "-") == 0 && digit_at(text, i + 2)) {
                exponent = i + 2;
                phrase = " to the minus ";
            } else if (text.compare(i + 1, 3, "\u2212") == 0 && digit_at(text, i + 4)) {
                // The Unicode minus takes three bytes, so the digits start four bytes after the
                // caret.
                exponent = i + 4;
                phrase = " to the minus ";
            }
            if (exponent == std::string::npos) {
                out += c;
                ++i;
                continue;
            }
            std::size_t end = exponent;
            while (digit_at(text, end)) ++end;
            out += phrase;
            out += cardinal_or_digits(std::string_view(text).substr(exponent, end - exponent));
            out += ' ';
            i = end;
            continue;
        }
        if (!is_digit(c)) {
            out += c;
            ++i;
            continue;
        }

        std::size_t start = i;
        std::string digits;
        bool has_comma = false;
        // "1,234,567" collects 1234567. In "1,23" or "1,2345" the comma ends the number and is
        // copied as punctuation.
        while (true) {
            while (digit_at(text, i)) digits += text[i++];
            // A thousands comma: exactly three digits after it.
            if (i < text.size() && text[i] == ',' && digit_at(text, i + 1) && digit_at(text, i + 2) &&
                digit_at(text, i + 3) && !digit_at(text, i + 4)) {
                has_comma = true;
                ++i;
                continue;
            }
            break;
        }
        std::string_view fraction;
        // A point belongs to the number only if a digit follows, so the full stop after "in 5."
        // stays in the text.
        if (i + 1 < text.size() && text[i] == '.' && digit_at(text, i + 1)) {
            std::size_t f = i + 1;
            while (digit_at(text, f)) ++f;
            fraction = std::string_view(text).substr(i + 1, f - i - 1);
            i = f;
        }

        std::string words;
        // The length is checked before converting, so a long run cannot overflow; its 0 is not
        // used.
        std::uint64_t value = digits.size() <= max_cardinal_digits ? value_of(digits) : 0;
        // A year is exactly four digits from 1100 to 2099 with no comma or fraction. So 1987 is
        // read in pairs, while 1,987 and 1987.5 are read as cardinals.
        if (digits.size() > max_cardinal_digits)
            words = digits_to_words(digits);
        else if (digits.size() == 4 && fraction.empty() && !has_comma && value >= 1100 && value <= 2099)
            words = year_words(value);
        else
            words = number_to_words(value);

        // Letters touching a number get a blank on either side, so "B2B" becomes "B two B" and not
        // one run of letters.
        if (alphabetic_before(text, start)) out += ' ';
        out += words;
        if (!fraction.empty()) {
            out += " point";
            // Decimals are read singly, zeros included: 3.05 is "three point zero five".
            for (char d : fraction) {
                out += ' ';
                out += number_words[static_cast<std::size_t>(d - '0')];
            }
        }
        if (alphabetic_at(text, i)) out += ' ';
    }
    return out;
}

}  // namespace tts::detail
