// Sentence and phrase splitting. Works on Unicode scalars but copies the original bytes, so the
// sentences hold exactly the characters of the text.
#include "tts/text_front_end.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/text.h"
#include "tts/detail/sentences.h"

namespace tts {
namespace {

using base::text::is_white_space;

// Both dandas cut in next_sentence without the boundary and abbreviation tests that a period must
// pass.
constexpr char32_t danda = U'\u0964';
constexpr char32_t double_danda = U'\u0965';
// If these twelve characters are all white space, is_sentence_end finds nothing after the period
// and treats it as the end of the text.
constexpr std::size_t lookahead_chars = 12;

bool is_ascii_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_terminator(char32_t c) { return c == U'.' || c == U'!' || c == U'?' || c == danda || c == double_danda; }

// After a terminator: the end of the text, white space or a closing double quote.
bool is_boundary(std::optional<char32_t> next) {
    // A digit or letter right after the mark is no boundary, so "3.14" stays whole, and in "?!"
    // the cut waits for the last mark.
    return !next || is_white_space(*next) || *next == U'"' || *next == U'\u201D';
}

bool is_upper_initial(char32_t c) {
    return (c >= U'A' && c <= U'Z') || (c >= 0xC0 && base::text::is_uppercase(c));
}

template <std::size_t N>
bool is_one_of(std::string_view word, const std::array<std::string_view, N>& list) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

// Entries are lower case without the final period because they are compared with the lowered
// result of strip_core: "Dr." arrives as "dr", "e.g." as "e.g". The array size must match the
// entries, since a spare slot would be an empty view and match a word made of periods alone.
constexpr std::array<std::string_view, 39> always_abbreviations = {
    "mr",   "mrs", "ms",  "dr",   "prof", "sr",  "jr",  "st",  "vs",   "v",    "e.g", "i.e", "cf",
    "viz",  "approx", "ca", "al", "hon",  "shri", "smt", "sh", "col",  "gen",  "lt",  "capt", "rev",
    "mt",   "ft",  "govt", "dept", "jan", "feb", "apr", "aug", "sept", "sep",  "oct", "nov", "dec"};
// These may close a sentence, so the next character decides: "5 p.m. The" is cut, "5 p.m. and" is
// not.
constexpr std::array<std::string_view, 9> capital_follows = {"etc", "inc", "ltd", "a.m", "p.m",
                                                             "u.s", "u.k", "u.n", "co"};
// These hold back the cut before a digit, a roman numeral letter or "(": "no. 5" stays joined,
// while "no. The" is cut.
constexpr std::array<std::string_view, 20> reference_words = {
    "p",   "no",  "eq",  "ch",  "pp",   "cl",   "nos",  "art",  "sec",  "fig",
    "eqs", "vol", "sch", "reg", "arts", "secs", "figs", "chap", "para", "paras"};

std::string_view strip_core(std::string_view word) {
    // Leading ( [ { " ' and the curly opening quotes; trailing . ! ?
    static constexpr std::array<std::string_view, 7> openers = {"(", "[", "{", "\"", "'", "\u2018", "\u201C"};
    // Openers can be nested in either order, so passes repeat until one removes nothing: a quote
    // followed by "(" needs a second pass, because "(" was tested while the quote still stood in
    // front.
    for (bool again = true; again;) {
        again = false;
        for (auto o : openers) {
            if (word.starts_with(o)) {
                word.remove_prefix(o.size());
                again = true;
            }
        }
    }
    while (!word.empty() && (word.back() == '.' || word.back() == '!' || word.back() == '?')) word.remove_suffix(1);
    return word;
}

// "i.i.d" passes, while "ph.d" fails on "ph". An empty part has zero characters, so an empty core
// or two adjacent periods fail too.
bool every_dotted_part_is_one_char(std::string_view core) {
    std::size_t start = 0;
    while (true) {
        std::size_t dot = core.find('.', start);
        std::string_view part = core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (base::text::char_count(part) != 1) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where the character that ends at `end` begins, as reading forward finds it: on the lead byte of
// the (at most three) continuation bytes before `end` when it covers them all, else on the last byte,
// which reads as U+FFFD by itself. Stepping back further could land on white space the text never had.
std::size_t character_start(std::string_view text, std::size_t end) {
    // `end` must be at least 1, or this subtraction wraps around.
    std::size_t start = end - 1;
    std::size_t continuations = 0;
    while (start > 0 && continuations < 3 && is_continuation_byte(text[start])) {
        --start;
        ++continuations;
    }
    if (continuations == 0) return start;
    const auto lead = static_cast<unsigned char>(text[start]);
    // For "é" (C3 A9) the loop skips one continuation byte and the lead promises two bytes, so
    // `start` is accepted. With four continuation bytes in a row, text[start] is itself one of
    // them, the length is 1 and the last byte stands alone.
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return length > continuations ? start : end - 1;
}

// Scans back from the end: the buffer can be long when many periods do not cut.
std::string_view last_word(std::string_view buffer) {
    std::size_t end = buffer.size();
    while (end > 0) {
        const std::size_t start = character_start(buffer, end);
        std::size_t pos = start;
        // `end` is still where the following character began, so the answer leaves out the white
        // space. It is a view into the buffer and lasts until the buffer changes.
        if (is_white_space(base::text::next_scalar(buffer, pos))) return buffer.substr(end);
        end = start;
    }
    return buffer;
}

}  // namespace

namespace detail {

// Decides whether the period that ends `word` closes a sentence, given the text right after it.
// The first test that applies wins, so their order is part of the result.
bool is_sentence_end(std::string_view word, std::string_view following) {
    std::string_view core = strip_core(word);
    std::string lower = base::text::to_lower(core);
    std::string_view rest = base::text::trim_start(following);
    // Comes before the abbreviation tests, so a text that finishes with "etc." still ends there.
    if (rest.empty()) return true;
    std::size_t pos = 0;
    char32_t g = base::text::next_scalar(rest, pos);

    std::size_t core_pos = 0;
    if (!core.empty()) {
        char32_t first = base::text::next_scalar(core, core_pos);
        // A lone capital reads as an initial: "J." in "J. Smith" does not cut.
        if (core_pos == core.size() && is_upper_initial(first)) return false;
    }
    if (is_one_of(lower, always_abbreviations)) return false;
    if (is_one_of(lower, capital_follows)) return is_upper_initial(g);
    bool lower_follows = g >= U'a' && g <= U'z';
    bool reference_follows = base::text::is_ascii_digit(g) || g == U'I' || g == U'V' || g == U'X' || g == U'i' ||
                             g == U'v' || g == U'x' || g == U'(';
    if (is_one_of(lower, reference_words) && reference_follows) return false;
    // Catches short dotted words that the lists lack, such as "i.i.d", by their shape. The limit
    // of 6 counts bytes, not characters.
    if (!core.empty() && core.size() <= 6 && core.find('.') != std::string_view::npos) {
        if (every_dotted_part_is_one_char(core)) return false;
        if (lower_follows) return false;
    } else if (lower_follows) {
        return false;
    }
    // ASCII small letters were settled above; this holds back the cut before others, such as "é".
    // Letters of scripts without case are not lowercase, so a sentence can begin with them.
    return !(g >= 0xAA && base::text::is_lowercase(g));
}

}  // namespace detail

// Reads on from `pos` and leaves it after the text it used, so repeated calls walk through the
// text. An empty answer means that nothing but white space was left. A `max_bytes` of 0 sets no
// limit.
std::optional<std::string> next_sentence(std::string_view text, std::size_t& pos, std::size_t max_bytes) {
    std::string buffer;
    // The character before `pos`, as reading forward found it.
    char32_t previous = 0;
    bool has_previous = false;
    if (pos > 0 && pos <= text.size()) {
        // A length cut can fall between a digit and a danda. Recovering the character before `pos`
        // lets the next call still see that the danda stands between digits.
        std::size_t at = character_start(text, pos);
        previous = base::text::next_scalar(text, at);
        has_previous = true;
    }
    // Answers the buffer as a sentence when it is one; an empty one is dropped and cutting goes on.
    auto cut = [&]() -> std::optional<std::string> {
        // `trimmed` points into the buffer, so it must be copied out before the clear.
        std::string_view trimmed = base::text::trim(buffer);
        std::optional<std::string> sentence;
        if (!trimmed.empty()) sentence.emplace(trimmed);
        buffer.clear();
        return sentence;
    };
    while (pos < text.size()) {
        std::size_t start = pos;
        char32_t c = base::text::next_scalar(text, pos);
        buffer.append(text.substr(start, pos - start));
        char32_t before = previous;
        bool had_before = has_previous;
        previous = c;
        has_previous = true;
        // A terminator is let past the limit so that the sentence rules below get to judge it
        // first.
        if (max_bytes > 0 && buffer.size() >= max_bytes && !is_terminator(c)) {
            // No sentence end within the limit: cut after the last blank, else here.
            std::size_t blank = buffer.size();
            while (blank > 0 && !is_ascii_blank(buffer[blank - 1])) --blank;
            if (blank > 0) {
                // The buffer is a byte-for-byte copy of the text just read, so `pos` can step back
                // by the bytes cut off. With a limit of 10, "hello world" is stopped at "hello
                // worl"; the last blank gives 6, `pos` goes back 4 and the next sentence starts at
                // "world".
                pos -= buffer.size() - blank;
                buffer.resize(blank);
            }
            if (auto sentence = cut()) return sentence;
            continue;
        }
        if (!is_terminator(c)) continue;

        std::optional<char32_t> next;
        if (pos < text.size()) {
            std::size_t peek = pos;
            next = base::text::next_scalar(text, peek);
        }
        if (c == danda || c == double_danda) {
            bool between_digits = had_before && base::text::is_ascii_digit(before) && next &&
                                  base::text::is_ascii_digit(*next);
            if (between_digits) continue;
            if (auto sentence = cut()) return sentence;
            continue;
        }
        if (!is_boundary(next)) continue;
        // A period may belong to an abbreviation and needs the closer look; "!" and "?" cut at
        // once.
        if (c == U'.') {
            std::size_t end = pos;
            for (std::size_t i = 0; i < lookahead_chars && end < text.size(); ++i) base::text::next_scalar(text, end);
            if (!detail::is_sentence_end(last_word(buffer), text.substr(pos, end - pos))) continue;
        }
        if (auto sentence = cut()) return sentence;
    }
    return cut();
}

std::vector<std::string> split_sentences(std::string_view text) {
    std::vector<std::string> sentences;
    std::size_t pos = 0;
    while (std::optional<std::string> sentence = next_sentence(text, pos)) sentences.push_back(std::move(*sentence));
    return sentences;
}

// Closes a chunk at a pause mark once it has `min_words`, or at `max_words` regardless. With a
// minimum of 3, "Yes, we can go, now" passes the first comma and closes at "go,". Words are
// rejoined with single spaces, so the original spacing is lost.
std::vector<std::string> split_phrases(std::string_view text, std::size_t min_words, std::size_t max_words) {
    std::vector<std::string> chunks;
    std::vector<std::string_view> current;
    auto join = [](const std::vector<std::string_view>& words) {
        std::string out;
        for (auto w : words) {
            if (!out.empty()) out += ' ';
            out += w;
        }
        return out;
    };
    for (std::string_view word : base::text::split_whitespace(text)) {
        current.push_back(word);
        bool pause = word.ends_with(',') || word.ends_with(':') || word.ends_with(';') || word.ends_with("\u2014");
        if ((pause && current.size() >= min_words) || current.size() >= max_words) {
            chunks.push_back(join(current));
            current.clear();
        }
    }
    // A tail of one or two words joins the last chunk, which may then exceed `max_words`. With no
    // chunk to join, it stands alone, so back() below has an element to work on.
    if (current.size() >= 3 || (!current.empty() && chunks.empty())) {
        chunks.push_back(join(current));
    } else if (!current.empty()) {
        chunks.back() += ' ';
        chunks.back() += join(current);
    }
    return chunks;
}

}  // namespace tts
