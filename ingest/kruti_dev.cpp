/*
 * Turns Hindi text typed for a legacy glyph font into Unicode, and judges whether a text is in
 * that encoding or already real Devanagari. Conversion is a pipeline: characters are mapped
 * through an ordered table, with two marks holding the place of the short-i sign and the reph,
 * then two passes replace the marks and put the signs where Unicode wants them, and last a few
 * split vowels are joined. The mapping must run first, since the placing passes look for Unicode
 * consonants. The judging functions only count characters and words, and convert_kruti_dev does
 * not consult them.
 */
#include "ingest/kruti_dev.h"

#include <array>
#include <string>
#include <vector>

#include "base/text.h"
#include "ingest/detail/text_helpers.h"

namespace ingest {
namespace {

// The input must not be empty and must start with a character below 256, because RowIndex uses
// that character as an array index.
struct Row {
    std::u32string_view input;
    std::u32string_view output;
};

// Tried in this order; the first row whose input starts at the current position wins, so longer
// sequences sharing a first character come before their prefixes.
constexpr std::array<Row, 99> rows{{
    {U"vks", U"\u0913"}, {U"vkS", U"\u0914"}, {U"vk", U"\u0906"}, {U"bZ", U"\u0908"},
    {U",s", U"\u0910"}, {U"v", U"\u0905"}, {U"b", U"\u0907"}, {U"m", U"\u0909"},
    {U"\u00C5", U"\u090A"}, {U",", U"\u090F"}, {U"ks", U"\u094B"}, {U"kS", U"\u094C"},
    {U"k", U"\u093E"}, {U"'k", U"\u0936"}, {U"\"k", U"\u0937"}, {U"/k", U"\u0927"},
    {U"Hk", U"\u092D"}, {U"Fk", U"\u0925"}, {U".k", U"\u0923"}, {U"[k", U"\u0916"},
    {U"?k", U"\u0918"}, {U"t+", U"\u091C\u093C"}, {U"Q+", U"\u092B\u093C"}, {U"M+", U"\u0921\u093C"},
    {U"<+", U"\u0922\u093C"}, {U"d+", U"\u0915\u093C"}, {U"[k+", U"\u0916\u093C"}, {U"x+", U"\u0917\u093C"},
    {U"iz", U"\u092A\u094D\u0930"}, {U"dz", U"\u0915\u094D\u0930"}, {U"xz", U"\u0917\u094D\u0930"},
    {U"nz", U"\u0926\u094D\u0930"}, {U"cz", U"\u092C\u094D\u0930"}, {U"ez", U"\u092E\u094D\u0930"},
    {U"Vz", U"\u091F\u094D\u0930"}, {U"Mz", U"\u0921\u094D\u0930"}, {U"=k", U"\u0924\u094D\u0930"},
    {U"K", U"\u091C\u094D\u091E"}, {U"N", U"\u091B"}, {U"V", U"\u091F"}, {U"B", U"\u0920"},
    {U"M", U"\u0921"}, {U"<", U"\u0922"}, {U"r", U"\u0924"}, {U"F", U"\u0925\u094D"},
    {U"n", U"\u0926"}, {U"/", U"\u0927\u094D"}, {U"u", U"\u0928"}, {U"i", U"\u092A"},
    {U"Q", U"\u092B"}, {U"c", U"\u092C"}, {U"H", U"\u092D\u094D"}, {U"e", U"\u092E"},
    {U";", U"\u092F"}, {U"j", U"\u0930"}, {U"y", U"\u0932"}, {U"o", U"\u0935"},
    {U"'", U"\u0936\u094D"}, {U"\"", U"\u0937\u094D"}, {U"l", U"\u0938"}, {U"g", U"\u0939"},
    {U"d", U"\u0915"}, {U"[", U"\u0916\u094D"}, {U"x", U"\u0917"}, {U"?", U"\u0918\u094D"},
    {U"p", U"\u091A"}, {U"t", U"\u091C"}, {U">", U"\u091D"}, {U"\u00B4", U"\u091E"},
    {U"D", U"\u0915\u094D"}, {U"X", U"\u0917\u094D"}, {U"P", U"\u091A\u094D"}, {U"T", U"\u091C\u094D"},
    {U"U", U"\u0928\u094D"}, {U"I", U"\u092A\u094D"}, {U"C", U"\u092C\u094D"}, {U"E", U"\u092E\u094D"},
    {U"Y", U"\u0932\u094D"}, {U"O", U"\u0935\u094D"}, {U"L", U"\u0938\u094D"}, {U"R", U"\u0924\u094D"},
    {U".", U"\u0923\u094D"}, {U"=", U"\u0924\u094D\u0930"}, {U"~", U"\u094D"}, {U"`", U"\u0943"},
    {U"q", U"\u0941"}, {U"w", U"\u0942"}, {U"s", U"\u0947"}, {U"S", U"\u0948"},
    {U"h", U"\u0940"}, {U"a", U"\u0902"}, {U"\u00A1", U"\u0901"}, {U"W", U"\u0945"},
    {U":", U"\u0903"}, {U"-", U"."}, {U"^", U"\""}, {U"*", U"\""},
    {U"z", U"\u094D\u0930"}, {U"+", U"\u093C"},
}};

// No table row outputs either mark, so the placing passes can tell them from mapped text. Each
// pass replaces all of its own marks, which keeps them out of the final result.
constexpr char32_t short_i_mark = 0xFFF0;
constexpr char32_t reph_mark = 0xFFF1;
constexpr char32_t nukta = 0x093C;
constexpr char32_t virama = 0x094D;
constexpr char32_t vowel_sign_i = 0x093F;

// The second range holds the precomposed nukta letters. The table itself writes a nukta letter as
// base plus U+093C, so the cluster walk in place_short_i has to step over a separate nukta as
// well.
bool is_consonant(char32_t c) { return (c >= 0x0915 && c <= 0x0939) || (c >= 0x0958 && c <= 0x095F); }

// Signs that may stand between a syllable's last consonant and its reph. The virama is left out on
// purpose: place_reph uses it to tell a joined consonant from a separate one.
bool is_dependent_sign(char32_t c) {
    switch (c) {
    case 0x0901: case 0x0902: case 0x0903: case 0x093C: case 0x093E: case 0x093F: case 0x0940:
    case 0x0941: case 0x0942: case 0x0943: case 0x0945: case 0x0947: case 0x0948: case 0x094B:
    case 0x094C:
        return true;
    default:
        return false;
    }
}

bool is_devanagari(char32_t c) { return c >= 0x0900 && c <= 0x097F; }
bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

// Row indexes by first input character, in table order, so a lookup tries only rows that can match.
struct RowIndex {
    // Row numbers are stored as unsigned char, so the table can grow to 256 rows before this type
    // must change.
    std::array<std::vector<unsigned char>, 256> by_first;
    RowIndex() {
        for (std::size_t i = 0; i < rows.size(); ++i) by_first[rows[i].input[0]].push_back(static_cast<unsigned char>(i));
    }
};

// Scans left to right and consumes a whole row at a time. For "vkSj" the row "vkS" matches before
// "vk" and "v", giving औ, and "j" then gives र, so the result is और.
std::u32string map_glyphs(const std::u32string& in) {
    // Built once on the first call, with initialisation that the language makes thread-safe, and
    // only read afterwards.
    static const RowIndex index;
    std::u32string out;
    out.reserve(in.size() * 2);
    std::size_t pos = 0;
    while (pos < in.size()) {
        char32_t c = in[pos];
        // A Z counts as a reph only when the scan stops on it. In "bZ" the row for that pair has
        // already consumed it as part of ई.
        if (c == U'Z') {
            out.push_back(reph_mark);
            ++pos;
            continue;
        }
        if (c == U'f') {
            out.push_back(short_i_mark);
            ++pos;
            continue;
        }
        const Row* hit = nullptr;
        if (c < 256) {
            std::u32string_view rest(in.data() + pos, in.size() - pos);
            for (unsigned char i : index.by_first[c])
                if (rest.starts_with(rows[i].input)) {
                    hit = &rows[i];
                    break;
                }
        }
        if (hit) {
            out.append(hit->output);
            pos += hit->input.size();
        } else {
            // Digits, spaces and Devanagari that is already Unicode have no row and are copied as
            // they are.
            out.push_back(c);
            ++pos;
        }
    }
    return out;
}

// Kruti Dev types the short-i sign before its consonant cluster; Unicode wants it after.
std::u32string place_short_i(const std::u32string& in) {
    std::u32string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        if (in[i] != short_i_mark) {
            out.push_back(in[i++]);
            continue;
        }
        // A mark at the end of the text or before something other than a consonant has no cluster
        // to cross, so the sign is written on the spot.
        std::size_t start = i + 1;
        if (start >= in.size() || !is_consonant(in[start])) {
            out.push_back(vowel_sign_i);
            ++i;
            continue;
        }
        std::size_t end = start + 1;
        if (end < in.size() && in[end] == nukta) ++end;
        // Each round takes a virama and the consonant it joins. For "fLFk" the input is the mark,
        // स, virama, थ: the walk ends after थ and the output is स्थि.
        while (end + 1 < in.size() && in[end] == virama && is_consonant(in[end + 1])) {
            end += 2;
            if (end < in.size() && in[end] == nukta) ++end;
        }
        out.append(in, start, end - start);
        out.push_back(vowel_sign_i);
        i = end;
    }
    return out;
}

// Kruti Dev types the reph after its syllable; Unicode wants र् before the syllable's cluster.
std::u32string place_reph(const std::u32string& in) {
    std::u32string out;
    out.reserve(in.size() + 8);
    for (char32_t c : in) {
        if (c != reph_mark) {
            out.push_back(c);
            continue;
        }
        // Works backwards over the output written so far. For "oekZ" that is व, म, ा: the walk
        // skips ा, stops before म and inserts र् there, giving वर्मा. Without a consonant in that
        // place, र् goes in where the signs began.
        std::size_t at = out.size();
        while (at > 0 && is_dependent_sign(out[at - 1])) --at;
        if (at > 0 && is_consonant(out[at - 1])) {
            --at;
            while (at >= 2 && is_consonant(out[at - 2]) && out[at - 1] == virama) at -= 2;
        }
        out.insert(at, U"\u0930\u094D");
    }
    return out;
}

// The search text must not be empty, or the scan would never advance. Replacements are not
// searched again within the same call.
void replace_all(std::u32string& s, std::u32string_view from, std::u32string_view to) {
    std::u32string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (true) {
        std::size_t hit = s.find(from, pos);
        if (hit == std::u32string::npos) break;
        out.append(s, pos, hit - pos);
        out.append(to);
        pos = hit + from.size();
    }
    out.append(s, pos, std::u32string::npos);
    s = std::move(out);
}

// Keeps words such as "don't" from counting as glyph text: letters before the apostrophe and a
// known ending after it. "o'k" fails because "k" is no such ending, and so stays a marker.
bool is_english_contraction(std::string_view word) {
    std::string_view t = detail::trim_to_legacy_word(word);
    std::size_t apostrophe = t.find('\'');
    if (apostrophe == std::string_view::npos || apostrophe == 0) return false;
    for (std::size_t i = 0; i < apostrophe; ++i)
        if (!is_ascii_letter(static_cast<unsigned char>(t[i]))) return false;
    std::string rest = base::text::ascii_lower(t.substr(apostrophe + 1));
    return rest.empty() || rest == "s" || rest == "t" || rest == "d" || rest == "m" || rest == "re" ||
           rest == "ve" || rest == "ll";
}

// A marker word mixes Latin letters with punctuation that the glyph encoding uses as letters.
// Links are excluded because their slashes would otherwise qualify them.
bool is_marker_word(std::string_view word) {
    bool has_letter = false, has_mark = false;
    for (char c : word) {
        if (is_ascii_letter(static_cast<unsigned char>(c))) has_letter = true;
        if (c == '\'' || c == '*' || c == '/' || c == ';' || c == '^' || c == '~') has_mark = true;
    }
    if (!has_letter || !has_mark) return false;
    if (word.find("://") != std::string_view::npos || word.starts_with("http")) return false;
    return !is_english_contraction(word);
}

}  // namespace

// Does not test its input: plain English is converted too, so "red" becomes तमक. Callers should
// decide beforehand whether the text needs it.
std::string convert_kruti_dev(std::string_view text) {
    std::u32string s = place_reph(place_short_i(map_glyphs(base::text::to_utf32(text))));
    // The order matters, because this step creates the आ that the next two look for: अ, ा, े
    // becomes आ, े and then ओ.
    replace_all(s, U"\u0905\u093E", U"\u0906");
    replace_all(s, U"\u0906\u0947", U"\u0913");
    replace_all(s, U"\u0906\u0948", U"\u0914");
    replace_all(s, U"\u090F\u0947", U"\u0910");
    return base::text::to_utf8(s);
}

bool looks_like_kruti_dev(std::string_view text) {
    std::string_view t = base::text::trim(text);
    if (t.empty()) return false;
    std::size_t devanagari = 0, alphabetic = 0;
    for (std::size_t pos = 0; pos < t.size();) {
        char32_t c = base::text::next_scalar(t, pos);
        if (is_devanagari(c)) ++devanagari;
        if (base::text::is_alphabetic(c)) ++alphabetic;
    }
    // More than ten Devanagari characters that amount to at least half the alphabetic count mean
    // the text is already Unicode, whatever markers it holds.
    if (devanagari > 10 && 2 * devanagari >= std::max<std::size_t>(alphabetic, 1)) return false;
    std::size_t counted = 0, markers = 0;
    for (std::string_view word : base::text::split_whitespace(t)) {
        if (word.size() < 2) continue;
        ++counted;
        if (is_marker_word(word)) ++markers;
    }
    // At least two markers and a fifth of the counted words: ten words need two markers, eleven
    // need three. Single-byte words were left out of the count.
    return markers >= 2 && 5 * markers >= counted;
}

bool is_mostly_devanagari(std::string_view text) {
    std::string_view t = base::text::trim(text);
    if (t.empty()) return false;
    std::size_t devanagari = 0, latin = 0;
    for (std::size_t pos = 0; pos < t.size();) {
        char32_t c = base::text::next_scalar(t, pos);
        if (is_devanagari(c)) ++devanagari;
        // The punctuation here counts as Latin, so leftover glyph characters weigh against a
        // conversion.
        if (is_ascii_letter(c) || c == U';' || c == U'\\' || c == U'^' || c == U'`' || c == U'{' || c == U'|' ||
            c == U'}' || c == U'~')
            ++latin;
    }
    std::size_t words = base::text::split_whitespace(t).size();
    // Latin may reach a quarter of the Devanagari count, so 40 Devanagari characters allow 10.
    // Digits and other characters count on neither side.
    return devanagari >= 6 && words >= 2 && 4 * latin <= devanagari;
}

}  // namespace ingest
