// embedded.h: the manifest bytes that the build generates from models.manifest.json.in.
#pragma once

#include <cstddef>

namespace app::models::detail {
extern const unsigned char embedded_manifest_bytes[];
extern const std::size_t embedded_manifest_size;
}  // namespace app::models::detail
