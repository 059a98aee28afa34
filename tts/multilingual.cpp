// Hindi, French and Spanish to phonemes: normalisation, words with their punctuation, numbers, the
// context and word lexicons, and the pronunciation model for everything else.
#include <unicode/uchar.h>

#include "base/regex.h"
#include "base/text.h"
#include "tts/detail/strings.h"
#include "tts/engine.h"

namespace tts {

namespace text = base::text;
using base::Result;
using base::fail;

namespace {

// Turns a Hindi, French or Spanish text into phonemes while keeping the punctuation around the
// words. phonemize_multilingual normalises the text, splits it at whitespace and cuts each word
// into prefix, core and suffix; the core is then divided into digit runs and the rest. Digit runs
// go through append_number and the number words of the data, the rest through pronounce_part,
// which tries two lexicons before the model. The neighbouring characters travel along as context,
// with "#" standing for no neighbour. The model is run under the session's lock; the remaining
// data is only read.
constexpr std::string_view unavailable = "Pronunciation engine unavailable";

// Combining marks, such as the Hindi virama, count as part of a word; otherwise a word ending in
// one would lose it to the suffix.
bool is_mark(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0; }
bool is_core_char(char32_t c) { return text::is_alphanumeric(c) || is_mark(c); }

// A word split into the punctuation around it and its core.
struct Word {
    std::string_view prefix, core, suffix;
};

// The views point into the caller's text. "(l'eau)," gives "(", "l'eau" and "),". A word with no
// core character ends up whole in the prefix, with core and suffix empty.
Word split_word(std::string_view word) {
    std::size_t begin = 0;
    while (begin < word.size()) {
        std::size_t pos = begin;
        if (is_core_char(text::next_scalar(word, pos))) break;
        begin = pos;
    }
    std::size_t end = begin;
    // Scans to the end and remembers the last core character, so punctuation inside the word stays
    // in the core.
    for (std::size_t pos = begin; pos < word.size();) {
        if (is_core_char(text::next_scalar(word, pos))) end = pos;
    }
    return {word.substr(0, begin), word.substr(begin, end - begin), word.substr(end)};
}

bool has_alphanumeric(std::string_view s) {
    for (std::size_t pos = 0; pos < s.size();)
        if (text::is_alphanumeric(text::next_scalar(s, pos))) return true;
    return false;
}

std::string first_char(std::string_view s) {
    std::size_t pos = 0;
    text::next_scalar(s, pos);
    return std::string(s.substr(0, pos));
}

// Steps back over the UTF-8 continuation bytes, then over the lead byte: "né" gives "é", which is
// two bytes. Empty input gives an empty string.
std::string last_char(std::string_view s) {
    std::size_t start = s.size();
    while (start > 0 && (static_cast<unsigned char>(s[start - 1]) & 0xC0) == 0x80) --start;
    if (start > 0) --start;
    return std::string(s.substr(start));
}

std::string normalise(std::string_view input, std::string_view lang) {
    using detail::replace_every;
    // Composing first lets an accented letter written as two code points match the same lexicon
    // key as the single one.
    std::string s = text::nfc(input);
    s = replace_every(s, "«", "“");
    s = replace_every(s, "»", "”");
    // The space after a danda makes it end its word even when the next sentence follows directly,
    // since words are split at whitespace later.
    s = replace_every(s, "।", "। ");
    s = replace_every(s, "॥", "॥ ");
    if (lang == "fr") {
        static const base::Regex grouped(R"((\d)[ \x{00a0}\x{202f}](\d{3}\b))");
        s = grouped.replace_all(s, "$1$2");
    }
    static const base::Regex percent(R"((\d)\s?%)");
    std::string_view word = lang == "hi" ? "प्रतिशत" : lang == "fr" ? "pour cent" : "por ciento";
    // The blank separates the percent words from the digits, so "50%" and "50 %" both become "50
    // pour cent" and the words are pronounced like others.
    return percent.replace_all(s, "$1 " + std::string(word));
}

// The flag is separate from the result because an entry may hold an empty string, which still
// counts as a hit.
std::string lookup(const PhonemeMap& map, std::string_view key, bool& found) {
    auto it = map.find(key);
    found = it != map.end();
    return found ? it->second : std::string();
}

Result<std::string> run_pronunciation_model(const G2pModel& model, std::string_view part, std::string_view lang,
                                            std::string_view previous, std::string_view next) {
    auto id_of = [&](std::string_view symbol) -> std::optional<std::int64_t> {
        auto it = model.input_vocab.find(symbol);
        return it == model.input_vocab.end() ? std::nullopt : std::optional(it->second);
    };
    auto unknown = id_of("<unk>");
    if (!unknown) return fail("The pronunciation data has no <unk> symbol");
    auto id = [&](std::string_view symbol) { return id_of(symbol).value_or(*unknown); };

    // The model sees the language tag, the previous character, <s1>, the letters, <s2> and the
    // next character. "ab" in French with no neighbours becomes <fr> # <s1> a b <s2> #, seven ids.
    // Symbols missing from the vocabulary become <unk>.
    std::vector<std::int64_t> ids;
    ids.push_back(id("<" + std::string(lang) + ">"));
    ids.push_back(id(previous));
    ids.push_back(id("<s1>"));
    std::string lower = text::to_lower(part);
    std::size_t count = 0;
    // At most 60 characters of a part are sent, so one run never takes more than 65 ids; the rest
    // of a longer part is not read.
    for (std::size_t pos = 0; pos < lower.size() && count < 60; ++count) {
        std::size_t start = pos;
        text::next_scalar(lower, pos);
        ids.push_back(id(std::string_view(lower).substr(start, pos - start)));
    }
    ids.push_back(id("<s2>"));
    ids.push_back(id(next));

    if (!model.session) return fail(std::string(unavailable));
    // The lock covers the check of the model pointer as well as the run, and is released once the
    // symbols are joined.
    return model.session->mutex.locked(unavailable, [&]() -> Result<std::string> {
        if (!model.session->model) return fail(std::string(unavailable));
        std::vector<std::int64_t> best = TRY(model.session->model->run(ids));
        // Connectionist-temporal-classification path: drop blanks and repeats.
        std::string out;
        std::int64_t last = 0;
        // Output beyond three entries per input id is ignored, which bounds the result whatever
        // the model returns.
        const std::size_t limit = std::min(best.size(), 3 * ids.size());
        for (std::size_t i = 0; i < limit; ++i) {
            std::int64_t x = best[i];
            if (x != 0 && x != last && x >= 0 && static_cast<std::size_t>(x) < model.output_vocab.size())
                out += model.output_vocab[static_cast<std::size_t>(x)];
            // Updated for blanks as well, so a blank between two equal ids keeps both: 7 7 0 7 9 9
            // is read as 7 7 9. Ids outside the vocabulary add nothing.
            last = x;
        }
        return out;
    });
}

// The most specific source wins: the part with both neighbours, then the part alone, then the
// model. The lexicons are searched with the case as written, and only the model path lowers it.
Result<std::string> pronounce_part(const G2pModel& model, const G2pLanguage& data, std::string_view part,
                                   std::string_view lang, std::string_view previous, std::string_view next) {
    bool found = false;
    std::string key = std::string(part) + "\t" + std::string(previous) + "\t" + std::string(next);
    std::string hit = lookup(data.contexts, key, found);
    if (found) return hit;
    hit = lookup(data.words, part, found);
    if (found) return hit;
    return run_pronunciation_model(model, part, lang, previous, next);
}

// Digits of other scripts give false, so they are pronounced like letters and never reach the
// arithmetic on '0'.
bool all_ascii_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Result<std::string> phonemize_multilingual(const G2pModel& model, std::string_view input, std::string_view lang) {
    const G2pLanguage* data = model.language(lang);
    if (data == nullptr) return fail("Unsupported pronunciation language");
    // The word views below point into this string, so it has to outlive them.
    const std::string normalised = normalise(input, lang);
    const std::vector<std::string_view> words = text::split_whitespace(normalised);
    std::vector<Word> split;
    split.reserve(words.size());
    // All words are split before any is pronounced, because each one looks at the word after it.
    for (std::string_view w : words) split.push_back(split_word(w));

    static const base::Regex parts_pattern(R"(\d+|[^\d]+)");
    std::vector<std::string> tokens;
    tokens.reserve(words.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
        const Word& w = split[i];
        // Pure punctuation, or a core made only of marks, goes to the output as it stands.
        if (!has_alphanumeric(w.core)) {
            tokens.emplace_back(words[i]);
            continue;
        }
        std::string previous = "#", next = "#";
        // A neighbour counts only if no punctuation stands between the two words. In "el dos" the
        // second word sees "l"; in "el, dos" it sees "#".
        if (i > 0 && w.prefix.empty() && !split[i - 1].core.empty() && split[i - 1].suffix.empty())
            previous = last_char(split[i - 1].core);
        if (w.suffix.empty() && i + 1 < words.size() && !split[i + 1].core.empty() && split[i + 1].prefix.empty())
            next = first_char(split[i + 1].core);

        const auto parts = parts_pattern.find_all(w.core);
        std::vector<std::string> phonemes;
        for (std::size_t j = 0; j < parts.size(); ++j) {
            std::string_view part = parts[j].str();
            // Only the first and last part of a word see the neighbouring words. In "A320" the "A"
            // has "#" after it and "320" has "#" before it.
            std::string_view p = j == 0 ? std::string_view(previous) : "#";
            std::string_view n = j + 1 == parts.size() ? std::string_view(next) : "#";
            if (all_ascii_digits(part)) {
                // Longer runs are read digit by digit, so the value below is at most 999,999,999
                // and cannot overflow. That way also keeps leading zeros, while "007" as a value
                // is read as 7.
                if (part.size() > 9) {
                    phonemes.push_back(detail::join_with_spaces(digits_to_phonemes(model, part, lang)));
                } else {
                    std::uint64_t value = 0;
                    for (char c : part) value = value * 10 + static_cast<std::uint64_t>(c - '0');
                    phonemes.push_back(number_token_phonemes(model, value, lang, p));
                }
            } else {
                phonemes.push_back(TRY(pronounce_part(model, *data, part, lang, p, n)));
            }
        }
        tokens.push_back(std::string(w.prefix) + detail::join_with_spaces(phonemes) + std::string(w.suffix));
    }
    std::string joined = detail::join_with_spaces(tokens);
    // Removes hyphens from the phonemes and the punctuation alike. The hyphen is a single ASCII
    // byte, so no multi-byte character is damaged.
    std::erase(joined, '-');
    return joined;
}

// ---- Numbers ----

namespace {

// The names are keys into the language's number words, not text to be spoken. Rows of one language
// must run from the largest size to the smallest, because append_number takes the remainder after
// each.
struct Scale {
    std::string_view language, singular, plural;
    std::uint64_t size;
};
constexpr Scale number_scales[] = {
    {"hi", "crore", "crore", 10'000'000}, {"hi", "lakh", "lakh", 100'000},     {"hi", "thousand", "thousand", 1'000},
    {"fr", "milliard", "milliards", 1'000'000'000}, {"fr", "million", "millions", 1'000'000},
    {"es", "millón", "millones", 1'000'000},
};

// A missing language or key gives an empty string instead of an error.
std::string number_word(const G2pModel& model, std::string_view lang, std::string_view key) {
    const G2pLanguage* data = model.language(lang);
    if (!data) return {};
    auto it = data->numbers.find(key);
    return it == data->numbers.end() ? std::string() : it->second;
}

// Appends one entry per number word, calling itself for the multiplier of a scale. Hindi 250,000
// takes 2 and "lakh", leaves 50,000, then takes 50 and "thousand". Below 100 each value has its
// own key, so 0 is answered at once.
void append_number(const G2pModel& model, std::uint64_t v, std::string_view lang, std::vector<std::string>& words) {
    auto word = [&](std::string_view key) { return number_word(model, lang, key); };
    if (v < 100) {
        words.push_back(word(std::to_string(v)));
        return;
    }
    const std::size_t start = words.size();
    for (const Scale& scale : number_scales) {
        if (scale.language != lang || v < scale.size) continue;
        const std::uint64_t q = v / scale.size;
        if (lang == "hi") {
            append_number(model, q, lang, words);
            words.push_back(word(scale.singular));
        } else if (q == 1) {
            if (lang == "fr") words.push_back("œ̃");
            words.push_back(word(scale.singular));
        } else {
            append_number(model, q, lang, words);
            words.push_back(word(scale.plural));
        }
        v %= scale.size;
    }
    // French and Spanish thousands are kept out of the table because 1,000 to 1,999 take no
    // multiplier: 1,500 is "thousand" and then "500".
    if (lang != "hi" && v > 999) {
        const std::uint64_t q = v / 1000;
        if (v > 1999) {
            std::vector<std::string> w;
            append_number(model, q, lang, w);
            // Before a thousand, a Spanish multiplier ending in one drops its last "o", as in
            // "veintiún mil"; this applies to 21, 31 or 101 but not to 11 or 111.
            if (lang == "es" && q % 100 != 11 && q % 10 == 1 && !w.empty() && w.back().ends_with('o'))
                w.back().pop_back();
            words.insert(words.end(), w.begin(), w.end());
        }
        words.push_back(word("thousand"));
        v -= q * 1000;
    }
    if (v > 99) {
        const std::uint64_t h = v / 100, r = v % 100;
        std::string hundred;
        // Spanish uses one form for exactly 100 and another when more follows, so 150 looks up
        // "100+" and then "50". Without that entry the plain "100" is used.
        if (lang == "es" && h == 1 && r != 0) hundred = word("100+");
        if (hundred.empty()) hundred = word(std::to_string(h * 100));
        words.push_back(std::move(hundred));
        v = r;
    }
    // A zero left after a scale or the hundreds is not spoken, so 1,200 ends with its hundreds.
    if (v != 0 || words.size() == start) words.push_back(word(std::to_string(v)));
}

bool is_stress(char32_t c) { return c == U'ˈ' || c == U'ˌ'; }

}  // namespace

std::vector<std::string> number_to_phonemes(const G2pModel& model, std::uint64_t value, std::string_view lang) {
    std::vector<std::string> words;
    append_number(model, value, lang, words);
    return words;
}

std::string number_token_phonemes(const G2pModel& model, std::uint64_t value, std::string_view lang,
                                  std::string_view previous) {
    std::vector<std::string> words = number_to_phonemes(model, value, lang);
    // French stress falls on the end of the group, so only the last word of a number keeps its
    // marks.
    if (lang == "fr" && words.size() > 1) {
        for (std::size_t i = 0; i + 1 < words.size(); ++i) {
            words[i] = detail::replace_every(words[i], "ˈ", "");
            words[i] = detail::replace_every(words[i], "ˌ", "");
        }
    }
    if (lang == "es") {
        // Holds the sound before the current word: at first the character handed in by the caller,
        // then the last character of the word just handled.
        std::string c(previous);
        for (std::string& w : words) {
            for (std::size_t pos = 0; pos < w.size();) {
                const std::size_t at = pos;
                const char32_t ch = text::next_scalar(w, pos);
                // Stress marks are passed over, so that the first real sound of the word is the
                // one tested; the loop ends after it.
                if (is_stress(ch)) continue;
                // Spanish b, d and ɡ stay hard after a pause or a nasal, and d also after l;
                // elsewhere they soften. A word starting "ˈd" after one ending in "s" becomes
                // "ˈð".
                const bool blocks_all = c == "#" || c == "n" || c == "m" || c == "ɲ" || c == "ŋ";
                std::string_view soft;
                if (ch == U'b') soft = "β";
                if (ch == U'd') soft = "ð";
                if (ch == U'ɡ') soft = "ɣ";
                if (!soft.empty() && !blocks_all && !(c == "l" && ch == U'd')) w.replace(at, pos - at, soft);
                break;
            }
            c = w.empty() ? "#" : last_char(w);
        }
    }
    return detail::join_with_spaces(words);
}

std::vector<std::string> digits_to_phonemes(const G2pModel& model, std::string_view digits, std::string_view lang) {
    std::vector<std::string> out;
    out.reserve(digits.size());
    // Passing "#" treats each digit as if it followed a pause, so Spanish digits keep their hard
    // first consonant.
    for (char d : digits)
        if (d >= '0' && d <= '9') out.push_back(number_token_phonemes(model, static_cast<std::uint64_t>(d - '0'), lang, "#"));
    return out;
}

}  // namespace tts
