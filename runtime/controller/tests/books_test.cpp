// Opening books, choosing and changing the mode, seeking, storing positions, and deleting a book
// with what it left on disk, on a real library file and the manual audio backend.
#include <fstream>

#include "base/files.h"
#include "runtime/controller/tests/flow_fixture.h"

namespace controller_test {
namespace {

namespace events = answer::events;
namespace msg = live::worker_message;
namespace ui = app::ui_event;
using answer::RuntimeState;
using answer::StateKind;
using controller::detail::RuntimePosition;
using narration::NarrationMode;

// Adds a check on the mode as the library holds it, so a test can tell a stored mode from one that
// is only in the runtime's memory.
class BooksTest : public FlowTest {
protected:
    // Opens its own library handle on each call and lets it go on return. The book must exist,
    // because its summary is dereferenced without a check.
    std::optional<std::string> stored_mode(std::int64_t book) {
        auto db = library();
        return store::get_book_summary(db, book).value()->mode;
    }
};

// Each row puts the controller in AwaitingMode by hand and answers the question, so the start page
// is the only thing that varies between rows.
TEST_F(BooksTest, AnsweringTheModeQuestionStartsAtTheFirstChapterUnlessAPageIsGiven) {
    // Fourteen pages with the only chapter on pages 9 to 14, so a start taken from the chapter (9)
    // cannot be confused with the first page of the book.
    const std::int64_t book = add_book(lesson_texts(14), {{"chapter", "Chapter 1: Cells", 9, 14}});
    struct Row {
        const char* name;
        std::optional<std::int64_t> start;
        RuntimePosition position;
    };
    // A start of 1 gives page 9, not page 1, while 4 is kept although it lies before the chapter.
    const std::vector<Row> rows = {
        {"no start page", std::nullopt, {9, 0}},
        {"start page 1 acts as none", 1, {9, 0}},
        {"a start page of 2 or more is used", 4, {4, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        r().active_book = book;
        // Clears what the previous row left, since rows 1 and 2 expect the same position and a
        // stale {9, 0} would let the second pass unnoticed.
        r().position.reset();
        answer::reset_controller_state(r().controller);
        r().controller.state = RuntimeState::of(StateKind::AwaitingMode);
        ASSERT_TRUE(runtime->choose_mode(value(NarrationMode::StoryRetellingV2), row.start));
        EXPECT_EQ(r().position, std::optional<RuntimePosition>(row.position));
        // ModeChosen: the reducer stored the mode and moved on to preparing the script.
        EXPECT_EQ(r().controller.mode, value(NarrationMode::StoryRetellingV2));
        EXPECT_EQ(stored_mode(book), "story_retelling_v2");
        // Checks only that the question has been left behind, not which state comes next.
        EXPECT_NE(runtime->describe_state(), "AwaitingMode");
        settle();
    }
}

// The same choose_mode call as in the test above, but made from Idle on a book that already has a
// mode: here it must also set a page range and store the position.
TEST_F(BooksTest, ChangingTheModeStoresItAndReopensTheBookWhereTheModeStarts) {
    const std::int64_t book = add_book(lesson_texts(20), {{"chapter", "Chapter 1: Cells", 3, 20}});
    struct Row {
        const char* name;
        NarrationMode mode;
        std::optional<std::int64_t> start;
        std::string stored;
        narration::PageRange range;
    };
    // Lessons begin on page 3 of 20. With no start the range is {3, 20}; a start of 30 is cut to
    // the last page, giving {20, 20}; a start of 2 is a real page and stays, giving {2, 20}.
    const std::vector<Row> rows = {
        {"casual is stored as the brief mode and opens at the first lesson", NarrationMode::Casual, std::nullopt,
         "brief_page_v3", {3, 20}},
        {"a start past the end opens at the last page", NarrationMode::DetailedPageV1, 30, "detailed_page_v1",
         {20, 20}},
        {"a start before the first lesson is used", NarrationMode::DetailedPageV1, 2, "detailed_page_v1", {2, 20}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row begins in Plain on page 5, a page that no row expects, so neither the old place
        // nor the previous row's mode can pass for the result.
        narrate(book, NarrationMode::Plain, 5);
        r().controller.state = RuntimeState::of(StateKind::Idle);
        ASSERT_TRUE(runtime->choose_mode(value(row.mode), row.start));
        EXPECT_EQ(stored_mode(book), row.stored);
        EXPECT_EQ(r().page_range, std::optional<narration::PageRange>(row.range));
        // The library and the runtime must agree: both stand at sentence 0 of the first page in
        // the new range.
        EXPECT_EQ(stored_position(book), std::optional<store::ReadingPosition>({row.range.first, 0}));
        EXPECT_EQ(r().position, std::optional<RuntimePosition>({row.range.first, 0}));
        settle();
    }

    // Without an active book there is nothing to apply the mode to, so the call returns an error.
    r().active_book.reset();
    r().controller.state = RuntimeState::of(StateKind::Idle);
    EXPECT_EQ(runtime->choose_mode(value(NarrationMode::Plain), std::nullopt).error().render(), "Open a book first.");
}

// With no pages the upper limit cannot be the page count of zero: the requested page 7 becomes
// page 1 and the range is {1, 1}.
TEST_F(BooksTest, ABookWithoutPagesChangesModeAtPageOne) {
    const std::int64_t book = add_book({});
    narrate(book, NarrationMode::Plain, 1);
    r().controller.state = RuntimeState::of(StateKind::Idle);
    ASSERT_TRUE(runtime->choose_mode(value(NarrationMode::DetailedPageV1), 7));
    EXPECT_EQ(r().page_range, std::optional<narration::PageRange>({1, 1}));
    EXPECT_EQ(stored_position(book), std::optional<store::ReadingPosition>({1, 0}));
    settle();
}

TEST_F(BooksTest, SeekingOutsideTheBookChangesNothing) {
    const std::int64_t book = add_book(lesson_texts(20));
    // Asked before narrate makes a book active, so this error is about the missing book and not
    // about the page.
    EXPECT_EQ(runtime->seek_book_page(3).error().render(), "Open a book first.");
    narrate(book, NarrationMode::DetailedPageV1, 4);
    {
        // Sentence 2 is stored on purpose: a refused seek that still wrote a position would show
        // up as a changed page or as sentence 0. The block lets go of the library handle before
        // the seeks.
        auto db = library();
        ASSERT_TRUE(store::save_position(db, book, 4, 2));
    }
    // 0 and 21 lie just outside the valid pages 1 to 20; the two extremes would expose arithmetic
    // on the page number that overflows before the range check.
    for (const std::int64_t page : {std::int64_t{0}, std::int64_t{21}, std::numeric_limits<std::int64_t>::min(),
                                    std::numeric_limits<std::int64_t>::max()}) {
        SCOPED_TRACE(page);
        EXPECT_EQ(runtime->seek_book_page(page).error().render(), "Page is outside this book");
        EXPECT_EQ(stored_position(book), std::optional<store::ReadingPosition>({4, 2}));
        EXPECT_FALSE(r().page_range);
        EXPECT_EQ(runtime->describe_state(), "Narrating");
    }
    // The last page is still inside the book. The seek opens the range {20, 20} and goes back to
    // the start of the page, replacing sentence 2 with 0.
    ASSERT_TRUE(runtime->seek_book_page(20));
    EXPECT_EQ(r().page_range, std::optional<narration::PageRange>({20, 20}));
    EXPECT_EQ(stored_position(book), std::optional<store::ReadingPosition>({20, 0}));
    settle();
}

TEST_F(BooksTest, AStoredPositionIsClampedAndItsAnnouncementCountsOnlyWhenNotBlank) {
    const std::int64_t book = add_book(lesson_texts(5));
    // Page 0 is raised to 1 and sentence -3 to 0, and the open request must carry the same
    // corrected values as the library.
    ASSERT_TRUE(runtime->set_position(book, 0, -3, "Let us go on."));
    EXPECT_EQ(stored_position(book), std::optional<store::ReadingPosition>({1, 0}));
    // Taking the request also empties the slot; the later checks on pending values depend on the
    // same behaviour.
    const auto request = r().pending_open_request.take();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->book_id, book);
    EXPECT_EQ(request->page, 1);
    EXPECT_EQ(request->sentence, 0);
    EXPECT_EQ(r().pending_transition.take(), std::optional<std::string>("Let us go on."));
    EXPECT_FALSE(r().explicit_position.load());  // not the open book

    // An older announcement is waiting, so the blank one must clear it: merely not storing the
    // blank text would leave "Before." to be spoken.
    r().pending_transition.put("Before.");
    r().active_book = book;
    // Only the lower bounds are enforced here. The book has five pages, yet the largest page
    // number is stored as given.
    ASSERT_TRUE(runtime->set_position(book, std::numeric_limits<std::int64_t>::max(), 2, "   "));
    EXPECT_FALSE(r().pending_transition.take());
    // The position now belongs to the active book, so it is marked as explicitly chosen, unlike in
    // the first call.
    EXPECT_TRUE(r().explicit_position.load());
    EXPECT_EQ(stored_position(book),
              std::optional<store::ReadingPosition>({std::numeric_limits<std::int64_t>::max(), 2}));
}

TEST_F(BooksTest, APositionForABookNotInTheLibraryIsRefusedAndLeavesNothingPending) {
    const std::int64_t book = add_book(lesson_texts(2));
    r().pending_transition.put("Before.");
    // Only one book was added, so the next id is unknown. The refusal must come before any pending
    // slot is touched, which is why "Before." has to survive.
    EXPECT_EQ(runtime->set_position(book + 1, 2, 0, "Let us go on.").error().render(), "Book not found");
    EXPECT_FALSE(r().pending_open_request.take());
    EXPECT_EQ(r().pending_transition.take(), std::optional<std::string>("Before."));
    EXPECT_FALSE(stored_position(book + 1));
}

TEST_F(BooksTest, OpeningWhileNarratingStopsEverythingOfThePreviousOpening) {
    const std::int64_t book = add_book(lesson_texts(5));
    narrate(book, NarrationMode::DetailedPageV1, 2);
    r().controller.turn = 1;
    auto turn = live::new_cancel_flag();
    // The test keeps its own reference to the turn's flag, because opening empties this map and
    // the flag could not be checked through it afterwards.
    r().turn_flags->flags = {{1, turn}};
    // Opening replaces the narration token, so the old one is held here to see that it was raised
    // while its successor starts out clear.
    const live::CancelFlag token = r().narration_token;
    queue_clip(audio::PlaybackLane::Narration);
    queue_clip(audio::PlaybackLane::Speech);
    // A hold timer of the old opening, still on its way.
    ASSERT_TRUE(r().sender.send(msg::Event{events::TimerFired{1}, book, r().narration_generation()}));

    // Reopens the same book, so the timer sent above carries a matching book id and only its
    // narration generation is out of date.
    ASSERT_TRUE(runtime->open_book_at(book, std::nullopt));
    EXPECT_EQ(r().audio->lane_queued_count(audio::PlaybackLane::Narration), 0u);
    EXPECT_EQ(r().audio->lane_queued_count(audio::PlaybackLane::Speech), 0u);
    EXPECT_TRUE(turn->load());
    EXPECT_TRUE(r().turn_flags->flags.empty());
    EXPECT_TRUE(token->load());
    EXPECT_FALSE(r().narration_token->load());
    const auto events = take_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), event(ui::Progress{"", false}));
    EXPECT_EQ(r().controller.turn, 0u);

    // Had the timer counted, a turn-1 hold would have moved on to listening.
    r().controller.state = RuntimeState::of(StateKind::Ducked);
    // Turn 1 is put back to match the waiting timer, so the turn number cannot be the reason it is
    // ignored when tick handles the message.
    r().controller.turn = 1;
    ASSERT_TRUE(runtime->tick());
    EXPECT_EQ(r().controller.state.kind, StateKind::Ducked);
    r().controller.state = RuntimeState::of(StateKind::Idle);
    settle();
}

// ---- Deletion ----

class DeletionTest : public BooksTest {
protected:
    std::filesystem::path audio_folder() const { return data_folder() / "audio"; }
    // Creates the missing parent folders first, since an output stream does not make them, and
    // returns the path so that a test can check it after the deletion.
    std::filesystem::path write(const std::filesystem::path& path, std::string_view text = "x") {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
        return path;
    }
    // A book imported from a file of the given name, so that its extension and hash are real.
    std::int64_t book_from(const std::string& name, const std::string& kind) {
        // The text contains the file name, so books made from differently named files get
        // different hashes.
        const auto source = write(dir.path() / name, "Source of " + name);
        auto db = library();
        return store::import_book(db, "Book", source.string(), kind, lesson_texts(3), {}).value();
    }
    // Needs a book whose source hash was recorded, such as one from book_from.
    std::string digest(std::int64_t book) {
        auto db = library();
        return store::get_book_summary(db, book).value()->source_sha256.value();
    }
};

TEST_F(DeletionTest, TheActiveBookFallsSilentAndTheSessionIsLeftIdle) {
    const std::int64_t book = add_book(lesson_texts(3));
    prepare_page(book, 1, NarrationMode::DetailedPageV1);
    narrate(book, NarrationMode::DetailedPageV1, 1);
    ASSERT_TRUE(r().start_narration_here());
    // Makes sure something is queued, as the zero count after the deletion would otherwise prove
    // nothing.
    ASSERT_GT(r().audio->lane_queued_count(audio::PlaybackLane::Narration), 0u);
    // Drops the events of starting narration, so the exact list compared below holds only those of
    // the deletion.
    take_events();

    // True tells that the deleted book was the active one; for a book that was not open the
    // deletion succeeds with false.
    EXPECT_EQ(runtime->delete_book(book).value(), true);
    EXPECT_EQ(r().audio->lane_queued_count(audio::PlaybackLane::Narration), 0u);
    EXPECT_EQ(take_events(), (std::vector<std::string>{event(ui::Progress{"", false}), event(ui::State{"Idle"})}));
    EXPECT_FALSE(r().active_book);
    EXPECT_FALSE(r().position);
    EXPECT_EQ(r().mode, narration::no_narration_mode);
    EXPECT_EQ(runtime->describe_state(), "Idle");
    EXPECT_FALSE(std::filesystem::exists(audio_folder() / std::to_string(book)));

    // Deleting again is an error and not false, because false still stands for a completed
    // deletion.
    EXPECT_EQ(runtime->delete_book(book).error().render(), "study was not found in the library");
}

TEST_F(DeletionTest, OnlyTheBooksOwnFilesAreDeleted) {
    const std::int64_t book = book_from("notes.txt", "txt");
    const std::int64_t pdf = book_from("scan.PDF", "pdf");
    const auto downloads = data_folder() / "downloaded_sources";
    // The book was imported from a different path, so this file is tied to it only by its name,
    // the source hash plus the extension.
    const auto source = write(downloads / (digest(book) + ".txt"));
    const auto capital_source = write(downloads / (digest(pdf) + ".PDF"));

    // The folder does not carry the book's id, so this clip is linked to the book only through the
    // cached path recorded below.
    const auto inside = write(audio_folder() / "elsewhere" / "page-1-sentence-0.wav");
    const auto escaping = write(data_folder() / "keep.txt");
    // "audio2" begins with the same letters as "audio", so comparing paths as plain text would
    // wrongly count it as inside the audio folder.
    const auto sibling = write(data_folder() / "audio2" / "x");
    const auto ocr = write(audio_folder() / "ocr-pages" / std::to_string(book) / "page-1.png");
    const auto figure = write(data_folder() / "figures" / std::to_string(book) / "figure.png");
    const auto other_figure = write(data_folder() / "figures" / std::to_string(pdf) / "figure.png");
    {
        auto db = library();
        const std::int64_t page = store::find_page_id(db, book, 1).value();
        // The second path starts with the audio folder but its ".." leads out to keep.txt, so it
        // must be resolved before deciding whether it is inside.
        const std::vector<std::filesystem::path> clips = {inside, audio_folder() / ".." / "keep.txt",
                                                          data_folder() / "audio2" / "x"};
        for (std::size_t i = 0; i < clips.size(); ++i)
            ASSERT_TRUE(store::put_cached_audio_path(db, page, "plain", static_cast<std::int64_t>(i), "voice",
                                                     clips[i].string()));
    }

    EXPECT_EQ(runtime->delete_book(book).value(), false);
    EXPECT_FALSE(std::filesystem::exists(inside));
    EXPECT_TRUE(std::filesystem::exists(escaping));
    EXPECT_TRUE(std::filesystem::exists(sibling));
    EXPECT_TRUE(std::filesystem::exists(library_file()));
    EXPECT_FALSE(std::filesystem::exists(source));
    EXPECT_FALSE(std::filesystem::exists(ocr.parent_path()));
    EXPECT_FALSE(std::filesystem::exists(figure.parent_path()));
    EXPECT_TRUE(std::filesystem::exists(other_figure));
    EXPECT_TRUE(take_events().empty());  // not the open book: the session is untouched

    // "PDF" in capitals is not a downloaded source's extension; folders never made are fine.
    EXPECT_EQ(runtime->delete_book(pdf).value(), false);
    EXPECT_TRUE(std::filesystem::exists(capital_source));
    // The figures of the second book outlived the first deletion and go only now, with their own
    // book.
    EXPECT_FALSE(std::filesystem::exists(other_figure));
}

TEST_F(DeletionTest, ThePrivateCopyGoesWhateverDocumentTypeTheImportNamedItFor) {
    for (const std::string extension : {"pdf", "txt", "text", "md", "markdown"}) {
        SCOPED_TRACE(extension);
        // Registered as the import registers it: the source path is the private copy itself.
        const std::string content = "Notes kept as ." + extension;
        // The content differs for each extension, so every copy has its own hash, and the file
        // name follows the hash-plus-extension pattern.
        const auto copy =
            write(data_folder() / "downloaded_sources" / (base::sha256_hex(content) + "." + extension), content);
        const std::int64_t book = [&] {
            auto db = library();
            // Four of the five extensions share the kind "txt", so a copy ending in ".markdown"
            // could not be found from the kind alone.
            const auto kind = extension == "pdf" ? "pdf" : "txt";
            return store::import_book(db, "Book", copy.string(), kind, lesson_texts(2), {}).value();
        }();
        EXPECT_EQ(runtime->delete_book(book).value(), false);
        EXPECT_FALSE(std::filesystem::exists(copy));
    }
}

}  // namespace
}  // namespace controller_test
