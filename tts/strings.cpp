/*
 * Builds new strings in one pass from left to right, by replacing a substring or by joining words.
 */
#include "tts/detail/strings.h"

namespace tts::detail {

// `from` must not be empty, or find would return the same position endlessly. Inserted text is not
// searched again.
std::string replace_every(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, copied)) {
        out.append(text.substr(copied, at - copied));
        out += to;
        copied = at + from.size();
    }
    out.append(text.substr(copied));
    return out;
}

std::string join_with_spaces(const std::vector<std::string>& words) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) out += ' ';
        out += words[i];
    }
    return out;
}

}  // namespace tts::detail
