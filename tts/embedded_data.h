// embedded_data.h: the speech data compiled into the program (voice model configuration, English
// lexicons, pronunciation data and model). The bytes live for the whole process and never change, so
// any thread may read them.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "tts/engine.h"

namespace tts {

// The voice model's configuration document (UTF-8 JSON) with its phoneme vocabulary.
std::string_view voice_model_config();
// English lexicons in the line format of parse_lexicon.
std::string_view us_lexicon_text();
std::string_view gb_lexicon_text();
// Gzip stream of the pronunciation data (JSON: symbol tables, number words, lexicons).
std::span<const std::byte> pronunciation_data_gzip();
// ONNX pronunciation model: input "chars" and "pad" [batch, t], output "best" [batch, 3t].
std::span<const std::byte> pronunciation_model_bytes();

// All of the above, as the engine loader takes them.
TtsResources embedded_tts_resources();

}  // namespace tts
