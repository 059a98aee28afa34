// snapshot_rules.h: rules that the snapshot export and merge share with the resume script.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/detail/sqlite.h"
#include "store/store.h"

namespace store::detail {

// The time of a script that has none.
inline constexpr std::string_view no_time = "1970-01-01 00:00:00";

// The output languages a received value may set: "en", "hi", "es", "fr" or "auto".
bool is_output_language(std::string_view language);

// The setting "teaching_source_end_{page}_{mode}" as a decimal integer with an optional sign; none
// when it is missing or holds anything else.
Result<std::optional<std::int64_t>> read_source_end(LibraryDb& db, std::int64_t page_id, std::string_view mode);

// A stored script with its page: the columns ordinal, page id, mode, text and time (never null).
struct ScriptRow {
    std::int64_t ordinal = 0;
    std::int64_t page_id = 0;
    std::string mode;
    std::string text;
    std::string updated_at;
};
Result<ScriptRow> read_script_row(Statement& stmt);

}  // namespace store::detail
