/*
 * Turns one event plus the session record into a new state and an ordered list of effects for the
 * caller to run. reduce_event first deals with the events that cut across states (ClearPending,
 * Pause, Fail), then hands the rest to the handler for the current state. The turn counter ties
 * the parts together: effects carry its value out, timers and answers bring it back, and a handler
 * drops a result whose number is no longer current. The two return flags remember where a talk
 * turn began, so that its end can lead back to Idle, to Paused or into the narration. The
 * functions at the end turn states, errors and effects into text.
 */
#include "answer/controller.h"

#include <utility>

#include "base/overloaded.h"

namespace answer {
namespace {

using base::overloaded;

using Effects = std::vector<ControllerEffect>;
using namespace events;
using namespace effects;

RuntimeState state_of(StateKind k) { return RuntimeState::of(k); }

// Decides whether a press of the talk key may open a turn. A recently answered turn blocks it in
// every state until ClearPending arrives. Idle needs a known position, since an answer is always
// tied to one, and Paused qualifies only when narration was what got paused, not analysis or
// generation.
bool hold_allowed(const ControllerState& s) {
    if (s.recently_answered) return false;
    switch (s.state.kind) {
    case StateKind::Narrating:
    case StateKind::Answering: return true;
    case StateKind::Paused: return s.state.pause_reason == PauseReason::Narration;
    case StateKind::Idle: return s.position.has_value();
    default: return false;
    }
}

// Increments before returning, so the first turn after a reset is 1. From then on anything still
// carrying the previous number fails the turn checks.
std::uint64_t new_turn(ControllerState& s) { return ++s.turn; }

// A turn that ends without a request to resume: back to where it began.
Effects finish_answer(ControllerState& s) {
    // The turn number is kept, not advanced, because the clear timer must come back with the same
    // number that recently_answered holds.
    std::uint64_t t = s.turn;
    s.recently_answered = t;
    // The flag is used up here. Left set, it would send a later turn that began during narration
    // back to Idle as well.
    if (s.return_to_idle) {
        s.return_to_idle = false;
        s.state = state_of(StateKind::Idle);
        return {UnmuteOutput{}, StartClearTimer{t, clear_timer_duration}};
    }
    if (s.return_to_paused) {
        s.return_to_paused = false;
        s.state = RuntimeState::paused(PauseReason::Narration);
        return {UnmuteOutput{}, StartClearTimer{t, clear_timer_duration}};
    }
    // With neither flag set the turn interrupted running narration, so this is the one ending here
    // that also restarts it.
    s.state = state_of(StateKind::Narrating);
    return {UnmuteOutput{}, ResumeNarration{}, StartClearTimer{t, clear_timer_duration}};
}

// Ends a turn whose request was to move on or repeat. Both return flags are dropped, so narration
// starts again even when the turn began in Idle or Paused. The state waits in Resuming until
// ResumeReady brings back this same turn number.
Effects resume_after_answer(ControllerState& s, ResumeKind kind) {
    std::uint64_t t = s.turn;
    s.recently_answered = t;
    s.return_to_paused = false;
    s.return_to_idle = false;
    s.state = state_of(StateKind::Resuming);
    return {UnmuteOutput{}, AnnounceResume{t, kind}, StartClearTimer{t, clear_timer_duration}};
}

// Rules that hold in every state, before the per-state table.
Effects on_pause(ControllerState& s) {
    Effects out;
    // Taken before the increment below, because StopListening and CancelTurn must name the turn
    // that is running. Pausing in turn 5 sends both with 5 and leaves the counter at 6, so a late
    // result for 5 no longer matches.
    std::uint64_t t = s.turn;
    switch (s.state.kind) {
    case StateKind::Analysing:
        out = {PausePreparation{}};
        // The pause reason is the only record of which preparation step was under way; in_paused
        // reads it to return to that step.
        s.state = RuntimeState::paused(PauseReason::Analysing);
        break;
    case StateKind::Generating:
        out = {PausePreparation{}};
        s.state = RuntimeState::paused(PauseReason::Generating);
        break;
    case StateKind::Narrating:
    case StateKind::Resuming:
        out = {StopNarration{}, PausePreparation{}};
        s.state = RuntimeState::paused(PauseReason::Narration);
        break;
    // All three stages of a talk turn collapse into Paused(Narration), wherever the turn began.
    // Output is unmuted because a turn taken during narration muted it.
    case StateKind::Ducked:
    case StateKind::Listening:
    case StateKind::Answering:
        out = {StopListening{t}, CancelTurn{t}, StopNarration{}, PausePreparation{}, UnmuteOutput{}};
        s.state = RuntimeState::paused(PauseReason::Narration);
        break;
    default: return {};  // Idle, Loading, AwaitingMode, Paused, Error
    }
    ++s.turn;
    // The turn is gone, so its way back goes too. A flag left over would misdirect the end of the
    // next turn.
    s.return_to_paused = false;
    s.return_to_idle = false;
    return out;
}

// Applies in every state, including Error, where a later failure replaces the earlier one.
// Advancing the turn makes pending timers and answers stale, and position and mode stay as they
// were.
Effects on_fail(ControllerState& s, RuntimeErrorKind kind) {
    ++s.turn;
    s.recently_answered.reset();
    s.state = RuntimeState::error(kind);
    return {CancelAll{}, StopNarration{}, ReportError{kind}};
}

// Fallback for events a state has no rule for. The generic lambda that calls it is chosen only
// when no lambda names the event type exactly, so a newly added event is silently ignored until a
// handler lists it.
Effects ignore(const auto&) { return {}; }

Effects in_idle(ControllerState& s, ControllerEvent& e) {
    return std::visit(overloaded{
        [&](Open& o) -> Effects {
            s.state = state_of(StateKind::Loading);
            return {LoadBook{o.book_id}};
        },
        [&](HoldDown&) -> Effects {
            if (!hold_allowed(s)) return {};
            std::uint64_t n = new_turn(s);
            // Remembers that nothing was being narrated, so a tap or a finished answer leads back
            // to Idle instead of starting narration. No MuteOutput is needed here for the same
            // reason.
            s.return_to_idle = true;
            s.state = state_of(StateKind::Ducked);
            return {StartListening{n}, StartTimer{n, hold_timer_duration}};
        },
        [](auto& other) { return ignore(other); },
    }, e);
}

Effects in_loading(ControllerState& s, ControllerEvent& e) {
    return std::visit(overloaded{
        [&](BookLoaded& b) -> Effects {
            // Position and mode are stored before the branches because later states depend on
            // them: in_generating picks its start by the position, and in_analysing checks the
            // mode.
            s.position = b.resume_position;
            s.mode = b.mode;
            bool has_mode = b.mode != no_mode;
            // Two yes-or-no facts give four ways on. Analysed without a mode asks for one;
            // analysed with a mode goes straight to the script; neither runs the analysis alone
            // and asks for the mode afterwards.
            if (b.analysed && !has_mode) {
                s.state = state_of(StateKind::AwaitingMode);
                return {RequestMode{}};
            }
            if (b.analysed) {
                s.state = state_of(StateKind::Generating);
                return {GenerateScript{}};
            }
            if (!has_mode) {
                s.state = state_of(StateKind::Analysing);
                return {AnalyseBook{}};
            }
            // The mode is known but the analysis is not done, so both jobs are requested at once,
            // analysis first. The state is already Generating, where AnalysisDone is ignored and
            // only ScriptReady moves things on.
            s.state = state_of(StateKind::Generating);
            return {AnalyseBook{}, GenerateScript{}};
        },
        [](auto& other) { return ignore(other); },
    }, e);
}

Effects in_analysing(ControllerState& s, ControllerEvent& e) {
    return std::visit(overloaded{
        [&](AnalysisDone&) -> Effects {
            if (s.mode == no_mode) {
                s.state = state_of(StateKind::AwaitingMode);
                return {RequestMode{}};
            }
            s.state = state_of(StateKind::Generating);
            return {GenerateScript{}};
        },
        [](auto& other) { return ignore(other); },
    }, e);
}

Effects in_awaiting_mode(ControllerState& s, ControllerEvent& e) {
    return std::visit(overloaded{
        [&](ModeChosen& m) -> Effects {
            s.mode = m.mode;
            s.state = state_of(StateKind::Generating);
            return {SaveMode{m.mode}, GenerateScript{}};
        },
        [](auto& other) { return ignore(other); },
    }, e);
}

Effects in_generating(ControllerState& s, ControllerEvent& e) {
    return std::visit(overloaded{
        [&](ScriptReady&) -> Effects {
            // A known position means the book was begun before: the return is announced under a
            // fresh turn and narration waits for ResumeReady. Without one, narration starts
            // directly and no turn is used.
            if (s.position) {
                std::uint64_t n = new_turn(s);
                s.state = state_of(StateKind::Resuming);
                return {AnnounceResume{n, ResumeKind::Continue}};
            }
            s.state = state_of(StateKind::Narrating);
            return {StartNarration{}};
        },
        [](auto& other) { return ignore(other); },
    }, e);
}

Effects in_narrating(ControllerState& s, ControllerEvent& e) {
    return std::visit(overloaded{
        [&](SentenceStarted& started) -> Effects {
            // This is the position a later question is answered against. It is updated only while
            // Narrating, so it stays put during a talk turn.
            s.position = started.position;
            return {SavePosition{started.position}};
        },
        [&](NarrationFinished&) -> Effects {
            // The position is kept, which is why hold_allowed still accepts a question after the
            // narration has ended.
            s.state = state_of(StateKind::Idle);
            return {StopNarration{}};
        },
        [&](HoldDown&) -> Effects {
            if (!hold_allowed(s)) return {};
            std::uint64_t n = new_turn(s);
            s.state = state_of(StateKind::Ducked);
            // Narration is only muted at this point, since the press may prove to be a tap. It is
            // stopped when the hold timer fires. The return flags stay false, which later means
            // going back to narrating.
            return {MuteOutput{}, StartListening{n}, StartTimer{n, hold_timer_duration}};
        },
        [](auto& other) { return ignore(other); },
    }, e);
}

// Waits to learn whether the press is a tap or a real hold. Release before the 150 ms timer makes
// it a tap; the timer firing first makes it a hold and moves on to Listening.
Effects in_ducked(ControllerState& s, ControllerEvent& e) {
    std::uint64_t t = s.turn;
    return std::visit(overloaded{
        [&](HoldUp&) -> Effects {
            // A tap: drop the recording and go back to where the turn began.
            if (s.return_to_idle) {
                s.return_to_idle = false;
                s.state = state_of(StateKind::Idle);
                return {StopListening{t}, UnmuteOutput{}};
            }
            if (s.return_to_paused) {
                s.return_to_paused = false;
                s.state = RuntimeState::paused(PauseReason::Narration);
                return {StopListening{t}, UnmuteOutput{}};
            }
            s.state = state_of(StateKind::Narrating);
            return {StopListening{t}, UnmuteOutput{}, ResumeNarration{}};
        },
        [&](TimerFired& f) -> Effects {
            // Guards against the timer of an earlier press. If turn 4 was a tap and the key goes
            // down again as turn 5, the timer for 4 may fire while turn 5 is Ducked and must not
            // cut its wait short.
            if (f.turn != t) return {};
            s.state = state_of(StateKind::Listening);
            // The narration stops before the chime is played, so the two effects must keep this
            // order.
            return {StopNarration{}, PlayListenChime{}};
        },
        [](auto& other) { return ignore(other); },
    }, e);
}

Effects in_listening(ControllerState& s, ControllerEvent& e) {
    return std::visit(overloaded{
        [&](HoldUp&) -> Effects {
            s.state = state_of(StateKind::Answering);
            // Unlike StopListening, which a tap uses to drop the recording, this ends it so that a
            // transcript can follow. The turn is unchanged, so TranscriptReady will match it in
            // Answering.
            return {EndListening{s.turn}};
        },
        [](auto& other) { return ignore(other); },
    }, e);
}

Effects in_answering(ControllerState& s, ControllerEvent& e) {
    std::uint64_t t = s.turn;
    return std::visit(overloaded{
        [&](HoldDown&) -> Effects {
            if (!hold_allowed(s)) return {};
            std::uint64_t n = new_turn(s);
            s.state = state_of(StateKind::Ducked);
            // The old turn is cancelled by its own number before the new one starts listening. The
            // return flags are left alone, so a follow-up question still ends where the first one
            // began: Paused, then two questions, leads back to Paused.
            return {CancelTurn{t}, StartListening{n}, StartTimer{n, hold_timer_duration}};
        },
        [&](TranscriptReady& r) -> Effects {
            if (r.turn != t) return {};
            // Moving on and repeating are handled by the narration, so these requests never become
            // an Answer effect. They are tested before the blank check and need no position.
            if (r.request.kind == RequestKind::NextSection) return resume_after_answer(s, ResumeKind::NextPage);
            if (r.request.kind == RequestKind::Repeat) return resume_after_answer(s, ResumeKind::Repeat);
            // Nothing was asked, or there is no place to answer from, so the turn ends as if
            // answered. This check also guarantees that the position read on the next line exists.
            if (is_blank(r.request.text) || !s.position) return finish_answer(s);
            // The state remains Answering until AnswerFinished or AnswerAborted arrives with this
            // turn. Moving the request out is possible because reduce_event owns its copy of the
            // event.
            return {effects::Answer{std::move(r.request), t, *s.position}};
        },
        [&](AnswerFinished& f) -> Effects {
            if (f.turn != t) return {};
            return finish_answer(s);
        },
        [&](AnswerAborted& a) -> Effects {
            if (a.turn != t) return {};
            // An aborted answer sets no block and starts no clear timer, so the talk key works
            // again at once.
            s.recently_answered.reset();
            if (s.return_to_idle) {
                s.return_to_idle = false;
                s.state = state_of(StateKind::Idle);
                return {StopNarration{}, UnmuteOutput{}};
            }
            // A turn that did not begin in Idle ends in Paused(Narration), even if narration was
            // running before it. Only finish_answer goes back to narrating by itself.
            s.return_to_paused = false;
            s.state = RuntimeState::paused(PauseReason::Narration);
            return {StopNarration{}, UnmuteOutput{}, PausePreparation{}};
        },
        [](auto& other) { return ignore(other); },
    }, e);
}

Effects in_resuming(ControllerState& s, ControllerEvent& e) {
    return std::visit(overloaded{
        [&](ResumeReady& r) -> Effects {
            // The number to match came from AnnounceResume. A pause in the meantime advances the
            // turn, so an announcement that finishes late cannot restart narration during a later
            // resume.
            if (r.turn != s.turn) return {};
            s.state = state_of(StateKind::Narrating);
            return {ResumeNarration{}};
        },
        [](auto& other) { return ignore(other); },
    }, e);
}

Effects in_paused(ControllerState& s, ControllerEvent& e) {
    // Copied out first, because the handlers below overwrite the state it is read from.
    PauseReason reason = s.state.pause_reason;
    return std::visit(overloaded{
        [&](Resume&) -> Effects {
            switch (reason) {
            case PauseReason::Analysing:
                s.state = state_of(StateKind::Analysing);
                return {ResumePreparation{}};
            case PauseReason::Generating:
                s.state = state_of(StateKind::Generating);
                return {ResumePreparation{}};
            // Leaves the switch for the code below. The two preparation cases go back to their
            // state without a new turn, while narration needs one for its announcement.
            case PauseReason::Narration: break;
            }
            std::uint64_t n = new_turn(s);
            s.return_to_paused = false;
            s.state = state_of(StateKind::Resuming);
            return {ResumePreparation{}, AnnounceResume{n, ResumeKind::Continue}};
        },
        [&](HoldDown&) -> Effects {
            if (!hold_allowed(s)) return {};  // only Paused(Narration) allows a turn
            std::uint64_t n = new_turn(s);
            s.return_to_paused = true;
            s.state = state_of(StateKind::Ducked);
            return {StartListening{n}, StartTimer{n, hold_timer_duration}};
        },
        [](auto& other) { return ignore(other); },
    }, e);
}

}  // namespace

// Compares the payload only in the state that uses it. Two Narrating states are equal whatever
// their error_kind holds, while Paused(Analysing) and Paused(Narration) differ.
bool operator==(const RuntimeState& a, const RuntimeState& b) {
    if (a.kind != b.kind) return false;
    if (a.kind == StateKind::Paused) return a.pause_reason == b.pause_reason;
    if (a.kind == StateKind::Error) return a.error_kind == b.error_kind;
    return true;
}

// Brings each field back to its default, so the record then equals a fresh ControllerState. A
// field added to the struct needs a line here too.
void reset_controller_state(ControllerState& s) {
    s.recently_answered.reset();
    s.position.reset();
    s.turn = 0;
    s.state = RuntimeState{};
    s.return_to_paused = false;
    s.return_to_idle = false;
    s.mode = no_mode;
}

std::vector<ControllerEffect> reduce_event(ControllerState& s, ControllerEvent event) {
    if (auto* clear = std::get_if<ClearPending>(&event)) {
        // Clears the block only for the turn that set it: with recently_answered at 7, a timer
        // from turn 6 changes nothing. An empty optional never equals a number. This runs before
        // the state table because the session may have moved on by the time the timer fires.
        if (s.recently_answered == clear->turn) s.recently_answered.reset();
        return {};
    }
    if (std::holds_alternative<Pause>(event)) return on_pause(s);
    if (auto* fail = std::get_if<Fail>(&event)) return on_fail(s, fail->kind);

    switch (s.state.kind) {
    case StateKind::Idle: return in_idle(s, event);
    case StateKind::Loading: return in_loading(s, event);
    case StateKind::Analysing: return in_analysing(s, event);
    case StateKind::AwaitingMode: return in_awaiting_mode(s, event);
    case StateKind::Generating: return in_generating(s, event);
    case StateKind::Narrating: return in_narrating(s, event);
    case StateKind::Ducked: return in_ducked(s, event);
    case StateKind::Listening: return in_listening(s, event);
    case StateKind::Answering: return in_answering(s, event);
    case StateKind::Resuming: return in_resuming(s, event);
    case StateKind::Paused: return in_paused(s, event);
    case StateKind::Error: return {};  // left only through the record reset, or replaced by a later Fail
    }
    return {};
}

const char* to_string(PauseReason r) {
    switch (r) {
    case PauseReason::Analysing: return "Analysing";
    case PauseReason::Generating: return "Generating";
    case PauseReason::Narration: return "Narration";
    }
    return "";
}

const char* to_string(RuntimeErrorKind e) {
    switch (e) {
    case RuntimeErrorKind::ImportFailed: return "ImportFailed";
    case RuntimeErrorKind::ModelMissing: return "ModelMissing";
    case RuntimeErrorKind::PreparationFailed: return "PreparationFailed";
    case RuntimeErrorKind::AudioDevice: return "AudioDevice";
    case RuntimeErrorKind::Storage: return "Storage";
    }
    return "";
}

const char* to_string(StateKind k) {
    // Indexed by the numeric value of StateKind, so the names must stay in the order of the enum.
    // A new state needs its name at the same place, or the lookup gives a wrong name or reads past
    // the end.
    static constexpr const char* names[] = {"Idle",       "Loading",   "Analysing", "AwaitingMode",
                                            "Generating", "Narrating", "Ducked",    "Listening",
                                            "Answering",  "Resuming",  "Paused",    "Error"};
    return names[static_cast<int>(k)];
}

std::string to_string(const RuntimeState& s) {
    std::string out = to_string(s.kind);
    if (s.kind == StateKind::Paused) out = out + "(" + to_string(s.pause_reason) + ")";
    if (s.kind == StateKind::Error) out = out + "(" + to_string(s.error_kind) + ")";
    return out;
}

const char* to_string(ResumeKind k) {
    switch (k) {
    case ResumeKind::NextPage: return "NextPage";
    case ResumeKind::Repeat: return "Repeat";
    case ResumeKind::Continue: return "Continue";
    }
    return "";
}

std::string study_session_error_text(RuntimeErrorKind kind) {
    return std::string("Study session error: ") + to_string(kind);
}

// There is no generic fallback here, so a new effect type without its own lambda fails to compile.
// std::visit also needs one common return type, which is why plain names are wrapped in
// std::string.
std::string describe(const ControllerEffect& effect) {
    auto ms = [](std::chrono::milliseconds d) { return std::to_string(d.count()) + "ms"; };
    auto pos = [](const NarrationPosition& p) {
        // Gives book, page and sentence in that order: book 2, page 31, sentence 4 reads "2/31/4".
        return std::to_string(p.book_id) + "/" + std::to_string(p.page_id) + "/" + std::to_string(p.sentence_index);
    };
    auto turn = [](const char* name, std::uint64_t t) { return std::string(name) + "(" + std::to_string(t) + ")"; };
    return std::visit(overloaded{
        [&](const LoadBook& e) { return "LoadBook(" + std::to_string(e.book_id) + ")"; },
        [](const AnalyseBook&) { return std::string("AnalyseBook"); },
        [](const RequestMode&) { return std::string("RequestMode"); },
        [](const SaveMode& e) { return "SaveMode(" + std::to_string(e.mode) + ")"; },
        [](const GenerateScript&) { return std::string("GenerateScript"); },
        [](const PausePreparation&) { return std::string("PausePreparation"); },
        [](const ResumePreparation&) { return std::string("ResumePreparation"); },
        [](const StartNarration&) { return std::string("StartNarration"); },
        [](const StopNarration&) { return std::string("StopNarration"); },
        [](const ResumeNarration&) { return std::string("ResumeNarration"); },
        [](const MuteOutput&) { return std::string("MuteOutput"); },
        [](const UnmuteOutput&) { return std::string("UnmuteOutput"); },
        [&](const StartListening& e) { return turn("StartListening", e.turn); },
        [&](const StopListening& e) { return turn("StopListening", e.turn); },
        [&](const EndListening& e) { return turn("EndListening", e.turn); },
        [&](const StartTimer& e) { return "StartTimer(" + std::to_string(e.turn) + ", " + ms(e.duration) + ")"; },
        [](const PlayListenChime&) { return std::string("PlayListenChime"); },
        [&](const effects::Answer& e) {
            return "Answer(" + std::string(to_string(e.request.kind)) + " \"" + e.request.text + "\", " +
                   std::to_string(e.turn) + ", " + pos(e.position) + ")";
        },
        [&](const CancelTurn& e) { return turn("CancelTurn", e.turn); },
        [](const CancelAll&) { return std::string("CancelAll"); },
        [&](const AnnounceResume& e) {
            return "AnnounceResume(" + std::to_string(e.turn) + ", " + to_string(e.kind) + ")";
        },
        [&](const StartClearTimer& e) {
            return "StartClearTimer(" + std::to_string(e.turn) + ", " + ms(e.duration) + ")";
        },
        [&](const SavePosition& e) { return "SavePosition(" + pos(e.position) + ")"; },
        [](const ReportError& e) { return "ReportError(" + std::string(to_string(e.kind)) + ")"; },
    }, effect);
}

std::string describe(const std::vector<ControllerEffect>& list) {
    std::string out;
    for (const auto& e : list) {
        if (!out.empty()) out += ", ";
        out += describe(e);
    }
    return out;
}

}  // namespace answer
