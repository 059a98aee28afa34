// summaries.h: what the tutor model writes about more than one page: the whole-book overview (with a
// proposed title and category, cached per book and narration language), the recap of a completed
// page range (made from its cached narration scripts), and a lesson's key points (cached per book,
// range and language).
//
// Blocking, on the caller's thread and library connection. The overview's request is registered
// with the narration context, so pausing or cancelling narration work cancels it; the recap's
// requests end when the caller's flag is raised; the key points' requests cannot be cancelled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "runtime/narration/context.h"
#include "runtime/narration/modes.h"
#include "store/store.h"

namespace narration {

// The overview reply as the model is asked to write it.
struct DocumentOverview {
    std::string title;     // trimmed; empty when missing or not a string
    std::string category;  // likewise
    std::string overview;  // likewise
    std::vector<std::string> key_points;  // the first seven non-blank strings, trimmed
    bool operator==(const DocumentOverview&) const = default;
};

inline constexpr std::size_t overview_sample_chars = 32000;
inline constexpr std::size_t overview_key_points = 7;
inline constexpr std::string_view no_readable_text_overview = "This document has no readable text yet.";

// The JSON object text of an overview reply; none when it does not parse as JSON.
std::optional<DocumentOverview> parse_overview_json(std::string_view json_text);
// The reply from its first "{" to its last "}" read as an overview; when that gives no overview text,
// the whole reply (trimmed) is the overview and the other fields are empty.
DocumentOverview read_overview_reply(std::string_view reply);
// The overview, then "\n\nKey ideas\n" and one "• {point}" line per key point when there are any.
std::string overview_text(const DocumentOverview& overview);

// The book's overview in its narration language: the cached one, or a new one that is stored as the
// book's overview (its proposed title and category adopted where the store allows) and cached.
// Nothing, and no error, when narration work was cancelled or moved on (the generation is no longer
// `generation`, by default the one the call began under); a pause only holds the request back.
base::Result<std::optional<std::string>> document_overview(NarrationContext& context, store::LibraryDb& db,
                                                           std::int64_t book_id,
                                                           std::optional<std::uint64_t> generation = std::nullopt);

// A recap is reduced at most this many rounds before its final request.
inline constexpr std::size_t recap_reduce_rounds = 6;
inline constexpr std::size_t recap_page_chars = 600;
inline constexpr std::size_t recap_reply_chars = 1500;

// A short recap of pages first..last from the mode's stored scripts; empty, with no request, when
// none of those pages has one (nothing was narrated to recap). "The tutor's reply was cut short."
// once `cancel` has ended a request.
base::Result<std::string> generate_study_recap(NarrationContext& context, store::LibraryDb& db, std::int64_t book_id,
                                               std::int64_t first, std::int64_t last, NarrationMode mode,
                                               const llm::CancelFlag& cancel);

inline constexpr std::size_t key_points_text_chars = 24000;
inline constexpr std::size_t max_key_points = 6;

// Three to six key points of the pages first..last (the cached list when there is one). "Invalid
// lesson range" when first is below 1 or last below first; an empty list, not cached, when the pages
// hold no text or the reply holds no array of strings.
base::Result<std::vector<std::string>> generate_lesson_key_points(NarrationContext& context, store::LibraryDb& db,
                                                                  std::int64_t book_id, std::int64_t first,
                                                                  std::int64_t last);

}  // namespace narration
