// study_style.h: narration modes and the one table that turns a style word into a mode.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace answer {

// The twelve narration mode ids, in index order.
inline constexpr std::array<std::string_view, 12> narration_mode_ids = {
    "brief_page_v3", "story_retelling_v2", "detailed_page_v1", "casual", "key_points", "deep",
    "example", "plain", "exam", "revision_v1", "quiz", "analogy_breakdown_v1"};

// Any word (a mode id, an alias, a plain word such as "story") to one of the mode ids.
std::string_view normalize_study_style(std::string_view word);
// The index (0 to 11) of the mode normalize_study_style gives.
std::uint8_t parse_study_mode(std::string_view word);

}  // namespace answer
