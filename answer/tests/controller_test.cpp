/*
 * Checks the controller's reducer without audio, timers or storage: each event goes into
 * reduce_event with a record, and both the returned effects and the changed record are compared
 * with what is expected. Effects are compared as the text describe gives, so an expectation reads
 * like a log line. Three table tests start every row from a record of its own, and one long
 * scenario carries a single record through many events to check that turn numbers and flags fit
 * together over time. The last test covers the texts and the reset.
 */
#include "answer/controller.h"

#include <gtest/gtest.h>

#include <functional>

using namespace answer;
using namespace answer::events;

namespace {

// Two different positions, so a row can tell a saved position from the one already stored. In
// effect texts they appear as 1/2/3 and 1/4/0.
const NarrationPosition P{1, 2, 3};
const NarrationPosition Q{1, 4, 0};

// For states without a payload. Paused and error records are built with their reason or kind
// instead.
RuntimeState st(StateKind k) { return RuntimeState::of(k); }
const RuntimeState Idle = st(StateKind::Idle), Loading = st(StateKind::Loading), Analysing = st(StateKind::Analysing),
                   AwaitingMode = st(StateKind::AwaitingMode), Generating = st(StateKind::Generating),
                   Narrating = st(StateKind::Narrating), Ducked = st(StateKind::Ducked),
                   Listening = st(StateKind::Listening), Answering = st(StateKind::Answering),
                   Resuming = st(StateKind::Resuming);
// The reason decides where Resume leads: narration is announced again, while the two preparation
// reasons go straight back to their state.
const RuntimeState PausedNarration = RuntimeState::paused(PauseReason::Narration);
const RuntimeState PausedAnalysing = RuntimeState::paused(PauseReason::Analysing);
const RuntimeState PausedGenerating = RuntimeState::paused(PauseReason::Generating);

// A record in state `s` at turn 5 with a stored position and a mode, then edited by `edit`.
ControllerState at(RuntimeState s, const std::function<void(ControllerState&)>& edit = {}) {
    ControllerState c;
    c.state = s;
    // Five leaves room on both sides: rows use 4 or 3 for a stale turn, 5 for the current one and
    // 6 for the next.
    c.turn = 5;
    c.position = P;
    c.mode = 2;
    // Runs last, so an edit can override any of the defaults above, for example by clearing the
    // position.
    if (edit) edit(c);
    return c;
}

SpokenRequest said(std::string text, RequestKind kind = RequestKind::General) { return {std::move(text), kind}; }

// One step of the controller. An empty effects text means that the event must cause nothing.
// `after` is the complete expected record, so an edit made in `before` has to be repeated there if
// it should survive, and leaving it out states that the event clears it.
struct Row {
    const char* name;
    ControllerState before;
    ControllerEvent event;
    const char* effects;
    ControllerState after;
};

void check_rows(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
        // Adds the row's name to failure messages; the EXPECT checks do not stop the loop, so one
        // run reports every failing row.
        SCOPED_TRACE(row.name);
        // reduce_event changes the record in place, so it works on a copy of the row's.
        ControllerState s = row.before;
        auto effects = reduce_event(s, row.event);
        EXPECT_EQ(describe(effects), row.effects);
        // Already part of the full comparison below, but a wrong state shows up here by name.
        EXPECT_EQ(to_string(s.state), to_string(row.after.state));
        // Compares the whole record, which also catches a change to a field the row does not
        // mention. The message prints the fields by hand.
        EXPECT_TRUE(s == row.after) << "turn " << s.turn << " recently "
                                    << (s.recently_answered ? std::to_string(*s.recently_answered) : "none")
                                    << " to_paused " << s.return_to_paused << " to_idle " << s.return_to_idle
                                    << " mode " << int(s.mode) << " position " << s.position.has_value();
    }
}

}  // namespace

// ClearPending, Pause and Fail are handled by rules of their own rather than per talk step. Pause
// takes effect only where something is running; in Idle, Loading, AwaitingMode, Paused and Error
// the record stays as it was, turn number included.
TEST(ReduceEvent, RulesThatHoldInEveryState) {
    // The expected record after a turn advance, with both return flags back at their defaults.
    // Rows that begin with return_to_idle or return_to_paused set thereby demand that Pause clears
    // them.
    auto turn6 = [](RuntimeState next) {
        return at(next, [](ControllerState& c) { c.turn = 6; });
    };
    // In a talk turn the effects still name turn 5 while the record ends at 6: listening and
    // answering must be stopped under the id they were started with, and the advance makes
    // anything that arrives later for turn 5 stale. ClearPending{4} leaves a marker of 5 alone, so
    // an old timer cannot lift a newer block. Fail clears recently_answered but keeps
    // return_to_idle and the position.
    std::vector<Row> rows = {
        {"clear pending, matching", at(Narrating, [](auto& c) { c.recently_answered = 5; }), ClearPending{5}, "",
         at(Narrating)},
        {"clear pending, older turn keeps the newer marker", at(Narrating, [](auto& c) { c.recently_answered = 5; }),
         ClearPending{4}, "", at(Narrating, [](auto& c) { c.recently_answered = 5; })},
        {"pause while analysing", at(Analysing), Pause{}, "PausePreparation", turn6(PausedAnalysing)},
        {"pause while generating", at(Generating), Pause{}, "PausePreparation", turn6(PausedGenerating)},
        {"pause while narrating", at(Narrating), Pause{}, "StopNarration, PausePreparation", turn6(PausedNarration)},
        {"pause while resuming", at(Resuming), Pause{}, "StopNarration, PausePreparation", turn6(PausedNarration)},
        {"pause in a talk turn uses the old turn id, then advances",
         at(Answering, [](auto& c) { c.return_to_idle = true; }), Pause{},
         "StopListening(5), CancelTurn(5), StopNarration, PausePreparation, UnmuteOutput", turn6(PausedNarration)},
        {"pause while ducked", at(Ducked, [](auto& c) { c.return_to_paused = true; }), Pause{},
         "StopListening(5), CancelTurn(5), StopNarration, PausePreparation, UnmuteOutput", turn6(PausedNarration)},
        {"pause while listening", at(Listening), Pause{},
         "StopListening(5), CancelTurn(5), StopNarration, PausePreparation, UnmuteOutput", turn6(PausedNarration)},
        {"pause while idle does nothing", at(Idle), Pause{}, "", at(Idle)},
        {"pause while loading does nothing", at(Loading), Pause{}, "", at(Loading)},
        {"pause while awaiting a mode does nothing", at(AwaitingMode), Pause{}, "", at(AwaitingMode)},
        {"pause while paused does nothing", at(PausedGenerating), Pause{}, "", at(PausedGenerating)},
        {"pause in error does nothing", at(RuntimeState::error(RuntimeErrorKind::Storage)), Pause{}, "",
         at(RuntimeState::error(RuntimeErrorKind::Storage))},
        {"fail keeps flags and position",
         at(Answering, [](auto& c) { c.recently_answered = 5; c.return_to_idle = true; }),
         Fail{RuntimeErrorKind::AudioDevice}, "CancelAll, StopNarration, ReportError(AudioDevice)",
         at(RuntimeState::error(RuntimeErrorKind::AudioDevice), [](auto& c) { c.turn = 6; c.return_to_idle = true; })},
        {"fail in error replaces the kind", at(RuntimeState::error(RuntimeErrorKind::Storage)),
         Fail{RuntimeErrorKind::ModelMissing}, "CancelAll, StopNarration, ReportError(ModelMissing)",
         turn6(RuntimeState::error(RuntimeErrorKind::ModelMissing))},
    };
    check_rows(rows);
}

// Follows a book from Open to the start of narration. Two facts from BookLoaded choose the path:
// whether the book is analysed and whether a mode is known.
TEST(ReduceEvent, OpeningABookAndPreparingIt) {
    // A default record that only has its state set, for the steps before a book has supplied a
    // position or mode.
    auto fresh = [](RuntimeState s) {
        ControllerState c;
        c.state = s;
        return c;
    };
    // The expected record once the event's position and mode have been taken over.
    auto loaded = [](RuntimeState s, std::optional<NarrationPosition> p, std::uint8_t m) {
        ControllerState c;
        c.state = s;
        c.position = p;
        c.mode = m;
        return c;
    };
    // Without a mode, an analysed book leads to RequestMode and one not yet analysed only to
    // AnalyseBook. With a mode, generation starts in both cases, next to the analysis if that is
    // still needed. A missing position in BookLoaded must erase the stored one, or the new book
    // would resume at the old book's place. ScriptReady with a position opens turn 6 for the
    // announcement; without one, narration starts directly and the turn stays 5.
    std::vector<Row> rows = {
        {"open", fresh(Idle), Open{7}, "LoadBook(7)", fresh(Loading)},
        {"open outside idle is ignored", at(Narrating), Open{7}, "", at(Narrating)},
        {"loaded, analysed, no mode", fresh(Loading), BookLoaded{P, true, no_mode}, "RequestMode",
         loaded(AwaitingMode, P, no_mode)},
        {"loaded, analysed, mode set", fresh(Loading), BookLoaded{P, true, 4}, "GenerateScript",
         loaded(Generating, P, 4)},
        {"loaded, not analysed, no mode", fresh(Loading), BookLoaded{std::nullopt, false, no_mode}, "AnalyseBook",
         loaded(Analysing, std::nullopt, no_mode)},
        {"loaded, not analysed, mode set", fresh(Loading), BookLoaded{P, false, 1}, "AnalyseBook, GenerateScript",
         loaded(Generating, P, 1)},
        {"loaded without a position clears an old one", at(Loading), BookLoaded{std::nullopt, true, 2},
         "GenerateScript", at(Generating, [](auto& c) { c.position.reset(); })},
        {"analysis done, no mode", at(Analysing, [](auto& c) { c.mode = no_mode; }), AnalysisDone{}, "RequestMode",
         at(AwaitingMode, [](auto& c) { c.mode = no_mode; })},
        {"analysis done, mode set", at(Analysing), AnalysisDone{}, "GenerateScript", at(Generating)},
        {"mode chosen", at(AwaitingMode, [](auto& c) { c.mode = no_mode; }), ModeChosen{9}, "SaveMode(9), GenerateScript",
         at(Generating, [](auto& c) { c.mode = 9; })},
        {"script ready with a position announces the resume", at(Generating), ScriptReady{},
         "AnnounceResume(6, Continue)", at(Resuming, [](auto& c) { c.turn = 6; })},
        {"script ready without a position starts narration", at(Generating, [](auto& c) { c.position.reset(); }),
         ScriptReady{}, "StartNarration", at(Narrating, [](auto& c) { c.position.reset(); })},
        {"mode chosen outside awaiting is ignored", at(Generating), ModeChosen{3}, "", at(Generating)},
    };
    check_rows(rows);
}

// A press opens a new turn and starts a 150 ms timer. Release before the timer is a tap and
// restores what was going on; release after it ends listening and moves on to Answering.
// return_to_idle and return_to_paused remember where the turn began, and with neither set
// narration resumes. Events that carry a turn number are ignored when it is not the current one.
TEST(ReduceEvent, NarrationAndTalkTurns) {
    // A finished answer sets recently_answered and starts a 400 ms clear timer, and a new press is
    // refused until ClearPending removes the marker. An aborted answer starts no such timer and
    // leaves no marker. The move-on row pairs a text that is no exact command with the kind
    // NextSection, which shows that the kind decides. The blank row holds a no-break space, so
    // blankness is not limited to ASCII spaces. A question without a stored position ends the
    // turn, as Answer needs a place in the book.
    std::vector<Row> rows = {
        {"sentence started saves the position", at(Narrating), SentenceStarted{Q}, "SavePosition(1/4/0)",
         at(Narrating, [](auto& c) { c.position = Q; })},
        {"sentence started while ducked is ignored", at(Ducked), SentenceStarted{Q}, "", at(Ducked)},
        {"sentence started while resuming is ignored", at(Resuming), SentenceStarted{Q}, "", at(Resuming)},
        {"narration finished", at(Narrating), NarrationFinished{}, "StopNarration", at(Idle)},
        {"hold during narration mutes", at(Narrating), HoldDown{}, "MuteOutput, StartListening(6), StartTimer(6, 150ms)",
         at(Ducked, [](auto& c) { c.turn = 6; })},
        {"hold refused while recently answered", at(Narrating, [](auto& c) { c.recently_answered = 5; }), HoldDown{}, "",
         at(Narrating, [](auto& c) { c.recently_answered = 5; })},
        {"hold in idle with a position", at(Idle), HoldDown{}, "StartListening(6), StartTimer(6, 150ms)",
         at(Ducked, [](auto& c) { c.turn = 6; c.return_to_idle = true; })},
        {"hold in idle without a position is ignored", at(Idle, [](auto& c) { c.position.reset(); }), HoldDown{}, "",
         at(Idle, [](auto& c) { c.position.reset(); })},
        {"hold while paused plays no mute", at(PausedNarration), HoldDown{}, "StartListening(6), StartTimer(6, 150ms)",
         at(Ducked, [](auto& c) { c.turn = 6; c.return_to_paused = true; })},
        {"hold while paused in preparation is ignored", at(PausedGenerating), HoldDown{}, "", at(PausedGenerating)},
        {"tap back to idle", at(Ducked, [](auto& c) { c.return_to_idle = true; }), HoldUp{},
         "StopListening(5), UnmuteOutput", at(Idle)},
        {"tap back to paused", at(Ducked, [](auto& c) { c.return_to_paused = true; }), HoldUp{},
         "StopListening(5), UnmuteOutput", at(PausedNarration)},
        {"tap back to narration", at(Ducked), HoldUp{}, "StopListening(5), UnmuteOutput, ResumeNarration",
         at(Narrating)},
        {"hold timer fires", at(Ducked), TimerFired{5}, "StopNarration, PlayListenChime", at(Listening)},
        {"stale hold timer", at(Ducked), TimerFired{4}, "", at(Ducked)},
        {"release after listening", at(Listening), HoldUp{}, "EndListening(5)", at(Answering)},
        {"hold while answering cancels the running turn first",
         at(Answering, [](auto& c) { c.return_to_paused = true; }), HoldDown{},
         "CancelTurn(5), StartListening(6), StartTimer(6, 150ms)",
         at(Ducked, [](auto& c) { c.turn = 6; c.return_to_paused = true; })},
        {"move on", at(Answering, [](auto& c) { c.return_to_idle = true; }),
         TranscriptReady{said("next page, please answer", RequestKind::NextSection), 5},
         "UnmuteOutput, AnnounceResume(5, NextPage), StartClearTimer(5, 400ms)",
         at(Resuming, [](auto& c) { c.recently_answered = 5; })},
        {"repeat", at(Answering, [](auto& c) { c.return_to_paused = true; }),
         TranscriptReady{said("repeat that", RequestKind::Repeat), 5},
         "UnmuteOutput, AnnounceResume(5, Repeat), StartClearTimer(5, 400ms)",
         at(Resuming, [](auto& c) { c.recently_answered = 5; })},
        {"a question is answered", at(Answering), TranscriptReady{said("what is osmosis", RequestKind::Explain), 5},
         "Answer(Explain \"what is osmosis\", 5, 1/2/3)", at(Answering)},
        {"stale transcript", at(Answering), TranscriptReady{said("what is osmosis"), 4}, "", at(Answering)},
        {"blank transcript ends the turn", at(Answering), TranscriptReady{said(" \u00A0\t"), 5},
         "UnmuteOutput, ResumeNarration, StartClearTimer(5, 400ms)",
         at(Narrating, [](auto& c) { c.recently_answered = 5; })},
        {"question without a position ends the turn", at(Answering, [](auto& c) { c.position.reset(); }),
         TranscriptReady{said("why"), 5}, "UnmuteOutput, ResumeNarration, StartClearTimer(5, 400ms)",
         at(Narrating, [](auto& c) { c.position.reset(); c.recently_answered = 5; })},
        {"answer finished back to idle", at(Answering, [](auto& c) { c.return_to_idle = true; }), AnswerFinished{5},
         "UnmuteOutput, StartClearTimer(5, 400ms)", at(Idle, [](auto& c) { c.recently_answered = 5; })},
        {"answer finished back to paused", at(Answering, [](auto& c) { c.return_to_paused = true; }),
         AnswerFinished{5}, "UnmuteOutput, StartClearTimer(5, 400ms)",
         at(PausedNarration, [](auto& c) { c.recently_answered = 5; })},
        {"answer finished back to narration", at(Answering), AnswerFinished{5},
         "UnmuteOutput, ResumeNarration, StartClearTimer(5, 400ms)",
         at(Narrating, [](auto& c) { c.recently_answered = 5; })},
        {"stale answer finished", at(Answering), AnswerFinished{3}, "", at(Answering)},
        {"answer aborted back to idle", at(Answering, [](auto& c) { c.return_to_idle = true; c.recently_answered = 4; }),
         AnswerAborted{5}, "StopNarration, UnmuteOutput", at(Idle)},
        {"answer aborted pauses", at(Answering, [](auto& c) { c.return_to_paused = true; }), AnswerAborted{5},
         "StopNarration, UnmuteOutput, PausePreparation", at(PausedNarration)},
        {"resume ready", at(Resuming), ResumeReady{5}, "ResumeNarration", at(Narrating)},
        {"stale resume ready", at(Resuming), ResumeReady{4}, "", at(Resuming)},
        {"resume analysing", at(PausedAnalysing), Resume{}, "ResumePreparation", at(Analysing)},
        {"resume generating", at(PausedGenerating), Resume{}, "ResumePreparation", at(Generating)},
        {"resume narration announces", at(PausedNarration, [](auto& c) { c.return_to_paused = true; }), Resume{},
         "ResumePreparation, AnnounceResume(6, Continue)", at(Resuming, [](auto& c) { c.turn = 6; })},
        {"narration stalled changes nothing", at(Narrating), NarrationStalled{}, "", at(Narrating)},
        {"error ignores everything but fail", at(RuntimeState::error(RuntimeErrorKind::Storage)), Resume{}, "",
         at(RuntimeState::error(RuntimeErrorKind::Storage))},
    };
    check_rows(rows);
}

TEST(ReduceEvent, NarrationStalledChangesNothingInAnyState) {
    // Covers all states as long as Error stays the last enumerator; one added behind it would not
    // be reached.
    for (int k = 0; k <= static_cast<int>(StateKind::Error); ++k) {
        ControllerState s = at(st(static_cast<StateKind>(k)));
        // Kept for the comparison, since reduce_event receives the record itself.
        ControllerState before = s;
        EXPECT_TRUE(reduce_event(s, NarrationStalled{}).empty());
        EXPECT_TRUE(s == before) << to_string(static_cast<StateKind>(k));
    }
}

// One record runs through the whole scenario, so each expected number depends on the steps before
// it. Turns go up with the first announcement (1), each accepted press (2, 3, 4, 5, 7, 9), the
// pause (6) and the second resume (8). A step added in the middle shifts all later numbers.
TEST(ReduceEvent, LongSequencesEndWhereTheyShould) {
    ControllerState s;
    reset_controller_state(s);
    // Returns the effects as text and leaves the changed record in `s` for the next step.
    auto run = [&](ControllerEvent e) { return describe(reduce_event(s, std::move(e))); };

    // Open, load with a saved position, resume, narrate.
    EXPECT_EQ(run(Open{1}), "LoadBook(1)");
    // Mode 0 is a real mode, so generation starts instead of a request for one.
    EXPECT_EQ(run(BookLoaded{P, true, 0}), "GenerateScript");
    EXPECT_EQ(run(ScriptReady{}), "AnnounceResume(1, Continue)");
    EXPECT_EQ(run(ResumeReady{1}), "ResumeNarration");
    // Replaces the stored position; the answer further down is therefore given for 1/4/0.
    EXPECT_EQ(run(SentenceStarted{Q}), "SavePosition(1/4/0)");

    // A question during narration, answered, then narration resumes.
    EXPECT_EQ(run(HoldDown{}), "MuteOutput, StartListening(2), StartTimer(2, 150ms)");
    EXPECT_EQ(run(TimerFired{2}), "StopNarration, PlayListenChime");
    EXPECT_EQ(run(HoldUp{}), "EndListening(2)");
    EXPECT_EQ(run(TranscriptReady{said("why is the sky blue", RequestKind::Explain), 2}),
              "Answer(Explain \"why is the sky blue\", 2, 1/4/0)");
    // The number matches the current turn, so it is the state, Answering, that makes the timer
    // harmless.
    EXPECT_EQ(run(TimerFired{2}), "");  // late timer of this turn
    EXPECT_EQ(run(AnswerFinished{2}), "UnmuteOutput, ResumeNarration, StartClearTimer(2, 400ms)");
    EXPECT_EQ(to_string(s.state), "Narrating");
    // A refused press takes no turn number: the next accepted one is 3.
    EXPECT_EQ(run(HoldDown{}), "");  // within the 400 ms
    EXPECT_EQ(run(ClearPending{2}), "");
    EXPECT_EQ(run(HoldDown{}), "MuteOutput, StartListening(3), StartTimer(3, 150ms)");

    // A tap: the late timer of the tapped turn changes nothing.
    EXPECT_EQ(run(HoldUp{}), "StopListening(3), UnmuteOutput, ResumeNarration");
    // A tap does not advance the turn, so 3 is still current here as well, and only the state
    // Narrating rules the timer out.
    EXPECT_EQ(run(TimerFired{3}), "");
    EXPECT_EQ(to_string(s.state), "Narrating");

    // Press during an answer, then pause during listening.
    run(HoldDown{});
    run(TimerFired{4});
    run(HoldUp{});
    // The running answer is cancelled under its own number, 4, before listening starts under 5.
    EXPECT_EQ(run(HoldDown{}), "CancelTurn(4), StartListening(5), StartTimer(5, 150ms)");
    EXPECT_EQ(run(TimerFired{5}), "StopNarration, PlayListenChime");
    EXPECT_EQ(run(Pause{}), "StopListening(5), CancelTurn(5), StopNarration, PausePreparation, UnmuteOutput");
    EXPECT_EQ(to_string(s.state), "Paused(Narration)");
    // The pause moved the turn to 6, and a paused record expects no transcript.
    EXPECT_EQ(run(TranscriptReady{said("late words"), 5}), "");  // the abandoned turn's transcript

    // A turn started while paused ends paused, without resuming narration.
    EXPECT_EQ(run(HoldDown{}), "StartListening(7), StartTimer(7, 150ms)");
    run(TimerFired{7});
    run(HoldUp{});
    EXPECT_EQ(run(AnswerFinished{7}), "UnmuteOutput, StartClearTimer(7, 400ms)");
    EXPECT_EQ(to_string(s.state), "Paused(Narration)");
    // Without this the marker of turn 7 would remain set when narration resumes.
    run(ClearPending{7});
    EXPECT_EQ(run(Resume{}), "ResumePreparation, AnnounceResume(8, Continue)");
    // Turn 7 was the talk turn; the announcement runs under 8, so only its own completion may
    // start narration.
    EXPECT_EQ(run(ResumeReady{7}), "");
    EXPECT_EQ(run(ResumeReady{8}), "ResumeNarration");

    // Narration ends; a talk turn from idle ends back in idle.
    EXPECT_EQ(run(NarrationFinished{}), "StopNarration");
    // Works from Idle because finishing narration leaves the position stored.
    EXPECT_EQ(run(HoldDown{}), "StartListening(9), StartTimer(9, 150ms)");
    run(TimerFired{9});
    run(HoldUp{});
    // An empty transcript ends the turn without an answer, yet still starts the clear timer.
    EXPECT_EQ(run(TranscriptReady{said(""), 9}), "UnmuteOutput, StartClearTimer(9, 400ms)");
    EXPECT_EQ(to_string(s.state), "Idle");

    EXPECT_EQ(run(Fail{RuntimeErrorKind::PreparationFailed}), "CancelAll, StopNarration, ReportError(PreparationFailed)");
    EXPECT_EQ(to_string(s.state), "Error(PreparationFailed)");
    // An error is not left by opening another book.
    EXPECT_EQ(run(Open{2}), "");  // only the record reset leaves Error
    reset_controller_state(s);
    EXPECT_EQ(run(Open{2}), "LoadBook(2)");
}

TEST(RuntimeStateText, NamesAndPayloads) {
    EXPECT_EQ(to_string(Narrating), "Narrating");
    EXPECT_EQ(to_string(AwaitingMode), "AwaitingMode");
    EXPECT_EQ(to_string(PausedNarration), "Paused(Narration)");
    EXPECT_EQ(to_string(RuntimeState::error(RuntimeErrorKind::ModelMissing)), "Error(ModelMissing)");
    EXPECT_EQ(study_session_error_text(RuntimeErrorKind::Storage), "Study session error: Storage");
    // Several fields differ from their defaults, so the comparison after the reset fails if one of
    // them is forgotten.
    ControllerState s = at(PausedNarration, [](auto& c) { c.recently_answered = 1; c.return_to_idle = true; });
    reset_controller_state(s);
    EXPECT_TRUE(s == ControllerState{});
    // Pins the default as a number: 255 lies outside the indices 0 to 11 that parse_study_mode can
    // return.
    EXPECT_EQ(s.mode, 255);
}
