// Last-resort spelling rules: left to right, multi-letter patterns before single letters, nothing
// for what they cannot read. No stress marks.
#include <array>
#include <utility>

#include "tts/detail/phonemize.h"

namespace tts::detail {
namespace {

// Four-letter patterns first, then igh, then pairs, so the longest match wins.
constexpr std::array<std::pair<std::string_view, std::string_view>, 23> letter_patterns = {{
    {"tion", "ʃ ə n"}, {"sion", "ʒ ə n"}, {"ough", "ə f"}, {"igh", "I"},   {"ch", "ʧ"},    {"sh", "ʃ"},
    {"th", "θ"},       {"ph", "f"},       {"ng", "ŋ"},     {"ck", "k"},    {"qu", "k w"},  {"ee", "i"},
    {"ea", "i"},       {"oo", "u"},       {"ou", "aʊ"},    {"ow", "aʊ"},   {"oi", "ɔɪ"},   {"oy", "ɔɪ"},
    {"ai", "eɪ"},      {"ay", "eɪ"},      {"er", "ɜ ɹ"},   {"ar", "ɑ ɹ"},  {"or", "ɔ ɹ"},
}};

bool softens(std::string_view word, std::size_t next) {
    return next < word.size() && (word[next] == 'e' || word[next] == 'i' || word[next] == 'y');
}

std::string_view letter_sound(std::string_view word, std::size_t i) {
    static constexpr std::array<std::string_view, 26> sounds = {
        "æ", "b", "",  "d", "ɛ", "f", "", "h", "ɪ", "ʤ", "k", "l", "m",
        "n", "ɑ", "p", "",  "ɹ", "s", "t", "ʌ", "v", "w", "k s", "i", "z"};
    char c = word[i];
    if (c == 'c') return softens(word, i + 1) ? "s" : "k";
    if (c == 'g') return softens(word, i + 1) ? "ʤ" : "g";
    if (c >= 'a' && c <= 'z') return sounds[static_cast<std::size_t>(c - 'a')];
    return {};
}

}  // namespace

std::string letter_to_sound(std::string_view word) {
    std::string out;
    auto emit = [&](std::string_view phonemes) {
        if (phonemes.empty()) return;  // q, digits and other letters say nothing
        if (!out.empty()) out += ' ';
        out += phonemes;
    };
    std::size_t i = 0;
    while (i < word.size()) {
        bool matched = false;
        for (const auto& [pattern, phonemes] : letter_patterns) {
            if (word.compare(i, pattern.size(), pattern) == 0) {
                emit(phonemes);
                i += pattern.size();
                matched = true;
                break;
            }
        }
        if (matched) continue;
        emit(letter_sound(word, i));
        // Non-ASCII characters are skipped whole; their bytes never match a pattern.
        ++i;
    }
    return out;
}

}  // namespace tts::detail
