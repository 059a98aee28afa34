// keys.h: the setting keys the store reads, writes and deletes. A key is a stem followed by ids in
// decimal; the stems are kept here so that every operation spells them alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace store::detail::keys {

// Per book (followed by the book id).
inline constexpr std::string_view book_output_language = "book_output_language_";
inline constexpr std::string_view book_source_language = "book_source_language_";
inline constexpr std::string_view book_title_user = "book_title_user_";
inline constexpr std::string_view ai_outline_pending = "ai_outline_pending_v1_";
inline constexpr std::string_view source_outline = "source_outline_v2_";
inline constexpr std::string_view full_document_overview = "full_document_overview_v3_";
inline constexpr std::string_view study_plan_from_zero = "study_plan_from_zero_";
inline constexpr std::string_view study_foundation_cache = "study_foundation_cache_v1_";

// Per page (followed by the page id, "_" and a qualified mode key).
inline constexpr std::string_view teaching_revision = "teaching_revision_";
inline constexpr std::string_view teaching_source_end = "teaching_source_end_";
inline constexpr std::string_view study_content_prompt = "study_content_prompt_v3_";
// Per page, followed by the page id only.
inline constexpr std::string_view brief_content_prompt = "brief_content_prompt_v5_";

// stem + id, for example "book_title_user_12".
inline std::string with_id(std::string_view stem, std::int64_t id) {
    std::string key(stem);
    key += std::to_string(id);
    return key;
}

// stem + page id + "_" + qualified mode key, for example "teaching_revision_42_deep@fr".
inline std::string with_page_and_mode(std::string_view stem, std::int64_t page_id, std::string_view mode_key) {
    std::string key = with_id(stem, page_id);
    key += '_';
    key += mode_key;
    return key;
}

// A stored key handed back to an operation that qualifies again must come out unchanged: a plain
// (English) key gets "@en", which qualification strips, instead of the page's own language.
inline std::string requalifiable(std::string_view key) {
    std::string out(key);
    if (key.find('@') == std::string_view::npos) out += "@en";
    return out;
}

}  // namespace store::detail::keys
