// text_front_end.h: turns written text into what the voice reads. Pure functions of their
// arguments; the few compiled patterns are built once on first use and shared read-only.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tts {

// Cuts a text into trimmed, non-empty sentences at . ! ? and the Devanagari dandas, keeping
// abbreviations, initials and references such as "Fig. 3" inside their sentence.
std::vector<std::string> split_sentences(std::string_view text);

// The sentences of split_sentences one at a time, for a text too long to cut whole before speaking:
// the next one from `pos` (a place where split_sentences cuts, 0 at first), with `pos` moved past it;
// none at the end. With `max_bytes`, a run without a sentence end is cut after its last blank within
// that many bytes (at the limit when it has none), so no step reads further than that.
std::optional<std::string> next_sentence(std::string_view text, std::size_t& pos, std::size_t max_bytes = 0);

// Cuts one sentence into chunks of whole words joined by single spaces: a chunk closes after a word
// ending in , : ; or an em dash once it has `min_words`, and always at `max_words`; a short tail of
// one or two words joins the chunk before it.
std::vector<std::string> split_phrases(std::string_view text, std::size_t min_words, std::size_t max_words);

// Rewrites mathematical, scientific and technical notation of an English text as plain words.
// Spaces left by the rewrites are kept as they fall (the output is not trimmed or collapsed).
std::string normalize_speech_notation(std::string_view text);

// Whether a text holds notation that marks its audio as notation speech. Narrower than the
// normaliser, which runs on every English text regardless.
bool needs_speech_notation(std::string_view text);

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using PhonemeMap = std::unordered_map<std::string, std::string, StringHash, std::equal_to<>>;

// One English pronunciation lexicon (US or GB). Immutable once built.
struct PronunciationLexicon {
    PhonemeMap words;      // word as written in the lexicon -> phoneme symbols without separators
    PhonemeMap overrides;  // lower-case word -> phonemes, consulted before `words`
};

// Reads the lexicon line format: "word" SPACE symbol (SPACE symbol)*, one entry per line. Malformed
// lines are skipped; the first line for a word wins.
PronunciationLexicon parse_lexicon(std::string_view text);

// The phoneme string of an English text (already through normalize_speech_notation): words separated
// by single spaces, with ! , . : ; ? and the em dash attached to the word before them.
std::string phonemize_english(const PronunciationLexicon& lexicon, std::string_view text);

}  // namespace tts
