// The English phonemizer: lexicon lookup first, then fixed derivations, then letter-to-sound.
#include "tts/detail/phonemize.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "tts/detail/numbers.h"
#include "tts/detail/strings.h"

namespace tts {
namespace {

constexpr std::size_t lexicon_capacity = 220'000;  // both embedded lexicons fit without rehashing

// These readings keep the spaces between phonemes. parse_lexicon stores them unchanged, and
// phonemize_english removes the spaces when it appends a word.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> pronunciation_overrides = {{
    {"cytoplasm", "s ˈ I t ə p l ˌ æ z ə m"},
    {"cytoplasmic", "s ˌ I t ə p l ˈ æ z m ɪ k"},
}};

// Spelled even where the lexicon has a reading of the lower-case word (who, nasa).
constexpr std::array<std::string_view, 10> always_spelled = {"DNA",  "RNA",   "ATP",   "ADP",  "WHO",
                                                             "NADH", "NASA", "NADPH", "NCERT", "UNESCO"};

constexpr std::array<std::pair<std::string_view, std::string_view>, 9> spelling_variant_pairs = {{
    {"isation", "ization"},
    {"ise", "ize"},
    {"ised", "ized"},
    {"ising", "izing"},
    {"yse", "yze"},
    {"our", "or"},
    {"tre", "ter"},
    {"ae", "e"},
    {"oe", "e"},
}};

// One way to undo an ending: cut suffix from the word, add restore to what is left, look that up,
// and append ending to the phonemes found.
struct InflectionRule {
    std::string_view suffix;
    std::string_view restore;
    std::string_view ending;
};
// Order matters because the first rule whose base word is found wins. Longer endings come before
// the plain "s", so "cities" is tried as "city" before "citie". The second "ed" and "ing" rows put
// back a dropped e, as in "baked" from "bake".
constexpr std::array<InflectionRule, 9> inflection_rules = {{
    {"'s", "", "z"},
    {"ies", "y", "z"},
    {"es", "", "ᵻz"},
    {"s", "", "z"},
    {"ed", "", "d"},
    {"ed", "e", "d"},
    {"ing", "", "ɪŋ"},
    {"ing", "e", "ɪŋ"},
    {"ly", "", "li"},
}};

// The two length limits count characters, not bytes. The upper one bounds the work in
// phonemize_compound, which tries pairs of start and end positions.
constexpr std::size_t min_compound_chars = 4;
constexpr std::size_t max_compound_chars = 40;
constexpr std::size_t max_compound_parts = 3;

// The result points into the map, so it is valid only while that entry stays in place.
const std::string* find_word(const PhonemeMap& map, std::string_view word) {
    auto it = map.find(word);
    return it == map.end() ? nullptr : &it->second;
}

bool is_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Full Unicode lower-casing, with the common ASCII case kept off ICU.
std::string lower_case(std::string_view s) {
    return is_ascii(s) ? base::text::ascii_lower(s) : base::text::to_lower(s);
}

// The exact spelling wins over its variants. Overrides are not consulted, so an inflected form is
// built from the main lexicon alone.
const std::string* find_with_variants(const PronunciationLexicon& lexicon, std::string_view word) {
    if (const std::string* found = find_word(lexicon.words, word)) return found;
    for (const std::string& candidate : detail::spelling_variants(word))
        if (const std::string* found = find_word(lexicon.words, candidate)) return found;
    return nullptr;
}

bool ends_voiceless(std::string_view phonemes) {
    if (phonemes.empty()) return false;
    // θ takes two bytes in UTF-8, so it is matched as a suffix; the other voiceless sounds are
    // single bytes and can be compared with the last char.
    if (phonemes.ends_with("θ")) return true;
    char last = phonemes.back();
    return last == 'p' || last == 't' || last == 'k' || last == 'f';
}

bool is_capital_acronym(std::string_view word) {
    if (word.size() < 2 || word.size() > 6) return false;
    for (char c : word)
        if (c < 'A' || c > 'Z') return false;
    return true;
}

bool is_word_char(char32_t c) { return c == U'\'' || c == U'-' || base::text::is_alphanumeric(c); }

std::string_view trim_apostrophes_and_hyphens(std::string_view s) {
    while (!s.empty() && (s.front() == '\'' || s.front() == '-')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '\'' || s.back() == '-')) s.remove_suffix(1);
    return s;
}

// Dropping single bytes cannot damage a multi-byte phoneme, because the bytes of such a character
// in UTF-8 are all 0x80 or above and so differ from a space.
void strip_spaces_into(std::string& out, std::string_view phonemes) {
    for (char c : phonemes)
        if (c != ' ') out += c;
}

}  // namespace

// Reads one entry per line, with the word up to the first space and the phonemes after it. The
// line "cat k æ t" becomes the word "cat" with the reading "kæt". Lines without a word or without
// phonemes are skipped.
PronunciationLexicon parse_lexicon(std::string_view text) {
    PronunciationLexicon lexicon;
    lexicon.words.reserve(lexicon_capacity);
    std::size_t line_start = 0;
    while (line_start < text.size()) {
        std::size_t line_end = text.find('\n', line_start);
        // The last line may lack a newline; it then runs to the end of the text.
        if (line_end == std::string_view::npos) line_end = text.size();
        std::string_view line = text.substr(line_start, line_end - line_start);
        line_start = line_end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);

        std::size_t space = line.find(' ');
        if (space == 0 || space == std::string_view::npos) continue;
        std::string_view word = line.substr(0, space);
        std::string phonemes;
        phonemes.reserve(line.size() - space);
        strip_spaces_into(phonemes, line.substr(space + 1));
        if (phonemes.empty()) continue;
        // try_emplace leaves an existing entry alone, so when a word is repeated its first reading
        // is kept.
        lexicon.words.try_emplace(std::string(word), std::move(phonemes));
    }
    for (const auto& [word, phonemes] : pronunciation_overrides)
        lexicon.overrides.emplace(std::string(word), std::string(phonemes));
    return lexicon;
}

// Joins the readings of the tokens with one space before each word but the first, and puts
// punctuation straight after the word before it. Spaces inside a reading are stripped, so "DNA"
// comes out as a single run of phonemes and a space in the result marks a word boundary.
std::string phonemize_english(const PronunciationLexicon& lexicon, std::string_view text) {
    std::string expanded = detail::expand_numbers_and_symbols(text);
    std::string out;
    out.reserve(expanded.size() * 2);
    bool has_word = false;
    for (const detail::EnglishToken& token : detail::tokenize_english(expanded)) {
        if (token.kind == detail::EnglishToken::Kind::Punctuation) {
            if (has_word) out += token.text;  // punctuation before the first word is dropped
            continue;
        }
        if (has_word) out += ' ';
        strip_spaces_into(out, detail::phonemize_word(lexicon, token.text));
        has_word = true;
    }
    return out;
}

namespace detail {

std::vector<EnglishToken> tokenize_english(std::string_view text) {
    std::vector<EnglishToken> tokens;
    std::size_t word_start = 0, word_end = 0;
    bool in_word = false;
    // Ends the current word, if there is one. Apostrophes and hyphens are kept inside a word, as
    // in "don't", but trimmed at its edges, so a quoted 'word' loses its quotes and a lone hyphen
    // yields no token.
    auto flush = [&] {
        if (!in_word) return;
        std::string_view word = trim_apostrophes_and_hyphens(text.substr(word_start, word_end - word_start));
        if (!word.empty()) tokens.push_back({EnglishToken::Kind::Word, std::string(word)});
        in_word = false;
    };
    for (std::size_t pos = 0; pos < text.size();) {
        // next_scalar moves pos past the character, so its starting offset has to be saved before
        // the call.
        std::size_t here = pos;
        char32_t c = base::text::next_scalar(text, pos);
        if (is_word_char(c)) {
            if (!in_word) word_start = here;
            in_word = true;
            word_end = pos;
            continue;
        }
        flush();
        switch (c) {
            case U'!': case U',': case U'.': case U':': case U';': case U'?':
                tokens.push_back({EnglishToken::Kind::Punctuation, std::string(1, static_cast<char>(c))});
                break;
            case U'\u2013': case U'\u2014':
                tokens.push_back({EnglishToken::Kind::Punctuation, "\u2014"});
                break;
            // Other characters, spaces included, have already ended the word through flush and
            // leave no token of their own.
            default:
                break;
        }
    }
    // A word that runs to the end of the text has no following character to close it.
    flush();
    return tokens;
}

// Tries sources from most to least specific and returns the first hit: spelled acronyms,
// overrides, the word as written, lower case, spelling variants, inflections, hyphen parts,
// compounds, and finally letter_to_sound, which needs no lexicon entry.
std::string phonemize_word(const PronunciationLexicon& lexicon, std::string_view word) {
    std::string lower = lower_case(word);
    if (is_capital_acronym(word)) {
        bool spelled = std::find(always_spelled.begin(), always_spelled.end(), word) != always_spelled.end();
        // An all-capital word is still read as a word when the lexicon has it in lower case, so
        // "STOP" is not spelled out if "stop" is listed. The always_spelled list overrides that.
        if (spelled || !find_word(lexicon.words, lower)) return spell_letters(lexicon, word);
    }
    if (const std::string* found = find_word(lexicon.overrides, lower)) return *found;
    // The written case goes first so that an entry with capitals can differ from the lower-case
    // one.
    if (const std::string* found = find_word(lexicon.words, word)) return *found;
    if (const std::string* found = find_word(lexicon.words, lower)) return *found;
    for (const std::string& candidate : spelling_variants(lower))
        if (const std::string* found = find_word(lexicon.words, candidate)) return *found;
    if (auto inflected = phonemize_inflected(lexicon, lower)) return std::move(*inflected);
    if (lower.find('-') != std::string::npos) {
        std::string joined;
        bool any = false;
        std::size_t start = 0;
        // The parts contain no hyphen, so the recursion goes one level deep. The <= lets a
        // trailing hyphen produce a final empty part, which is skipped like those between doubled
        // hyphens.
        while (start <= lower.size()) {
            std::size_t hyphen = lower.find('-', start);
            if (hyphen == std::string::npos) hyphen = lower.size();
            std::string_view part = std::string_view(lower).substr(start, hyphen - start);
            start = hyphen + 1;
            if (part.empty()) continue;
            if (any) joined += ' ';
            joined += phonemize_word(lexicon, part);
            any = true;
        }
        if (any) return joined;
    }
    if (auto compound = phonemize_compound(lexicon, lower)) return std::move(*compound);
    return letter_to_sound(lower);
}

// Looks each character up as a one-character lexicon word. Characters with no entry are left out,
// so the result can be empty.
std::string spell_letters(const PronunciationLexicon& lexicon, std::string_view word) {
    std::string out;
    for (std::size_t pos = 0; pos < word.size();) {
        std::size_t here = pos;
        char32_t c = base::text::next_scalar(word, pos);
        if (!base::text::is_alphanumeric(c)) continue;
        const std::string* found = find_word(lexicon.words, lower_case(word.substr(here, pos - here)));
        if (!found) continue;
        if (!out.empty()) out += ' ';
        out += *found;
    }
    return out;
}

// Each variant applies one pair, at every place it occurs and not just at the end of the word:
// "colour" gives "color". Pairs are not combined, so a word needing two different changes is not
// reached.
std::vector<std::string> spelling_variants(std::string_view word) {
    std::vector<std::string> variants;
    for (const auto& [from, to] : spelling_variant_pairs)
        if (word.find(from) != std::string_view::npos) variants.push_back(detail::replace_every(word, from, to));
    return variants;
}

// For "cats" the "s" rule leaves "cat"; if its reading is "kæt", the voiceless t turns the ending
// "z" into "s" and the result is "kæts". Only the "z" ending is adapted this way.
std::optional<std::string> phonemize_inflected(const PronunciationLexicon& lexicon, std::string_view word) {
    for (const InflectionRule& rule : inflection_rules) {
        if (!word.ends_with(rule.suffix)) continue;
        std::string_view stem = word.substr(0, word.size() - rule.suffix.size());
        // Stems of one or two bytes are refused so that short words such as "bed" or "used" are
        // not taken apart.
        if (stem.size() <= 2) continue;
        std::string base_word = std::string(stem) + std::string(rule.restore);
        const std::string* base_phonemes = find_with_variants(lexicon, base_word);
        if (!base_phonemes) continue;
        std::string_view ending = rule.ending;
        if (ending == "z" && ends_voiceless(*base_phonemes)) ending = "s";
        return *base_phonemes + std::string(ending);
    }
    return std::nullopt;
}

// Splits a word into known parts, preferring the fewest. best[e] holds the best reading of the
// first e characters, and is extended from positions already reached. "sunflower" with "sun" and
// "flower" listed fills best[3] with one part and best[9] with two.
std::optional<std::string> phonemize_compound(const PronunciationLexicon& lexicon, std::string_view word) {
    // Byte offset of every character boundary, so parts are cut on whole characters.
    std::vector<std::size_t> offsets;
    for (std::size_t pos = 0; pos < word.size();) {
        offsets.push_back(pos);
        base::text::next_scalar(word, pos);
    }
    std::size_t n = offsets.size();
    // The closing offset lets a part that ends at the last character be cut with the same
    // subtraction as the others.
    offsets.push_back(word.size());
    if (n < min_compound_chars || n > max_compound_chars) return std::nullopt;

    struct Best {
        std::size_t parts = 0;
        std::string phonemes;
    };
    std::vector<std::optional<Best>> best(n + 1);
    best[0] = Best{};
    // Parts only run forward, so by the time s is reached no later step can improve best[s].
    for (std::size_t s = 0; s < n; ++s) {
        if (!best[s]) continue;
        for (std::size_t e = s + 2; e <= n; ++e) {
            std::string_view part = word.substr(offsets[s], offsets[e] - offsets[s]);
            // A part before the end of the word must have at least 3 bytes, while the last part
            // may be just two characters. This cuts down on accidental splits into tiny words.
            if (e < n && part.size() < 3) continue;
            std::optional<std::string> inflected;
            const std::string* phonemes = find_word(lexicon.words, part);
            if (!phonemes) {
                inflected = phonemize_inflected(lexicon, part);
                if (!inflected) continue;
                // Points either into the lexicon or at the local inflected string, which lives
                // until the end of this iteration; the text is copied into best[e] before then.
                phonemes = &*inflected;
            }
            std::size_t parts = best[s]->parts + 1;
            if (best[e] && best[e]->parts <= parts) continue;  // on a tie the first found stays
            best[e] = Best{parts, best[s]->phonemes + *phonemes};
        }
    }
    // best[n] already has the smallest possible number of parts, so exceeding the limit here means
    // that no split within it exists.
    if (!best[n] || best[n]->parts > max_compound_parts) return std::nullopt;
    return std::move(best[n]->phonemes);
}

}  // namespace detail
}  // namespace tts
