// archive_path.h: where an archive entry may be written inside the folder it is unpacked into.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace app::models::detail {

// The entry's name as a path relative to the unpack folder, with "/" and "\" both separators, "."
// parts dropped and each ".." taking back the part before it; empty when it names the top itself. None
// when the name is empty, holds NUL, is absolute, starts with a drive ("C:") or climbs above the top.
std::optional<std::filesystem::path> safe_relative_path(std::string_view name);

}  // namespace app::models::detail
