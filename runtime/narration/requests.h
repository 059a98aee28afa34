// requests.h: whole-reply model requests that give way to the learner as streamed page scripts do:
// no request starts while requests are held back, and pausing or cancelling narration work cancels
// the request in flight.
//
// Blocking, on the caller's thread; the request is registered with the context (under its in-flight
// lock) for as long as it runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "llm/llm.h"
#include "runtime/narration/context.h"

namespace narration {

// One complete_chat with a fresh cancel flag, registered once requests are not held back. The whole
// reply, trimmed; nothing when the request was cancelled (a part reply is never handed on) or when
// narration work moved on past `generation` before it could be registered; else the client's error.
base::Result<std::optional<std::string>> tracked_complete_chat(NarrationContext& context,
                                                               const std::vector<llm::ChatMessage>& messages,
                                                               float temperature, std::uint32_t max_completion_tokens,
                                                               std::uint64_t generation);

}  // namespace narration
