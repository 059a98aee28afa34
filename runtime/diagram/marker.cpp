/*
 * Separates prose from the diagram object that follows an "@@DIAGRAM" marker and prepares that
 * object for use. While text arrives in pieces, the holdback function tells how much of it is
 * certainly prose; the split function then cuts the text at the marker and picks out the balanced
 * object. Parsing reads such an object as JSON and passes it to the normaliser. The anchor matcher
 * finds the sentence a diagram belongs to by shared words, and the clipper bounds the text fields.
 * The functions share only the marker constant and keep nothing between calls.
 */
#include "runtime/diagram/diagram.h"

#include <algorithm>

#include "base/text.h"
#include "runtime/diagram/detail/json_text.h"

namespace diagram {

namespace {

constexpr std::string_view marker = "@@DIAGRAM";

// The length of the balanced object that starts at text[0] == '{', or none when the text ends first.
// Quotes and backslashes count only inside strings; single quotes mean nothing.
std::optional<std::size_t> balanced_object_length(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}') {
            // The text must start with "{", or this unsigned count would wrap below zero on a
            // leading "}". In {"a":"}"} the brace inside the string is not counted, so the length
            // is 9.
            if (--depth == 0) return i + 1;
        }
    }
    return std::nullopt;
}

bool is_word_char(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return base::text::is_alphabetic(c) || base::text::is_numeric(c);
}

// Lower-cased words of at least three UTF-8 bytes, cut at every character that is no letter or digit.
std::vector<std::string> anchor_words(std::string_view text) {
    std::vector<std::string> words;
    std::size_t start = 0;
    std::size_t pos = 0;
    auto flush = [&](std::size_t end) {
        // The length is measured in bytes before lower-casing, so "of" is dropped but a single
        // three-byte letter is kept.
        if (end - start >= 3) words.push_back(base::text::to_lower(text.substr(start, end - start)));
    };
    while (pos < text.size()) {
        const std::size_t at = pos;
        if (!is_word_char(base::text::next_scalar(text, pos))) {
            // next_scalar has already moved `pos` past the separator, so the word ends at `at` and
            // the next one starts at `pos`.
            flush(at);
            start = pos;
        }
    }
    // The last word has no separator after it. When the text ends in one, this flush sees length 0
    // and adds nothing.
    flush(pos);
    return words;
}

bool is_control_char(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

// Without a marker the text comes back unchanged. With one, the prose loses its trailing white
// space even when no complete object follows, and whatever comes after the object is dropped.
MarkerSplit split_diagram_marker(std::string_view text) {
    const std::size_t at = text.find(marker);
    if (at == std::string_view::npos) return {std::string(text), std::nullopt};

    MarkerSplit split{std::string(base::text::trim_end(text.substr(0, at))), std::nullopt};
    const std::string_view rest = text.substr(at + marker.size());
    const std::size_t brace = rest.find('{');
    if (brace == std::string_view::npos) return split;
    const std::string_view object = rest.substr(brace);
    if (auto length = balanced_object_length(object)) split.object = std::string(object.substr(0, *length));
    return split;
}

// Returns how many leading bytes can be passed on now. "Hi @@DI" has 7 bytes and its last 4 could
// begin a marker, so the answer is 3.
std::size_t diagram_marker_holdback(std::string_view text) noexcept {
    const std::size_t at = text.find(marker);
    if (at != std::string_view::npos) return at;
    // A marker may be arriving across pieces: hold back the longest tail that could begin one.
    for (std::size_t k = std::min(marker.size() - 1, text.size()); k > 0; --k) {
        if (text.substr(text.size() - k) == marker.substr(0, k)) return text.size() - k;
    }
    return text.size();
}

std::optional<DiagramSpec> parse_diagram_json(std::string_view text) {
    auto value = detail::read_json_value(text);
    if (!value) return std::nullopt;
    return normalize_diagram_spec(*value);
}

std::optional<std::size_t> match_anchor_sentence(std::span<const std::string> sentences,
                                                 std::optional<std::string_view> anchor) {
    if (!anchor) return std::nullopt;
    const std::vector<std::string> wanted = anchor_words(*anchor);
    if (wanted.empty() || sentences.empty()) return std::nullopt;

    double best_share = 0.0;
    std::size_t best_index = 0;
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        std::vector<std::string> words = anchor_words(sentences[i]);
        // binary_search needs sorted words. `wanted` keeps its duplicates, so a word repeated in
        // the anchor weighs twice in both the hits and the total.
        std::sort(words.begin(), words.end());
        std::size_t hits = 0;
        for (const std::string& word : wanted) {
            if (std::binary_search(words.begin(), words.end(), word)) ++hits;
        }
        const double share = static_cast<double>(hits) / static_cast<double>(wanted.size());
        // Only a strictly better share replaces the best, so the earliest sentence wins a tie.
        if (share > best_share) {
            best_share = share;
            best_index = i;
        }
    }
    // Half of the anchor's words must be found: 2 of 4 is enough, 1 of 3 is not. Below that,
    // best_index means nothing.
    if (best_share >= 0.5) return best_index;
    return std::nullopt;
}

std::optional<std::string> clip_text_value(const Json* value, std::size_t limit) {
    if (value == nullptr || !value->is_string() || limit == 0) return std::nullopt;
    const std::string_view trimmed = base::text::trim(value->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;

    std::string out;
    out.reserve(trimmed.size());
    std::size_t count = 0;
    std::size_t cut = std::string::npos;  // where the text ends when it is over-long
    for (std::size_t pos = 0; pos < trimmed.size();) {
        const std::size_t at = pos;
        const char32_t c = base::text::next_scalar(trimmed, pos);
        // Control characters are removed, not replaced, and do not count towards the limit: a line
        // feed between two words joins them.
        if (is_control_char(c)) continue;
        // The cut falls before the character that reaches the limit, to leave room for the
        // ellipsis. With limit 5, "abcdefg" becomes "abcd…", while "abcde" stays whole because the
        // count never passes 5.
        if (++count == limit) cut = out.size();
        out.append(trimmed.substr(at, pos - at));
    }
    // Nothing but control characters counts as empty, so a required field made of them is missing.
    if (count == 0) return std::nullopt;
    if (count > limit) {
        out.resize(cut);
        out += "\u2026";
    }
    return out;
}

}  // namespace diagram
