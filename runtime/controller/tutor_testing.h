// tutor_testing.h: seams for tests of the tutor answer: the voice thread's body and the live voice
// that a turn calls can be replaced by ones that fail the way a test needs. Test code only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "runtime/controller/tutor.h"

namespace controller::testing {

using VoiceTask = std::function<std::optional<std::string>(TutorSpeechJob)>;
// run_live_tutor_voice with another body on its "tts-live" thread.
LiveAnswerOutcome run_live_tutor_voice_with(const live::VoiceContext& voice, LiveAnswerRequest request,
                                            const VoiceTask& task);

using LiveVoice = std::function<LiveAnswerOutcome(const live::VoiceContext&, LiveAnswerRequest)>;
// tutor_turn_task with another live voice in place of run_live_tutor_voice.
void tutor_turn_task_with(TutorTurnJob job, const LiveVoice& live_voice) noexcept;

}  // namespace controller::testing
