// json_text.h: the JSON texts the diagram code measures and reads, shared by its .cpp files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace diagram::detail {

// Compact text with byte-ordered keys, shortest doubles with ".0", raw UTF-8 and lower-case \u00xx
// escapes: the form in which specs are stored.
std::string compact_json_text(const nlohmann::json& value);

// Exactly one JSON value nested less than 128 deep, with only JSON white space after it. A byte-order
// mark, invalid UTF-8 or a number no double can hold makes the text unreadable.
std::optional<nlohmann::json> read_json_value(std::string_view text);

}  // namespace diagram::detail
