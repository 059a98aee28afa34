// commands.h: helpers shared by the command bodies and the dispatcher.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/dispatch/dispatch.h"
#include "store/snapshot.h"

namespace app::detail {

// How an unexpected failure reads after "Background task failed: " and similar prefixes.
std::string failure_description(std::exception_ptr failure);

// Section rows as the items a command answers (the outline list, a downloaded book's outline):
// the same four values in the same order. Defined with the import bodies.
std::vector<store::SyncSection> rows_to_result_items(std::span<const store::BookSection> rows);

// The `cloud_resume_checkpoint` answer for one book, as a JSON value ({page, script, sentence_index}).
base::Result<nlohmann::json> resume_checkpoint(store::LibraryDb& db, std::int64_t book_id);

}  // namespace app::detail
