// strings.h: small text helpers shared by the front end's files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tts::detail {

// Every occurrence of `from` (not empty) replaced by `to`, left to right, without overlap.
std::string replace_every(std::string_view text, std::string_view from, std::string_view to);

// The words joined by single spaces.
std::string join_with_spaces(const std::vector<std::string>& words);

}  // namespace tts::detail
