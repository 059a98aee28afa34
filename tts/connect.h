// connect.h: the speech engine's ties to the language-model client (translation into the narration
// language) and to the playback device (the speech lane).
#pragma once

#include <memory>

#include "audio/audio.h"
#include "llm/llm.h"
#include "tts/engine.h"

namespace tts {

// Answers through the shared client; a reply cut short by the cancel flag answers what arrived, and
// the speaker, which tests the same flag before every phrase, says none of it.
CompleteChat chat_through(std::shared_ptr<const llm::LlmClient> client);

// Queues clips on the device's lane; answers the clip id, or 0 when the device refused the clip.
std::shared_ptr<ClipPlayer> play_through(std::shared_ptr<audio::AudioOutput> output);

}  // namespace tts
