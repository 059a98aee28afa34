// stand_in_models.h: tiny ONNX models with the input and output names of the real voice and
// pronunciation models, built in code for tests and benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tts::testing {

// Samples each model id yields: "waveform" is [1, (n + 2) * voice_samples_per_id] for n chunk ids,
// the values (id * speed + voice) * 0.001 + floor tiled. A longer `samples_per_id` gives a sentence
// a spoken length, and a `floor` above 0 makes every sample of a clip audible, boundaries included,
// for tests that act while one plays or time when one starts.
inline constexpr std::int64_t voice_samples_per_id = 100;
std::string make_voice_stand_in(std::int64_t samples_per_id = voice_samples_per_id, float floor = 0.0f);

// "best" repeats every input id (plus its pad flag) three times, so the model "predicts" the
// output symbol whose id equals each input id.
std::string make_pronunciation_stand_in();

std::vector<std::uint8_t> as_bytes(const std::string& s);

// The ONNX Runtime library unpacked from the npm tarball.
std::string ort_library_path();

}  // namespace tts::testing
