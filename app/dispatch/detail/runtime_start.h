// runtime_start.h: the pieces of `start_runtime` that decide where a study session lives and what it
// is started from: the account-id rule, the start record's defaults and the resource search.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/dispatch.h"

namespace app::detail {

// The voice runtime's package folder, found like the models; the library inside it is this
// platform's (`models::runtime_prefix`, `models::runtime_library`), as the model manifest installs it.
inline constexpr std::string_view voice_runtime_package = "models/onnxruntime-1.24.4";

// Exactly 36 bytes: hyphens at 8, 13, 18 and 23, hexadecimal digits of either case elsewhere.
bool is_valid_account_id(std::string_view id);

// The start record for a data folder: library and audio there, the models by their relative paths,
// the public API with `api_key`, and the fixed starting values. Touches no file.
RuntimeConfig default_runtime_paths(const std::filesystem::path& data_folder, std::string api_key,
                                    std::string_view public_api_base);

// The folders a resource is looked for under, in order: `base`, the working folder (an empty path
// when it cannot be told), then the program file and every folder above it, nearest first.
std::vector<std::filesystem::path> resource_roots(const std::filesystem::path& base,
                                                  const RuntimeStartSettings& settings);

// The first root joined with `relative` that exists (a file or a folder); `relative` itself when
// none does. Never fails and changes nothing.
std::filesystem::path resolve_resource_path(const std::filesystem::path& relative, const std::filesystem::path& base,
                                            const RuntimeStartSettings& settings);

}  // namespace app::detail
