// turn_tasks.h: the small threads around a talk-key turn and the start of a runtime: the spoken
// acknowledgement of a slow answer, the hold and clear timers, the announcement before narration
// resumes, and the warm-up of the voice, the recognizer and the tutor connection. Each body takes its
// job by value, runs once and reports only through the worker channel. The latest-transcript slot is
// process-wide and locked only to copy it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "llm/llm.h"
#include "runtime/live/messages.h"
#include "runtime/live/voice.h"
#include "stt/stt.h"
#include "tts/engine.h"

namespace live {

// ---- The latest final transcript of a talk-key turn (the tick writes it) ----

struct LatestTranscript {
    std::uint64_t turn = 0;
    std::string text;
};
void store_latest_transcript(std::uint64_t turn, std::string text);
std::optional<LatestTranscript> latest_transcript();

// ---- Acknowledgement ----

// The reply for a transcript (any case) and a turn: the first group whose trigger the ASCII-lower-cased
// text contains (understanding, then example), else the general group; index turn mod the group size.
std::string_view acknowledgement_reply(std::string_view transcript, std::uint64_t turn);

struct AcknowledgementJob {
    CancelFlag cancel;  // the turn's flag
    SharedVoiceContext voice;
    std::uint64_t turn = 0;
};
// Waits up to 950 ms, 50 ms at a time, and ends as soon as the flag is raised or lane 1 holds a clip
// (the answer has started); otherwise says the reply for the latest transcript of this turn.
void speak_acknowledgement_task(AcknowledgementJob job) noexcept;

// ---- Timers ----

enum class TimerKind : std::uint8_t { Hold, Clear };  // StartTimer, StartClearTimer

struct TimerJob {
    WorkerSender sender;
    std::chrono::nanoseconds duration{};
    std::uint64_t turn = 0;  // the effect's id
    std::int64_t book_id = 0;
    std::uint64_t generation = 0;
    TimerKind kind = TimerKind::Hold;
};
// Sleeps, then sends Event TimerFired (hold) or ClearPending (clear) for the turn, with book and
// generation. It checks nothing itself: the reducer acts only on the id it expects.
void timer_task(TimerJob job) noexcept;

// ---- Resume announcement ----

struct ResumeAnnouncementJob {
    WorkerSender sender;
    std::string text;
    SharedVoiceContext voice;
    CancelFlag cancel;  // the narration cancel token
    std::uint64_t turn = 0;
    std::int64_t book_id = 0;
    std::uint64_t generation = 0;
};
// Speaks the text (a failure is dropped), waits until lane 1 is idle, and unless cancelled sends Event
// ResumeReady for the turn.
void announce_resume_task(ResumeAnnouncementJob job) noexcept;

// ---- Start-up warm-up ----

struct WarmUpJob {
    std::shared_ptr<tts::TtsEngine> tts;
    stt::SpeechRecognizer recognizer;
    std::shared_ptr<llm::LlmClient> llm;
    CancelFlag cancel;  // raised by the runtime's stop
};
// In order, each failure dropped: the voice ("Ready, let's begin."), one second of quiet tone through
// the recognizer, one request to the endpoint's model list. A raised flag skips the steps still to
// come and ends the request.
void warm_up_engines_task(WarmUpJob job) noexcept;
// Starts the warm-up on the thread named "runtime-prewarm".
base::Result<WorkerThread> start_prewarm_thread(WarmUpJob job);

}  // namespace live
