// voice.h: the runtime's shared speech record, handed to every thread that speaks on the speech lane
// (lane 1): the voice engine, the audio output and the language-model client that translates into
// the narration language. Shared by std::shared_ptr; its parts are thread-safe (tts/engine.h,
// audio/audio.h, llm/llm.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "audio/audio.h"
#include "base/result.h"
#include "llm/llm.h"
#include "runtime/live/threads.h"
#include "tts/engine.h"

namespace live {

struct VoiceContext {
    std::shared_ptr<tts::TtsEngine> tts;
    std::shared_ptr<audio::AudioOutput> audio;
    std::shared_ptr<llm::LlmClient> llm;  // may be empty: then only English is spoken
};
using SharedVoiceContext = std::shared_ptr<const VoiceContext>;

// Speaks `text` on the speech lane in the engine's narration language, translating it first when that
// is not English. Its clips carry `tag`; between phrases a raised `cancel` ends the speech quietly.
base::Result<void> speak_in_narration_language(const VoiceContext& voice, std::string_view text, std::uint64_t tag,
                                               const CancelFlag& cancel);

}  // namespace live
