// archive_path.h: where an archive entry may be written inside the folder it is unpacked into, and
// where an asset may be installed inside the models folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "app/records/records.h"
#include "base/result.h"

namespace app::models::detail {

// The entry's name as a path relative to the unpack folder, with "/" and "\" both separators, "."
// parts dropped and each ".." taking back the part before it; empty when it names the top itself. None
// when the name is empty, holds NUL, is absolute, starts with a drive ("C:") or climbs above the top.
std::optional<std::filesystem::path> safe_relative_path(std::string_view name);

// The asset's dest as a path inside the models folder, after checking that its id is a plain name
// (it names the part file and the staging folder) and its dest stays inside: an empty, absolute or
// climbing dest is refused with the manifest's own text.
base::Result<std::filesystem::path> asset_target(const Asset& asset);

}  // namespace app::models::detail
