// The sentence clip writer with its file step replaceable, so a test can fail it between the write
// and the rename.
#pragma once

#include <filesystem>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace narration::detail {

// The whole file: header and samples.
std::string encode_wav_f32(std::uint32_t sample_rate, std::span<const float> samples);

// Writes `bytes` under `temporary`, then renames it to `final_path` (base::write_file_atomically).
using AtomicFileWriter = std::function<base::Result<void>(
    const std::filesystem::path& temporary, std::string_view bytes, const std::filesystem::path& final_path)>;

base::Result<void> write_wav_f32_with(const std::filesystem::path& path, std::uint32_t sample_rate,
                                      std::span<const float> samples, const AtomicFileWriter& writer);

}  // namespace narration::detail
