/*
 * Turns narration modes into the stored ids and back, answers the questions on which modes differ,
 * and sets the engine's voice index. A mode arrives either as a byte, checked against the mode
 * count, or as a word, looked up in the alias table and then among the ids. The rule functions
 * depend on their arguments alone, while voice selection writes to the engine passed in.
 */
#include "runtime/narration/modes.h"

#include <array>
#include <string>
#include <utility>

#include "tts/engine.h"

namespace narration {
namespace {

using Alias = std::pair<std::string_view, NarrationMode>;

// Consulted before the identifiers; first match wins.
constexpr std::array<Alias, 20> aliases{{
    {"brief", NarrationMode::BriefPageV3},
    {"recap", NarrationMode::BriefPageV3},
    {"casual", NarrationMode::BriefPageV3},
    {"brief_v2", NarrationMode::BriefPageV3},
    {"brief_page_v3", NarrationMode::BriefPageV3},
    {"brief_document_v1", NarrationMode::BriefPageV3},
    {"live_tutor", NarrationMode::BriefPageV3},
    {"live tutor", NarrationMode::BriefPageV3},
    {"live_tutor_v1", NarrationMode::BriefPageV3},
    {"story", NarrationMode::StoryRetellingV2},
    {"story_retelling_v1", NarrationMode::StoryRetellingV2},
    {"story_retelling_v2", NarrationMode::StoryRetellingV2},
    {"pages", NarrationMode::DetailedPageV1},
    {"detailed", NarrationMode::DetailedPageV1},
    {"detailed_page_v1", NarrationMode::DetailedPageV1},
    {"revision", NarrationMode::RevisionV1},
    {"revision_v1", NarrationMode::RevisionV1},
    {"analogy", NarrationMode::AnalogyBreakdownV1},
    {"story_analogy", NarrationMode::AnalogyBreakdownV1},
    {"analogy_breakdown_v1", NarrationMode::AnalogyBreakdownV1},
}};

}  // namespace

// Indexes the table unchecked, so the mode must be one of the enumerators; a raw byte has to pass
// narration_mode_from_value first.
std::string_view mode_id(NarrationMode mode) {
    return answer::narration_mode_ids[static_cast<std::size_t>(mode)];
}

// The bound is tested before the cast: 11 gives AnalogyBreakdownV1, 12 gives none.
std::optional<NarrationMode> narration_mode_from_value(std::uint8_t value) {
    if (value >= narration_mode_count) return std::nullopt;
    return static_cast<NarrationMode>(value);
}

// Not the inverse of mode_id for each mode: Casual's id "casual" comes back as BriefPageV3. Words
// are compared whole, so "story_analogy" passes over "story" and gives AnalogyBreakdownV1.
std::optional<NarrationMode> parse_narration_mode(std::string_view word) {
    for (const auto& [alias, mode] : aliases) {
        if (alias == word) return mode;
    }
    // Only words no alias took reach the identifiers, so "casual" never gives Casual here.
    for (std::size_t i = 0; i < narration_mode_count; ++i) {
        // The position in the id table is the mode's value, so both must keep the same order.
        if (answer::narration_mode_ids[i] == word) return static_cast<NarrationMode>(i);
    }
    return std::nullopt;
}

PreparationUnit preparation_unit(NarrationMode mode) {
    return mode == NarrationMode::BriefPageV3 || mode == NarrationMode::StoryRetellingV2 ? PreparationUnit::LessonUnit
                                                                                         : PreparationUnit::Page;
}

bool builds_local_diagrams_ahead(NarrationMode mode) { return mode != NarrationMode::StoryRetellingV2; }

// A mode added to the enum gets false here until it is listed, whereas the diagram and teaching
// style rules would give it true.
bool honours_starting_from_zero(NarrationMode mode) {
    switch (mode) {
        case NarrationMode::BriefPageV3:
        case NarrationMode::DetailedPageV1:
        case NarrationMode::Casual:
        case NarrationMode::AnalogyBreakdownV1:
            return true;
        default:
            return false;
    }
}

bool uses_teaching_style(NarrationMode mode) { return mode != NarrationMode::StoryRetellingV2; }

// Either condition is enough: DetailedPageV1 with a story title gives 2, without one 1.
std::uint8_t sentence_audio_style(NarrationMode mode, bool title_reads_as_story) {
    return mode == NarrationMode::StoryRetellingV2 || title_reads_as_story ? storyteller_style : teacher_style;
}

base::Result<void> select_voice_by_id(tts::TtsEngine& engine, std::string_view voice_id) {
    // Parsed before the engine is touched, so the early return leaves the previous voice index in
    // place.
    const std::optional<std::uint32_t> index = tts::parse_voice_id(voice_id);
    if (!index) return base::fail("unknown voice " + std::string(voice_id));
    engine.voice_index.store(static_cast<std::int32_t>(*index));
    return base::ok();
}

}  // namespace narration
