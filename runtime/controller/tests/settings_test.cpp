// The runtime's settings and its speech outside narration: voice, speed, the hold key and its
// capture mode, a book's narration language, quiz speech and quiz captures, said text.
#include <algorithm>
#include <cmath>
#include <future>
#include <limits>

#include "ingest/ingest.h"
#include "runtime/controller/tests/flow_fixture.h"

namespace controller_test {
namespace {

namespace msg = live::worker_message;
namespace ui = app::ui_event;
using answer::RuntimeState;
using answer::StateKind;
using controller::detail::RuntimePosition;
using narration::NarrationMode;

// The key code the hook answers to when a test begins: it matches the stored "18", and the
// simulated presses below send it.
constexpr std::uint32_t alt = 18;

class SettingsTest : public FlowTest {
protected:
    // Reads the library rather than the runtime, so a test can tell a value that was written from
    // one held only in memory. An empty optional means the key was never stored; value() unwraps
    // only the store's own result.
    std::optional<std::string> setting(const std::string& key) {
        auto db = library();
        return store::get_setting(db, key).value();
    }
};

// One runtime passes through four situations in turn. The voices alternate from af_heart to
// bf_isabella, back, and to bf_isabella again, because setting the voice already selected takes
// the early way out checked first and would prove nothing later.
TEST_F(SettingsTest, ANewVoiceRestartsNarrationMarksAPausedBookOrIsOnlyStored) {
    const std::int64_t book = add_book(lesson_texts(6));
    const std::string active = runtime->selected_voice();
    ASSERT_EQ(active, "af_heart");
    EXPECT_EQ(runtime->set_voice("zz_nobody").error().render(), "Unknown voice");

    // The voice already speaking: nothing is written and nothing interrupted.
    narrate(book, NarrationMode::DetailedPageV1, 2);
    // A queued clip makes the check below meaningful: a count of 1 afterwards shows that the lane
    // was not flushed.
    queue_clip(audio::PlaybackLane::Narration);
    const std::uint64_t generation = r().narration_generation();
    ASSERT_TRUE(runtime->set_voice(active));
    // Not even the explicit mark is stored, although a voice was asked for by name.
    EXPECT_FALSE(setting("voice_explicit"));
    EXPECT_EQ(r().narration_generation(), generation);
    EXPECT_EQ(r().audio->lane_queued_count(audio::PlaybackLane::Narration), 1u);
    EXPECT_EQ(runtime->describe_state(), "Narrating");

    // Idle: only stored.
    r().active_book.reset();
    // Book and state are changed by hand, so the runtime leaves narration without running any
    // pause code.
    r().controller.state = RuntimeState::of(StateKind::Idle);
    ASSERT_TRUE(runtime->set_voice("bf_isabella"));
    EXPECT_EQ(runtime->selected_voice(), "bf_isabella");
    EXPECT_EQ(setting("voice"), "bf_isabella");
    EXPECT_EQ(setting("voice_explicit"), "1");
    // Without an open book there is no place to go back to, so no reposition is marked.
    EXPECT_FALSE(r().reposition_on_resume);
    EXPECT_TRUE(take_events().empty());

    // Paused with a book: marked, and the next resume reopens the book at its range.
    narrate(book, NarrationMode::DetailedPageV1, 3, narration::PageRange{3, 5});
    // The pause is set directly, so the reposition mark checked below comes from set_voice and not
    // from a pause.
    r().controller.state = RuntimeState::paused(answer::PauseReason::Narration);
    ASSERT_TRUE(runtime->set_voice("af_heart"));
    EXPECT_TRUE(r().reposition_on_resume);
    EXPECT_EQ(runtime->describe_state(), "Paused(Narration)");
    EXPECT_TRUE(take_events().empty());
    // The resume uses up the mark: the flag is cleared while the range 3 to 5 is kept. An empty
    // Progress event as the first one shows that the passage is being opened anew, not merely
    // unpaused.
    ASSERT_TRUE(runtime->toggle_pause());
    EXPECT_FALSE(r().reposition_on_resume);
    EXPECT_EQ(r().page_range, std::optional<narration::PageRange>({3, 5}));
    auto events = take_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), event(ui::Progress{"", false}));
    settle();

    // Narrating: the passage restarts in the new voice.
    narrate(book, NarrationMode::DetailedPageV1, 3, narration::PageRange{3, 5});
    // Only growth is checked, since a restart may move the generation on by more than one step.
    // The greater number is what sets the new passage apart from the old one.
    const std::uint64_t before = r().narration_generation();
    ASSERT_TRUE(runtime->set_voice("bf_isabella"));
    EXPECT_GT(r().narration_generation(), before);
    // The restart happens at once, so nothing is left for a later resume to do.
    EXPECT_FALSE(r().reposition_on_resume);
    events = take_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), event(ui::Progress{"", false}));
    EXPECT_EQ(r().page_range, std::optional<narration::PageRange>({3, 5}));
    settle();
}

TEST_F(SettingsTest, SpeedMustLieBetweenTheLimits) {
    // Both ends belong to the range. As a float, 0.9f is slightly below the decimal 0.9, about
    // 0.89999998, so a limit compared in double precision would refuse the lowest permitted speed.
    for (const float speed : {0.9f, 1.0f, 1.5f}) {
        SCOPED_TRACE(speed);
        EXPECT_TRUE(runtime->set_speed(speed));
    }
    // NaN needs its own case: every ordered comparison with it is false, so a test of the form
    // "below 0.9 or above 1.5" would let it through. Infinity and the negative speed cover the far
    // ends.
    for (const float speed : {0.89f, 1.51f, std::nanf(""), std::numeric_limits<float>::infinity(), -1.0f}) {
        SCOPED_TRACE(speed);
        EXPECT_EQ(runtime->set_speed(speed).error().render(), "Speed must be between 0.9 and 1.5");
    }
}

TEST_F(SettingsTest, TheHoldKeyTakesOneKeyFromOneTo255) {
    struct Row {
        std::uint32_t first;
        std::uint32_t second;
    };
    // 0 and 256 lie just outside the range. The two pairs hold valid codes and are refused for
    // having a second key, even {18, 17}, whose first key is the one already in use.
    for (const Row& row : std::vector<Row>{{0, 0}, {256, 0}, {65, 66}, {18, 17}}) {
        SCOPED_TRACE(std::to_string(row.first) + "+" + std::to_string(row.second));
        EXPECT_EQ(runtime->rebind_hotkey(row.first, row.second).error().render(),
                  "Choose one key for the hold shortcut.");
        // A refusal must leave both copies alone, the stored setting and the codes the runtime
        // holds; otherwise the key would change at the next start or at once.
        EXPECT_EQ(setting("hotkey_vk"), "18");
        EXPECT_EQ(runtime->hotkey_codes().first, alt);
    }
    // The hook still answers to the old key.
    const std::int64_t book = add_book(lesson_texts(2));
    // An open book with a reading position gives the hold something to interrupt.
    r().active_book = book;
    r().controller.position = answer::NarrationPosition{book, page_id(book, 1), 0};
    ASSERT_TRUE(runtime->tick());
    // The hook gives its verdict inside press, while the runtime's state is looked at after the
    // next tick has handled the event. The tests below rely on the same order of press, tick,
    // check.
    EXPECT_EQ(keyboard->press(alt), audio::KeyVerdict::Swallow);
    ASSERT_TRUE(runtime->tick());
    EXPECT_EQ(r().controller.state.kind, StateKind::Ducked);

    // Rebinding in the middle of that hold: the old key's release is no longer the hold's end.
    ASSERT_TRUE(runtime->rebind_hotkey(65, 0));
    EXPECT_EQ(setting("hotkey_vk"), "65");
    // The second key is written as 0 rather than left out, so an older second key cannot survive a
    // rebind.
    EXPECT_EQ(setting("hotkey_vk2"), "0");
    EXPECT_EQ(runtime->hotkey_codes().first, 65u);
    EXPECT_EQ(runtime->hotkey_codes().second, 0u);
    // The hook now listens for 65, so letting go of 18 means nothing to it, and the hold begun
    // with 18 stays open.
    keyboard->release(alt);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(runtime->tick());
    const StateKind held = r().controller.state.kind;
    // Either state counts as held: how far the hold has come after five ticks depends on timing,
    // and only its end would be wrong.
    EXPECT_TRUE(held == StateKind::Ducked || held == StateKind::Listening) << answer::to_string(r().controller.state);
    // Turn 1 is the one the Alt press opened. A higher number would mean that the rebind or the
    // release had begun another.
    EXPECT_EQ(r().controller.turn, 1u);
}

TEST_F(SettingsTest, WhileAKeyIsCapturedNoPressReachesTheRuntime) {
    const std::int64_t book = add_book(lesson_texts(2));
    r().active_book = book;
    r().controller.position = answer::NarrationPosition{book, page_id(book, 1), 0};
    struct Row {
        const char* name;
        bool quiz;
    };
    // A press can lead two ways, into a spoken turn or into a quiz capture, and capture mode must
    // close both.
    for (const Row& row : {Row{"narration", false}, Row{"quiz input", true}}) {
        SCOPED_TRACE(row.name);
        runtime->set_quiz_input(row.quiz);
        runtime->set_hotkey_capture(true);
        ASSERT_TRUE(runtime->tick());
        // Drops what switching modes produced, because the list compared at the end of the row is
        // exact.
        take_events();
        keyboard->press(alt);
        ASSERT_TRUE(runtime->tick());
        keyboard->release(alt);
        ASSERT_TRUE(runtime->tick());
        EXPECT_EQ(r().controller.state.kind, StateKind::Idle);
        EXPECT_EQ(r().controller.turn, 0u);
        EXPECT_FALSE(r().current_quiz_capture);
        EXPECT_FALSE(r().finished_quiz_capture);
        // The full list is compared, so a listening or ducking event would show up even if the
        // state had returned to Idle by now.
        EXPECT_EQ(take_events(), (std::vector<std::string>{event(ui::State{"Idle"}), event(ui::State{"Idle"})}));
        runtime->set_hotkey_capture(false);
    }
}

TEST_F(SettingsTest, WhileThePageIsNotShownTheKeyGoesOnToOtherProgramsAndOnceItIsShownItIsTheTalkKeyAgain) {
    const std::int64_t book = add_book(lesson_texts(2));
    r().active_book = book;
    r().controller.position = answer::NarrationPosition{book, page_id(book, 1), 0};
    struct Row {
        const char* name;
        bool quiz;
    };
    for (const Row& row : {Row{"a reading position", false}, Row{"quiz input", true}}) {
        SCOPED_TRACE(row.name);
        runtime->set_quiz_input(row.quiz);
        // Read afresh in each row: the second half of the first row makes a real press, so the
        // turn count need not be the same when the next row begins.
        const std::uint64_t turn = r().controller.turn;
        runtime->set_page_shown(false);
        ASSERT_TRUE(runtime->tick());
        EXPECT_EQ(keyboard->press(alt), audio::KeyVerdict::PassOn);
        ASSERT_TRUE(runtime->tick());
        // The release has to pass on as the press did. A program that saw the key go down and not
        // come up would take it as still held.
        EXPECT_EQ(keyboard->release(alt), audio::KeyVerdict::PassOn);
        ASSERT_TRUE(runtime->tick());
        EXPECT_EQ(r().controller.state.kind, StateKind::Idle);
        EXPECT_EQ(r().controller.turn, turn);
        EXPECT_FALSE(r().current_quiz_capture);
        EXPECT_FALSE(r().finished_quiz_capture);

        runtime->set_page_shown(true);
        // There is no tick between showing the page and this press, so the hook must follow the
        // change at once and not wait for the runtime's next round.
        EXPECT_EQ(keyboard->press(alt), audio::KeyVerdict::Swallow);
        ASSERT_TRUE(runtime->tick());
        // In quiz mode the press opens a capture and leaves the state at Idle; otherwise it opens
        // a turn and ducks the narration.
        if (row.quiz)
            EXPECT_TRUE(r().current_quiz_capture);
        else
            EXPECT_EQ(r().controller.state.kind, StateKind::Ducked);
        EXPECT_EQ(keyboard->release(alt), audio::KeyVerdict::Swallow);
        ASSERT_TRUE(runtime->tick());
        EXPECT_EQ(r().controller.state.kind, StateKind::Idle);
        runtime->set_quiz_input(false);
    }
}

TEST_F(SettingsTest, AHoldUnderWayWhenTheWindowGoesOffScreenEndsUnheardAndASessionAtRestIsLeftAsItIs) {
    const std::int64_t book = add_book(lesson_texts(2));
    r().active_book = book;
    r().controller.position = answer::NarrationPosition{book, page_id(book, 1), 0};
    struct Row {
        const char* name;
        bool held;
        StateKind after;
    };
    for (const Row& row : {Row{"held", true, StateKind::Paused}, Row{"at rest", false, StateKind::Idle}}) {
        SCOPED_TRACE(row.name);
        // Reset by hand, because the held row leaves the runtime paused and the row at rest has to
        // begin from Idle.
        r().controller.state = answer::RuntimeState::of(StateKind::Idle);
        runtime->set_page_shown(true);
        if (row.held) {
            EXPECT_EQ(keyboard->press(alt), audio::KeyVerdict::Swallow);
            ASSERT_TRUE(runtime->tick());
            ASSERT_EQ(r().controller.state.kind, StateKind::Ducked);
        }
        // The page is marked as hidden before end_unseen_hold runs, the order in which a hold
        // becomes unseen. With nothing held the call succeeds and changes nothing.
        runtime->set_page_shown(false);
        ASSERT_TRUE(runtime->end_unseen_hold());
        EXPECT_EQ(r().controller.state.kind, row.after) << answer::to_string(r().controller.state);
        if (row.held) {
            EXPECT_EQ(r().controller.state.pause_reason, answer::PauseReason::Narration);
            (void)keyboard->release(alt);
        }
        ASSERT_TRUE(runtime->tick());
        EXPECT_EQ(r().controller.state.kind, row.after) << answer::to_string(r().controller.state);
    }
}

TEST_F(SettingsTest, TheNarrationLanguageOfTheOpenBookPausesAndOfAnotherBookOnlyResetsItsSentence) {
    // These hooks are set through a free function of the store and not on the runtime, so they
    // would outlast this test. The guard below clears them on every way out, including the early
    // return of a failed ASSERT.
    store::set_language_detection({
        .guess_text_language = [](std::string_view text) { return ingest::guess_text_language(text); },
        .detect_document_language = [](const std::vector<std::string>& pages) {
            return ingest::detect_document_language(pages);
        },
    });
    struct Uninstall {
        ~Uninstall() { store::set_language_detection({}); }
    } uninstall;

    const std::int64_t book = add_book(lesson_texts(6));
    const std::int64_t other = add_book(lesson_texts(6));
    // Only the exact code is accepted: no capitals, no language name, no empty text and no leading
    // space.
    for (const std::string_view language : {"FR", "english", "", " en"}) {
        SCOPED_TRACE(language);
        EXPECT_EQ(runtime->set_book_language(book, language).error().render(), "Unsupported narration language");
    }
    {
        auto db = library();
        // Both books get a sentence other than 0, so a reset is visible. The other book is stored
        // as "en" first, which makes the later "fr" a real change.
        ASSERT_TRUE(store::save_position(db, book, 3, 2));
        ASSERT_TRUE(store::set_book_output_language(db, other, "en"));
        ASSERT_TRUE(store::save_position(db, other, 4, 3));
    }

    // The value already stored changes nothing.
    narrate(book, NarrationMode::DetailedPageV1, 3);
    // The runtime's own position agrees with the saved one, so whichever of them the change writes
    // back, the result is page 3, sentence 2.
    r().position = RuntimePosition{3, 2};
    queue_clip(audio::PlaybackLane::Narration);
    ASSERT_TRUE(runtime->set_book_language(book, "auto"));
    EXPECT_EQ(runtime->describe_state(), "Narrating");
    EXPECT_EQ(r().audio->lane_queued_count(audio::PlaybackLane::Narration), 1u);

    // Another book: its saved sentence goes back to the page's start; the open book plays on.
    ASSERT_TRUE(runtime->set_book_language(other, "fr"));
    // The page survives and the sentence does not: (4, 3) has become (4, 0).
    EXPECT_EQ(stored_position(other), std::optional<store::ReadingPosition>({4, 0}));
    EXPECT_EQ(runtime->describe_state(), "Narrating");
    EXPECT_FALSE(r().reposition_on_resume);

    // The open book, from "auto" to the language it was detected in.
    auto turn = live::new_cancel_flag();
    // A flag entered by hand as turn 1 acts as an answer still under way, so its cancellation can
    // be observed.
    r().turn_flags->flags = {{1, turn}};
    const std::uint64_t generation = r().narration_generation();
    ASSERT_TRUE(runtime->set_book_language(book, "en"));
    EXPECT_EQ(runtime->describe_state(), "Paused(Narration)");
    EXPECT_TRUE(turn->load());
    EXPECT_TRUE(r().quiz_token->load());
    EXPECT_GT(r().narration_generation(), generation);
    // The pause also leaves a mark, so the next resume reopens the passage instead of playing on
    // from clips of the old setting.
    EXPECT_TRUE(r().reposition_on_resume);
    EXPECT_EQ(r().audio->lane_queued_count(audio::PlaybackLane::Narration), 0u);
    // Unlike the other book, the open one keeps its sentence: (3, 2) is still stored after the
    // pause.
    EXPECT_EQ(stored_position(book), std::optional<store::ReadingPosition>({3, 2}));
    EXPECT_EQ(tts::language_code(*r().tts), "en");
    auto db = library();
    EXPECT_EQ(store::get_book_output_language(db, book).value(), "en");
}

TEST_F(SettingsTest, OnlyTheLastQuizSpeechReportsItsEnd) {
    // The second call follows at once, so the first speech is replaced whether it is still being
    // made or already queued. Only number 2 may report its end.
    runtime->quiz_speech("What is osmosis?", 1);
    runtime->quiz_speech("What is diffusion?", 2);
    ASSERT_TRUE(play_until([&] { return saw(event(ui::QuizSpeechFinished{2})); }));

    // Speech started before a pause stays silent while a new one plays.
    runtime->quiz_speech("Name a cell organelle.", 3);
    // The pause falls between the two speeches: number 3 is given up by it, and number 4, asked
    // for while paused, must still be heard.
    ASSERT_TRUE(runtime->pause());
    runtime->quiz_speech("Name a tissue.", 4);
    ASSERT_TRUE(play_until([&] { return saw(event(ui::QuizSpeechFinished{4})); }));
    settle();
    // The condition holds at once, so this is one last round for events that arrived while things
    // settled, before the whole record is searched.
    ASSERT_TRUE(play_until([] { return true; }));
    for (const std::string& e : seen) {
        // Matching only the start of the event catches a failure of any of the four speeches,
        // whatever else it carries. Being replaced is not a failure and must not be reported as
        // one.
        EXPECT_FALSE(e.starts_with(R"({"QuizSpeechFailed")")) << e;
        EXPECT_NE(e, event(ui::QuizSpeechFinished{1}));
        EXPECT_NE(e, event(ui::QuizSpeechFinished{3}));
    }
}

TEST_F(SettingsTest, APressInQuizModeStopsTheQuestionAndStartsOneCapture) {
    transcriber->hear = [](std::span<const float>) { return std::string("mitochondria"); };
    runtime->set_quiz_input(true);
    runtime->quiz_speech("Which organelle makes energy?", 7);
    // The question must really be in the lane before the press; otherwise the count of 0 below
    // would hold without anything having been stopped.
    ASSERT_TRUE(wait_until([&] { return r().audio->lane_queued_count(audio::PlaybackLane::Speech) > 0; }));

    EXPECT_EQ(keyboard->press(alt), audio::KeyVerdict::Swallow);
    ASSERT_TRUE(runtime->tick());
    // Quiz captures are numbered from 2^62 + 1, far above the turn numbers, which begin at 1. A
    // transcript carries one such number, so the two kinds cannot be mistaken for each other.
    const std::uint64_t first = (std::uint64_t{1} << 62) + 1;
    EXPECT_EQ(r().current_quiz_capture, std::optional<std::uint64_t>(first));
    EXPECT_EQ(r().audio->lane_queued_count(audio::PlaybackLane::Speech), 0u);
    auto events = take_events();
    EXPECT_EQ(std::count(events.begin(), events.end(), event(ui::QuizListening{})), 1);

    // A second press before the transcript starts nothing.
    keyboard->release(alt);
    ASSERT_TRUE(runtime->tick());
    // The release moves the capture from current to finished, where it waits for its transcript.
    // As long as it waits there, a new press is ignored.
    EXPECT_EQ(r().finished_quiz_capture, std::optional<std::uint64_t>(first));
    keyboard->press(alt);
    ASSERT_TRUE(runtime->tick());
    keyboard->release(alt);
    ASSERT_TRUE(runtime->tick());
    EXPECT_FALSE(r().current_quiz_capture);
    // The counter holds the last number given out, so an unchanged value proves that the second
    // press did not even reserve one.
    EXPECT_EQ(r().next_quiz_capture, first);
    events = take_events();
    EXPECT_EQ(std::count(events.begin(), events.end(), event(ui::QuizListening{})), 0);

    // Leaving quiz mode drops the capture, and its late transcript is not reported.
    r().finished_quiz_capture.reset();
    keyboard->press(alt);
    ASSERT_TRUE(runtime->tick());
    const std::uint64_t second = first + 1;
    EXPECT_EQ(r().current_quiz_capture, std::optional<std::uint64_t>(second));
    runtime->set_quiz_input(false);
    EXPECT_FALSE(r().current_quiz_capture);
    EXPECT_FALSE(r().finished_quiz_capture);
    // The message bears the number of the dropped capture. It has to be turned away by that
    // number, since neither slot holds it any more.
    ASSERT_TRUE(r().sender.send(msg::FinalTranscript{"too late", second}));
    ASSERT_TRUE(play_until([] { return true; }));
    keyboard->release(alt);
    ASSERT_TRUE(runtime->tick());
    // Both the fresh events and those already gathered in seen are searched, because a round of
    // play_until may have collected the late transcript before this point.
    for (const std::string& e : take_events()) EXPECT_FALSE(e.starts_with(R"({"QuizTranscript")")) << e;
    for (const std::string& e : seen) {
        EXPECT_FALSE(e.starts_with(R"({"QuizTranscript")")) << e;
        // Question 7 was cut off by the first press, so its end must not be reported as if it had
        // been heard.
        EXPECT_NE(e, event(ui::QuizSpeechFinished{7}));
    }
}

// The answer of a said text, or a failure when it is not given within 20 s.
base::Result<void> answer_of(const app::SaidTextAnswer& answer) {
    // Waiting with a limit first turns an answer that never comes into a readable failure; get()
    // alone would hang the test.
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
        return base::fail("the said text gave no answer");
    return answer.get();
}

TEST_F(SettingsTest, SaidTextAnswersOnceItsSpeechIsUnderWay) {
    // Blank text is a success with nothing to say: the answer comes although no clip is queued.
    ASSERT_TRUE(answer_of(runtime->say_text("   \n ")));
    EXPECT_EQ(r().audio->lane_queued_count(audio::PlaybackLane::Speech), 0u);
    ASSERT_TRUE(answer_of(runtime->say_text("Cells divide. Then they grow.")));
    // At least one, not exactly one: the answer is due once the first sentence is queued, and the
    // second may have followed by now. The next line waits for both.
    EXPECT_GE(r().audio->lane_queued_count(audio::PlaybackLane::Speech), 1u);
    EXPECT_TRUE(wait_until([&] { return r().audio->lane_queued_count(audio::PlaybackLane::Speech) == 2u; }));
    // Said text reports through its answer alone and sends the window no event, unlike quiz
    // speech.
    EXPECT_TRUE(take_events().empty());

    // A failure before anything is queued is the answer. The start's warm-up also runs the voice once,
    // late on a busy machine: only recognition may still run when the failing run is chosen.
    ASSERT_TRUE(wait_until([&] {
        return std::count_if(r().workers.begin(), r().workers.end(),
                             [](const live::WorkerThread& t) { return !t.finished(); }) == 1;
    }));
    {
        std::lock_guard lock(voice_model->mutex);
        // Runs are counted from 0, so the present size is the index of the next run: after three
        // runs it is 3, the fourth. The lock is needed because the voice runs on worker threads.
        voice_model->fail_on_run = static_cast<int>(voice_model->runs.size());
    }
    auto failed = answer_of(runtime->say_text("Cells divide."));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().render(), "model run failed");
}

// A text longer than the speech lane holds fills the lane and waits for room on its own thread: the
// rest follows as the lane plays, and the runtime answers meanwhile. The next said text ends it
// there, and a flush of the lane (here stop_quiz_speech) ends that one too.
TEST_F(SettingsTest, ALongSaidTextIsHandedOverWhenTheSpeechLaneIsFull) {
    const auto speech = audio::PlaybackLane::Speech;
    // Counts threads still at work. Finished ones may remain in the list, so its size would not
    // do.
    const auto running = [&] {
        return std::count_if(r().workers.begin(), r().workers.end(), [](const live::WorkerThread& t) { return !t.finished(); });
    };
    const auto runs = [&] {
        std::lock_guard lock(voice_model->mutex);
        return voice_model->runs.size();
    };
    // The lane fills while 100 sentences are still unspoken, so the thread is sure to be waiting
    // with work left.
    const std::size_t sentences = audio::lane_clip_capacity + 100;  // one clip each
    std::string text;
    for (std::size_t i = 0; i < sentences; ++i) text += "Cells divide and grow. ";
    ASSERT_TRUE(answer_of(runtime->say_text(text)));
    ASSERT_TRUE(wait_until([&] { return r().audio->lane_queued_count(speech) == audio::lane_clip_capacity; }));
    ASSERT_TRUE(runtime->tick());
    EXPECT_EQ(running(), 2);  // recognition, and the said text waiting for room

    // As the lane plays, the rest is queued.
    const std::size_t handed_over = runs();
    // Each poll plays a little audio and thereby makes room. More than ten further runs show that
    // the waiting thread carries on repeatedly, not just once.
    ASSERT_TRUE(wait_until([&] {
        render(2400);
        return runs() > handed_over + 10;
    }));

    // This answer arrives even though the first text had filled the lane, so the newcomer must
    // have displaced it instead of queueing behind it.
    ASSERT_TRUE(answer_of(runtime->say_text("Then they rest.")));
    runtime->stop_quiz_speech();
    ASSERT_TRUE(wait_until([&] { return running() == 1; }));
    // Each sentence of the first text needs a run of its own. The total also includes the warm-up
    // and the second text, so staying below the number of sentences proves that the first one was
    // cut short.
    EXPECT_LT(runs(), sentences);  // the first text never reached its end
    // Audio is played once more after the threads have ended, to show that no late clip slipped in
    // behind the flush.
    render(2400);
    EXPECT_EQ(r().audio->lane_queued_count(speech), 0u);
}

}  // namespace
}  // namespace controller_test
