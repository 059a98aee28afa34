// modes.h: the twelve narration modes, the words that name them, the rules that differ per mode,
// and choosing the narrator's voice by its id. Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "answer/study_style.h"
#include "base/result.h"

namespace tts {
struct TtsEngine;
}

namespace narration {

// The value is the index into answer::narration_mode_ids; threads, effects and prompt builders pass
// the value, the library stores the id.
enum class NarrationMode : std::uint8_t {
    BriefPageV3,
    StoryRetellingV2,
    DetailedPageV1,
    Casual,
    KeyPoints,
    Deep,
    Example,
    Plain,
    Exam,
    RevisionV1,
    Quiz,
    AnalogyBreakdownV1,
};

inline constexpr std::size_t narration_mode_count = 12;
static_assert(answer::narration_mode_ids.size() == narration_mode_count);

// Where an optional mode is kept in one byte, this value means "no mode".
inline constexpr std::uint8_t no_narration_mode = 255;

// The stored identifier ("casual" for Casual): a view into the static table, never allocated.
std::string_view mode_id(NarrationMode mode);
// The mode of a byte value 0 to 11; none for 255 and every other value.
std::optional<NarrationMode> narration_mode_from_value(std::uint8_t value);

// A stored or requested mode word: exact, case-sensitive, untrimmed. Aliases come first, so
// "casual" is BriefPageV3; Casual comes only from callers holding the value itself. Unlike
// answer::parse_study_mode, which forgives any style word, an unknown word here is no mode.
std::optional<NarrationMode> parse_narration_mode(std::string_view word);

// ---- Rules that differ per mode ----

enum class PreparationUnit { LessonUnit, Page };
// BriefPageV3 and StoryRetellingV2 prepare a lesson unit (page range) at a time; the rest a page.
PreparationUnit preparation_unit(NarrationMode mode);
// Every mode but the story retelling builds the page's local diagrams ahead of narration.
bool builds_local_diagrams_ahead(NarrationMode mode);
// The page prompt honours the learner's "starting from zero" option only for BriefPageV3,
// DetailedPageV1, Casual and AnalogyBreakdownV1.
bool honours_starting_from_zero(NarrationMode mode);
// The story retelling's page prompt carries no teaching style block.
bool uses_teaching_style(NarrationMode mode);

inline constexpr std::uint8_t teacher_style = 1;
inline constexpr std::uint8_t storyteller_style = 2;
// The speaking style of a prepared sentence's audio: the storyteller for the story retelling or a
// book whose title reads as a story, else the teacher.
std::uint8_t sentence_audio_style(NarrationMode mode, bool title_reads_as_story);

// ---- Voice ----

// Sets the engine's voice by id ("hf_alpha" is voice 4). An unknown id fails with
// "unknown voice {id}" and leaves the engine as it was.
base::Result<void> select_voice_by_id(tts::TtsEngine& engine, std::string_view voice_id);

}  // namespace narration
