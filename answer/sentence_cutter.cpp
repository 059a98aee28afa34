/*
 * Collects streamed answer text in a SentenceCutter and hands back pieces that are ready to be
 * spoken. push_answer_text holds the opening back until leading fillers can be recognised, strips
 * them once, and from then on passes each delta to cut_ready_sentences. That function asks
 * find_cut for the next end position until none is left, moving text from pending to the result
 * and keeping the word counts. flush_answer_text does the same at the end of the stream and also
 * releases the unfinished tail. The word limit sets stopped, after which no more text comes out.
 */
#include "answer/sentence_cutter.h"

#include <algorithm>
#include <array>

#include "base/text.h"

namespace answer {
namespace {

namespace text = base::text;

constexpr char32_t em_dash = U'\u2014';
constexpr char32_t danda = U'\u0964';
constexpr char32_t double_danda = U'\u0965';

bool is_soft_break(char32_t c) { return c == U',' || c == U':' || c == U';' || c == em_dash; }

std::size_t word_count(std::string_view s) { return text::split_whitespace(s).size(); }

// Stored without the closing stop, because the word is compared as it stands before the stop being
// judged: "e.g." arrives as "e.g".
constexpr std::array<std::string_view, 18> never_ending_abbreviations = {
    "vs", "dr", "mr", "ms", "st", "sr", "jr", "cf", "al", "e.g", "i.e", "mrs", "viz", "smt", "hon", "prof", "shri",
    "approx"};
// These hold a sentence open only before a digit: "Fig. 3" goes on, while "He said no. Then" ends
// at the stop.
constexpr std::array<std::string_view, 9> numbered_abbreviations = {
    "no", "art", "sec", "fig", "eq", "ch", "vol", "pp", "para"};

template <std::size_t N>
bool one_of(std::string_view w, const std::array<std::string_view, N>& list) {
    return std::find(list.begin(), list.end(), w) != list.end();
}

// u.s, a.m: short, dotted, and every piece one character.
bool is_dotted_initials(std::string_view word) {
    if (word.size() > 6 || word.find('.') == std::string_view::npos) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = word.find('.', start);
        std::string_view piece = word.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (text::char_count(piece) != 1) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// Whether the full stop at byte `dot` of `s` may end a sentence.
bool full_stop_ends_sentence(std::string_view s, std::size_t dot) {
    // Finds the word in front of the stop by remembering the position after the last white space.
    std::size_t word_start = 0;
    for (std::size_t pos = 0; pos < dot;) {
        char32_t c = text::next_scalar(s, pos);
        if (text::is_white_space(c)) word_start = pos;
    }
    std::string_view raw = s.substr(word_start, dot - word_start);
    // Opening quotes and brackets are peeled off so that "(Dr" is compared as "Dr". A word made
    // only of them becomes empty.
    for (std::size_t pos = 0; pos < raw.size();) {
        std::size_t before = pos;
        char32_t c = text::next_scalar(raw, pos);
        if (c != U'"' && c != U'\'' && c != U'(' && c != U'\u201C') {
            raw.remove_prefix(before);
            break;
        }
        if (pos == raw.size()) raw = {};
    }
    std::string word = text::to_lower(raw);
    std::string_view next = text::trim_start(s.substr(dot + 1));
    // Zero means that nothing but white space follows the stop.
    char32_t next_first = 0;
    if (!next.empty()) {
        std::size_t pos = 0;
        next_first = text::next_scalar(next, pos);
    }
    // Covers initials and list numbers: the stops in "J. Smith" and "1. Cells" end nothing.
    if (text::char_count(word) < 2) return false;
    if (next_first && text::is_lowercase(next_first)) return false;
    if (one_of(word, never_ending_abbreviations)) return false;
    if (next_first >= U'0' && next_first <= U'9' && one_of(word, numbered_abbreviations)) return false;
    if (is_dotted_initials(word)) return false;
    return true;
}

// Byte position after which (or before which) the next sentence ends, or npos.
std::size_t find_cut(std::string_view s, std::uint64_t min_words, std::uint64_t max_words, bool final) {
    // Number of the word being read, counted from 1. It grows at the white space after a word, so
    // leading and repeated spaces do not count.
    std::uint64_t w = 1;
    bool previous_in_word = false;
    for (std::size_t pos = 0; pos < s.size();) {
        std::size_t here = pos;
        char32_t c = text::next_scalar(s, pos);
        char32_t n = 0;
        bool has_next = pos < s.size();
        if (has_next) {
            std::size_t peek = pos;
            n = text::next_scalar(s, peek);
        }
        bool next_is_space = has_next && text::is_white_space(n);
        if (text::is_white_space(c)) {
            if (previous_in_word) {
                // Forced cut without punctuation. With a maximum of 6 it falls on the space after
                // the sixth word, so a word is never cut in half.
                if (w >= max_words) return here;
                ++w;
            }
            previous_in_word = false;
            continue;
        }
        previous_in_word = true;
        if (is_soft_break(c)) {
            // A following space is required, which keeps "1,000" and "10:30" whole. At the end of
            // unfinished text the decision waits for the next delta, since a digit may still
            // arrive.
            if ((next_is_space || (!has_next && final)) && w >= min_words) return pos;
        } else if (c == U'.' || c == U'!' || c == U'?' || c == danda || c == double_danda) {
            bool is_danda = c == danda || c == double_danda;
            // A stop inside "3.14" is followed by a digit and is passed over. In "?!" the first
            // mark is passed over and the second decides. A danda needs no space after it, only
            // some further character.
            bool allowed = (!has_next && final) || (is_danda && has_next) || next_is_space ||
                           (has_next && (n == U'"' || n == U')'));
            if (!allowed) continue;
            if (c != U'.' || full_stop_ends_sentence(s, here)) return pos;
        }
    }
    return std::string_view::npos;
}

bool is_filler_separator(char32_t c) {
    return c == U' ' || c == U',' || c == U'.' || c == U'!' || c == U'-' || c == em_dash;
}

constexpr std::array<std::string_view, 29> fillers = {
    "sure", "so", "okay", "ok", "well", "alright", "all right", "of course", "certainly", "absolutely",
    "great question", "good question", "that's a great question", "that's a good question", "yes", "yeah",
    "oh yeah", "oh", "right", "got it", "no problem", "happy to help", "let me explain", "let me break it down",
    "basically", "yep", "yup", "ah", "like"};
// These are dropped even before a plain space: "so the heart" becomes "the heart". Other single
// words need punctuation, so "right angles" stays.
constexpr std::array<std::string_view, 7> weak_openers = {"so", "oh", "well", "okay", "like", "alright", "basically"};

// Byte length in `s` of a prefix whose lower-case form equals `filler`, or npos.
std::size_t lowered_prefix(std::string_view s, std::string_view filler) {
    // Lower-cases one character at a time and counts the bytes used in `s`, because lower-casing
    // can change the byte length of a character.
    std::string lowered;
    std::size_t pos = 0;
    while (lowered.size() < filler.size() && pos < s.size()) {
        std::size_t start = pos;
        text::next_scalar(s, pos);
        lowered += text::to_lower(s.substr(start, pos - start));
    }
    return lowered == filler ? pos : std::string_view::npos;
}

}  // namespace

std::string strip_leading_fillers(std::string_view input) {
    std::string_view s = text::trim_start(input);
    bool cut = true;
    // Each removal restarts the list, as another filler may come to the front: "Okay, so the heart
    // pumps" loses "Okay, ", then "so ", and ends as "The heart pumps".
    while (cut) {
        cut = false;
        for (std::string_view filler : fillers) {
            std::size_t end = lowered_prefix(s, filler);
            if (end == std::string_view::npos || end >= s.size()) continue;  // absent, or the whole text
            std::size_t peek = end;
            char32_t c = text::next_scalar(s, peek);
            bool several_words = filler.find(' ') != std::string_view::npos;
            bool allowed = (c == U'!' || c == U',' || c == U'-' || c == U'.' || c == em_dash) ||
                           (c == U' ' && (several_words || one_of(filler, weak_openers)));
            if (!allowed) continue;
            s.remove_prefix(end);
            while (!s.empty()) {
                std::size_t pos = 0;
                if (!is_filler_separator(text::next_scalar(s, pos))) break;
                s.remove_prefix(pos);
            }
            cut = true;
            break;
        }
    }
    std::string out(s);
    if (!out.empty()) {
        std::size_t pos = 0;
        char32_t first = text::next_scalar(out, pos);
        if (text::is_lowercase(first)) out = text::to_upper(out.substr(0, pos)) + out.substr(pos);
    }
    return out;
}

std::vector<std::string> cut_ready_sentences(SentenceCutter& c, bool final) {
    std::vector<std::string> out;
    // Once the word limit has cut the answer, nothing after the dropped sentence may be spoken.
    if (c.stopped) {
        c.pending.clear();
        return out;
    }
    while (true) {
        bool first = c.sentences_cut == 0;
        // The first sentence has smaller limits, 3 to 6 words by default, so speech can begin
        // after little text.
        std::uint64_t min_words = first ? c.first_min_words : c.later_min_words;
        std::uint64_t max_words = first ? c.first_max_words : c.later_max_words;
        std::size_t cut = find_cut(c.pending, min_words, max_words, final);
        if (cut == std::string_view::npos) break;
        std::string sentence(text::trim(std::string_view(c.pending).substr(0, cut)));
        c.pending = std::string(text::trim_start(std::string_view(c.pending).substr(cut)));
        if (sentence.empty()) continue;
        std::uint64_t k = word_count(sentence);
        // The first sentence passes even if it alone exceeds the limit, so an answer is not
        // silenced entirely. With a limit of 20 and 15 words cut, a sentence of 8 would make 23
        // and is dropped whole; one of 5 just fits.
        if (c.word_limit && c.words_cut > 0 && c.words_cut + k > *c.word_limit) {
            c.stopped = true;
            c.pending.clear();
            return out;
        }
        c.words_cut += k;
        c.sentences_cut += 1;
        out.push_back(std::move(sentence));
    }
    // What is left has no usable end, such as a closing phrase without a full stop.
    if (final && !text::trim(c.pending).empty()) {
        out.emplace_back(text::trim(c.pending));
        c.pending.clear();
    }
    return out;
}

std::vector<std::string> push_answer_text(SentenceCutter& c, std::string_view delta) {
    if (c.stopped) return {};
    c.pending += delta;
    if (c.started) return cut_ready_sentences(c, false);
    std::size_t words = word_count(c.pending);
    bool has_mark = c.pending.find_first_of("!,.?") != std::string::npos;
    // An opener can be spread over several deltas. "Sure," alone is one word and waits; "Great
    // question!" has two words and a mark and is examined.
    if (!((words >= 2 && has_mark) || words >= 4)) return {};
    std::string stripped = strip_leading_fillers(c.pending);
    c.pending = stripped;
    // Only fillers so far. started stays false, so openers in the next deltas are stripped as
    // well.
    if (text::trim(c.pending).empty()) return {};
    c.started = true;
    return cut_ready_sentences(c, false);
}

std::vector<std::string> flush_answer_text(SentenceCutter& c) {
    if (!c.started) {
        std::string stripped = strip_leading_fillers(c.pending);
        // An answer that is nothing but "Sure!" keeps its text here and is spoken.
        if (!text::trim(stripped).empty()) c.pending = std::move(stripped);
        c.started = true;
    }
    return cut_ready_sentences(c, true);
}

}  // namespace answer
