// phonemize.h: the steps of the English phonemizer, exposed for its tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tts/text_front_end.h"

namespace tts::detail {

struct EnglishToken {
    enum class Kind { Word, Punctuation };
    Kind kind = Kind::Word;
    std::string text;  // the word, or one of ! , . : ; ? and the em dash
    bool operator==(const EnglishToken&) const = default;
};

std::vector<EnglishToken> tokenize_english(std::string_view text);

// Lexicon, then derived forms (acronyms, spelling variants, inflections, hyphen parts, compounds),
// then letter-to-sound. Intermediate results may hold spaces between symbols.
std::string phonemize_word(const PronunciationLexicon& lexicon, std::string_view word);
std::string spell_letters(const PronunciationLexicon& lexicon, std::string_view word);
std::vector<std::string> spelling_variants(std::string_view word);
std::optional<std::string> phonemize_inflected(const PronunciationLexicon& lexicon, std::string_view word);
std::optional<std::string> phonemize_compound(const PronunciationLexicon& lexicon, std::string_view word);

// Last-resort spelling rules for a lower-case word; symbols separated by single spaces, no stress.
std::string letter_to_sound(std::string_view word);

}  // namespace tts::detail
