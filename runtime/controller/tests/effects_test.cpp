// The effects the reducer asks for, run against a real library and the manual audio backend: how a
// book is loaded (mode migration, resume point, start page), how a mode is stored, where lesson
// preparation starts, and what the narration, cancellation, position and error effects leave behind.
#include "runtime/controller/tests/runtime_fixture.h"

namespace controller_test {
namespace {

namespace effects = answer::effects;
namespace events = answer::events;
using answer::RuntimeState;
using answer::StateKind;
using controller::detail::RuntimePosition;
using narration::NarrationMode;

// Page i's text carries the number i, which agrees with the 1-based ordinals the tests use. A
// count of 0 gives no pages, which the last row of the load test needs.
std::vector<std::string> lesson_pages(int count) {
    std::vector<std::string> pages;
    for (int i = 1; i <= count; ++i)
        pages.push_back("Page " + std::to_string(i) + " explains how living cells divide and grow over time.");
    return pages;
}

class EffectsTest : public RuntimeTest {
protected:
    // The recording routines are set before start(), so the runtime comes up with them and what
    // its worker threads ask for ends up in `log`.
    void SetUp() override {
        services = recording_services(log);
        start();
    }
    // Stores sentences 0 to `sentences` - 1, so a count of 6 makes 5 the last valid sentence
    // index. A failed ASSERT here returns from this helper alone; the calling test carries on.
    void save_script(std::int64_t book, std::int64_t ordinal, const std::string& mode, int sentences) {
        auto db = library();
        std::vector<std::string> list;
        for (int i = 0; i < sentences; ++i) list.push_back("Sentence " + std::to_string(i) + ".");
        ASSERT_TRUE(store::save_page_script(db, page_id(book, ordinal), mode, "A script.", list));
    }
    // Reads the mode back from the library, not from the runtime, so it shows what an effect
    // really stored. None means the book has no mode.
    std::optional<std::string> stored_mode(std::int64_t book) {
        auto db = library();
        return store::get_book_summary(db, book).value()->mode;
    }
    // Shared with the recording routines, which run on worker threads. Code that touches `calls`
    // directly must hold the log's mutex.
    std::shared_ptr<ServiceLog> log = std::make_shared<ServiceLog>();
};

// Runs LoadBook on its own, without the opening that normally asks for it, once per row on a new
// book. One runtime serves all the rows, so each row has to overwrite whatever the one before it
// left behind.
TEST_F(EffectsTest, LoadBookMigratesTheModeAndChoosesWhereToResume) {
    struct Row {
        const char* name;
        int pages;
        std::optional<std::string> mode;
        std::optional<store::ReadingPosition> stored;
        std::optional<narration::PageRange> range;
        std::optional<controller::detail::OpenRequest> request;  // book id filled in
        // A row that sets this must set `stored` too, because the script is written on the stored
        // page.
        const char* script_mode;                                 // a script on the stored page, or null
        std::optional<std::string> mode_after;
        NarrationMode runtime_mode;
        // Kept apart from `position` because the two can differ: with a stored page 2 and the
        // range 5..8, the position becomes page 5 but there is no resume point.
        std::optional<std::int64_t> resume_page;  // none: no resume point
        std::uint32_t resume_sentence;
        RuntimePosition position;
        bool quiz_notice;
    };
    // The runtime holds its mode as a byte. Casting the no-mode marker to the enum lets rows
    // without a mode use the same field, and the comparison casts it back.
    const std::uint8_t none = narration::no_narration_mode;
    // The second to fourth rows all store page 3, sentence 4. The detailed mode has a script there
    // and keeps sentence 4; the brief mode has one too, yet goes back to 0; the deep mode has
    // none, so it also starts at 0.
    const std::vector<Row> rows = {
        {"a quiz book is stored as plain and says so", 5, "quiz", store::ReadingPosition{3, 2}, std::nullopt,
         std::nullopt, "plain", "plain", NarrationMode::Plain, 3, 2, {3, 2}, true},
        {"brief_v2 resumes the stored page at its first sentence", 5, "brief_v2", store::ReadingPosition{3, 4},
         std::nullopt, std::nullopt, "brief_page_v3", "brief_page_v3", NarrationMode::BriefPageV3, 3, 0, {3, 0},
         false},
        {"detailed keeps the stored sentence", 5, "detailed", store::ReadingPosition{3, 4}, std::nullopt,
         std::nullopt, "detailed_page_v1", "detailed_page_v1", NarrationMode::DetailedPageV1, 3, 4, {3, 4}, false},
        {"a page without a script in the mode starts at its first sentence", 5, "deep", store::ReadingPosition{3, 4},
         std::nullopt, std::nullopt, nullptr, "deep", NarrationMode::Deep, 3, 0, {3, 0}, false},
        {"a range without the stored page starts at its first page", 10, std::nullopt, store::ReadingPosition{2, 1},
         narration::PageRange{5, 8}, std::nullopt, nullptr, std::nullopt, NarrationMode(none), std::nullopt, 0,
         {5, 0}, false},
        {"a range keeps a stored page the learner asked for", 10, std::nullopt, store::ReadingPosition{6, 2},
         narration::PageRange{5, 8}, controller::detail::OpenRequest{0, 6, 2}, nullptr, std::nullopt,
         NarrationMode(none), 6, 2, {6, 2}, false},
        {"no pages and no position start at page 1", 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         nullptr, std::nullopt, NarrationMode(none), std::nullopt, 0, {1, 0}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::int64_t book = add_book(lesson_pages(row.pages));
        {
            // The block closes this library handle before the effect works on the same book.
            auto db = library();
            if (row.mode) {
                ASSERT_TRUE(store::set_book_mode(db, book, *row.mode));
            }
            if (row.stored) {
                ASSERT_TRUE(store::save_position(db, book, row.stored->page_ordinal, row.stored->sentence_index));
            }
        }
        // Six sentences cover the stored indexes 2 and 4, so a row that falls back to sentence 0
        // with a script present does so because of its mode, not because the index is out of
        // range.
        if (row.script_mode) save_script(book, row.stored->page_ordinal, row.script_mode, 6);
        // Clears the previous row's position and turn. Loading is set after it, since the reducer
        // has to be waiting for a book when the effect reports one.
        answer::reset_controller_state(r().controller);
        r().controller.state = RuntimeState::of(StateKind::Loading);
        // Assigned even when the row has no range, so that an earlier row's range cannot limit
        // this one.
        r().page_range = row.range;
        // The row's own book id is a placeholder 0; the request has to name the book just added.
        if (row.request) r().pending_open_request.put(controller::detail::OpenRequest{book, row.request->page, row.request->sentence});

        ASSERT_TRUE(r().run_effect(effects::LoadBook{book}));
        EXPECT_EQ(stored_mode(book), row.mode_after);
        EXPECT_EQ(r().mode, static_cast<std::uint8_t>(row.runtime_mode));
        EXPECT_EQ(r().position, std::optional<RuntimePosition>(row.position));
        // BookLoaded carried the resume point; the reducer keeps it as the controller's position.
        std::optional<answer::NarrationPosition> resume;
        // The controller's position names a page by its library id, while the runtime's position
        // uses the ordinal, hence the lookup.
        if (row.resume_page) resume = answer::NarrationPosition{book, page_id(book, *row.resume_page), row.resume_sentence};
        EXPECT_EQ(r().controller.position, resume);
        const auto events = take_events();
        // Counted rather than searched for, so that a repeated notice fails as well as a missing
        // or unwanted one.
        const auto notices = std::count(events.begin(), events.end(),
            R"({"Notice":"This book now resumes in Plain English. Open Quiz to answer questions."})");
        EXPECT_EQ(notices, row.quiz_notice ? 1 : 0);
        // Threads started by this load must end before the next row resets the state they work
        // with.
        wait_for_workers();
    }
}

// No position is stored here, so the start has to come from the outline: the only chapter covers
// pages 7 to 10, and page 7 is expected.
TEST_F(EffectsTest, ABookWithAModeOpensAtItsFirstLessonPage) {
    // Not a numbered section, so the first lesson page is what moves the start, not the fallback.
    const std::vector<store::BookSection> chapter{{"chapter", "Cells and tissues", 7, 10}};
    const std::int64_t book = add_book(lesson_pages(10), chapter);
    {
        auto db = library();
        ASSERT_TRUE(store::set_book_mode(db, book, "plain"));
    }
    r().controller.state = RuntimeState::of(StateKind::Loading);
    ASSERT_TRUE(r().run_effect(effects::LoadBook{book}));
    EXPECT_EQ(r().position, std::optional<RuntimePosition>({7, 0}));
    // A start chosen from the outline is not a place the learner had reached, so no resume point
    // is set although the runtime has a position.
    EXPECT_FALSE(r().controller.position);
    wait_for_workers();
}

// The stored name can differ from the requested mode: Casual is kept as brief_page_v3. Quiz is
// stored as it is here; it is LoadBook that later turns it into plain.
TEST_F(EffectsTest, SaveModeStoresTheModesNameAndItsSpeakingStyle) {
    struct Row {
        NarrationMode requested;
        std::string stored;
        NarrationMode runtime_mode;
        std::uint8_t style;
    };
    const std::vector<Row> rows = {
        {NarrationMode::Casual, "brief_page_v3", NarrationMode::BriefPageV3, 1},
        {NarrationMode::StoryRetellingV2, "story_retelling_v2", NarrationMode::StoryRetellingV2, 2},
        {NarrationMode::RevisionV1, "revision_v1", NarrationMode::RevisionV1, 3},
        {NarrationMode::AnalogyBreakdownV1, "analogy_breakdown_v1", NarrationMode::AnalogyBreakdownV1, 2},
        {NarrationMode::Quiz, "quiz", NarrationMode::Quiz, 1},
    };
    const std::int64_t book = add_book(lesson_pages(3));
    r().active_book = book;
    // The rows share one book and one engine. From the second row on, each expects another mode
    // and another style than the row before, so a value left unchanged would fail.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.stored);
        ASSERT_TRUE(r().run_effect(effects::SaveMode{static_cast<std::uint8_t>(row.requested)}));
        EXPECT_EQ(stored_mode(book), row.stored);
        EXPECT_EQ(r().mode, static_cast<std::uint8_t>(row.runtime_mode));
        EXPECT_EQ(tts::speaking_style(*r().tts), row.style);
    }
    r().active_book.reset();
    EXPECT_EQ(r().run_effect(effects::SaveMode{0}).error().render(), "no active book");
}

TEST_F(EffectsTest, GenerateScriptStartsAtTheFirstLessonAndLooksAheadInsideTheRange) {
    const std::vector<store::BookSection> chapter{{"chapter", "Chapter 1: Cells", 7, 10}};
    const std::int64_t book = add_book(lesson_pages(10), chapter);
    // Neither a book nor a mode is set yet, and the missing book is what gets reported. With the
    // book in place, the missing mode is the next refusal.
    EXPECT_EQ(r().run_effect(effects::GenerateScript{}).error().render(), "no active book");
    r().active_book = book;
    EXPECT_EQ(r().run_effect(effects::GenerateScript{}).error().render(), "no narration mode selected");
    r().mode = static_cast<std::uint8_t>(NarrationMode::DetailedPageV1);

    struct Row {
        const char* name;
        std::optional<RuntimePosition> position;
        std::optional<narration::PageRange> range;
        RuntimePosition position_after;
        std::vector<std::string> calls;
    };
    // Only page 1, or no position, jumps to the chapter's start; page 3 also lies before it and
    // stays. Looking ahead asks for 10 pages without a range, even past the book's last page.
    // Inside a range it asks for what remains: from page 6 of 5..8 that is 8 - 6 + 1 = 3, and for
    // 5..5 nothing, so no call is made.
    const std::vector<Row> rows = {
        {"page 1 moves to the first lesson", RuntimePosition{1, 0}, std::nullopt, {7, 0},
         {"page 7 from 0", "ahead from 8 count 10"}},
        {"no position counts as page 1", std::nullopt, std::nullopt, {7, 0}, {"page 7 from 0", "ahead from 8 count 10"}},
        {"page 3 stays", RuntimePosition{3, 2}, std::nullopt, {3, 2}, {"page 3 from 2", "ahead from 4 count 10"}},
        {"a range ending at the start looks ahead at nothing", RuntimePosition{5, 0}, narration::PageRange{5, 5},
         {5, 0}, {"page 5 from 0"}},
        {"a short range looks ahead at what it has left", RuntimePosition{5, 0}, narration::PageRange{5, 8},
         {5, 0}, {"page 5 from 0", "ahead from 6 count 3"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        {
            // The lock is released before the effect runs, because the routines it starts need it
            // to record their calls.
            std::lock_guard lock(log->mutex);
            log->calls.clear();
        }
        r().position = row.position;
        r().page_range = row.range;
        ASSERT_TRUE(r().run_effect(effects::GenerateScript{}));
        // Checked before waiting for the workers: the effect itself moves the position, not the
        // thread that prepares the page.
        EXPECT_EQ(r().position, std::optional<RuntimePosition>(row.position_after));
        wait_for_workers();
        EXPECT_EQ(log->snapshot(), row.calls);
    }
}

TEST_F(EffectsTest, ResumingAfterAPauseLetsTheHeldClipPlayOn) {
    const std::int64_t book = add_book(lesson_pages(3));
    r().active_book = book;
    r().controller.state = RuntimeState::paused(answer::PauseReason::Narration);
    r().controller.position = answer::NarrationPosition{book, page_id(book, 2), 1};
    r().controller.turn = 4;
    // Held before the clip is queued, so the render below cannot start it. The empty event list
    // then proves that the hold works, without which the later Started event would mean little.
    r().audio->hold_narration_lane(audio::Switch::On);
    const std::uint64_t clip = queue_clip(audio::PlaybackLane::Narration);
    render();
    std::vector<audio::ClipEvent> played;
    r().audio->drain_playback_events(played);
    EXPECT_TRUE(played.empty());

    // Resume: ResumePreparation, then AnnounceResume(5, Continue), which has nothing to say and
    // hands over to ResumeReady(5) at once; ResumeNarration releases the lane and does not restart.
    ASSERT_TRUE(runtime->resume());
    EXPECT_EQ(runtime->describe_state(), "Narrating");
    EXPECT_EQ(r().controller.turn, 5u);
    render();
    r().audio->drain_playback_events(played);
    // The id is that of the clip queued before the pause, so the held clip itself plays, not a new
    // copy of it.
    EXPECT_EQ(played, (std::vector<audio::ClipEvent>{{audio::ClipEventKind::Started, audio::PlaybackLane::Narration, clip}}));
    EXPECT_EQ(r().audio->lane_queued_count(audio::PlaybackLane::Narration), 1u);
}

TEST_F(EffectsTest, StopNarrationRaisesEveryTurnAndLeavesAFreshToken) {
    auto first = live::new_cancel_flag();
    auto second = live::new_cancel_flag();
    r().turn_flags->flags = {{1, first}, {2, second}};
    // Copies the shared flag, since the effect puts another one in its place and the old one must
    // still be readable afterwards.
    const live::CancelFlag before = r().narration_token;
    queue_clip(audio::PlaybackLane::Speech);
    ASSERT_TRUE(r().run_effect(effects::StopNarration{}));
    EXPECT_TRUE(first->load());
    EXPECT_TRUE(second->load());
    // The turns' flags are raised but stay in the map; the effect does not remove them.
    EXPECT_EQ(r().turn_flags->flags.size(), 2u);
    EXPECT_TRUE(before->load());
    EXPECT_NE(r().narration_token, before);
    EXPECT_FALSE(r().narration_token->load());
    EXPECT_TRUE(r().quiz_token->load());
    // Nothing is rendered after the effect, so the lane has to count as empty as soon as it is
    // flushed.
    EXPECT_EQ(r().audio->lane_queued_count(audio::PlaybackLane::Speech), 0u);
}

TEST_F(EffectsTest, SavePositionStoresKnownPagesOnly) {
    const std::int64_t book = add_book(lesson_pages(3));
    r().position = RuntimePosition{1, 0};
    // An id 1000 past the last page's belongs to no page of this book. The effect still succeeds,
    // but it stores nothing and leaves the runtime's position at page 1.
    ASSERT_TRUE(r().run_effect(effects::SavePosition{{book, page_id(book, 3) + 1000, 4}}));
    {
        auto db = library();
        EXPECT_FALSE(store::get_position(db, book).value());
    }
    EXPECT_EQ(r().position, std::optional<RuntimePosition>({1, 0}));

    // The effect is given a page id and has to turn it into the ordinal, 3, for both the library
    // and the runtime.
    ASSERT_TRUE(r().run_effect(effects::SavePosition{{book, page_id(book, 3), 4}}));
    auto db = library();
    EXPECT_EQ(store::get_position(db, book).value(), std::optional<store::ReadingPosition>({3, 4}));
    EXPECT_EQ(r().position, std::optional<RuntimePosition>({3, 4}));
}

TEST_F(EffectsTest, ReportedErrorsNameTheirKind) {
    ASSERT_TRUE(r().run_effect(effects::ReportError{answer::RuntimeErrorKind::PreparationFailed}));
    ASSERT_TRUE(r().run_effect(effects::ReportError{answer::RuntimeErrorKind::Storage}));
    EXPECT_EQ(take_events(), (std::vector<std::string>{R"({"Error":"Study session error: PreparationFailed"})",
                                                        R"({"Error":"Study session error: Storage"})"}));
}

}  // namespace
}  // namespace controller_test
