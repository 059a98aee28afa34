// pipeline.h: the stages of the synthesis pipeline shared by synthesis, streaming speech and speech
// in the narration language, exposed for their tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "tts/engine.h"

namespace tts::detail {

inline constexpr std::size_t max_chunk_ids = 510;
inline constexpr std::int64_t space_id = 16;

inline bool is_raised(const CancelFlag& flag) { return flag && flag->load(std::memory_order_relaxed); }

// [begin, end) of each model run: at most 510 ids, cut just after the last space id of the window.
std::vector<std::pair<std::size_t, std::size_t>> chunk_bounds(std::span<const std::int64_t> ids);

// Both ends ramp linearly from 0 over min(sample_rate / 200, count / 2) samples.
void apply_edge_fades(std::vector<float>& samples, std::uint32_t sample_rate);
// Three recirculating taps at 13, 21 and 34 ms, mixed in with weight `mix`.
void apply_room_echo(std::vector<float>& samples, std::uint32_t sample_rate, float mix);
// 100 ms of silence and 140 ms of breath; empty when the breath is empty.
std::vector<float> inter_chunk_gap(std::uint32_t sample_rate, float breath_db, std::uint64_t seed);

struct ChunkSink {
    std::function<void(std::vector<float>)> gap;
    std::function<void(std::vector<float>)> chunk;
};

// Runs the voice model over every chunk of `ids` and shapes each chunk's audio. The caller holds the
// engine's session lock. Stops before a chunk once `cancel` is raised; a chunk's audio reaches the
// sink only while `cancel` is clear, its gap whatever the flag (the sink may check it itself).
base::Result<void> run_chunks(TtsEngine& engine, std::span<const std::int64_t> ids, const StyleProsody& prosody,
                              std::string_view rest_text, std::int64_t voice, const CancelFlag& cancel,
                              std::chrono::steady_clock::time_point started, const ChunkSink& sink);

// The speaker value fed to the model for a language: the effective voice's index, 0 when none.
std::int64_t speaker_for(const TtsEngine& engine, std::string_view language_code);

}  // namespace tts::detail
