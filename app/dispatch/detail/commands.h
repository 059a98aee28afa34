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

// The voice table, in the order the front end lists it.
struct Voice {
    std::string_view id;
    int speaker;
    std::string_view label;
};
std::span<const Voice> voice_table();

// The `cloud_resume_checkpoint` answer for one book, as a JSON value ({page, script, sentence_index}).
base::Result<nlohmann::json> resume_checkpoint(store::LibraryDb& db, std::int64_t book_id);

}  // namespace app::detail
