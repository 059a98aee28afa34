// speech_tasks.h: the short-lived threads that speak on the speech lane (lane 1) or warm the tutor
// connection: the warm-up of a listening turn, the end-of-section announcement, the voice preview, the
// spoken tutor transition, quiz speech and said text. Each body takes its record by value, runs once, never
// touches the runtime and reports only through the worker channel or standard error. Stopping works
// only through the cancel flags: a body that sees its flag raised reports nothing further. Every wait
// ends once the flag is raised or the lane is flushed, or once the output stream has stopped.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "llm/llm.h"
#include "runtime/live/messages.h"
#include "runtime/live/voice.h"

namespace live {

inline constexpr std::string_view voice_preview_text = "This is a preview of the selected voice.";

// Opens a warm connection to the chat endpoint; the outcome is not looked at. A raised flag ends it.
void warm_up_tutor_task(std::shared_ptr<llm::LlmClient> client, CancelFlag cancel) noexcept;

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
    CancelFlag cancel;  // raised only by the runtime's stop
};
// Speaks the preview sentence to its end unless the runtime stops; a failure goes to standard error
// as "Voice preview failed: {error with causes}".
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

// The answer of a said text, given once, from any thread: once its first clip is queued (the rest
// follows from the speaking thread as the lane plays), or when it ended, was cut off or failed first.
class SpeechHandOver {
public:
    SpeechHandOver();
    // False when the answer was given already; the outcome is then dropped.
    bool settle(base::Result<void> outcome);
    std::shared_future<base::Result<void>> answer() const { return m_answer; }

private:
    std::mutex m_mutex;
    bool m_settled = false;  // guarded by m_mutex
    std::promise<base::Result<void>> m_promise;
    std::shared_future<base::Result<void>> m_answer;
};

struct SaidTextJob {
    SharedVoiceContext voice;
    std::string text;
    CancelFlag cancel;  // raised by the next said text and by the runtime's stop
    std::uint64_t tag = 0;
    std::uint32_t speech_flushes = 0;  // lane 1's flush count when the text was given
    std::shared_ptr<SpeechHandOver> hand_over;
};
// Speaks the text as speak_in_narration_language does, waiting for room on lane 1 while its flag is
// clear. A raised flag or a flush of lane 1 ends it for good, queueing nothing more. A failure after
// the hand-over goes to standard error as "Said text stopped: {error with causes}".
void speak_said_text_task(SaidTextJob job) noexcept;

}  // namespace live
