// testing.h: hooks for tests and benchmarks of the worker bodies: the speech-session operations the
// recognition loop calls, and the pause of the acknowledgement's wait. Test code only.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "runtime/live/recognition.h"
#include "runtime/live/turn_tasks.h"
#include "stt/stt.h"

namespace live::testing {

// The session operations of stt/stt.h, one member each; the defaults are those.
struct SessionOps {
    std::function<base::Result<stt::SpeechSession>(stt::SpeechRecognizer, const stt::VadSettings&)> open =
        stt::open_speech_session;
    std::function<void(stt::SpeechSession&, std::span<const float>)> push = stt::push_speech_samples;
    std::function<std::optional<std::string>(stt::SpeechSession&, std::span<const float>)> partial =
        stt::partial_transcript;
    std::function<stt::UtteranceTranscript(stt::SpeechSession&&)> finish = stt::finish_utterance;
};

// The recognition loop over other session operations (wrappers that count or time the real ones).
void speech_recognition_loop_with(RecognitionWorker worker, const SessionOps& ops) noexcept;

// The acknowledgement with another pause in place of its 50 ms sleeps.
void speak_acknowledgement_task_with(AcknowledgementJob job,
                                     const std::function<void(std::chrono::milliseconds)>& pause) noexcept;

}  // namespace live::testing
