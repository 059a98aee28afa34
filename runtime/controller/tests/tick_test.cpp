// The tick: what it answers when nothing happened, which worker messages it acts on and which it
// drops as stale, how it reads a spoken question's transcript, and how the mixer's progress becomes
// sentence and page events.
#include <thread>

#include "runtime/controller/tests/runtime_fixture.h"

namespace controller_test {
namespace {

namespace msg = live::worker_message;
namespace ui = app::ui_event;
using answer::RuntimeState;
using answer::StateKind;

// The open book has three pages of one sentence each. Tests reach the runtime in two ways: by
// queuing worker messages and ticking, or by calling runtime methods directly, and then compare
// the resulting events as text.
class TickTest : public RuntimeTest {
protected:
    void SetUp() override {
        start();
        book = add_book({"Cells are small.", "Tissues are groups of cells.", "Organs are made of tissues."});
        r().active_book = book;
    }
    std::uint64_t generation() { return r().narration_generation(); }
    // The assertion sits in a void helper, so a failed send leaves this helper but the test goes
    // on.
    void send(live::WorkerMessage message) { ASSERT_TRUE(r().sender.send(std::move(message))); }
    // One tick; its answer as text, one string per event.
    std::vector<std::string> tick() {
        // The check is an EXPECT because ASSERT cannot be used in a function that returns a value.
        // The events are taken even after a failed tick.
        auto ticked = runtime->tick();
        EXPECT_TRUE(ticked) << ticked.error().render();
        return take_events();
    }

    std::int64_t book = 0;
};

TEST_F(TickTest, AQuietTickAnswersOnlyTheState) {
    EXPECT_EQ(tick(), std::vector<std::string>{R"({"State":"Idle"})"});
}

TEST_F(TickTest, PreparationReadyCountsOnlyForTheOpenBookInTheCurrentGeneration) {
    // The generation is read before the cancel, which moves the runtime on to a new one, so
    // `older` is stale by the time the rows are built. The rows read generation() afterwards and
    // get the current number.
    const std::uint64_t older = generation();
    narration::cancel_narration_work(*r().narration);
    struct Row {
        const char* name;
        msg::PreparationReady message;
        std::optional<controller::detail::RuntimePosition> position;
    };
    const std::vector<Row> rows = {
        {"an older generation, as after a voice change", {book, older, 2, 4}, std::nullopt},
        {"another book", {book + 1, generation(), 2, 4}, std::nullopt},
        {"current", {book, generation(), 2, 4}, controller::detail::RuntimePosition{2, 4}},
    };
    // All three rows answer with the same single State event, so the position is the one thing
    // that tells an accepted message from a dropped one. It is reset before each row so that no
    // earlier row can supply it.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        r().position.reset();
        send(row.message);
        EXPECT_EQ(tick(), std::vector<std::string>{R"({"State":"Idle"})"});
        EXPECT_EQ(r().position, row.position);
    }
}

TEST_F(TickTest, AnswerTextOfTheCurrentTurnGrowsTheRecentAnswer) {
    r().controller.state = RuntimeState::of(StateKind::Answering);
    r().controller.turn = 3;
    send(msg::AnswerText{"Hello", book, generation(), 3});
    // This message carries turn 2 while the controller is at turn 3, so it yields neither an event
    // nor any text in the recent answer.
    send(msg::AnswerText{"late", book, generation(), 2});
    send(msg::AnswerText{"world", book, generation(), 3});
    EXPECT_EQ(tick(), (std::vector<std::string>{R"({"AnswerChunk":"Hello"})", R"({"AnswerChunk":"world"})",
                                                 R"({"State":"Answering"})"}));
    // The chunks carry no spaces themselves; the space appears when the second one is joined to
    // the first.
    EXPECT_EQ(r().recent_answer, "Hello world");
}

TEST_F(TickTest, ABlankTranscriptEndsTheTurnWithANotice) {
    r().controller.state = RuntimeState::of(StateKind::Answering);
    r().controller.turn = 5;
    r().controller.return_to_idle = true;
    r().controller.position = answer::NarrationPosition{book, page_id(book, 1), 0};
    // The id 5 matches the controller's turn, so the transcript is acted on. Its three spaces are
    // trimmed to an empty text, which is still reported as final before the notice and the return
    // to Idle.
    send(msg::FinalTranscript{"   ", 5});
    EXPECT_EQ(tick(),
              (std::vector<std::string>{
                  R"({"TranscriptFinal":{"turn":5,"text":""}})",
                  R"({"Notice":"I couldn't hear a clear question. Narration is paused; hold the talk key and try again."})",
                  R"({"State":"Idle"})"}));
}

TEST_F(TickTest, RecentSentencesKeepTheLastSixteenAndARepeatIsStoredOnce) {
    const std::int64_t page = page_id(book, 2);
    std::vector<std::string> sentences;
    // Sentences 0 to 16 are seventeen, one more than the list holds, so starting them all pushes
    // out just sentence 0.
    for (int i = 0; i < 17; ++i) sentences.push_back("Sentence " + std::to_string(i) + ".");
    {
        auto db = library();
        std::string script;
        for (const auto& s : sentences) script += s + " ";
        ASSERT_TRUE(store::save_page_script(db, page, "detailed_page_v1", script, sentences));
    }
    // The mode matches the kind the script was saved under. Progress entries carry numbers and no
    // text, so the sentence texts expected below have to come from that stored script.
    r().mode = static_cast<std::uint8_t>(narration::NarrationMode::DetailedPageV1);

    narration::PlaybackProgress progress;
    for (std::uint32_t i = 0; i < 17; ++i) progress.started.push_back({book, page, page, i});
    ASSERT_TRUE(r().apply_playback_progress(progress));
    ASSERT_EQ(r().recent_sentences.size(), 16u);
    EXPECT_EQ(r().recent_sentences.front().text, "Sentence 1.");
    EXPECT_EQ(r().recent_sentences.back().text, "Sentence 16.");
    (void)runtime->take_events();

    // Sentence 16 is already the newest entry, so starting it twice more must leave the list as it
    // was: sixteen entries with sentence 15 still just before the last. Both starts are reported
    // as events all the same, since only the list drops repeats.
    progress.started = {{book, page, page, 16}, {book, page, page, 16}};
    ASSERT_TRUE(r().apply_playback_progress(progress));
    EXPECT_EQ(r().recent_sentences.size(), 16u);
    EXPECT_EQ(r().recent_sentences[14].text, "Sentence 15.");
    const std::string started =
        R"({"PageSentenceStarted":{"book":)" + std::to_string(book) + R"(,"page":2,"sentence_index":16,"text":"Sentence 16."}})";
    EXPECT_EQ(take_events(), (std::vector<std::string>{started, started}));
}

TEST_F(TickTest, APageFinishesOncePerGeneration) {
    const std::string done = R"({"PageDone":{"book":)" + std::to_string(book) + R"(,"page":2}})";
    // Without a mode the page advance refuses, after the page is recorded and reported.
    auto first = r().finish_page(2);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().render(), "no narration mode selected");
    EXPECT_EQ(take_events(), std::vector<std::string>{done});
    {
        auto db = library();
        EXPECT_EQ(store::list_narrated_pages(db, book).value(), std::vector<std::int64_t>{2});
    }

    // The second call succeeds although there is still no mode: a page already finished in this
    // generation returns before the page advance that refused above, and reports nothing.
    EXPECT_TRUE(r().finish_page(2));
    EXPECT_TRUE(take_events().empty());

    // Cancelling moves the generation on, so page 2 counts as unfinished again. It is reported
    // once more, and the call fails at the page advance as the first one did.
    narration::cancel_narration_work(*r().narration);
    EXPECT_FALSE(r().finish_page(2));
    EXPECT_EQ(take_events(), std::vector<std::string>{done});
}

TEST_F(TickTest, AQuizTranscriptCountsOnlyOnceItsCaptureHasFinished) {
    r().set_quiz_input(true);
    r().start_quiz_listening();
    // The id has to be read while the capture is running, because both transcripts below must name
    // it.
    const std::uint64_t capture = *r().current_quiz_capture;
    EXPECT_EQ(capture, controller::detail::first_quiz_capture_id + 1);
    // The id is right but the capture has not been stopped yet, so the transcript is dropped and
    // only the listening event comes out.
    send(msg::FinalTranscript{"early words", capture});
    EXPECT_EQ(tick(), (std::vector<std::string>{R"("QuizListening")", R"({"State":"Idle"})"}));

    r().stop_quiz_listening();
    // The same id counts now that the capture has finished. Outer spaces are trimmed and the
    // double space inside becomes one.
    send(msg::FinalTranscript{"  the  mitochondria ", capture});
    EXPECT_EQ(tick(), (std::vector<std::string>{R"({"QuizTranscript":{"text":"the mitochondria"}})",
                                                 R"({"State":"Idle"})"}));
    // An accepted transcript uses up the finished capture.
    EXPECT_FALSE(r().finished_quiz_capture);
}

TEST_F(TickTest, TheAnswerIsTheRecordsLayersJsonByteForByte) {
    // Five messages go in and three come out, in the order sent and followed by the state. The
    // notice for another book and the partial transcript are dropped. The ellipsis must pass
    // through as it is and not as an escape.
    send(msg::Ui{ui::Progress{"Preparing your study in the background…", true}});
    send(msg::BookUi{ui::Notice{"Your study recap was saved to the library."}, book});
    send(msg::BookUi{ui::Notice{"from another book"}, book + 1});
    send(msg::PartialTranscript{"not listening", 0});
    send(msg::Ui{ui::QuizSpeechFinished{7}});
    ASSERT_TRUE(runtime->tick());
    EXPECT_EQ(app::serialize_ui_events(runtime->take_events()),
              R"([{"Progress":{"phase":"Preparing your study in the background…","active":true}},)"
              R"({"Notice":"Your study recap was saved to the library."},)"
              R"({"QuizSpeechFinished":{"speech_id":7}},{"State":"Idle"}])");
}

}  // namespace
}  // namespace controller_test
