// controller.h: the study session's state machine. reduce_event is the only place the session
// changes: it takes the state record and one event and returns the effects to run, in order.
// Pure: no I/O, no clock, no locks; safe to call from whichever thread holds the runtime.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "answer/requests.h"

namespace answer {

enum class PauseReason : std::uint8_t { Analysing, Generating, Narration };
enum class RuntimeErrorKind : std::uint8_t { ImportFailed, ModelMissing, PreparationFailed, AudioDevice, Storage };
enum class StateKind : std::uint8_t {
    Idle,
    Loading,
    Analysing,
    AwaitingMode,
    Generating,
    Narrating,
    Ducked,
    Listening,
    Answering,
    Resuming,
    Paused,
    Error,
};

// A state with its payload; the payload fields mean something only in Paused and Error.
struct RuntimeState {
    StateKind kind = StateKind::Idle;
    PauseReason pause_reason = PauseReason::Narration;
    RuntimeErrorKind error_kind = RuntimeErrorKind::ImportFailed;

    static RuntimeState of(StateKind k) { return {k}; }
    static RuntimeState paused(PauseReason r) { return {StateKind::Paused, r}; }
    static RuntimeState error(RuntimeErrorKind e) { return {StateKind::Error, PauseReason::Narration, e}; }
    friend bool operator==(const RuntimeState& a, const RuntimeState& b);
};

const char* to_string(PauseReason r);
const char* to_string(RuntimeErrorKind e);
const char* to_string(StateKind k);
// "Narrating", "Paused(Narration)", "Error(ModelMissing)".
std::string to_string(const RuntimeState& s);

struct NarrationPosition {
    std::int64_t book_id = 0;
    std::int64_t page_id = 0;
    std::uint32_t sentence_index = 0;
    friend bool operator==(const NarrationPosition&, const NarrationPosition&) = default;
};

inline constexpr std::uint8_t no_mode = 255;

struct ControllerState {
    std::optional<std::uint64_t> recently_answered;  // refuses the talk key until its clear timer fires
    std::optional<NarrationPosition> position;
    std::uint64_t turn = 0;
    RuntimeState state;
    bool return_to_paused = false;
    bool return_to_idle = false;
    std::uint8_t mode = no_mode;
    friend bool operator==(const ControllerState&, const ControllerState&) = default;
};

// The value the runtime writes at start, on (re)opening a book and on deleting the open book.
void reset_controller_state(ControllerState& s);

enum class ResumeKind : std::uint8_t { NextPage, Repeat, Continue };
const char* to_string(ResumeKind k);

inline constexpr std::chrono::milliseconds hold_timer_duration{150};
inline constexpr std::chrono::milliseconds clear_timer_duration{400};

namespace events {
struct Open { std::int64_t book_id = 0; };
struct BookLoaded {
    std::optional<NarrationPosition> resume_position;
    bool analysed = false;
    std::uint8_t mode = no_mode;
};
struct AnalysisDone {};
struct ModeChosen { std::uint8_t mode = 0; };
struct ScriptReady {};
struct NarrationStalled {};
struct SentenceStarted { NarrationPosition position; };
struct NarrationFinished {};
struct HoldDown {};
struct HoldUp {};
struct TimerFired { std::uint64_t turn = 0; };
struct TranscriptReady {
    SpokenRequest request;
    std::uint64_t turn = 0;
};
struct AnswerFinished { std::uint64_t turn = 0; };
struct AnswerAborted { std::uint64_t turn = 0; };
struct ResumeReady { std::uint64_t turn = 0; };
struct ClearPending { std::uint64_t turn = 0; };
struct Pause {};
struct Resume {};
struct Fail { RuntimeErrorKind kind = RuntimeErrorKind::ImportFailed; };
}  // namespace events

using ControllerEvent =
    std::variant<events::Open, events::BookLoaded, events::AnalysisDone, events::ModeChosen, events::ScriptReady,
                 events::NarrationStalled, events::SentenceStarted, events::NarrationFinished, events::HoldDown,
                 events::HoldUp, events::TimerFired, events::TranscriptReady, events::AnswerFinished,
                 events::AnswerAborted, events::ResumeReady, events::ClearPending, events::Pause, events::Resume,
                 events::Fail>;

namespace effects {
struct LoadBook { std::int64_t book_id = 0; };
struct AnalyseBook {};
struct RequestMode {};
struct SaveMode { std::uint8_t mode = 0; };
struct GenerateScript {};
struct PausePreparation {};
struct ResumePreparation {};
struct StartNarration {};
struct StopNarration {};
struct ResumeNarration {};
struct MuteOutput {};
struct UnmuteOutput {};
struct StartListening { std::uint64_t turn = 0; };
struct StopListening { std::uint64_t turn = 0; };
struct EndListening { std::uint64_t turn = 0; };
struct StartTimer {
    std::uint64_t turn = 0;
    std::chrono::milliseconds duration{};
};
struct PlayListenChime {};
struct Answer {
    SpokenRequest request;
    std::uint64_t turn = 0;
    NarrationPosition position;
};
struct CancelTurn { std::uint64_t turn = 0; };
struct CancelAll {};
struct AnnounceResume {
    std::uint64_t turn = 0;
    ResumeKind kind = ResumeKind::Continue;
};
struct StartClearTimer {
    std::uint64_t turn = 0;
    std::chrono::milliseconds duration{};
};
struct SavePosition { NarrationPosition position; };
struct ReportError { RuntimeErrorKind kind = RuntimeErrorKind::ImportFailed; };
}  // namespace effects

using ControllerEffect =
    std::variant<effects::LoadBook, effects::AnalyseBook, effects::RequestMode, effects::SaveMode,
                 effects::GenerateScript, effects::PausePreparation, effects::ResumePreparation,
                 effects::StartNarration, effects::StopNarration, effects::ResumeNarration, effects::MuteOutput,
                 effects::UnmuteOutput, effects::StartListening, effects::StopListening, effects::EndListening,
                 effects::StartTimer, effects::PlayListenChime, effects::Answer, effects::CancelTurn,
                 effects::CancelAll, effects::AnnounceResume, effects::StartClearTimer, effects::SavePosition,
                 effects::ReportError>;

// Updates the record in place and returns the effects to run in order. An event that does not
// apply to the state, or whose turn id is stale, returns nothing and changes nothing.
std::vector<ControllerEffect> reduce_event(ControllerState& state, ControllerEvent event);

// One line per effect for logs and tests: "StartTimer(3, 150ms)", "AnnounceResume(4, Continue)".
std::string describe(const ControllerEffect& effect);
std::string describe(const std::vector<ControllerEffect>& effects);  // joined with ", "

// The error text the ReportError effect queues.
std::string study_session_error_text(RuntimeErrorKind kind);

}  // namespace answer
