// Narration from page to page on the manual audio backend: a whole book narrated to its end, what
// happens after a page (exercise offers, lesson skips, chapter announcements, the end of a range),
// where narration starts, and the spoken knowledge-check offer.
#include <algorithm>
#include <atomic>
#include <fstream>
#include <cctype>
#include <limits>
#include <thread>

#include <sqlite3.h>

#include "runtime/controller/tests/flow_fixture.h"
#include "runtime/narration/lesson_units.h"

namespace controller_test {
namespace {

namespace effects = answer::effects;
namespace ui = app::ui_event;
using answer::RuntimeState;
using answer::StateKind;
using controller::detail::RuntimePosition;
using narration::NarrationMode;

// Twenty pages in two chapters: "Cells" 1..11 and "Tissues" 12..20.
std::vector<store::BookSection> two_chapters() {
    return {{"chapter", "Cells", 1, 11}, {"chapter", "Tissues", 12, 20}};
}

std::vector<std::string> with_exercises_on(int page, int count) {
    std::vector<std::string> texts = lesson_texts(count);
    texts[page - 1] += "\nExercises\n1. Name the parts of a cell.";
    return texts;
}

TEST_F(FlowTest, AFivePageBookIsNarratedToItsEndWithARecap) {
    const std::int64_t book = add_book(lesson_texts(5));
    ASSERT_TRUE(runtime->open_book_at(book, std::nullopt));
    ASSERT_TRUE(play_until([&] { return runtime->describe_state() == "AwaitingMode"; }));
    ASSERT_TRUE(runtime->choose_mode(value(NarrationMode::DetailedPageV1), std::nullopt));
    const std::string recap_saved = event(ui::Notice{"Your study recap was saved to the library."});
    ASSERT_TRUE(play_until([&] { return saw(recap_saved); })) << ::testing::PrintToString(seen);

    std::vector<std::string> expected;
    for (std::int64_t page = 1; page <= 5; ++page) {
        for (std::uint32_t sentence = 0; sentence < 2; ++sentence)
            expected.push_back(event(ui::PageSentenceStarted{
                book, page, sentence, "Page " + std::to_string(page) + ", sentence " + std::to_string(sentence) + "."}));
        expected.push_back(event(ui::PageDone{book, page}));
    }
    const std::string finished = event(ui::Notice{"Narration has finished at the end of the book."});
    expected.push_back(finished);
    std::vector<std::string> narration;
    for (const std::string& e : seen)
        if (e.starts_with(R"({"PageSentenceStarted")") || e.starts_with(R"({"PageDone")") || e == finished)
            narration.push_back(e);
    EXPECT_EQ(narration, expected);
    EXPECT_EQ(runtime->describe_state(), "Idle");

    auto db = library();
    const auto log_rows = store::list_study_log(db, book).value();
    ASSERT_EQ(log_rows.size(), 1u);
    EXPECT_EQ(log_rows[0].start_page, 1);
    EXPECT_EQ(log_rows[0].end_page, 5);
    EXPECT_EQ(store::list_narrated_pages(db, book).value(), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
}

// A lesson covers several pages but finishes as one: when no lesson follows it, the pages after its
// first count as narrated all the same, in the library and in the page events the front end counts.
TEST_F(FlowTest, TheLastLessonOfABookCountsEveryPageItCoveredAsNarrated) {
    struct Row {
        const char* name;
        NarrationMode mode;
        int pages;
        std::optional<app::PageRange> range;
        std::vector<std::int64_t> done;  // the pages of the PageDone events, in order
    };
    const std::vector<Row> rows = {
        {"a two-page book in one lesson", NarrationMode::BriefPageV3, 2, std::nullopt, {1, 2}},
        {"a story of three pages in one run", NarrationMode::StoryRetellingV2, 3, std::nullopt, {1, 2, 3}},
        {"a chosen lesson, then the rest of the book", NarrationMode::BriefPageV3, 4, app::PageRange{1, 2},
         {1, 2, 3, 4}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        seen.clear();
        const std::int64_t book = add_book(lesson_texts(row.pages));
        ASSERT_TRUE(runtime->open_book_at(book, row.range));
        ASSERT_TRUE(play_until([&] { return runtime->describe_state() == "AwaitingMode"; }));
        ASSERT_TRUE(runtime->choose_mode(value(row.mode), std::nullopt));
        const std::string recap_saved = event(ui::Notice{"Your study recap was saved to the library."});
        ASSERT_TRUE(play_until([&] { return saw(recap_saved); })) << ::testing::PrintToString(seen);
        EXPECT_EQ(runtime->describe_state(), "Idle");

        std::vector<std::string> done;
        for (const std::string& e : seen)
            if (e.starts_with(R"({"PageDone")")) done.push_back(e);
        std::vector<std::string> expected;
        for (const std::int64_t page : row.done) expected.push_back(event(ui::PageDone{book, page}));
        EXPECT_EQ(done, expected);
        auto db = library();
        EXPECT_EQ(store::list_narrated_pages(db, book).value(), row.done);
        const auto log_rows = store::list_study_log(db, book).value();
        ASSERT_FALSE(log_rows.empty());
        EXPECT_EQ(log_rows.front().end_page, row.pages);
    }
}

// Whatever follows a lesson heard to its end, every page it covered counts, by the time the next
// thing is said: the next lesson, or the offer of the chapter's exercises.
TEST_F(FlowTest, ALessonHeardToItsEndCountsEveryPageItCoveredWhateverComesNext) {
    const std::vector<store::BookSection> chapters = {{"chapter", "Chapter 1: Cells", 1, 3},
                                                      {"chapter", "Chapter 2: Roots", 4, 6}};
    struct Row {
        const char* name;
        std::vector<std::string> texts;
        std::optional<app::PageRange> range;
        std::function<std::string(std::int64_t book)> next;  // the event that comes after the lesson
        std::vector<std::int64_t> done;
    };
    const std::vector<Row> rows = {
        {"the offer of the chapter's exercises", with_exercises_on(6, 6), app::PageRange{4, 6},
         [](std::int64_t book) { return event(ui::ExerciseOffer{book, 6, std::nullopt}); }, {4, 5, 6}},
        {"the next chapter's lesson", lesson_texts(6), std::nullopt,
         [](std::int64_t book) { return event(ui::PageSentenceStarted{book, 4, 0, "Page 4, sentence 0."}); },
         {1, 2, 3}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        seen.clear();
        const std::int64_t book = add_book(row.texts, chapters);
        ASSERT_TRUE(runtime->open_book_at(book, row.range));
        ASSERT_TRUE(play_until([&] { return runtime->describe_state() == "AwaitingMode"; }));
        ASSERT_TRUE(runtime->choose_mode(value(NarrationMode::BriefPageV3), std::nullopt));
        const std::string next = row.next(book);
        ASSERT_TRUE(play_until([&] { return saw(next); })) << ::testing::PrintToString(seen);

        std::vector<std::string> done;  // before the next event
        for (auto e = seen.begin(); e != std::find(seen.begin(), seen.end(), next); ++e)
            if (e->starts_with(R"({"PageDone")")) done.push_back(*e);
        std::vector<std::string> expected;
        for (const std::int64_t page : row.done) expected.push_back(event(ui::PageDone{book, page}));
        EXPECT_EQ(done, expected);
        // The library counted them before the event was queued (later pages may have come since).
        auto db = library();
        const std::vector<std::int64_t> narrated = store::list_narrated_pages(db, book).value();
        EXPECT_TRUE(std::ranges::includes(narrated, row.done)) << ::testing::PrintToString(narrated);

        ASSERT_TRUE(runtime->pause());
        settle();
    }
}

// The same book through the program's own narration routines, with the loopback server as the model:
// every page script streams from it, and so does the recap.
class ModelFlowTest : public RuntimeTest {
protected:
    void SetUp() override {
        chat.route("POST", "/v1/chat/completions", [](const testsupport::HttpRequest& request) {
            if (request.body.find(R"("stream": true)") != std::string::npos)
                return testsupport::HttpReply::sse(
                    {R"({"choices":[{"index":0,"delta":{"content":"Cells divide to grow. "}}]})",
                     R"({"choices":[{"index":0,"delta":{"content":"Each cell copies itself."}}]})", "[DONE]"});
            return testsupport::HttpReply::json(
                200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":"You studied cell division."}}]})");
        });
        start();
    }
};

TEST_F(ModelFlowTest, AFivePageBookIsNarratedFromScriptsTheModelStreams) {
    const std::int64_t book = add_book(lesson_texts(5));
    {
        // Already analysed: the overview is not what this test is about.
        auto db = library();
        ASSERT_TRUE(store::set_book_overview(db, book, "A book about cells."));
        ASSERT_TRUE(store::put_setting(db, "full_document_overview_v3_" + std::to_string(book), "1"));
    }
    ASSERT_TRUE(runtime->open_book_at(book, std::nullopt));
    ASSERT_TRUE(tick_until(*runtime, [&] { return runtime->describe_state() == "AwaitingMode"; }));
    ASSERT_TRUE(runtime->choose_mode(value(NarrationMode::DetailedPageV1), std::nullopt));

    std::vector<std::string> seen;
    const std::string recap_saved = event(ui::Notice{"Your study recap was saved to the library."});
    std::vector<float> buffer(2400);
    testsupport::poll_until([&] { return HasFatalFailure() || std::find(seen.begin(), seen.end(), recap_saved) != seen.end(); },
                            [&] {
                                ASSERT_TRUE(host->render(buffer));
                                auto ticked = runtime->tick();
                                ASSERT_TRUE(ticked) << ticked.error().render();
                                for (std::string& e : take_events()) seen.push_back(std::move(e));
                            });
    ASSERT_FALSE(HasFatalFailure());
    const auto without_states = [&] {
        std::string out;
        for (const std::string& e : seen)
            if (!e.starts_with(R"({"State")")) out += e + "\n";
        return out;
    };
    ASSERT_NE(std::find(seen.begin(), seen.end(), recap_saved), seen.end()) << without_states();

    std::vector<std::string> expected;
    for (std::int64_t page = 1; page <= 5; ++page) {
        expected.push_back(event(ui::PageSentenceStarted{book, page, 0, "Cells divide to grow."}));
        expected.push_back(event(ui::PageSentenceStarted{book, page, 1, "Each cell copies itself."}));
        expected.push_back(event(ui::PageDone{book, page}));
    }
    const std::string finished = event(ui::Notice{"Narration has finished at the end of the book."});
    expected.push_back(finished);
    std::vector<std::string> narration;
    for (const std::string& e : seen)
        if (e.starts_with(R"({"PageSentenceStarted")") || e.starts_with(R"({"PageDone")") || e == finished)
            narration.push_back(e);
    EXPECT_EQ(narration, expected);
    auto db = library();
    const auto log_rows = store::list_study_log(db, book).value();
    ASSERT_EQ(log_rows.size(), 1u);
    EXPECT_EQ(log_rows[0].start_page, 1);
    EXPECT_EQ(log_rows[0].end_page, 5);
}

TEST_F(FlowTest, ExercisesBeforeANewChapterAreOfferedAndSpoken) {
    const std::int64_t book = add_book(with_exercises_on(11, 20), two_chapters());
    narrate(book, NarrationMode::DetailedPageV1, 11);
    r().last_finished_page = controller::detail::FinishedPage{r().narration_generation(), 11};
    ASSERT_TRUE(r().advance_page(12));

    EXPECT_EQ(runtime->describe_state(), "Paused(Narration)");
    ASSERT_TRUE(r().exercise_offer);
    EXPECT_EQ(r().exercise_offer->page, 11);
    EXPECT_EQ(r().exercise_offer->next_page, std::optional<std::int64_t>(12));
    const auto events = take_events();
    const std::vector<std::string> expected = {
        event(ui::Progress{"Study preparation paused", false}), event(ui::ExerciseOffer{book, 11, 12}),
        event(ui::Notice{"Would you like to practise the chapter exercises, or skip them?"})};
    EXPECT_EQ(events, expected);
    EXPECT_TRUE(wait_until([&] { return r().audio->lane_queued_count(audio::PlaybackLane::Speech) > 0; }));

    // The answer is queued once; narration stays paused for the front end to act on it.
    r().choose_chapter_exercise(true);
    r().choose_chapter_exercise(false);
    EXPECT_EQ(take_events(), std::vector<std::string>{event(ui::ExerciseChoice{book, 11, 12, true})});
    EXPECT_FALSE(r().transition_speaking);
    EXPECT_EQ(runtime->describe_state(), "Paused(Narration)");
}

// The page before an exercise offer has finished: the resume after a declined offer goes on with the
// next page, or ends the book, instead of playing that page's last sentence again and waiting there.
TEST_F(FlowTest, AResumeAfterADeclinedExerciseOfferGoesOnPastTheFinishedPage) {
    struct Row {
        const char* name;
        int exercise_page;
        int pages;
    };
    const std::string stalled = event(ui::Notice{"Narration is waiting for audio. Try resuming or selecting the passage again."});
    for (const Row& row : {Row{"a later page follows", 3, 5}, Row{"the book ends", 5, 5}}) {
        SCOPED_TRACE(row.name);
        const std::int64_t book = add_book(with_exercises_on(row.exercise_page, row.pages));
        for (int page = 1; page <= row.pages; ++page) prepare_page(book, page, NarrationMode::DetailedPageV1);
        const std::string next =
            row.exercise_page < row.pages
                ? event(ui::PageSentenceStarted{book, row.exercise_page + 1, 0,
                                                "Page " + std::to_string(row.exercise_page + 1) + ", sentence 0."})
                : event(ui::Notice{"Narration has finished at the end of the book."});
        narrate(book, NarrationMode::DetailedPageV1, row.exercise_page);
        seen.clear();
        ASSERT_TRUE(r().start_narration_here());
        ASSERT_TRUE(play_until([&] { return r().exercise_offer.has_value(); })) << ::testing::PrintToString(seen);
        EXPECT_EQ(runtime->describe_state(), "Paused(Narration)");
        r().choose_chapter_exercise(false);
        ASSERT_TRUE(runtime->resume());
        ASSERT_TRUE(play_until([&] { return saw(next) || saw(stalled); })) << ::testing::PrintToString(seen);
        EXPECT_TRUE(saw(next)) << ::testing::PrintToString(seen);
        EXPECT_FALSE(saw(stalled));
        narration::cancel_narration_work(*r().narration);
        r().audio->flush_lane(audio::PlaybackLane::Narration);
        render();  // the flush is carried out before the next row queues anything
        narration::clear_pending_preparation(*r().narration);
        settle();
    }
}

TEST_F(FlowTest, ANewChapterIsAnnouncedAndStartsFromItsCachedAudio) {
    const std::int64_t book = add_book(lesson_texts(20), two_chapters());
    prepare_page(book, 12, NarrationMode::DetailedPageV1);
    narrate(book, NarrationMode::DetailedPageV1, 11);
    r().last_finished_page = controller::detail::FinishedPage{r().narration_generation(), 11};
    ASSERT_TRUE(r().advance_page(12));

    EXPECT_EQ(take_events(), std::vector<std::string>{event(ui::Notice{"That chapter is complete. Next, Tissues."})});
    EXPECT_TRUE(r().transition_speaking);
    EXPECT_EQ(r().position, std::optional<RuntimePosition>({12, 0}));
    EXPECT_EQ(r().audio->lane_queued_count(audio::PlaybackLane::Narration), 2u);
    EXPECT_FALSE(r().page_audio_preparation);
    // A page that starts from its cache needs nothing prepared ahead yet.
    ASSERT_TRUE(play_until([&] { return !r().transition_speaking; }));
    EXPECT_TRUE(calls().empty());
}

TEST_F(FlowTest, TheStoryModeNeverOffersExercisesOrAnnouncesChapters) {
    const std::int64_t book = add_book(with_exercises_on(11, 20), two_chapters());
    narrate(book, NarrationMode::StoryRetellingV2, 11);
    r().last_finished_page = controller::detail::FinishedPage{r().narration_generation(), 11};
    ASSERT_TRUE(r().advance_page(12));
    for (const std::string& e : take_events()) {
        EXPECT_FALSE(e.starts_with(R"({"ExerciseOffer")")) << e;
        EXPECT_FALSE(e.starts_with(R"({"Notice")")) << e;
    }
    EXPECT_FALSE(r().exercise_offer);
    EXPECT_EQ(runtime->describe_state(), "Narrating");
    wait_for_workers();
}

TEST_F(FlowTest, TheBriefModeSkipsToTheNextLessonAndMarksThePagesBetweenNarrated) {
    // The lesson of chapter 1 is pages 10..19; chapter 2 starts at 20.
    const std::vector<store::BookSection> sections = {{"chapter", "Chapter 1: Cells", 10, 19},
                                                      {"chapter", "Chapter 2: Tissues", 20, 30}};
    const std::int64_t book = add_book(lesson_texts(30), sections);
    {
        auto db = library();
        ASSERT_EQ(narration::next_lesson_start(db, book, NarrationMode::BriefPageV3, 15, std::nullopt).value(),
                  std::optional<std::int64_t>(20));
    }
    narrate(book, NarrationMode::BriefPageV3, 14);
    ASSERT_TRUE(r().advance_page(15));
    auto db = library();
    EXPECT_EQ(store::list_narrated_pages(db, book).value(), (std::vector<std::int64_t>{15, 16, 17, 18, 19}));
    // The front end counts them too.
    std::vector<std::string> done;
    for (const std::string& e : take_events())
        if (e.starts_with(R"({"PageDone")")) done.push_back(e);
    EXPECT_EQ(done, (std::vector<std::string>{event(ui::PageDone{book, 15}), event(ui::PageDone{book, 16}),
                                              event(ui::PageDone{book, 17}), event(ui::PageDone{book, 18}),
                                              event(ui::PageDone{book, 19})}));
    EXPECT_EQ(r().position, std::optional<RuntimePosition>({20, 0}));
    ASSERT_TRUE(play_until([&] { return !r().page_audio_preparation; }));
    EXPECT_EQ(std::ranges::count(calls(), "unit 20 from 0"), 1);
}

TEST_F(FlowTest, TheEndOfTheLastLessonFinishesTheBriefNarrationUnlessTheNextPageIsLost) {
    // One lesson of five pages: the page after its first page is the rest of the lesson just heard.
    const std::int64_t book = add_book(lesson_texts(5));
    narrate(book, NarrationMode::BriefPageV3, 1);
    ASSERT_TRUE(r().finish_page(1));
    EXPECT_EQ(take_events(),
              (std::vector<std::string>{
                  event(ui::PageDone{book, 1}), event(ui::PageDone{book, 2}), event(ui::PageDone{book, 3}),
                  event(ui::PageDone{book, 4}), event(ui::PageDone{book, 5}),
                  event(ui::Notice{"The brief narration has finished. You can still browse the original pages."})}));
    EXPECT_EQ(runtime->describe_state(), "Idle");
    wait_for_workers();
    EXPECT_EQ(calls(), std::vector<std::string>{"recap 1..5"});
    {
        auto db = library();
        EXPECT_EQ(store::list_narrated_pages(db, book).value(), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    }

    // A page the book should still hold but has lost is reported, and narration stops there, with no
    // page counted.
    ASSERT_EQ(sqlite3_exec(library().handle(), "DELETE FROM page WHERE ordinal = 2", nullptr, nullptr, nullptr), SQLITE_OK);
    (void)take_events();
    narrate(book, NarrationMode::BriefPageV3, 1);
    ASSERT_TRUE(r().advance_page(2));
    EXPECT_EQ(take_events(), (std::vector<std::string>{event(ui::Error{
                                 "Page 2 is unavailable. Reopen the book to restore its pages and continue narration."})}));
    EXPECT_EQ(runtime->describe_state(), "Narrating");
}

TEST_F(FlowTest, AFinishedRangeWidensToTheRestOfTheBook) {
    const std::int64_t book = add_book(lesson_texts(40));
    narrate(book, NarrationMode::DetailedPageV1, 5, narration::PageRange{3, 5});
    ASSERT_TRUE(r().advance_page(6));
    EXPECT_EQ(r().page_range, std::optional<narration::PageRange>({6, 40}));
    EXPECT_EQ(r().position, std::optional<RuntimePosition>({6, 0}));
    // Page 6 had no audio: the page playback thread prepares it and starts it.
    EXPECT_TRUE(r().page_audio_preparation);
    ASSERT_TRUE(play_until([&] { return saw(event(ui::PageDone{book, 6})); }));
    EXPECT_EQ(std::ranges::count(calls(), "page 6 from 0"), 1);
}

TEST_F(FlowTest, TheEndOfARangeAtTheEndOfTheBookFinishesWithAClosingLineAndARecap) {
    struct Row {
        NarrationMode mode;
        std::vector<std::string> events;
    };
    const std::int64_t book = add_book(lesson_texts(5));
    const std::vector<Row> rows = {
        {NarrationMode::DetailedPageV1, {event(ui::Notice{"Narration has finished at the end of the book."})}},
        {NarrationMode::StoryRetellingV2,
         {event(ui::StoryFinished{book, 5}),
          event(ui::Notice{"The story narration has finished. You can still browse the original pages."})}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(narration::mode_id(row.mode));
        clear_calls();
        narrate(book, row.mode, 5, narration::PageRange{3, 5});
        ASSERT_TRUE(r().advance_page(6));
        EXPECT_EQ(take_events(), row.events);
        EXPECT_EQ(runtime->describe_state(), "Idle");
        wait_for_workers();
        EXPECT_EQ(calls(), std::vector<std::string>{"recap 3..5"});
        ASSERT_TRUE(runtime->tick());
        EXPECT_EQ(take_events(), (std::vector<std::string>{event(ui::Notice{"Your study recap was saved to the library."}),
                                                           event(ui::State{"Idle"})}));
    }

    // Outside narration the end is not announced.
    narrate(book, NarrationMode::DetailedPageV1, 5);
    r().controller.state = RuntimeState::paused(answer::PauseReason::Narration);
    ASSERT_TRUE(r().announce_section_end(book));
    EXPECT_TRUE(take_events().empty());
}

TEST_F(FlowTest, NarrationStartsAtThePositionOrTheNextPlayablePage) {
    const std::vector<std::string> texts = {lesson_texts(1)[0], lesson_texts(2)[1], "", lesson_texts(4)[3],
                                            lesson_texts(5)[4], "", ""};
    const std::int64_t book = add_book(texts);
    prepare_page(book, 2, NarrationMode::DetailedPageV1);
    prepare_page(book, 4, NarrationMode::DetailedPageV1);
    prepare_page(book, 5, NarrationMode::DetailedPageV1);

    struct Row {
        const char* name;
        RuntimePosition at;
        RuntimePosition after;
        std::size_t clips;
    };
    const std::vector<Row> rows = {
        {"the position's own page", {2, 0}, {2, 0}, 2},
        {"a sentence past the script's end starts at its last", {2, 9}, {2, 1}, 1},
        {"a blank page moves on to the next playable one", {3, 0}, {3, 0}, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        r().audio->flush_lane(audio::PlaybackLane::Narration);
        r().audio->wait_lane_flushed(audio::PlaybackLane::Narration);
        narrate(book, NarrationMode::DetailedPageV1, row.at.page);
        r().position = row.at;
        ASSERT_TRUE(r().start_narration_here());
        EXPECT_EQ(r().position, std::optional<RuntimePosition>(row.after));
        EXPECT_EQ(r().audio->lane_queued_count(audio::PlaybackLane::Narration), row.clips);
        EXPECT_EQ(runtime->describe_state(), "Narrating");
        wait_for_workers();
    }
}

TEST_F(FlowTest, NothingPlayableInTheRangeFailsThePreparation) {
    const std::int64_t book = add_book({lesson_texts(1)[0], "", "", "", lesson_texts(5)[4]});
    prepare_page(book, 5, NarrationMode::DetailedPageV1);
    narrate(book, NarrationMode::DetailedPageV1, 2, narration::PageRange{2, 4});
    ASSERT_TRUE(r().start_narration_here());
    EXPECT_EQ(take_events(),
              (std::vector<std::string>{event(ui::Error{"No playable narration is available at this position. "
                                                        "Choose a lesson chapter or tap Retry."}),
                                        event(ui::Error{"Study session error: PreparationFailed"})}));
    EXPECT_EQ(runtime->describe_state(), "Error(PreparationFailed)");
}

TEST_F(FlowTest, ANextPageWithoutAScriptIsPreparedAndPlayedByThePagePlaybackThread) {
    const std::int64_t book = add_book({lesson_texts(1)[0], "", lesson_texts(3)[2], lesson_texts(4)[3]});
    narrate(book, NarrationMode::DetailedPageV1, 2);
    ASSERT_TRUE(r().start_narration_here());
    EXPECT_EQ(r().position, std::optional<RuntimePosition>({3, 0}));
    EXPECT_TRUE(r().page_audio_preparation);
    ASSERT_TRUE(play_until([&] { return saw(event(ui::PageDone{book, 3})); }));
    EXPECT_EQ(std::ranges::count(calls(), "page 3 from 0"), 1);
}

// A page whose preparation goes on after its playback began (the rest of its audio, notes) may have
// played to its end before the preparation returns: that is no failure.
class ShortPageTest : public FlowTest {
protected:
    void SetUp() override {
        auto prepared = std::make_shared<live::NarrationServices>(*preparing_services(log));
        prepared->load_or_generate_page_script = [inner = prepared->load_or_generate_page_script](
                                                     narration::NarrationContext& context, store::LibraryDb& db,
                                                     std::int64_t book, std::string_view title,
                                                     std::span<const store::BookPage> pages, std::size_t index,
                                                     NarrationMode mode, std::uint64_t generation, std::size_t start,
                                                     std::function<void()> ready) -> base::Result<bool> {
            const bool done = TRY(inner(context, db, book, title, pages, index, mode, generation, start, ready));
            // The test renders meanwhile; the page plays out before this returns.
            testsupport::poll_until([&] { return context.audio->lane_queued_count(audio::PlaybackLane::Narration) == 0; });
            return done;
        };
        services = prepared;
        start();
    }
};

TEST_F(ShortPageTest, APageThatPlayedOutBeforeItsPreparationReturnedIsNoFailure) {
    const std::int64_t book = add_book(lesson_texts(4));
    narrate(book, NarrationMode::DetailedPageV1, 1);
    ASSERT_TRUE(r().advance_page(2));
    ASSERT_TRUE(r().page_audio_preparation);
    ASSERT_TRUE(play_until([&] { return saw(event(ui::PageDone{book, 2})) && !r().page_audio_preparation; }));
    for (const std::string& e : seen) EXPECT_FALSE(e.starts_with(R"({"Error")")) << e;
    EXPECT_NE(runtime->describe_state(), "Error(PreparationFailed)");
}

TEST_F(FlowTest, AnUnreadableClipNeverLeavesNarrationSilentWithoutANotice) {
    const std::int64_t book = add_book(lesson_texts(3));
    prepare_page(book, 2, NarrationMode::DetailedPageV1);
    {
        auto db = library();
        const auto clips = store::list_book_audio(db, book).value();
        ASSERT_EQ(clips.size(), 2u);
        for (const store::CachedAudioEntry& entry : clips) std::ofstream(entry.path, std::ios::trunc) << "not a wave file";
    }
    narrate(book, NarrationMode::DetailedPageV1, 2, narration::PageRange{2, 2});
    ASSERT_TRUE(r().start_narration_here());
    const auto events = take_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].starts_with(R"({"Error":"Could not start narration on page 2: )")) << events[0];
    EXPECT_EQ(runtime->describe_state(), "Error(PreparationFailed)");
}

// An output that has stopped for good is reported as soon as narration tries to queue on it, through
// the failure path of every other playback error, wherever the page was started.
TEST_F(FlowTest, ADeadAudioOutputIsReportedAtOnce) {
    struct Row {
        const char* name;
        bool waiting;  // the page starts before its clips exist, and waits for them
        std::function<base::Result<void>(std::int64_t book)> act;  // with the output stopped
        std::string error;
    };
    const std::string stopped = "audio output stream has stopped";
    const std::vector<Row> rows = {
        {"starting narration on a ready page", false, [&](std::int64_t) { return r().start_narration_here(); },
         "Could not start narration on page 2: " + stopped},
        {"moving on to a ready page", false, [&](std::int64_t) { return r().advance_page(2); },
         "Could not prepare the next page: " + stopped},
        {"a page whose clips arrive while it waits", true,
         [&](std::int64_t book) -> base::Result<void> {
             prepare_page(book, 2, NarrationMode::DetailedPageV1);
             return runtime->tick();
         },
         "Could not prepare the next page: " + stopped},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        runtime.reset();
        host = std::make_shared<audio::ManualAudioHost>(
            audio::ManualDevice{.config = audio::DeviceConfig{1, 24000, audio::SampleFormat::F32}},
            audio::ManualDevice{.config = audio::DeviceConfig{1, 16000, audio::SampleFormat::F32}});
        start();
        const std::int64_t book = add_book(lesson_texts(3));
        prepare_page(book, 2, NarrationMode::DetailedPageV1, 2, !row.waiting);
        narrate(book, NarrationMode::DetailedPageV1, 2);
        if (row.waiting) {
            ASSERT_TRUE(r().start_narration_here());
            ASSERT_TRUE(narration::has_pending_page(*r().narration));
        }
        (void)take_events();
        host->stop(audio::StreamDirection::Output);
        ASSERT_TRUE(row.act(book));
        const auto events = take_events();
        EXPECT_NE(std::find(events.begin(), events.end(), event(ui::Error{row.error})), events.end())
            << ::testing::PrintToString(events);
        EXPECT_EQ(runtime->describe_state(), "Error(PreparationFailed)");
        EXPECT_FALSE(narration::has_pending_page(*r().narration));
    }
}

// A page's clips are ready in the style they were recorded in, whatever style opening a book or
// changing its mode has since set on the engine: it plays at once, without being prepared again.
TEST_F(FlowTest, APreparedPageIsReadyWhateverTheEnginesStyle) {
    const std::int64_t book = add_book(lesson_texts(3));
    prepare_page(book, 2, NarrationMode::RevisionV1);
    tts::set_speaking_style(*r().tts, 3);
    narrate(book, NarrationMode::RevisionV1, 1);
    ASSERT_TRUE(r().advance_page(2));
    EXPECT_FALSE(r().page_audio_preparation);
    EXPECT_EQ(r().audio->lane_queued_count(audio::PlaybackLane::Narration), 2u);
}

TEST_F(FlowTest, ResumingOnAnEmptyLaneRestartsNarrationAtThePosition) {
    const std::int64_t book = add_book(lesson_texts(6));
    prepare_page(book, 3, NarrationMode::DetailedPageV1);
    prepare_page(book, 5, NarrationMode::DetailedPageV1);

    narrate(book, NarrationMode::DetailedPageV1, 3);
    ASSERT_TRUE(r().run_effect(effects::ResumeNarration{}));
    EXPECT_EQ(r().audio->lane_queued_count(audio::PlaybackLane::Narration), 2u);
    wait_for_workers();

    // "Next page" after an answer: page 4 moves on to page 5, sentence 0, and narration starts there.
    r().audio->flush_lane(audio::PlaybackLane::Narration);
    r().audio->wait_lane_flushed(audio::PlaybackLane::Narration);
    narrate(book, NarrationMode::DetailedPageV1, 4);
    r().position = RuntimePosition{4, 1};
    r().controller.state = RuntimeState::of(StateKind::Resuming);
    r().controller.turn = 3;
    {
        // The output device plays on while the effect runs, a callback every 50 ms: the flush the
        // effect asks for is carried out at the next one, and must not take the new page's clips.
        std::atomic<bool> playing{true};
        std::atomic<int> callbacks{0};
        std::thread device([&] {
            while (playing.load()) {
                render(240);
                ++callbacks;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        ASSERT_TRUE(wait_until([&] { return callbacks.load() > 0; }));
        auto resumed = r().run_effect(effects::AnnounceResume{3, answer::ResumeKind::NextPage});
        playing.store(false);
        device.join();
        ASSERT_TRUE(resumed) << resumed.error().render();
    }
    EXPECT_EQ(runtime->describe_state(), "Narrating");
    EXPECT_EQ(r().position, std::optional<RuntimePosition>({5, 0}));
    ASSERT_TRUE(play_until([&] { return saw(event(ui::PageDone{book, 5})); })) << ::testing::PrintToString(seen);
    EXPECT_TRUE(saw(event(ui::PageSentenceStarted{book, 5, 0, "Page 5, sentence 0."})));
}

// Page numbers come from the front end and may lie anywhere in 64 bits: the arithmetic on them
// saturates (the sanitizers watch for overflow here).
TEST_F(FlowTest, PageNumbersAtTheLimitsNeverOverflow) {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    const std::int64_t book = add_book(lesson_texts(6), {{"chapter", "Cells", 1, 6}});
    struct Row {
        NarrationMode mode;
        std::int64_t next;
        std::optional<narration::PageRange> range;
    };
    const std::vector<Row> rows = {
        {NarrationMode::DetailedPageV1, max, narration::PageRange{1, max}},
        {NarrationMode::DetailedPageV1, min, narration::PageRange{min, 2}},
        {NarrationMode::BriefPageV3, max, narration::PageRange{max, max}},
        {NarrationMode::StoryRetellingV2, min, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(narration::mode_id(row.mode)) + " " + std::to_string(row.next));
        narrate(book, row.mode, 1, row.range);
        (void)r().advance_page(row.next);
        (void)r().start_narration_here();
        wait_for_workers();
        take_events();
    }
    narrate(book, NarrationMode::Plain, max, narration::PageRange{max - 1, max});
    EXPECT_EQ(r().start_narration_here().error().render(), "page " + std::to_string(max) + " does not exist");
    r().controller.state = RuntimeState::of(StateKind::Idle);
    ASSERT_TRUE(runtime->choose_mode(value(NarrationMode::Plain), max));
    EXPECT_EQ(r().page_range, std::optional<narration::PageRange>({6, 6}));
    wait_for_workers();
}

TEST_F(FlowTest, TheKnowledgeCheckOfferIsSpokenAndItsAnswerInterpreted) {
    const std::int64_t book = add_book(lesson_texts(20), two_chapters());
    const std::string offer =
        "Would you like a quick five question check before moving on? Hold to say yes, or say no to skip ahead.";
    const auto offered = [&](std::uint64_t turn) {
        narrate(book, NarrationMode::DetailedPageV1, 4);
        r().controller.state = RuntimeState::of(StateKind::Answering);
        r().controller.turn = turn;
        r().controller.position = answer::NarrationPosition{book, page_id(book, 4), 0};
        ASSERT_TRUE(r().interpret_final_transcript(turn, "  I already know this chapter "));
        EXPECT_EQ(runtime->describe_state(), "Paused(Narration)");
        EXPECT_TRUE(r().knowledge_check_offered);
        EXPECT_EQ(take_events(), (std::vector<std::string>{event(ui::Progress{"Study preparation paused", false}),
                                                           event(ui::Notice{offer})}));
        EXPECT_TRUE(r().transition_speaking);
    };

    offered(1);
    EXPECT_TRUE(wait_until([&] { return r().audio->lane_queued_count(audio::PlaybackLane::Speech) > 0; }));
    ASSERT_TRUE(r().interpret_final_transcript(1, " Skip it "));
    EXPECT_FALSE(r().knowledge_check_offered);
    EXPECT_EQ(runtime->describe_state(), "Paused(Narration)");
    EXPECT_EQ(take_events(), std::vector<std::string>{event(ui::NavCommand{"next chapter"})});

    // The "yes" is a held turn of its own, so it arrives while answering.
    const auto answering = [&](std::uint64_t turn) {
        r().controller.state = RuntimeState::of(StateKind::Answering);
        r().controller.turn = turn;
    };
    offered(2);
    answering(2);
    ASSERT_TRUE(r().interpret_final_transcript(2, "yes please"));
    const std::string paused = event(ui::Progress{"Study preparation paused", false});
    EXPECT_EQ(take_events(), (std::vector<std::string>{paused, event(ui::KnowledgeCheck{book, 1, 11, 12})}));
    EXPECT_EQ(runtime->describe_state(), "Paused(Narration)");

    // A page outside every chapter has no range to check; the turn still ends.
    const std::int64_t loose = add_book(lesson_texts(3));
    offered(3);
    r().active_book = loose;
    r().controller.position = answer::NarrationPosition{loose, page_id(loose, 2), 0};
    answering(3);
    ASSERT_TRUE(r().interpret_final_transcript(3, "yes please"));
    EXPECT_EQ(take_events(),
              (std::vector<std::string>{
                  paused, event(ui::Notice{"No chapter boundary was detected. Use Contents or Quiz me to choose a range."})}));
    EXPECT_EQ(runtime->describe_state(), "Paused(Narration)");

    // Anything else clears the offer and is taken as a question.
    offered(4);
    (void)r().interpret_final_transcript(4, "tell me more");
    EXPECT_FALSE(r().knowledge_check_offered);
    const auto events = take_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), event(ui::TranscriptFinal{4, "tell me more"}));
}

// A book of many pages narrated in lessons by the program's own routines, the loopback server as the
// model: each lesson is two sentences, and every request for one is kept with the pages it asked for.
class PlaceFlowTest : public RuntimeTest {
protected:
    // The runtime's threads may still be asking and the server still answering when a test ends: both
    // stop before `asked` goes with this class, not after, in the base.
    ~PlaceFlowTest() override {
        if (runtime) runtime->stop();
        chat.stop();
    }

    void SetUp() override {
        chat.route("POST", "/v1/chat/completions", [this](const testsupport::HttpRequest& request) {
            {
                std::lock_guard lock(asked_mutex);
                std::string label;  // "pages 25–34" of a lesson's prompt
                for (std::size_t at = request.body.find("pages "); at != std::string::npos && label.empty();
                     at = request.body.find("pages ", at + 1)) {
                    const std::size_t digits = at + 6;
                    if (digits < request.body.size() && std::isdigit(static_cast<unsigned char>(request.body[digits])))
                        label = request.body.substr(at, request.body.find_first_not_of("0123456789\xE2\x80\x93", digits) - at);
                }
                asked.push_back(label);
            }
            if (refusing) return testsupport::HttpReply::json(500, R"({"error":{"message":"busy"}})");
            if (request.body.find(R"("stream": true)") != std::string::npos)
                return testsupport::HttpReply::sse(
                    {R"({"choices":[{"index":0,"delta":{"content":"Cells divide to grow. "}}]})",
                     R"({"choices":[{"index":0,"delta":{"content":"Each cell copies itself."}}]})", "[DONE]"});
            return testsupport::HttpReply::json(
                200,
                R"({"choices":[{"index":0,"message":{"role":"assistant","content":"Cells divide to grow. Each cell copies itself."}}]})");
        });
        start();
    }

    // A book already analysed, studied in brief lessons: `count` pages of a paragraph each, no outline.
    std::int64_t add_lesson_book(int count) {
        std::vector<std::string> texts;
        for (int i = 1; i <= count; ++i)
            texts.push_back("Page " + std::to_string(i) +
                            " explains how living cells divide and grow over time, how each new cell copies the "
                            "parent's material, and why tissues need a steady supply of fresh cells.");
        const std::int64_t book = add_book(texts);
        auto db = library();
        EXPECT_TRUE(store::set_book_overview(db, book, "A book about cells."));
        EXPECT_TRUE(store::put_setting(db, "full_document_overview_v3_" + std::to_string(book), "1"));
        EXPECT_TRUE(store::set_book_mode(db, book, "brief_page_v3"));
        return book;
    }

    // Renders and ticks until an event satisfies `wanted`, which it answers; none after about 20 s.
    std::optional<std::string> play_until_event(const std::function<bool(const std::string&)>& wanted) {
        std::optional<std::string> found;
        std::vector<float> buffer(2400);
        testsupport::poll_until([&] { return found.has_value() || HasFatalFailure(); },
                                [&] {
                                    ASSERT_TRUE(host->render(buffer));
                                    auto ticked = runtime->tick();
                                    ASSERT_TRUE(ticked) << ticked.error().render();
                                    for (std::string& e : take_events()) {
                                        if (!e.starts_with(R"({"State")")) seen.push_back(e);
                                        if (!found && wanted(e)) found = e;
                                    }
                                });
        return found;
    }

    std::optional<store::ReadingPosition> stored_position(std::int64_t book) {
        auto db = library();
        return store::get_position(db, book).value();
    }

    // The program quits and starts again on the same library.
    void restart() {
        runtime->stop();
        runtime.reset();
        start();
    }

    std::vector<std::string> seen;  // every event but the states
    std::mutex asked_mutex;
    std::vector<std::string> asked;  // guarded by asked_mutex
    std::atomic<bool> refusing{false};
};

bool is_sentence(const std::string& e) { return e.starts_with(R"({"PageSentenceStarted")"); }

// A place set by typing a page number is where narration goes on after the program starts again,
// page and sentence, although the book's own lessons are cut from its first page: the lesson heard
// there comes from the cache, the next one follows it. A lesson at the place that cannot be prepared
// is said to be that page's, and trying again tries that page.
TEST_F(PlaceFlowTest, ASavedPlaceReopensAtItsPageAndSentenceAfterARestart) {
    const std::int64_t book = add_lesson_book(60);
    const auto asked_for = [&](const std::string& pages) {
        std::lock_guard lock(asked_mutex);
        return std::ranges::count(asked, pages);
    };
    // Typing page 25: the front end stores the place and studies the rest of the book from there.
    ASSERT_TRUE(runtime->set_position(book, 25, 0, std::nullopt));
    ASSERT_TRUE(runtime->open_book_at(book, app::PageRange{25, 60}));
    const std::string place = event(ui::PageSentenceStarted{book, 25, 1, "Each cell copies itself."});
    ASSERT_TRUE(play_until_event([&](const std::string& e) { return e == place; })) << ::testing::PrintToString(seen);
    const auto saved = stored_position(book);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->page_ordinal, 25);
    EXPECT_EQ(saved->sentence_index, 1);

    // Quit, start again, "Resume where you left off".
    restart();
    seen.clear();
    ASSERT_TRUE(runtime->open_book_at(book, std::nullopt));
    const auto resumed = play_until_event(is_sentence);
    ASSERT_TRUE(resumed) << ::testing::PrintToString(seen);
    EXPECT_EQ(*resumed, place);
    const auto next = play_until_event([&](const std::string& e) { return is_sentence(e) && e != place; });
    ASSERT_TRUE(next) << ::testing::PrintToString(seen);
    EXPECT_EQ(*next, event(ui::PageSentenceStarted{book, 35, 0, "Cells divide to grow."}));
    EXPECT_EQ(asked_for("pages 25\u201334"), 1);

    // A new voice reopens the book where narration had come to, not where it resumed.
    const std::vector<std::string> lesson = {"Cells divide to grow.", "Each cell copies itself."};
    const auto come_to = stored_position(book);
    ASSERT_TRUE(come_to);
    ASSERT_EQ(come_to->page_ordinal, 35);
    seen.clear();
    ASSERT_TRUE(runtime->set_voice("bf_isabella"));
    const auto revoiced = play_until_event(is_sentence);
    ASSERT_TRUE(revoiced) << ::testing::PrintToString(seen);
    EXPECT_EQ(*revoiced, event(ui::PageSentenceStarted{book, 35, static_cast<std::uint32_t>(come_to->sentence_index),
                                                       lesson.at(static_cast<std::size_t>(come_to->sentence_index))}));

    // Page 45 of another book typed, and the program gone before its lesson was prepared; the chat
    // service fails.
    const std::int64_t other = add_lesson_book(60);
    ASSERT_TRUE(runtime->set_position(other, 45, 0, std::nullopt));
    restart();
    seen.clear();
    refusing = true;
    ASSERT_TRUE(runtime->open_book_at(other, std::nullopt));
    const auto failed = play_until_event([](const std::string& e) { return e.starts_with(R"({"Error")"); });
    ASSERT_TRUE(failed) << ::testing::PrintToString(seen);
    EXPECT_TRUE(failed->starts_with(R"({"Error":"Couldn't prepare page 45: )")) << *failed;
    ASSERT_TRUE(play_until_event([&](const std::string&) { return runtime->describe_state().starts_with("Error"); }));
    EXPECT_EQ(std::ranges::count_if(seen, is_sentence), 0) << ::testing::PrintToString(seen);

    // Retry, the service answering again.
    refusing = false;
    seen.clear();
    ASSERT_TRUE(runtime->open_book_at(other, std::nullopt));
    const auto retried = play_until_event(is_sentence);
    ASSERT_TRUE(retried) << ::testing::PrintToString(seen);
    EXPECT_EQ(*retried, event(ui::PageSentenceStarted{other, 45, 0, "Cells divide to grow."}));
}

// A chapter chosen from the contents is heard from its start, although the place saved in it is its
// last sentence; only an opening without a range resumes there.
TEST_F(PlaceFlowTest, AChapterChosenAgainPlaysFromItsStart) {
    const std::int64_t book = add_lesson_book(6);
    {
        auto db = library();
        ASSERT_TRUE(store::replace_book_sections(db, book, {{"chapter", "Chapter 1: Cells", 1, 3},
                                                            {"chapter", "Chapter 2: Roots", 4, 6}}));
    }
    ASSERT_TRUE(runtime->open_book_at(book, std::nullopt));
    const std::string last = event(ui::PageSentenceStarted{book, 1, 1, "Each cell copies itself."});
    ASSERT_TRUE(play_until_event([&](const std::string& e) { return e == last; })) << ::testing::PrintToString(seen);
    {
        auto db = library();
        const auto saved = store::get_position(db, book).value();
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->page_ordinal, 1);
        EXPECT_EQ(saved->sentence_index, 1);
    }

    // The program is gone after the lesson; the learner picks chapter 1 again: straight away, after
    // the saved place was heard and paused, or while the saved place is still being prepared.
    enum class Before { Nothing, HeardAndPaused, StillPreparing };
    for (const Before before : {Before::Nothing, Before::HeardAndPaused, Before::StillPreparing}) {
        SCOPED_TRACE(static_cast<int>(before));
        restart();
        seen.clear();
        if (before == Before::StillPreparing) {
            ASSERT_TRUE(runtime->open_book_at(book, std::nullopt));
            ASSERT_TRUE(play_until_event([&](const std::string&) { return runtime->describe_state() != "Loading"; }));
        }
        if (before == Before::HeardAndPaused) {
            ASSERT_TRUE(runtime->open_book_at(book, std::nullopt));
            ASSERT_TRUE(play_until_event([&](const std::string& e) { return e == last; }))
                << ::testing::PrintToString(seen);
            ASSERT_TRUE(runtime->pause());
            seen.clear();
        }
        ASSERT_TRUE(runtime->open_book_at(book, app::PageRange{1, 3}));
        const auto first = play_until_event(is_sentence);
        ASSERT_TRUE(first) << ::testing::PrintToString(seen);
        EXPECT_EQ(*first, event(ui::PageSentenceStarted{book, 1, 0, "Cells divide to grow."}));
    }
}

// A book without a style yet, resumed at its saved place inside a chapter that the brief style
// narrates as one lesson, then given that style (with the place as the start page, or none): the
// lessons are cut from the place and narration starts there (at its first sentence while the lesson
// is not written yet); once heard, the place's sentence is where the next such start goes on, the
// lesson coming from the cache.
TEST_F(PlaceFlowTest, AStyleChosenForAResumedBookStartsAtItsPlaceInsideALesson) {
    for (const std::optional<std::int64_t> start : {std::optional<std::int64_t>(5), std::optional<std::int64_t>()}) {
        SCOPED_TRACE(start ? "start page 5" : "no start page");
        const std::int64_t book = add_lesson_book(6);
        {
            std::lock_guard lock(asked_mutex);
            asked.clear();
        }
        {
            auto db = library();
            ASSERT_TRUE(store::replace_book_sections(db, book, {{"chapter", "Chapter 1: Cells", 1, 3},
                                                                {"chapter", "Chapter 2: Roots", 4, 6}}));
            ASSERT_TRUE(store::save_position(db, book, 5, 1));  // a sentence of no script yet
        }
        const auto choose_style = [&] {
            const std::string unset = "UPDATE book SET mode = NULL WHERE id = " + std::to_string(book);
            ASSERT_EQ(sqlite3_exec(library().handle(), unset.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
            restart();
            seen.clear();
            ASSERT_TRUE(runtime->open_book_at(book, std::nullopt));
            ASSERT_TRUE(play_until_event([&](const std::string&) { return runtime->describe_state() == "AwaitingMode"; }))
                << ::testing::PrintToString(seen);
            {
                auto db = library();
                ASSERT_TRUE(store::set_book_mode(db, book, "brief_page_v3"));
            }
            ASSERT_TRUE(runtime->choose_mode(value(NarrationMode::BriefPageV3), start));
        };
        const auto first_heard = [&] {
            return play_until_event([](const std::string& e) { return is_sentence(e) || e.starts_with(R"({"Error")"); });
        };

        choose_style();
        const auto first = first_heard();
        ASSERT_TRUE(first) << ::testing::PrintToString(seen);
        ASSERT_EQ(*first, event(ui::PageSentenceStarted{book, 5, 0, "Cells divide to grow."}));
        const std::string place = event(ui::PageSentenceStarted{book, 5, 1, "Each cell copies itself."});
        if (std::ranges::find(seen, place) == seen.end())
            ASSERT_TRUE(play_until_event([&](const std::string& e) { return e == place; }))
                << ::testing::PrintToString(seen);

        choose_style();
        const auto again = first_heard();
        ASSERT_TRUE(again) << ::testing::PrintToString(seen);
        EXPECT_EQ(*again, place);
        std::lock_guard lock(asked_mutex);
        EXPECT_EQ(std::ranges::count(asked, "pages 5\u20136"), 1) << ::testing::PrintToString(asked);
    }
}

// A start on a page of printed exercises alone, by a page typed inside its chapter (the range ends
// with the chapter) or by a resume of a place saved there, in a page style or the brief lessons,
// makes the exercise offer that narration makes on reaching the page; declined, narration goes on
// with the next chapter.
TEST_F(PlaceFlowTest, AStartOnAPageOfExercisesAloneOffersThem) {
    struct Row {
        const char* name;
        const char* mode;
        std::optional<app::PageRange> range;
    };
    for (const Row& row : {Row{"a page typed in its chapter", "detailed_page_v1", app::PageRange{3, 3}},
                           Row{"a resumed place", "detailed_page_v1", std::nullopt},
                           Row{"a page typed in its chapter, in lessons", "brief_page_v3", app::PageRange{3, 3}},
                           Row{"a resumed place, in lessons", "brief_page_v3", std::nullopt}}) {
        SCOPED_TRACE(row.name);
        const std::int64_t book = add_lesson_book(6);
        {
            auto db = library();
            const auto pages = store::list_book_pages(db, book).value();
            ASSERT_TRUE(store::set_page_text(db, pages.at(2).id, "Exercises\n1. Name the parts of a cell.\n2. Say why cells divide."));
            ASSERT_TRUE(store::replace_book_sections(db, book, {{"chapter", "Chapter 1: Cells", 1, 3},
                                                                {"chapter", "Chapter 2: Tissues", 4, 6}}));
            ASSERT_TRUE(store::set_book_mode(db, book, row.mode));
        }
        restart();
        seen.clear();
        ASSERT_TRUE(runtime->set_position(book, 3, 0, std::nullopt));
        ASSERT_TRUE(runtime->open_book_at(book, row.range));
        const auto offered = play_until_event([](const std::string& e) {
            return e.starts_with(R"({"ExerciseOffer")") || e.starts_with(R"({"Error")") || is_sentence(e);
        });
        ASSERT_TRUE(offered) << ::testing::PrintToString(seen);
        EXPECT_EQ(*offered, event(ui::ExerciseOffer{book, 3, 4})) << ::testing::PrintToString(seen);
        EXPECT_EQ(runtime->describe_state(), "Paused(Narration)");

        runtime->choose_chapter_exercise(false);
        // The exercise page is covered once its offer is answered: narration, or a jump to the next
        // chapter, goes on after it.
        {
            auto db = library();
            EXPECT_EQ(store::list_narrated_pages(db, book).value(), (std::vector<std::int64_t>{3}));
        }
        ASSERT_TRUE(runtime->resume());
        const auto next = play_until_event([](const std::string& e) { return is_sentence(e) || e.starts_with(R"({"Error")"); });
        ASSERT_TRUE(next) << ::testing::PrintToString(seen);
        EXPECT_EQ(*next, event(ui::PageSentenceStarted{book, 4, 0, "Cells divide to grow."}));
    }
}

// A book whose last page holds printed exercises alone: declining them ends the book as reaching
// its last page does, and so does going on after them; the exercise page counts as covered, the
// saved place is the book's end, the exercise page (in a page style, or after the lesson covering
// it), also once the program starts again, and nothing is offered or prepared again.
TEST_F(PlaceFlowTest, TheExercisesOfABooksLastPageEndTheBookOnceAnswered) {
    struct Row {
        const char* name;
        const char* mode;
        bool accept;  // practised: narration goes on when the learner presses Play
        const char* closing;
        store::ReadingPosition place;
    };
    const char* book_end = "Narration has finished at the end of the book.";
    const char* lesson_end = "The brief narration has finished. You can still browse the original pages.";
    for (const Row& row : {Row{"declined", "revision_v1", false, book_end, {3, 0}},
                           Row{"practised, then Play", "revision_v1", true, book_end, {3, 0}},
                           Row{"declined after a lesson", "brief_page_v3", false, lesson_end, {3, 0}},
                           Row{"practised after a lesson, then Play", "brief_page_v3", true, lesson_end, {3, 0}}}) {
        SCOPED_TRACE(row.name);
        const std::int64_t book = add_lesson_book(3);
        {
            auto db = library();
            const auto pages = store::list_book_pages(db, book).value();
            ASSERT_TRUE(store::set_page_text(db, pages.at(2).id,
                                             "Exercises\n1. Name the parts of a cell.\n2. Say why cells divide.\n"
                                             "3. What do tissues need?\n4. How does a cell grow?"));
            ASSERT_TRUE(store::set_book_mode(db, book, row.mode));
        }
        restart();
        seen.clear();
        ASSERT_TRUE(runtime->open_book_at(book, std::nullopt));
        const auto offered = play_until_event([](const std::string& e) {
            return e.starts_with(R"({"ExerciseOffer")") || e.starts_with(R"({"Error")");
        });
        ASSERT_TRUE(offered) << ::testing::PrintToString(seen);
        ASSERT_EQ(*offered, event(ui::ExerciseOffer{book, 3, std::nullopt})) << ::testing::PrintToString(seen);

        runtime->choose_chapter_exercise(row.accept);
        if (row.accept) {
            ASSERT_TRUE(play_until_event([](const std::string& e) { return e.starts_with(R"({"ExerciseChoice")"); }));
            EXPECT_EQ(runtime->describe_state(), "Paused(Narration)");
            ASSERT_TRUE(runtime->resume());
        }
        const std::string finished = event(ui::Notice{row.closing});
        const auto ended = play_until_event([&](const std::string& e) {
            return e == finished || e.starts_with(R"({"Error")") || e.starts_with(R"({"ExerciseOffer")");
        });
        ASSERT_TRUE(ended) << ::testing::PrintToString(seen);
        EXPECT_EQ(*ended, finished) << ::testing::PrintToString(seen);
        const std::string recap_saved = event(ui::Notice{"Your study recap was saved to the library."});
        ASSERT_TRUE(play_until_event([&](const std::string& e) { return e == recap_saved; }))
            << ::testing::PrintToString(seen);
        EXPECT_EQ(runtime->describe_state(), "Idle");
        EXPECT_TRUE(std::ranges::find(seen, event(ui::PageDone{book, 3})) != seen.end())
            << ::testing::PrintToString(seen);

        {
            auto db = library();
            EXPECT_EQ(store::list_narrated_pages(db, book).value(), (std::vector<std::int64_t>{1, 2, 3}));
            const auto log_rows = store::list_study_log(db, book).value();
            ASSERT_FALSE(log_rows.empty());
            EXPECT_EQ(log_rows.front().end_page, 3);
        }
        EXPECT_EQ(stored_position(book), row.place);
        restart();
        EXPECT_EQ(stored_position(book), row.place);
    }
}

}  // namespace
}  // namespace controller_test
