// commands.h: helpers shared by the command bodies and the dispatcher.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/dispatch/dispatch.h"

namespace app::detail {

// How an unexpected failure reads after "Background task failed: " and similar prefixes.
std::string failure_description(std::exception_ptr failure);

// The `cloud_resume_checkpoint` answer for one book, as a JSON value ({page, script, sentence_index}).
base::Result<nlohmann::json> resume_checkpoint(store::LibraryDb& db, std::int64_t book_id);

}  // namespace app::detail
