/*
 * Sorts what a learner said into a request kind, a yes-or-no verdict or a list of words, by
 * comparing it with fixed lists. One splitter, words_where, cuts the text into words, and a
 * predicate decides which characters belong to a word. Commands and phrase tests work on the
 * normalised string, while decline, affirmation and diagram tests look at separate words. Nothing
 * is kept between calls. List entries are lower case, so text has to be lower-cased before it is
 * compared, by the function itself or, where the parameter is named lowercased, by its caller.
 */
#include "answer/requests.h"

#include <algorithm>

#include "base/text.h"

namespace answer {
namespace {

namespace text = base::text;

// Walks the text one code point at a time and copies whole byte slices, so a multi-byte letter is
// never split. Runs of separators give no empty words: "a -- b" gives "a" and "b".
template <class Keep>
std::vector<std::string> words_where(std::string_view s, Keep keep) {
    std::vector<std::string> out;
    std::string current;
    for (std::size_t pos = 0; pos < s.size();) {
        std::size_t start = pos;
        char32_t c = text::next_scalar(s, pos);
        if (keep(c)) {
            current.append(s.substr(start, pos - start));
        } else if (!current.empty()) {
            // A moved-from string has an unspecified value, so it is cleared before the next word
            // is collected.
            out.push_back(std::move(current));
            current.clear();
        }
    }
    // A word that reaches the end of the text has no separator after it to close it.
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

// Runs of letters and digits.
std::vector<std::string> w1_words(std::string_view s) {
    return words_where(s, [](char32_t c) { return text::is_alphanumeric(c); });
}
// Runs of letters, digits and the ASCII apostrophe.
std::vector<std::string> w2_words(std::string_view s) {
    return words_where(s, [](char32_t c) { return c == U'\'' || text::is_alphanumeric(c); });
}
// Runs of ASCII letters.
std::vector<std::string> w3_words(std::string_view s) {
    return words_where(s, [](char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); });
}

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& list) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

bool has_word(const std::vector<std::string>& words, std::string_view w) {
    return std::find(words.begin(), words.end(), w) != words.end();
}

// The padded utterance contains a space immediately followed by one of the phrases.
template <std::size_t N>
bool phrase_test(std::string_view padded, const std::array<std::string_view, N>& phrases) {
    // The space pins the phrase to the start of a word but leaves its end open: "simpl" is found
    // in "simplify", while "plain" is not found in "explain".
    for (std::string_view phrase : phrases) {
        std::string needle = " ";
        needle += phrase;
        if (padded.find(needle) != std::string_view::npos) return true;
    }
    return false;
}

template <std::size_t N>
bool starts_with_any(std::string_view s, const std::array<std::string_view, N>& list) {
    return std::any_of(list.begin(), list.end(), [&](std::string_view p) { return s.starts_with(p); });
}

// These commands must be the entire normalised utterance: "what comes next" contains "next" and is
// still not a command.
constexpr std::array<std::string_view, 7> next_section_commands = {
    "skip", "next", "move on", "skip this", "next page", "skip this page", "go to the next section"};
constexpr std::array<std::string_view, 9> repeat_commands = {
    "repeat", "repeat that", "say it again", "one more time", "say that again", "can you repeat that",
    "could you repeat that", "can you say that again", "repeat the last sentence"};
constexpr std::array<std::string_view, 2> example_phrases = {"example", "for instance"};
constexpr std::array<std::string_view, 14> simpler_phrases = {
    "simpl", "easier", "plain", "like i'm five", "like i am five", "dumb it down", "what do you mean",
    "don't understand", "dont understand", "do not understand", "don't get", "do not get", "rephrase",
    "put it another way"};
constexpr std::array<std::string_view, 5> definition_request_phrases = {
    "what does", "define", "definition", "what is meant by", "meaning of"};
constexpr std::array<std::string_view, 4> context_phrases = {
    "why does this matter", "context", "background", "how does this fit"};
constexpr std::array<std::string_view, 8> explain_phrases = {
    "explain", "didn't understand", "did not understand", "don't get", "confused", "what is", "how does", "why"};

constexpr std::array<std::string_view, 18> navigation_words = {
    "skip", "jump", "go", "move", "turn", "flip", "forward", "ahead", "back", "backward", "backwards", "next",
    "previous", "last", "preceding", "take", "open", "show"};
constexpr std::array<std::string_view, 11> passage_phrases = {
    "where it says", "where it said", "where it talks about", "where it mentions", "where it explains",
    "the sentence about", "the sentence that says", "the sentence with", "the line about", "the line that says",
    "the part that says"};
// The trailing space guarantees that something follows the phrase, because a normalised utterance
// never ends in a space.
constexpr std::array<std::string_view, 7> start_phrases = {
    "read from ", "start from ", "start reading from ", "play from ", "begin from ", "continue from ",
    "carry on from "};
constexpr std::array<std::string_view, 8> not_a_place = {
    "page", "top", "beginning", "start", "here", "there", "this", "that"};
constexpr std::array<std::string_view, 5> earlier_place_phrases = {
    "contents", "where we talked about", "where we were talking about", "where we discussed",
    "where you explained"};
constexpr std::array<std::string_view, 14> go_to_openings = {
    "skip to ", "jump to ", "go to ", "go back to ", "take me to ", "take me back", "turn to ", "flip to ",
    "back to where", "go back where", "jump back to ", "skip ahead to ", "jump ahead to ", "skip forward to "};

// Each word of a refusal has to come from this list. Words such as "you" and "please" are only
// padding, so is_decline also asks for a real refusal among them.
constexpr std::array<std::string_view, 11> decline_words = {
    "no", "uh", "um", "nah", "you", "not", "now", "nope", "thank", "thanks", "please"};
constexpr std::array<std::string_view, 41> affirmation_words = {
    "yes", "yeah", "yep", "yup", "sure", "okay", "ok", "alright", "right", "fine", "sounds", "good", "great",
    "please", "go", "ahead", "continue", "keep", "going", "move", "on", "the", "lesson", "narrating", "carry",
    "let's", "lets", "do", "it", "that", "that's", "thats", "you", "can", "i", "would", "love", "to", "uh", "um",
    "oh"};
// An agreement needs at least one of these. "move on" is made of affirmation words but holds none
// of these, so it does not agree to anything; classify_spoken_request takes it as NextSection.
constexpr std::array<std::string_view, 14> agreeing_words = {
    "ok", "yes", "yep", "yup", "yeah", "sure", "okay", "good", "fine", "ahead", "going", "great", "alright",
    "continue"};
constexpr std::array<std::string_view, 6> note_phrases = {
    "write this down", "write that down", "save this", "save that", "remember this", "remember that"};
constexpr std::array<std::string_view, 10> diagram_words = {
    "draw", "chart", "visual", "diagram", "picture", "diagrams", "visually", "flowchart", "illustrate",
    "illustration"};
// Words under three characters need no entry, since question_keywords drops them by length.
constexpr std::array<std::string_view, 33> keyword_stop_words = {
    "the", "and", "for", "that", "this", "with", "what", "when", "where", "which", "does", "mean", "means",
    "about", "from", "into", "have", "has", "was", "were", "are", "you", "your", "can", "could", "would",
    "should", "please", "explain", "tell", "page", "earlier", "later"};

// The prefix must not be empty: every string starts with the empty string, so the loop would never
// end.
void strip_repeatedly(std::string_view& s, std::string_view prefix) {
    while (s.starts_with(prefix)) s.remove_prefix(prefix.size());
}

}  // namespace

// The enum value is the index, so the names must keep the order of RequestKind and gain an entry
// with each new kind; a missing one would be read past the end of the array.
const char* to_string(RequestKind k) {
    static constexpr const char* names[] = {"Explain", "Example",     "Simpler", "Definition",
                                            "Context", "NextSection", "Repeat",  "General"};
    return names[static_cast<int>(k)];
}

bool is_blank(std::string_view s) { return text::trim(s).empty(); }

// "Don't STOP, now!" becomes "don't stop now". The result has no leading, trailing or double
// spaces, which the list comparisons and the splitting in parse_seek_request depend on.
std::string normalize_utterance(std::string_view s) {
    std::string lowered = text::to_lower(s);
    std::string out;
    for (const auto& word : w2_words(lowered)) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

// The first test that matches decides, so the order is part of the result. "what is meant by
// osmosis" contains both "what is meant by" and "what is", and becomes Definition because that is
// tested before Explain. In the same way "why does this matter" is Context, although "why" alone
// gives Explain.
RequestKind classify_spoken_request(std::string_view utterance) {
    std::string t = normalize_utterance(utterance);
    if (one_of(t, next_section_commands)) return RequestKind::NextSection;
    if (one_of(t, repeat_commands)) return RequestKind::Repeat;
    // The leading space gives the first word the boundary phrase_test looks for.
    std::string p = " " + t + " ";
    if (phrase_test(p, example_phrases)) return RequestKind::Example;
    if (phrase_test(p, simpler_phrases)) return RequestKind::Simpler;
    if (phrase_test(p, definition_request_phrases)) return RequestKind::Definition;
    if (phrase_test(p, context_phrases)) return RequestKind::Context;
    if (phrase_test(p, explain_phrases)) return RequestKind::Explain;
    return RequestKind::General;
}

// Runs keyword, passage, starting-point and opening tests in turn. A test that fails hands on to
// the next one, so only the last can settle on false.
bool parse_seek_request(std::string_view utterance) {
    std::string normalised = normalize_utterance(utterance);
    std::string_view request = normalised;
    // The openings are tried once each in this order. "please " comes a second time to catch it
    // after another opening: "can you please turn the page" becomes "turn the page".
    for (std::string_view opening : {"please ", "can you ", "could you ", "hey ", "okay ", "ok ", "please "})
        strip_repeatedly(request, opening);

    std::vector<std::string> words;
    // For "turn page" the cuts fall at 4 and 9, and start then becomes 10, past the size of 9,
    // which ends the loop. An empty request yields one empty word, which equals no list entry.
    for (std::size_t start = 0; start <= request.size();) {
        std::size_t space = request.find(' ', start);
        if (space == std::string_view::npos) space = request.size();
        words.emplace_back(request.substr(start, space - start));
        start = space + 1;
    }
    auto any_navigation = [&] {
        return std::any_of(words.begin(), words.end(), [](const std::string& w) { return one_of(w, navigation_words); });
    };
    // "page" alone is not enough: "turn the page" has a navigation word, "what is on this page"
    // has none and goes on to the phrase tests.
    if (has_word(words, "page") || has_word(words, "pages")) {
        if (any_navigation()) return true;
    } else if (has_word(words, "chapter")) {
        if (any_navigation()) return true;
    } else if (has_word(words, "topic") || has_word(words, "section") || has_word(words, "lesson")) {
        // Stricter than for pages and chapters: "skip this section" counts here, "open the lesson"
        // does not.
        if (has_word(words, "next") || has_word(words, "skip")) return true;
    }

    for (std::string_view phrase : passage_phrases)
        if (request.find(phrase) != std::string_view::npos) return true;

    for (std::string_view phrase : start_phrases) {
        if (!request.starts_with(phrase)) continue;
        // "start reading from the introduction" leaves "introduction" and is a seek; "read from
        // the beginning" leaves "beginning", which is passed over.
        std::string_view rest = request.substr(phrase.size());
        strip_repeatedly(rest, "the ");
        if (rest == "top" || starts_with_any(rest, not_a_place)) continue;
        return true;
    }

    for (std::string_view phrase : earlier_place_phrases)
        if (request.find(phrase) != std::string_view::npos) return true;
    return starts_with_any(request, go_to_openings);
}

bool is_decline(std::string_view utterance) {
    auto words = w2_words(text::to_lower(utterance));
    if (words.empty() || words.size() > 7) return false;
    for (const auto& w : words)
        if (!one_of(w, decline_words)) return false;
    // "thank you" passes the word check but refuses nothing, so it gives false. "not" and "now"
    // count only together.
    return has_word(words, "nope") || has_word(words, "nah") || has_word(words, "no") ||
           (has_word(words, "not") && has_word(words, "now"));
}

bool contains_any(std::string_view s, std::span<const std::string_view> phrases) {
    // Plain substring search without word boundaries. An empty list gives false, and an empty
    // phrase would match any text.
    return std::any_of(phrases.begin(), phrases.end(),
                       [&](std::string_view p) { return s.find(p) != std::string_view::npos; });
}

bool is_note_request(std::string_view utterance) {
    std::string lowered = text::to_lower(utterance);
    auto words = w1_words(lowered);
    // Whole words only, so "noted" does not ask for a note.
    if (has_word(words, "note") || has_word(words, "notes")) return true;
    return contains_any(lowered, note_phrases);
}

bool is_affirmation(std::string_view utterance) {
    auto words = w2_words(text::to_lower(utterance));
    if (words.empty() || words.size() > 12) return false;
    for (const auto& w : words)
        if (!one_of(w, affirmation_words)) return false;
    return std::any_of(words.begin(), words.end(), [](const std::string& w) { return one_of(w, agreeing_words); });
}

// Joins neighbouring one-letter words into a run; a word of two or more letters closes it. Digits
// and punctuation only separate, so "C-A-T" gives "CAT" too.
std::vector<std::string> spelled_letters(std::string_view utterance) {
    auto words = w3_words(utterance);
    bool spelling_mentioned = text::ascii_lower(utterance).find("spell") != std::string::npos;
    std::vector<std::string> out;
    auto close_run = [&](const std::string& run) {
        bool all_capitals = std::all_of(run.begin(), run.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
        // Three letters are weak evidence, so "c a t" needs "spell" somewhere in the utterance or
        // capitals, while four to 24 letters stand by themselves. An empty run fails both size
        // tests.
        if ((run.size() >= 4 && run.size() <= 24) || (run.size() == 3 && (spelling_mentioned || all_capitals)))
            out.push_back(run);
    };
    std::string run;
    for (const auto& w : words) {
        if (w.size() == 1) {
            run += w;
            continue;
        }
        close_run(run);
        run.clear();
    }
    // The last run has no longer word after it to close it.
    close_run(run);
    return out;
}

std::optional<std::string> reference_diagram_topic(std::string_view utterance) {
    auto words = w1_words(text::to_lower(utterance));
    auto adjacent = [&](std::string_view a, std::string_view b) {
        // Written as i + 1 < size because size - 1 would wrap around for an empty list.
        for (std::size_t i = 0; i + 1 < words.size(); ++i)
            if (words[i] == a && words[i + 1] == b) return true;
        return false;
    };
    if (has_word(words, "heart")) return "heart";
    if (adjacent("plant", "cell")) return "plant_cell";
    if (adjacent("animal", "cell")) return "animal_cell";
    // Has to follow the two-word tests: "plant cell" also contains "cell" and would otherwise come
    // out as animal_cell, the choice for a cell of no stated kind.
    if (has_word(words, "cell")) return "animal_cell";
    for (std::string_view topic : {"neuron", "nephron", "eye", "flower"})
        if (has_word(words, topic)) return std::string(topic);
    return std::nullopt;
}

bool wants_diagram(std::string_view lowercased) {
    for (const auto& w : w1_words(lowercased))
        if (one_of(w, diagram_words)) return true;
    return false;
}

std::vector<std::string> question_keywords(std::string_view lowercased) {
    std::vector<std::string> out;
    // Length is counted in characters, not bytes, so short words in other scripts are dropped as
    // well. "what does osmosis mean in cells" leaves "osmosis" and "cells". Repeated words stay
    // repeated.
    for (auto& piece : w1_words(lowercased))
        if (text::char_count(piece) >= 3 && !one_of(piece, keyword_stop_words)) out.push_back(std::move(piece));
    return out;
}

std::vector<std::string> spoken_words(std::string_view s) { return w2_words(s); }

}  // namespace answer
