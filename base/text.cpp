/*
 * Reads UTF-8 text scalar by scalar and builds validation, counting, trimming and splitting on
 * that reading. valid_sequence judges multi-byte sequences for the decoders, forward and backward,
 * so they agree on how many bytes an ill-formed stretch covers. Case mapping and normalisation
 * convert the whole string to ICU's UTF-16 and back through to_icu and from_icu, while the
 * character tests take one scalar. Nothing is remembered between calls: scanning functions move a
 * position that the caller owns. Functions that return views point into their argument, so the
 * caller must keep that text alive as long as the pieces.
 */
#include "base/text.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace base::text {
namespace {

// Length of the valid scalar starting at s[pos], or 0 if the bytes there are not a valid start.
// Follows the "maximal subpart" rule: on failure, `bad_len` is how many bytes one U+FFFD replaces.
std::size_t valid_sequence(std::string_view s, std::size_t pos, char32_t& out, std::size_t& bad_len) {
    // Plain char may be signed, and a byte such as 0xE2 would then compare as negative in the
    // range tests below.
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(pos);
    std::size_t n = s.size();
    bad_len = 1;
    if (c < 0x80) {
        out = c;
        return 1;
    }
    int need;
    char32_t value;
    // Only the second byte has a range that depends on the lead byte. 0xE0 and 0xF0 raise the
    // lower limit to refuse overlong forms, 0xED lowers the upper one to refuse surrogates, and
    // 0xF4 lowers it to stop at U+10FFFF. Lead bytes 0xC0 and 0xC1 could only begin overlong
    // forms, so they match no branch.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        value = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        value = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        value = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (int i = 1; i <= need; ++i) {
        if (pos + i >= n) {
            bad_len = static_cast<std::size_t>(i);
            return 0;
        }
        unsigned char cc = b(pos + i);
        unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
        // The offending byte is not counted in bad_len, because it may start a scalar of its own.
        // For E2 82 41 the test fails at i = 2, so E2 82 becomes one U+FFFD and 41 is then read as
        // "A". For E0 80 it fails at i = 1, and the two bytes give one U+FFFD each.
        if (cc < l || cc > h) {
            bad_len = static_cast<std::size_t>(i);
            return 0;
        }
        value = (value << 6) | (cc & 0x3F);
    }
    out = value;
    return static_cast<std::size_t>(need + 1);
}

// ICU replaces ill-formed UTF-8 with U+FFFD during this conversion, so the way back through
// from_icu does not restore such bytes.
icu::UnicodeString to_icu(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string from_icu(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Most text is ASCII: long runs of it are passed over eight bytes at a time.
bool is_ascii_word(const char* at) {
    // The copy avoids an unaligned or aliasing read. The mask tests the top bit of each byte, so
    // byte order does not matter. Eight bytes must be readable at `at`, which callers check first.
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return (word & 0x8080808080808080ull) == 0;
}

// Must accept the same characters as the ASCII branch of is_white_space; otherwise next_word and
// trim_start would disagree with trim_end about where a text ends.
bool is_ascii_white_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_continuation_byte(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// Whether the scalar at `pos` is White_Space; advances past it. Inlined into the scanning loops, so
// that ASCII costs no call.
[[gnu::always_inline]] inline bool next_is_white_space(std::string_view s, std::size_t& pos) {
    // The position moves even when the answer is false, so a caller that wants to stay in front of
    // the scalar passes a copy.
    const auto byte = static_cast<unsigned char>(s[pos]);
    if (byte < 0x80) {
        ++pos;
        return is_ascii_white_space(byte);
    }
    return is_white_space(next_scalar(s, pos));
}

}  // namespace

// Needs pos < s.size(). It moves by at least one byte even on ill-formed input, which is what
// makes the loops over it end, and a whole ill-formed subpart is passed as one U+FFFD.
char32_t next_scalar(std::string_view s, std::size_t& pos) {
    if (const auto byte = static_cast<unsigned char>(s[pos]); byte < 0x80) {
        ++pos;
        return byte;
    }
    char32_t c = 0;
    std::size_t bad = 0;
    std::size_t len = valid_sequence(s, pos, c, bad);
    if (len == 0) {
        pos += bad;
        return replacement_char;
    }
    pos += len;
    return c;
}

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    // A first estimate only: a single bad byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        char32_t c = 0;
        std::size_t bad = 0;
        std::size_t len = valid_sequence(bytes, pos, c, bad);
        if (len == 0) {
            append_utf8(out, replacement_char);
            pos += bad;
        } else {
            out.append(bytes.substr(pos, len));
            pos += len;
        }
    }
    return out;
}

// Reading backwards is exact only for well-formed bytes: a byte that is no continuation byte always
// starts a scalar going forward, so a lead byte whose sequence ends exactly at `end` is the scalar
// before it. Anything else is left to a forward reading.
std::optional<char32_t> previous_scalar(std::string_view s, std::size_t& end) {
    if (end == 0 || end > s.size()) return std::nullopt;
    const auto last = static_cast<unsigned char>(s[end - 1]);
    if (last < 0x80) {
        --end;
        return last;
    }
    // Steps back over at most three continuation bytes, since no scalar is longer than four bytes.
    // With E2 82 AC and end = 3, start goes from 2 to 0 and the sequence found there is 3 bytes
    // long, just as far as end.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_continuation_byte(static_cast<unsigned char>(s[start]))) --start;
    char32_t c = 0;
    std::size_t bad = 0;
    // The lengths must be equal, not merely non-zero. With the same bytes and end = 2, the
    // sequence from 0 is 3 bytes long but end - start is 2, so end lies inside a scalar and
    // nothing is read.
    if (valid_sequence(s, start, c, bad) != end - start) return std::nullopt;
    end = start;
    return c;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // The size test comes first so that the eight-byte read stays inside the text. A word with
        // a non-ASCII byte falls through to single steps, and the fast path is tried again at the
        // next position.
        if (pos + 8 <= bytes.size() && is_ascii_word(bytes.data() + pos)) {
            pos += 8;
            continue;
        }
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        char32_t c = 0;
        std::size_t bad = 0;
        std::size_t len = valid_sequence(bytes, pos, c, bad);
        if (len == 0) return false;
        pos += len;
    }
    return true;
}

// Surrogates and values above U+10FFFF are replaced first, so what is appended is well-formed
// UTF-8. U+20AC, for example, takes the three-byte branch: 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C
// give E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = replacement_char;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string to_utf8(char32_t c) {
    std::string out;
    append_utf8(out, c);
    return out;
}

std::u32string to_utf32(std::string_view s) {
    std::u32string out;
    // Enough for the whole result, since each scalar uses up at least one byte.
    out.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) out.push_back(next_scalar(s, pos));
    return out;
}

std::string to_utf8(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) append_utf8(out, c);
    return out;
}

std::size_t char_count(std::string_view s) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < s.size();) {
        // Eight ASCII bytes are eight scalars, so they are counted without decoding. Elsewhere an
        // ill-formed subpart counts as one, in step with to_utf32.
        if (pos + 8 <= s.size() && is_ascii_word(s.data() + pos)) {
            pos += 8;
            count += 8;
            continue;
        }
        next_scalar(s, pos);
        ++count;
    }
    return count;
}

// Walks from the start, so the cost grows with n; calling it for successive indexes rereads the
// text each time. For "éa", n = 1 gives 2, because é takes two bytes.
std::size_t byte_offset_of_char(std::string_view s, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n && pos < s.size(); ++i) next_scalar(s, pos);
    return pos;
}

// Copies the original bytes: an ill-formed subpart counts as one scalar but is not replaced.
std::string take_chars(std::string_view s, std::size_t n) { return std::string(s.substr(0, byte_offset_of_char(s, n))); }

std::string to_lower(std::string_view s) {
    icu::UnicodeString u = to_icu(s);
    // The root locale keeps the result independent of the process's locale; under Turkish rules
    // "I" would become a dotless i.
    u.toLower(icu::Locale::getRoot());
    return from_icu(u);
}

// The result can have more characters than the input: "ß" becomes "SS". Offsets into the input
// must not be reused on it.
std::string to_upper(std::string_view s) {
    icu::UnicodeString u = to_icu(s);
    u.toUpper(icu::Locale::getRoot());
    return from_icu(u);
}

// Keeps the byte length, and bytes of multi-byte scalars stay as they are because none of them
// falls in A to Z.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// ASCII answers come first: most text is ASCII and ICU's property lookups cost far more.
bool is_white_space(char32_t c) {
    if (c < 0x80) return c == U' ' || (c >= U'\t' && c <= U'\r');
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}
bool is_alphabetic(char32_t c) {
    if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}
bool is_numeric(char32_t c) {
    if (c < 0x80) return c >= U'0' && c <= U'9';
    // Takes in more than decimal digits: "½" is an other-number and passes.
    auto gc = u_charType(static_cast<UChar32>(c));
    return gc == U_DECIMAL_DIGIT_NUMBER || gc == U_LETTER_NUMBER || gc == U_OTHER_NUMBER;
}
bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }
// The binary properties reach beyond cased letters: the Roman numeral U+2167 is Uppercase although
// its category is letter-number.
bool is_uppercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }
bool is_lowercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE); }
bool is_control(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_CONTROL_CHAR; }
// Differs from C's ispunct on ASCII: "$" and "+" are symbols by category, so they are not
// punctuation here.
bool is_punctuation(char32_t c) { return u_ispunct(static_cast<UChar32>(c)); }
bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

std::string nfc(std::string_view s) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* norm = icu::Normalizer2::getNFCInstance(status);
    // Without the normaliser the input comes back byte for byte, ill-formed bytes included; a
    // failure further down returns the decoded but unnormalised text instead.
    if (U_FAILURE(status)) return std::string(s);
    std::string clean = is_valid_utf8(s) ? std::string(s) : decode_utf8_lossy(s);
    icu::UnicodeString out = norm->normalize(to_icu(clean), status);
    if (U_FAILURE(status)) return clean;
    return from_icu(out);
}

std::string_view trim_start(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        // The scalar is read through a copy, so that pos still stands before the first one to be
        // kept.
        std::size_t next = pos;
        if (!next_is_white_space(s, next)) break;
        pos = next;
    }
    return s.substr(pos);
}

// From the end while the bytes read backwards; a long line then costs only what is removed.
std::string_view trim_end_where(std::string_view s, bool (*removable)(char32_t)) {
    std::size_t end = s.size();
    while (end > 0) {
        std::size_t before = end;
        const std::optional<char32_t> c = previous_scalar(s, before);
        if (!c) break;
        // Here `end` is still past the kept scalar; only `before` has moved.
        if (!removable(*c)) return s.substr(0, end);
        end = before;
    }
    if (end == 0) return s.substr(0, 0);
    // Ill-formed bytes: the forward reading decides where the last kept scalar ends.
    std::size_t last_kept = 0;
    // Starts over on the whole text, ignoring what the backward walk passed. For "a", byte 80 and
    // a space, that walk stops at 80; this one keeps "a" and the U+FFFD read for 80, so last_kept
    // ends at 2 and only the space goes. `removable` therefore sees U+FFFD for ill-formed bytes.
    for (std::size_t pos = 0; pos < s.size();)
        if (!removable(next_scalar(s, pos))) last_kept = pos;
    return s.substr(0, last_kept);
}

std::string_view trim_end(std::string_view s) { return trim_end_where(s, is_white_space); }

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::vector<std::string_view> split_whitespace(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    // An empty word can serve as the end mark because next_word returns one only when no word is
    // left.
    for (std::string_view word = next_word(s, pos); !word.empty(); word = next_word(s, pos)) out.push_back(word);
    return out;
}

std::string_view next_word(std::string_view s, std::size_t& pos) {
    // The hot loop of text import: ASCII bytes are judged here, other scalars decoded.
    std::size_t start = std::min(pos, s.size());
    while (start < s.size()) {
        const auto byte = static_cast<unsigned char>(s[start]);
        if (byte < 0x80) {
            if (!is_ascii_white_space(byte)) break;
            ++start;
            continue;
        }
        std::size_t next = start;
        if (!is_white_space(next_scalar(s, next))) break;
        start = next;
    }
    pos = start;
    while (pos < s.size()) {
        const auto byte = static_cast<unsigned char>(s[pos]);
        if (byte < 0x80) {
            // The length uses the old pos, while the increment swallows the separator. For "ab cd"
            // from 0 this returns "ab" and leaves pos at 3, where "cd" begins.
            if (is_ascii_white_space(byte)) return s.substr(start, pos++ - start);
            ++pos;
            continue;
        }
        // Reading moves pos past the separator, so the word's end must be noted beforehand.
        const std::size_t here = pos;
        if (is_white_space(next_scalar(s, pos))) return s.substr(start, here - start);
    }
    return s.substr(start);
}

std::vector<std::string_view> split_lines(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < s.size()) {
        const std::size_t feed = s.find('\n', start);
        if (feed == std::string_view::npos) {
            out.push_back(s.substr(start));
            break;
        }
        std::string_view line = s.substr(start, feed - start);
        // Reached only for lines that ended in a line feed: "a\r\nb\r" gives "a" and "b\r".
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        start = feed + 1;
    }
    return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    // ASCII folding never changes the byte count, so different lengths cannot match. Other bytes
    // must be identical, so "É" and "é" differ.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool starts_with_ignore_ascii_case(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && equals_ignore_ascii_case(s.substr(0, prefix.size()), prefix);
}

}  // namespace base::text
