// sentence_wav.h: the audio cache's sentence clips: mono 32-bit float WAV files in the extensible
// layout (a 68-byte header, then the samples, little-endian). Thread-safe: no shared state; each clip
// is written by one thread, under a temporary name renamed into place, so a reader never sees half
// a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "base/result.h"

namespace narration {

inline constexpr std::size_t WAV_HEADER_BYTES = 68;

struct WavClip {
    std::vector<float> samples;
    std::uint32_t sample_rate = 0;
};

// Replaces any file of that name. Errors: "creating audio cache {path}" with the cause beneath.
base::Result<void> write_wav_f32(const std::filesystem::path& path, std::uint32_t sample_rate,
                                 std::span<const float> samples);

// Takes only what write_wav_f32 makes, in either float layout: format tag 3, or the extensible tag
// with the IEEE float sub-format; mono, 32 bits, a rate above 0, whole samples inside the file.
// Errors: "opening audio cache {path}" with the cause beneath.
base::Result<WavClip> read_wav_f32(const std::filesystem::path& path);

}  // namespace narration
