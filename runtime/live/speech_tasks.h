// speech_tasks.h: the short-lived threads that speak on the speech lane (lane 1) or warm the tutor
// connection: the warm-up of a listening turn, the end-of-section announcement, the voice preview, the
// spoken tutor transition and quiz speech. Each body takes its record by value, runs once, never
// touches the runtime and reports only through the worker channel or standard error. Stopping works
// only through the cancel flags: a body that sees its flag raised reports nothing further. Every wait
// ends once the flag is raised or the lane is flushed, or once the output stream has stopped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "llm/llm.h"
#include "runtime/live/messages.h"
#include "runtime/live/voice.h"

namespace live {

inline constexpr std::string_view voice_preview_text = "This is a preview of the selected voice.";

// Opens a warm connection to the chat endpoint; the outcome is not looked at.
void warm_up_tutor_task(std::shared_ptr<llm::LlmClient> client) noexcept;

struct AnnouncementJob {
    SharedVoiceContext voice;
    std::string text;       // also queued as a Notice by the runtime
    CancelFlag cancel;      // the narration cancel flag
    std::uint64_t tag = 0;  // the current turn
};
// Speaks the announcement; a failure is dropped.
void speak_announcement_task(AnnouncementJob job) noexcept;

struct PreviewJob {
    SharedVoiceContext voice;
    std::uint64_t tag = 0;
};
// Speaks the preview sentence under a flag nobody else holds, so it always runs to its end; a failure
// goes to standard error as "Voice preview failed: {error with causes}".
void preview_voice_task(PreviewJob job) noexcept;

struct TransitionJob {
    std::optional<std::int64_t> book_id;
    WorkerSender sender;
    std::string text;
    SharedVoiceContext voice;
    CancelFlag cancel;  // created for this transition
    std::uint64_t tag = 0;
    std::uint64_t generation = 0;           // narration generation
    std::uint64_t dispatch_generation = 0;  // the transition's serial
};
// Speaks the transition; on failure with a book sends BookUi Error "Could not speak tutor transition:
// {message}". Then waits, 20 ms at a time, until lane 1 holds no clip, and unless cancelled sends
// TransitionSpoken, failure or not.
void speak_transition_task(TransitionJob job) noexcept;

struct QuizSpeechJob {
    WorkerSender sender;
    std::string text;
    SharedVoiceContext voice;
    CancelFlag cancel;  // a fresh quiz-speech flag for each call
    std::uint64_t tag = 0;
    std::uint64_t speech_id = 0;
};
// Speaks the text; unless cancelled, sends Ui QuizSpeechFailed {speech id, error with causes} or,
// once lane 1 is idle, Ui QuizSpeechFinished {speech id}.
void speak_quiz_text_task(QuizSpeechJob job) noexcept;

}  // namespace live
