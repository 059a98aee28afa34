// requests.h: what a learner's utterance asks for, by fixed word and phrase lists (no model).
// Pure functions, safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace answer {

enum class RequestKind : std::uint8_t { Explain, Example, Simpler, Definition, Context, NextSection, Repeat, General };
const char* to_string(RequestKind k);

struct SpokenRequest {
    std::string text;
    RequestKind kind = RequestKind::General;
    friend bool operator==(const SpokenRequest&, const SpokenRequest&) = default;
};

// Nothing but Unicode White_Space, or empty.
bool is_blank(std::string_view text);

// Lower-cases, turns every character that is not alphabetic, numeric or the ASCII apostrophe into a
// space, and joins the words with single spaces.
std::string normalize_utterance(std::string_view text);

RequestKind classify_spoken_request(std::string_view text);

// The utterance asks to move narration somewhere (a page, chapter, section, topic or passage).
bool parse_seek_request(std::string_view text);
// The utterance only declines ("no thanks", "not now").
bool is_decline(std::string_view text);
// The utterance asks to save a note.
bool is_note_request(std::string_view text);
// The utterance only agrees or asks to go on.
bool is_affirmation(std::string_view text);
// Words spelled letter by letter ("C A T" gives "CAT"), in order.
std::vector<std::string> spelled_letters(std::string_view text);
// One of heart, plant_cell, animal_cell, neuron, nephron, eye, flower.
std::optional<std::string> reference_diagram_topic(std::string_view text);
// Takes lower-cased text: the utterance asks for a picture.
bool wants_diagram(std::string_view lowercased);

// Phrase lists the tutor answer searches for in the lower-cased question.
inline constexpr std::array<std::string_view, 6> definition_phrases = {
    "exact wording", "exact text", "word for word", "quote the", "what does the book say", "definition"};
inline constexpr std::array<std::string_view, 8> deeper_phrases = {
    "go deeper", "explain more", "more detail", "in detail", "still don't", "still dont", "still do not",
    "still confused"};
inline constexpr std::array<std::string_view, 2> knowledge_phrases = {"i know", "i already know"};
inline constexpr std::string_view accepted_offer_text = "Yes, please explain the topics you just offered.";
bool contains_any(std::string_view text, std::span<const std::string_view> phrases);

// Keywords of a lower-cased question: runs of letters and digits of at least 3 characters, minus stop words.
std::vector<std::string> question_keywords(std::string_view lowercased);
// Runs of letters, digits and apostrophes, case kept.
std::vector<std::string> spoken_words(std::string_view text);

}  // namespace answer
