/*
 * Runs the live preparation tasks (page playback, look-ahead, background work, recaps, overviews)
 * directly on the test's thread, against a library on disk and with scripted narration routines. A
 * test adds a book, builds a job that carries scripted.services(), runs the task, then compares
 * the recorded calls and the messages drained from the worker channel. The narration context is
 * shared between the test and its jobs, and its generation counter decides whether a job is still
 * current. Recorded calls pile up until cleared, whereas draining empties the channel, so tests
 * that run several jobs reset the calls in between.
 */
#include <gtest/gtest.h>

#include <limits>

#include "ingest/bundled_ocr.h"
#include "testsupport/scan_fixtures.h"
#include "runtime/live/tests/live_fixtures.h"
#include "runtime/narration/playback.h"
#include "runtime/narration/tests/library_fixture.h"

namespace {

using narration::NarrationMode;
using narration::PageRange;
using store::BookPage;

constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();

// Gives full sentences, which the look-ahead accepts as lesson text, unlike the preface and
// exercise pages used further down. The topic keeps pages distinguishable.
std::string words(const std::string& topic) {
    return "The " + topic + " is the subject of this page, and the page explains how it works in simple steps.";
}

// What a scripted narration routine was asked.
struct Call {
    std::string name;
    std::int64_t page = 0;   // location, from page or page ordinal
    std::size_t number = 0;  // index, count or start sentence
    // Filled in for "narration at" and "in background"; other calls leave it empty.
    std::optional<PageRange> scope;
    std::string text;  // the page's text as the routine saw it
};

// The narration routines, scripted per test; each records its call. Unscripted ones succeed
// without doing anything.
struct Scripted {
    // In order of arrival. One page script request adds two entries, "page script" and then "start
    // sentence", so the sentence is found one place after the page.
    std::vector<Call> calls;
    // Gets the pages, the requested index and the ready callback. The default succeeds without
    // calling ready, so a test that wants the lesson handed over has to script that call.
    std::function<base::Result<bool>(const std::vector<BookPage>&, std::size_t, const std::function<void()>&)>
        page_script = [](auto&, auto, auto&) -> base::Result<bool> { return true; };
    std::function<base::Result<void>(const std::function<void()>&)> narration_at = [](auto&) { return base::ok(); };
    std::function<base::Result<void>()> in_background = [] { return base::ok(); };
    // The narration code's own playback start unless a test scripts another.
    std::function<base::Result<std::size_t>(narration::NarrationContext&, store::LibraryDb&, std::int64_t,
                                            const BookPage&, NarrationMode, std::size_t, std::uint64_t)>
        playback = narration::start_page_playback;
    std::function<base::Result<std::optional<std::string>>()> overview = [] {
        return std::optional<std::string>("An overview.");
    };
    std::function<base::Result<std::string>()> recap = [] { return std::string("We covered the river."); };
    // The whole row last passed to playback, kept so that a test can tell a row read from the
    // library from the job's fallback.
    std::optional<BookPage> played;

    // Starts from a copy of the live service table and replaces the entries assigned below; the
    // others stay as they are. The lambdas hold this object's address and look up the script
    // members when called, so a test may change a script after the job is built, but this object
    // must outlive the job.
    live::SharedNarrationServices services() {
        auto s = std::make_shared<live::NarrationServices>(*live::narration_services());
        s->load_or_generate_page_script = [this](auto&, auto&, std::int64_t, std::string_view,
                                                 std::span<const BookPage> pages, std::size_t index, NarrationMode,
                                                 std::uint64_t, std::size_t start, std::function<void()> on_ready) {
            std::vector<BookPage> copy(pages.begin(), pages.end());
            // The index may lie past the end. Index 2 in a two-page book is recorded as page -1
            // with empty text, and the script still receives it and can fail on it.
            calls.push_back({"page script", index < copy.size() ? copy[index].ordinal : -1, index, std::nullopt,
                             index < copy.size() ? copy[index].text : ""});
            calls.back().number = index;
            // A second entry, because the first one already uses its number for the index.
            calls.push_back({"start sentence", 0, start});
            return page_script(copy, index, on_ready);
        };
        s->prepare_narration_at = [this](auto&, auto&, std::int64_t, NarrationMode, std::int64_t location,
                                         std::optional<PageRange> scope, std::uint64_t, std::size_t start,
                                         std::function<void()> on_ready) {
            calls.push_back({"narration at", location, start, scope});
            return narration_at(on_ready);
        };
        s->prepare_in_background = [this](auto&, auto&, std::int64_t, NarrationMode, std::int64_t from,
                                          std::size_t count, std::optional<PageRange> scope, std::uint64_t) {
            calls.push_back({"in background", from, count, scope});
            return in_background();
        };
        s->start_page_playback = [this](narration::NarrationContext& context, store::LibraryDb& db, std::int64_t book,
                                        const BookPage& page, NarrationMode mode, std::size_t start,
                                        std::uint64_t generation) {
            // Recorded before the call is passed on, so a playback start that fails still shows up
            // in the list.
            calls.push_back({"playback", page.ordinal, start, std::nullopt, page.text});
            played = page;
            return playback(context, db, book, page, mode, start, generation);
        };
        s->document_overview = [this](auto&, auto&, std::int64_t, std::uint64_t) {
            calls.push_back({"overview"});
            return overview();
        };
        s->generate_study_recap = [this](auto&, auto&, std::int64_t, std::int64_t first, std::int64_t last,
                                         NarrationMode, const llm::CancelFlag&) {
            // A recap has two page numbers to record, so the last page goes into the number field.
            calls.push_back({"recap", first, static_cast<std::size_t>(last)});
            return recap();
        };
        return s;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const Call& c : calls) out.push_back(c.name);
        return out;
    }
};

// Gives each test its own library, narration context and channel. A new context starts at
// generation 0, which is the trailing 0 in many of the expected messages.
class Preparation : public narration_test::Library {
protected:
    void SetUp() override {
        // The library path and folder used below belong to the base fixture, so its set-up comes
        // first.
        Library::SetUp();
        context = narration::new_narration_context({library_path(), dir / "audio", dir.path()}, rig.voice->tts,
                                                   rig.output, nullptr);
        // Jobs receive copies of the sender while the test keeps the receiver, so messages can be
        // read after the task has returned.
        auto [s, r] = base::make_channel<live::WorkerMessage>();
        sender = std::move(s);
        receiver = std::move(r);
    }
    // Takes out whatever is queued. A second call therefore shows only what was sent since the
    // first, which the recap test relies on.
    std::vector<std::string> messages() { return live::test::drain(receiver); }

    // Declared ahead of the context, which is given its voice and output. Members are destroyed in
    // reverse order, so the fixture lets go of the context first.
    live::test::SpeechRig rig;
    std::shared_ptr<narration::NarrationContext> context;
    live::WorkerSender sender;
    live::WorkerReceiver receiver;
    Scripted scripted;
};

// ---- Page playback ----

class PagePlayback : public Preparation {
protected:
    // The job takes the context's generation at this moment, so it counts as current until a test
    // changes either side. The fields are filled by position and must keep the order of the job
    // type.
    live::PagePlaybackJob job(std::int64_t book, std::int64_t page, NarrationMode mode) {
        auto listed = pages(book);
        // Carries an id and a text that the library does not hold, so a test notices if the task
        // plays this instead of the stored row.
        BookPage fallback{999, page, "as the runtime knew it"};
        return {std::nullopt, sender, library_path(), fallback,
                "Book",       listed, context,        context->generation.load(),
                book,         page,   mode,           scripted.services()};
    }
};

TEST_F(PagePlayback, APreparedPageThatLeavesNothingToPlayIsAnError) {
    std::vector<std::string> texts;
    for (int i = 1; i <= 8; ++i) texts.push_back(words("page " + std::to_string(i)));
    const std::int64_t book = add_book(texts);
    scripted.page_script = [](auto&, auto, const std::function<void()>& ready) -> base::Result<bool> {
        ready();  // starts playback, which finds no script for the page
        return true;
    };
    // Playback is not scripted here, so the real playback start runs, and it has no script to work
    // from.
    live::play_page_task(job(book, 7, NarrationMode::DetailedPageV1));
    EXPECT_EQ(scripted.names(), (std::vector<std::string>{"page script", "start sentence", "playback"}));
    EXPECT_EQ(scripted.calls[0].number, 6u);  // the page's index
    ASSERT_TRUE(scripted.played);
    EXPECT_EQ(scripted.played->text, texts[6]);  // the row read from the library, not the fallback
    EXPECT_EQ(messages(),
              std::vector<std::string>{
                  R"(PreparationError("No playable narration was prepared for page 7. Choose another page or )"
                  R"(try again.", )" +
                  std::to_string(book) + ", 0)"});
}

TEST_F(PagePlayback, APageWhoseAudioIsStillComingWaitsWithoutAnError) {
    const std::int64_t book = add_book({words("a"), words("b")});
    const BookPage second = pages(book)[1];
    // Stores a script for page 2 in the mode the job uses, but no audio. That is the difference
    // from the test above: playback has sentences to wait for, so the page becomes pending and
    // nothing is reported as failed.
    ASSERT_TRUE(store::save_page_script(*db, second.id, "casual", "One. Two.", {"One.", "Two."}));
    scripted.page_script = [](auto&, auto, const std::function<void()>& ready) -> base::Result<bool> {
        ready();  // the script is stored; no sentence has its clip yet
        return true;
    };
    live::play_page_task(job(book, 2, NarrationMode::Casual));
    {
        // The pending page is guarded by this mutex. The inner block lets go of it before the
        // messages are read.
        std::lock_guard lock(context->pending_mutex);
        ASSERT_TRUE(context->pending_page);
        EXPECT_EQ(context->pending_page->page_id, second.id);
    }
    // The message is sent even when nothing went wrong; "none" stands where the error text would
    // be.
    EXPECT_EQ(messages(), std::vector<std::string>{"PreparationError(none, " + std::to_string(book) + ", 0)"});
}

TEST_F(PagePlayback, TheSectionModesGoThroughTheLessonUnit) {
    const std::int64_t book = add_book({words("a"), words("b"), words("c")});
    auto playback_job = job(book, 2, NarrationMode::BriefPageV3);
    // This range must reach the lesson routine unchanged as its scope. In this mode the page
    // script routine is not called at all.
    playback_job.section = PageRange{2, 3};
    scripted.narration_at = [](const std::function<void()>& ready) {
        ready();
        ready();  // a second call starts nothing more
        return base::ok();
    };
    // Acts as a start that worked: it queues 480 samples at 24000 per second, which is 20 ms of
    // sound, and answers 1. The job then ends without an error text.
    scripted.playback = [this](auto&&...) -> base::Result<std::size_t> {
        (void)rig.output->enqueue_clip(audio::PlaybackLane::Narration, 0, audio::Trace::Off,
                                       std::vector<float>(480, 0.1f), 24000);
        return std::size_t{1};
    };
    live::play_page_task(std::move(playback_job));
    EXPECT_EQ(scripted.names(), (std::vector<std::string>{"narration at", "playback"}));
    EXPECT_EQ(scripted.calls[0].page, 2);
    EXPECT_EQ(scripted.calls[0].scope, (PageRange{2, 3}));
    EXPECT_EQ(messages(), std::vector<std::string>{"PreparationError(none, " + std::to_string(book) + ", 0)"});
}

TEST_F(PagePlayback, EveryJobSendsExactlyOnePreparationError) {
    const std::int64_t book = add_book({words("a"), words("b")});
    const std::string tail = ", " + std::to_string(book) + ", 0)";
    struct Row {
        const char* name;
        // Runs after the job is built. It can change the job's fields, or replace a script, since
        // the services look scripts up only when they are called.
        std::function<void(live::PagePlaybackJob&)> arrange;
        // An empty string means the exact text is not compared, only how the message starts and
        // ends.
        std::string message;
    };
    const std::vector<Row> rows = {
        {"the library cannot be opened", [&](live::PagePlaybackJob& j) { j.library = dir.path(); },
         ""},  // the store's own text; checked by prefix below
        {"the script fails",
         [&](live::PagePlaybackJob&) {
             scripted.page_script = [](auto&, auto, auto&) -> base::Result<bool> {
                 // An error with a cause. The message joins the two with a colon, giving "the
                 // tutor sent an empty reply for page 1: LLM HTTP 500".
                 return base::fail("the tutor sent an empty reply for page 1", base::Error("LLM HTTP 500"));
             };
         },
         R"(PreparationError("the tutor sent an empty reply for page 1: LLM HTTP 500")" + tail},
        {"starting playback fails",
         [&](live::PagePlaybackJob&) {
             scripted.page_script = [](auto&, auto, const std::function<void()>& ready) -> base::Result<bool> {
                 ready();
                 return true;
             };
             scripted.playback = [](auto&&...) -> base::Result<std::size_t> {
                 return base::fail("opening audio cache x");
             };
         },
         R"(PreparationError("opening audio cache x")" + tail},
        {"a stale job: playback never starts, the message still comes",
         [&](live::PagePlaybackJob& j) {
             // The context is still at generation 0, so 5 makes the job out of date. The message
             // must carry the job's own number, 5, and not the context's.
             j.generation = 5;
             scripted.page_script = [](auto&, auto, const std::function<void()>& ready) -> base::Result<bool> {
                 ready();
                 return false;
             };
         },
         R"(PreparationError("No playable narration was prepared for page 1. Choose another page or try again.", )" +
             std::to_string(book) + ", 5)"},
        {"a page number from the far end of 64 bits",
         [&](live::PagePlaybackJob& j) {
             // No page has this number. The expected text names index 2, one past the last page of
             // a two-page book, so the lookup must end there without doing arithmetic that
             // overflows.
             j.page = int64_min;
             scripted.page_script = [](const std::vector<BookPage>& pages, std::size_t index,
                                       auto&) -> base::Result<bool> {
                 if (index >= pages.size())
                     return base::fail("page index " + std::to_string(index) + " is out of range");
                 return true;
             };
         },
         R"(PreparationError("page index 2 is out of range")" + tail},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Drops the scripts and calls of the previous row. The object is assigned in place, so its
        // address stays valid for the services made from it.
        scripted = Scripted{};
        auto playback_job = job(book, 1, NarrationMode::Casual);
        row.arrange(playback_job);
        live::play_page_task(std::move(playback_job));
        auto sent = messages();
        // Checked before the content, because the point is one message for each job, and the lines
        // below read the first element.
        ASSERT_EQ(sent.size(), 1u);
        if (row.message.empty())
            EXPECT_TRUE(sent[0].starts_with("PreparationError(\"") && sent[0].ends_with(tail)) << sent[0];
        else
            EXPECT_EQ(sent[0], row.message);
    }
}

TEST_F(Preparation, ABackgroundJobWithCountZeroDoesNotOpenTheLibrary) {
    // Neither the folder nor the file exists yet. Opening the library creates them, so the file's
    // existence tells whether the task opened it.
    const std::filesystem::path untouched = dir / "never" / "study.sqlite3";
    // Zero has to come first: the run with 3 leaves the file behind, and the check for zero would
    // then fail.
    for (std::size_t count : {std::size_t{0}, std::size_t{3}}) {
        SCOPED_TRACE(count);
        scripted.calls.clear();
        live::background_preparation_task(
            {PageRange{2, 9}, untouched, context, count, 1, 4, 0, NarrationMode::Casual, scripted.services()});
        EXPECT_EQ(std::filesystem::exists(untouched), count > 0);
        if (count > 0) {
            ASSERT_EQ(scripted.names(), std::vector<std::string>{"in background"});
            EXPECT_EQ(scripted.calls[0].page, 4);
            EXPECT_EQ(scripted.calls[0].number, 3u);
            // The range is passed on as the scope, although the four pages from 4 on lie well
            // inside it.
            EXPECT_EQ(scripted.calls[0].scope, (PageRange{2, 9}));
        } else {
            EXPECT_TRUE(scripted.calls.empty());
        }
    }
}

TEST_F(Preparation, ARecapIsSavedToTheStudyLogOrItsFailureReported) {
    const std::int64_t book = add_book({words("a"), words("b"), words("c")});
    const std::string id = std::to_string(book);
    live::study_recap_task({sender, library_path(), context, book, 1, 3, NarrationMode::Casual, scripted.services()});
    EXPECT_EQ(messages(), std::vector<std::string>{"BookUi(" + id +
                                                   R"(, {"Notice":"Your study recap was saved to the library."}))"});
    auto log = store::list_study_log(*db, book);
    // Stops the test if the log is unreadable or empty, since the lines below read its first
    // entry.
    ASSERT_TRUE(log && log->size() == 1);
    EXPECT_EQ(log->front().summary, "We covered the river.");
    EXPECT_EQ(log->front().start_page, 1);
    EXPECT_EQ(log->front().end_page, 3);

    // From here on the log must stay at one entry. A failed recap adds none, and the learner is
    // told the error followed by its cause.
    scripted.recap = []() -> base::Result<std::string> {
        return base::fail("Could not write the study recap", base::Error("LLM HTTP 503: overloaded"));
    };
    live::study_recap_task({sender, library_path(), context, book, 1, 3, NarrationMode::Casual, scripted.services()});
    EXPECT_EQ(messages(), std::vector<std::string>{"BookUi(" + id +
                                                   R"(, {"Error":"The study ended, but its recap could not be saved: )"
                                                   R"(Could not write the study recap: LLM HTTP 503: overloaded"}))"});
    EXPECT_EQ(store::list_study_log(*db, book)->size(), 1u);

    // Nothing narrated to recap: nothing stored and nothing told, as nothing failed.
    scripted.recap = [] { return base::Result<std::string>(std::string()); };
    live::study_recap_task({sender, library_path(), context, book, 1, 3, NarrationMode::Casual, scripted.services()});
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(store::list_study_log(*db, book)->size(), 1u);
}

// ---- Look-ahead ----

TEST(LookaheadCount, SectionModesTakeTwoUnitsAndPageModesTheRangeLeft) {
    struct Row {
        const char* name;
        NarrationMode mode;
        std::optional<PageRange> range;
        std::int64_t start;
        std::size_t count;
    };
    // In page modes the count is the range's end minus the start, held between 0 and 10; the start
    // page itself is not counted. Range 1 to 8 from page 5 gives 3, and 1 to 400 gives 395, cut to
    // 10. Section modes answer 2 even when the range ends at the start page.
    const Row rows[] = {
        {"brief", NarrationMode::BriefPageV3, PageRange{5, 5}, 5, 2},
        {"story", NarrationMode::StoryRetellingV2, std::nullopt, 1, 2},
        {"page mode without a range", NarrationMode::Casual, std::nullopt, 3, 10},
        {"range ending at the start page", NarrationMode::Casual, PageRange{5, 5}, 5, 0},
        {"three pages left", NarrationMode::Deep, PageRange{1, 8}, 5, 3},
        {"at most ten", NarrationMode::Deep, PageRange{1, 400}, 5, 10},
        {"start past the range", NarrationMode::Deep, PageRange{1, 4}, 9, 0},
        {"widest range from the lowest start", NarrationMode::Deep, PageRange{int64_min, int64_max}, int64_min, 10},
        {"highest start, lowest end", NarrationMode::Deep, PageRange{int64_min, int64_min}, int64_max, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The last two rows guard the arithmetic: subtracting the lowest 64-bit value from the
        // highest, or the reverse, does not fit in a signed 64-bit number, so a plain end minus
        // start would overflow.
        EXPECT_EQ(live::lookahead_count(row.mode, row.range, row.start), row.count);
    }
}

class Lookahead : public Preparation {
protected:
    // Uses the real lookahead_count, so the numbers in the progress messages follow from the mode,
    // range and start a test passes: range 1 to 2 from page 1 gives 1, and no range gives 10.
    live::LessonPreparationJob job(std::int64_t book, std::int64_t start, NarrationMode mode,
                                   std::optional<PageRange> range = std::nullopt, std::uint32_t sentence = 0) {
        return {range,
                sender,
                library_path(),
                context,
                book,
                start,
                context->generation.load(),
                sentence,
                live::lookahead_count(mode, range, start),
                mode,
                scripted.services()};
    }
    std::string book_ui(std::int64_t book, const std::string& json) {
        return "BookUi(" + std::to_string(book) + ", " + json + ")";
    }
    // The phase is pasted in without JSON escaping, so it must not contain quotes or backslashes.
    std::string progress(std::int64_t book, const std::string& phase, bool active) {
        return book_ui(book,
                       R"({"Progress":{"phase":")" + phase + R"(","active":)" + (active ? "true" : "false") + "}}");
    }
    // The page script hands the lesson over and succeeds.
    void ready_pages() {
        scripted.page_script = [](auto&, auto, const std::function<void()>& ready) -> base::Result<bool> {
            ready();
            return true;
        };
    }
};

TEST_F(Lookahead, ABlankScannedStartPageIsRecognisedAndPreparedInTheSameAttempt) {
    // The page's text comes from real recognition of the scan below, so the tools must be in place
    // before the task runs.
    ingest::set_ocr_resource_dir(testsupport::installed_ocr_tools().folder);
    testsupport::make_scanned_pdf(dir / "scan.pdf", {{{"Rivers carry water to the sea."}}, {{"Second page"}}});
    // Page 1 is stored with no text while its PDF shows a sentence, and that mismatch is what
    // sends the page to recognition.
    const std::int64_t book = add_book({"", words("second")}, {}, dir / "scan.pdf");
    ready_pages();
    // A range of 1 to 1 leaves nothing to look ahead to, so the ready notice is the only message
    // expected.
    live::lesson_lookahead_task(job(book, 1, NarrationMode::Casual, PageRange{1, 1}, 4));
    ASSERT_GE(scripted.calls.size(), 2u);
    EXPECT_EQ(scripted.calls[0].page, 1);
    // Looks for one word instead of the full sentence, as recognition need not return the drawn
    // text letter for letter.
    EXPECT_NE(scripted.calls[0].text.find("Rivers"), std::string::npos) << scripted.calls[0].text;
    EXPECT_EQ(scripted.calls[1].number, 4u);  // the start sentence on the start page
    // The recognised text is also written back to the library, the same text the page script
    // routine was given.
    EXPECT_EQ(page_text(book, 1), scripted.calls[0].text);
    EXPECT_EQ(messages(), std::vector<std::string>{"PreparationReady(" + std::to_string(book) + ", 0, 1, 4)"});
}

TEST_F(Lookahead, ABlankPageOfATextBookIsSkipped) {
    // Page 1 holds only spaces and the book is added without a source PDF, so there is nothing to
    // recognise and the lesson moves on to page 2.
    const std::int64_t book = add_book({"   ", words("second"), words("third")});
    ready_pages();
    live::lesson_lookahead_task(job(book, 1, NarrationMode::Casual, PageRange{1, 2}, 4));
    ASSERT_GE(scripted.calls.size(), 2u);
    EXPECT_EQ(scripted.calls[0].page, 2);
    // The job asked for sentence 4, but that position belongs to page 1, so it is dropped when
    // another page takes its place.
    EXPECT_EQ(scripted.calls[1].number, 0u);  // not the start page: from its first sentence
    EXPECT_EQ(page_text(book, 1), "   ");
    EXPECT_EQ(messages(),
              (std::vector<std::string>{"PreparationReady(" + std::to_string(book) + ", 0, 2, 0)",
                                        progress(book, "Preparing the next 1 pages while you listen…", true),
                                        progress(book, "Background preparation complete", false)}));
}

TEST_F(Lookahead, ARangeOfFrontMatterOnlyFailsThePreparation) {
    // Pages 1 and 2 are a preface and exercises, which do not count as lesson text. Page 3 would
    // do, but it lies outside the range and must not be used.
    const std::int64_t book = add_book(
        {"Preface\nThis book was written for curious readers.", "Exercises\n1. Name three rivers.", words("third")});
    live::lesson_lookahead_task(job(book, 1, NarrationMode::Casual, PageRange{1, 2}));
    EXPECT_TRUE(scripted.calls.empty());
    const std::string id = std::to_string(book);
    // An attempt that finds no page goes through the same steps as a failed one: a notice and a
    // second try, then the error for the learner, and last the event that fails the preparation.
    EXPECT_EQ(messages(),
              (std::vector<std::string>{
                  progress(book, "Page 1 didn't come through. Trying again…", true),
                  book_ui(book, R"({"Error":"Couldn't prepare page 1: No readable lesson text is available in the )"
                                R"(selected page range. Check the source PDF or choose another chapter. Tap Retry to )"
                                R"(try again."})"),
                  "Event(" + id + ", 0, Fail(PreparationFailed))"}));
}

TEST_F(Lookahead, ARangeEndingAtTheStartPageLooksNoFurther) {
    const std::int64_t book = add_book({words("a"), words("b"), words("c")});
    ready_pages();
    // The end of the range equals the start, so the count is 0. No background call follows, and no
    // progress message is sent.
    live::lesson_lookahead_task(job(book, 2, NarrationMode::Casual, PageRange{1, 2}));
    EXPECT_EQ(scripted.names(), (std::vector<std::string>{"page script", "start sentence"}));
    EXPECT_EQ(messages(), std::vector<std::string>{"PreparationReady(" + std::to_string(book) + ", 0, 2, 0)"});
}

TEST_F(Lookahead, SectionModesAtTheLastLessonAreReadyToStudy) {
    const std::int64_t book = add_book({words("a"), words("b"), words("c")});
    scripted.narration_at = [](const std::function<void()>& ready) {
        ready();
        return base::ok();
    };
    // Page 3 is the last page of the book. The largest value covers a start with no page after it,
    // where adding one would overflow.
    for (std::int64_t start : {std::int64_t{3}, int64_max}) {
        SCOPED_TRACE(start);
        scripted.calls.clear();
        live::lesson_lookahead_task(job(book, start, NarrationMode::BriefPageV3, std::nullopt, 2));
        ASSERT_EQ(scripted.names(), std::vector<std::string>{"narration at"});
        EXPECT_EQ(scripted.calls[0].page, start);
        EXPECT_EQ(scripted.calls[0].number, 2u);
        // Section modes announce the lesson with ScriptReady, where page modes send
        // PreparationReady with a page and sentence. With no next lesson, the progress ends at
        // once.
        EXPECT_EQ(messages(), (std::vector<std::string>{"Event(" + std::to_string(book) + ", 0, ScriptReady)",
                                                        progress(book, "Ready to study", false)}));
    }
}

TEST_F(Lookahead, TheNextLessonIsPreparedFromItsFirstPage) {
    std::vector<std::string> texts;
    for (int i = 1; i <= 6; ++i) texts.push_back(words("page " + std::to_string(i)));
    // Two chapters of three pages each. Starting in the first, the next lesson begins at page 4,
    // not at page 2 as it would in a page mode.
    const std::int64_t book = add_book(texts, {{"chapter", "One", 1, 3}, {"chapter", "Two", 4, 6}});
    scripted.narration_at = [](const std::function<void()>& ready) {
        ready();
        return base::ok();
    };
    live::lesson_lookahead_task(job(book, 1, NarrationMode::BriefPageV3));
    ASSERT_EQ(scripted.names(), (std::vector<std::string>{"narration at", "in background"}));
    EXPECT_EQ(scripted.calls[1].page, 4);
    EXPECT_EQ(scripted.calls[1].number, 2u);
    EXPECT_EQ(messages(), (std::vector<std::string>{"Event(" + std::to_string(book) + ", 0, ScriptReady)",
                                                    progress(book, "Preparing the next lesson while you listen…", true),
                                                    progress(book, "Background preparation complete", false)}));
}

TEST_F(Lookahead, ARepositionDuringTheFirstAttemptEndsItSilently) {
    const std::int64_t book = add_book({words("a"), words("b")});
    scripted.page_script = [this](auto&, auto, auto&) -> base::Result<bool> {
        // The context moves to generation 1 while the job still holds 0. The failure that follows
        // must therefore be dropped, with no second attempt and no message.
        context->generation.fetch_add(1);  // the learner moved elsewhere
        return base::fail("the request was cancelled");
    };
    live::lesson_lookahead_task(job(book, 1, NarrationMode::Casual));
    EXPECT_EQ(scripted.names(), (std::vector<std::string>{"page script", "start sentence"}));
    EXPECT_EQ(messages(), std::vector<std::string>{});
}

TEST_F(Lookahead, AFirstFailureBeforeTheNoticeIsTriedOnceMore) {
    const std::int64_t book = add_book({words("a"), words("b")});
    int attempts = 0;
    scripted.page_script = [&attempts](auto&, auto, const std::function<void()>& ready) -> base::Result<bool> {
        // Fails before calling ready, so the learner has been given nothing yet and a second
        // attempt can start afresh.
        if (++attempts == 1) return base::fail("LLM HTTP 502");
        ready();
        return true;
    };
    live::lesson_lookahead_task(job(book, 1, NarrationMode::Casual, PageRange{1, 1}));
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(messages(), (std::vector<std::string>{progress(book, "Page 1 didn't come through. Trying again…", true),
                                                    "PreparationReady(" + std::to_string(book) + ", 0, 1, 0)"}));
}

TEST_F(Lookahead, AFailureAfterTheNoticeOnlyReportsTheUnfinishedPageAndLooksAhead) {
    const std::int64_t book = add_book({words("a"), words("b"), words("c")});
    scripted.page_script = [](auto&, auto, const std::function<void()>& ready) -> base::Result<bool> {
        // The lesson is handed over before the failure. Trying again would hand it over twice, so
        // the failure is only reported and the look-ahead carries on.
        ready();
        return base::fail("Could not store the script", base::Error("disk I/O error"));
    };
    // This failure reaches the error stream and not the learner, whose progress still ends as
    // complete.
    scripted.in_background = [] { return base::fail("LLM HTTP 500"); };
    ::testing::internal::CaptureStderr();
    live::lesson_lookahead_task(job(book, 1, NarrationMode::Casual));
    // Ends the capture before the first ASSERT, which would otherwise leave the function with the
    // error stream still redirected.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(scripted.names(), (std::vector<std::string>{"page script", "start sentence", "in background"}));
    EXPECT_EQ(scripted.calls[2].page, 2);
    // No range was given, so the count is the full ten. It is not shortened to the two pages the
    // book has left.
    EXPECT_EQ(scripted.calls[2].number, 10u);
    EXPECT_EQ(messages(),
              (std::vector<std::string>{
                  "PreparationReady(" + std::to_string(book) + ", 0, 1, 0)",
                  book_ui(book, R"({"Error":"Couldn't finish writing page 1: Could not store the script: disk I/O )"
                                R"(error. Narration continues with what's ready."})"),
                  progress(book, "Preparing the next 10 pages while you listen…", true),
                  progress(book, "Background preparation complete", false)}));
    EXPECT_EQ(err, "Background lookahead deferred for book " + std::to_string(book) + ": LLM HTTP 500\n");
}

TEST_F(Lookahead, TheLargestStartPagePreparesNothing) {
    const std::int64_t book = add_book({words("a"), words("b")});
    ready_pages();
    // The end of the range equals the start, and the book has no such page, so nothing can be
    // prepared and the search must stop without stepping past the largest value.
    live::lesson_lookahead_task(job(book, int64_max, NarrationMode::Casual, PageRange{1, int64_max}));
    EXPECT_TRUE(scripted.calls.empty());
    auto sent = messages();
    ASSERT_EQ(sent.size(), 3u);
    // The same three steps as for a range without lesson text; only the closing event is compared
    // here.
    EXPECT_EQ(sent[2], "Event(" + std::to_string(book) + ", 0, Fail(PreparationFailed))");
}

TEST_F(Preparation, ResumePreparationPreparesAheadAndSaysWhenItIsDone) {
    const std::int64_t book = add_book({words("a"), words("b")});
    for (bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "failing" : "working");
        scripted.calls.clear();
        scripted.in_background = [failing] {
            // The failure is converted explicitly so that both branches of the conditional have
            // the same type.
            return failing ? base::Result<void>(base::fail("LLM HTTP 500")) : base::ok();
        };
        live::resume_preparation_task({PageRange{1, 9}, sender, library_path(), context, book, 5, 0, 0, 4,
                                       NarrationMode::Deep, scripted.services()});
        ASSERT_EQ(scripted.names(), std::vector<std::string>{"in background"});
        EXPECT_EQ(scripted.calls[0].page, 5);
        EXPECT_EQ(scripted.calls[0].number, 4u);
        // Both rounds expect the same message: a failed background run still closes the progress
        // display, so it does not stay active.
        EXPECT_EQ(messages(), std::vector<std::string>{"BookUi(" + std::to_string(book) +
                                                       R"(, {"Progress":{"phase":"Background preparation complete",)"
                                                       R"("active":false}}))"});
    }
}

TEST_F(Preparation, AnOverviewFailureFailsTheImportOnlyBeforeAModeIsChosen) {
    const std::int64_t book = add_book({words("a")});
    const std::string id = std::to_string(book);
    struct Row {
        const char* name;
        // Has three outcomes: a text, an error, or success with no text, which is how an abandoned
        // overview is told apart from a failed one.
        base::Result<std::optional<std::string>> overview;
        bool mode_chosen;
        std::vector<std::string> messages;
    };
    // Kept as a plain error so that two rows can use it. They differ only in whether a mode was
    // chosen, which decides between an error with a failed import and complete silence.
    const base::Error no_text = base::fail("This document has no readable text yet.");
    const std::vector<Row> rows = {
        {"done", std::optional<std::string>("An overview."), false, {"Event(" + id + ", 3, AnalysisDone)"}},
        {"failed before a mode",
         no_text,
         false,
         {"BookUi(" + id + R"(, {"Error":"This document has no readable text yet."}))",
          "Event(" + id + ", 3, Fail(ImportFailed))"}},
        {"failed after a mode", no_text, true, {}},
        {"abandoned for a newer generation", std::optional<std::string>(), false, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Holds a reference to the current row, which is enough because the task finishes within
        // the same pass of the loop.
        scripted.overview = [&row] { return row.overview; };
        live::document_overview_task({sender, library_path(), context, book, 3, row.mode_chosen, scripted.services()});
        EXPECT_EQ(messages(), row.messages);
    }
}

}  // namespace
