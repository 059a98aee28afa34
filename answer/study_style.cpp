/*
 * Turns a free-form style word into a narration mode id, and that id into its index. The word is
 * trimmed and lower-cased, looked up whole in exact_words, then searched for the fragments in
 * word_parts, and falls back to one fixed mode if neither knows it. Every input, the empty one
 * included, therefore gives a mode.
 */
#include "answer/study_style.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/text.h"

namespace answer {
namespace {

using Entry = std::pair<std::string_view, std::string_view>;

// The left side must be lower case and without outer spaces to be found; the right side must be an
// id in narration_mode_ids for parse_study_mode to find its index.
constexpr Entry exact_words[] = {
    {"exam", "exam"},
    {"quiz", "quiz"},
    {"deep", "deep"},
    {"story", "story_retelling_v2"},
    {"brief", "brief_page_v3"},
    {"recap", "brief_page_v3"},
    {"pages", "detailed_page_v1"},
    {"plain", "plain"},
    {"casual", "brief_page_v3"},
    {"analogy", "analogy_breakdown_v1"},
    {"example", "example"},
    {"brief_v2", "brief_page_v3"},
    {"detailed", "detailed_page_v1"},
    {"revision", "revision_v1"},
    {"key_points", "key_points"},
    {"revision_v1", "revision_v1"},
    {"brief_page_v3", "brief_page_v3"},
    {"story_analogy", "analogy_breakdown_v1"},
    {"detailed_page_v1", "detailed_page_v1"},
    {"brief_document_v1", "brief_page_v3"},
    {"story_retelling_v1", "story_retelling_v2"},
    {"story_retelling_v2", "story_retelling_v2"},
    {"analogy_breakdown_v1", "analogy_breakdown_v1"},
};

// First match wins.
constexpr Entry word_parts[] = {
    {"live_tutor", "brief_page_v3"}, {"live tutor", "brief_page_v3"}, {"analog", "analogy_breakdown_v1"},
    {"breakdown", "analogy_breakdown_v1"}, {"brief", "brief_page_v3"}, {"recap", "brief_page_v3"},
    {"story", "story_retelling_v2"}, {"casual", "brief_page_v3"}, {"detail", "detailed_page_v1"},
    {"page", "detailed_page_v1"}, {"plain", "plain"}, {"simple", "plain"}, {"example", "example"},
    {"exam", "exam"}, {"revis", "revision_v1"}, {"quiz", "quiz"}, {"key", "key_points"}, {"deep", "deep"},
};

constexpr std::string_view fallback_mode = "detailed_page_v1";

}  // namespace

// The returned view points at the string literals in the tables, not at the argument or the local
// copy, so it stays valid. "Give examples" finds "example", which stands before "exam" because it
// contains it.
std::string_view normalize_study_style(std::string_view word) {
    std::string prepared = base::text::to_lower(base::text::trim(word));
    for (const auto& [exact, mode] : exact_words)
        if (prepared == exact) return mode;
    for (const auto& [part, mode] : word_parts)
        if (prepared.find(part) != std::string::npos) return mode;
    return fallback_mode;
}

std::uint8_t parse_study_mode(std::string_view word) {
    std::string_view id = normalize_study_style(word);
    auto it = std::find(narration_mode_ids.begin(), narration_mode_ids.end(), id);
    // Index 2 is "detailed_page_v1", the same mode as fallback_mode; the two must change together.
    if (it == narration_mode_ids.end()) return 2;
    return static_cast<std::uint8_t>(it - narration_mode_ids.begin());
}

}  // namespace answer
