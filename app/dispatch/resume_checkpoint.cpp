// The resume checkpoint: the saved reading position and the page script a second device can
// continue from, written as a JSON value so its keys come out in ascending order.
//
// The resume script is read here from the store's page-script reads until the store offers the
// snapshot's own resume-script read; the script table keeps no write time yet, so the script's
// time is the store's "no time" text.
#include <charconv>

#include <nlohmann/json.hpp>

#include "app/dispatch/detail/commands.h"

namespace app::detail {
namespace {

constexpr std::string_view no_script_time = "1970-01-01 00:00:00";

std::optional<std::int64_t> parse_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

base::Result<std::optional<nlohmann::json>> resume_script_value(store::LibraryDb& db, std::int64_t book_id,
                                                                const store::ReadingPosition& position) {
    const auto summary = TRY(store::get_book_summary(db, book_id));
    const std::string mode = summary && summary->mode ? *summary->mode : "brief_page_v3";
    auto page_id = store::find_page_id(db, book_id, position.page_ordinal);
    if (!page_id) {
        if (store::is_no_row(page_id.error())) return std::optional<nlohmann::json>();
        return page_id.error();
    }
    const std::string key = TRY(store::qualify_key_for_page(db, *page_id, mode));
    // Refusals and outdated teaching scripts read as none.
    const auto text = TRY(store::get_page_script(db, *page_id, key));
    if (!text) return std::optional<nlohmann::json>();
    std::vector<std::string> sentences = TRY(store::get_script_sentences(db, *page_id, key));
    if (sentences.empty()) return std::optional<nlohmann::json>();

    const std::string language = TRY(store::get_book_output_language(db, book_id));
    const std::uint32_t revision = TRY(store::get_teaching_revision(db, *page_id, key));
    const auto source_end_setting =
        TRY(store::get_setting(db, "teaching_source_end_" + std::to_string(*page_id) + "_" + key));
    const auto source_end = source_end_setting ? parse_decimal(*source_end_setting) : std::nullopt;

    nlohmann::json script = nlohmann::json::object();
    script["language_preference"] = language;
    script["teaching_revision"] = revision;
    script["source_end"] = source_end ? nlohmann::json(*source_end) : nlohmann::json(nullptr);
    script["page_ordinal"] = position.page_ordinal;
    script["mode"] = key;
    script["text"] = *text;
    script["sentences"] = std::move(sentences);
    script["updated_at"] = no_script_time;
    return std::optional<nlohmann::json>(std::move(script));
}

}  // namespace

base::Result<nlohmann::json> resume_checkpoint(store::LibraryDb& db, std::int64_t book_id) {
    nlohmann::json out = nlohmann::json::object();
    out["page"] = nullptr;
    out["script"] = nullptr;
    out["sentence_index"] = nullptr;
    const auto position = TRY(store::get_position(db, book_id));
    if (!position) return out;
    out["page"] = position->page_ordinal;
    out["sentence_index"] = position->sentence_index;
    if (auto script = TRY(resume_script_value(db, book_id, *position))) out["script"] = std::move(*script);
    return out;
}

}  // namespace app::detail
