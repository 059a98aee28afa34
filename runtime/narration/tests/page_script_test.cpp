/*
 * Checks how one page of a book gets its narration script and audio, from a stored script or from
 * a streamed chat reply. A test adds a book, loads a page by its index, and then looks at the
 * request sent, the stored script, the recorded clips and the log lines. The context is shared by
 * everything at work: it holds the generation number that cancels old work, the claims that keep
 * two threads off one page, and the page now streaming. Later tests break or pause that path at
 * chosen moments, and the last ones start from a page whose text must first be recognised from a
 * scan.
 */
#include "runtime/narration/page_script.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>

#include "base/text.h"
#include "ingest/bundled_ocr.h"
#include "testsupport/scan_fixtures.h"
#include "runtime/narration/book_structure.h"
#include "runtime/narration/teaching.h"
#include "runtime/narration/testing.h"
#include "runtime/narration/text_helpers.h"
#include "tts/text_front_end.h"
#include "preparation_fixture.h"

namespace narration {
namespace {

using namespace std::chrono_literals;
using narration_test::chat_pieces;
using narration_test::eventually;
using narration_test::lesson_page;
using store::BookPage;

// Clips are looked up by the exact sentence, so stored scripts and streamed replies must use these
// same wordings.
const std::vector<std::string> three_sentences{"The first idea is here.", "The second idea follows.",
                                               "The third idea ends it."};

class PageScripts : public narration_test::Preparing {
protected:
    // The index counts from zero, while log lines and prompts number pages from one. Without a
    // given generation the current one is used, so the work counts as fresh; a test passes an
    // older number to play work that has been cancelled.
    base::Result<bool> load(std::int64_t book, std::size_t index, NarrationMode mode, StartNotice& notice,
                            std::optional<std::uint64_t> generation = std::nullopt) {
        const std::vector<BookPage> list = pages(book);
        return load_or_generate_page_script(*context, *db, book, "Rivers", list, index, mode,
                                            generation.value_or(context->generation.load()), notice);
    }

    // Returns a copy made under the lock, so a test can compare it while another thread goes on
    // streaming.
    std::optional<StreamingPage> streaming_page() {
        std::lock_guard lock(context->streaming_mutex);
        return context->streaming_page;
    }

    // The stored text is the sentences joined by single spaces, so text and sentence list agree.
    void store_script(const BookPage& page, std::string_view mode, const std::vector<std::string>& sentences) {
        std::string text;
        for (const std::string& sentence : sentences) text += (text.empty() ? "" : " ") + sentence;
        ASSERT_TRUE(store::save_page_script(*db, page.id, mode, text, sentences));
    }
};

TEST_F(PageScripts, AnIndexPastThePagesIsOutOfRange) {
    // With seven pages, index 7 is the first one past the end.
    const std::int64_t book = add_book(std::vector<std::string>(7, lesson_page("Rain")));
    const std::vector<BookPage> list = pages(book);
    StartNotice notice;
    auto loaded = load_or_generate_page_script(*context, *db, book, "Rivers", list, 7, NarrationMode::Casual, 0, notice);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().render(), "page index 7 is out of range");
    // The inner function is called directly because it has to refuse the index itself, without
    // relying on its caller.
    auto generated = generate_page_script(*context, *db, book, "Rivers", list, 7, NarrationMode::Casual, 0, notice);
    ASSERT_FALSE(generated);
    EXPECT_EQ(generated.error().render(), "page index 7 is out of range");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(PageScripts, APageThatNeedsNoScriptIsDoneAtOnce) {
    struct Row {
        const char* name;
        std::string text;
        bool content_marker;  // the casual content-prompt setting is written before the lesson text is looked at
    };
    const std::vector<Row> rows = {
        {"a front-matter page", "Preface\n" + lesson_page("This book"), false},
        {"a page of exercises only", "Exercises\n1. Name three rivers.\n2. Draw a valley.", true},
        {"a page of white space", " \n\t ", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::int64_t book = add_book({row.text, lesson_page("Rain")});
        const BookPage first = pages(book).front();
        int notices = 0;
        // The page has no sentences at all, so a start at sentence 3 cannot be reached; the
        // callback must still run, or a listener would wait for nothing.
        StartNotice notice{.start_sentence = 3, .on_ready = [&] { ++notices; }};
        auto loaded = load(book, 0, NarrationMode::Casual, notice);
        ASSERT_TRUE(loaded) << loaded.error().render();
        EXPECT_TRUE(*loaded);
        EXPECT_EQ(notices, 1);
        // The notice is passed by reference and its callback is emptied after the call, which is
        // what keeps it from running twice.
        EXPECT_FALSE(notice.on_ready);
        EXPECT_EQ(setting("study_content_prompt_v3_" + std::to_string(first.id) + "_casual").has_value(),
                  row.content_marker);
        // A true result means the page is done, not that a script exists for it.
        EXPECT_EQ(store::get_page_script(*db, first.id, "casual"), std::nullopt);
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(PageScripts, AStoredScriptIsACacheHitWithoutARequest) {
    // Two books come first so that the third gets id 3, the number the expected log line contains.
    add_book({lesson_page("One")});
    add_book({lesson_page("Two")});
    std::vector<std::string> texts;
    for (int i = 1; i <= 12; ++i) texts.push_back(lesson_page("Topic " + std::to_string(i)));
    const std::int64_t book = add_book(texts);
    ASSERT_EQ(book, 3);
    const BookPage twelfth = pages(book)[11];
    store_script(twelfth, "casual", three_sentences);

    StartNotice notice;
    auto loaded = load(book, 11, NarrationMode::Casual, notice);
    ASSERT_TRUE(loaded) << loaded.error().render();
    EXPECT_TRUE(*loaded);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(log_lines(), std::vector<std::string>{"cache hit: book 3 page 12 mode casual"});
    EXPECT_EQ(setting("study_content_prompt_v3_" + std::to_string(twelfth.id) + "_casual"), "1");
    // A cache hit saves the chat request only: the audio pass still runs and records a clip for
    // each stored sentence.
    for (std::size_t i = 0; i < three_sentences.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(recorded_clip(twelfth.id, "casual", static_cast<std::int64_t>(i), three_sentences[i], teacher_style),
                  spoken(three_sentences[i], teacher_style));
    }
}

TEST_F(PageScripts, APageInsideAChapterIsAskedForWithItsContext) {
    // 320 numbered words plus "The end." make 322. The last 300 leave out the first 22, so the
    // quoted ending starts at w23.
    std::vector<std::string> words;
    for (int i = 1; i <= 320; ++i) words.push_back("w" + std::to_string(i));
    std::string previous_script;
    for (const std::string& word : words) previous_script += word + " ";
    previous_script += "The end.";

    // Long enough to pass the 3500 character cap on a neighbour's text, so the cut itself is
    // tested.
    const std::string long_neighbour = lesson_page("Before") + std::string(5000, 'x');
    const std::string target = lesson_page("Current") + "\nExercises\n1. Trace the river.";
    const std::string after = lesson_page("After") + "\nReview questions\nWhy?";
    // Page 3 lies in both a chapter and a lesson, page 4 in the chapter alone, and pages 1 and 5
    // outside that chapter. The two loads below rely on this layout.
    const std::int64_t book = add_book(
        {lesson_page("Opening"), long_neighbour, target, after, lesson_page("Elsewhere")},
        {{"chapter", "Rivers and Seas", 2, 4}, {"lesson", "Flowing Water", 3, 3}, {"chapter", "Mountains", 5, 5}});
    const std::vector<BookPage> list = pages(book);
    ASSERT_TRUE(store::save_page_script(*db, list[1].id, "casual", previous_script, {previous_script}));

    StartNotice notice;
    auto loaded = load(book, 2, NarrationMode::Casual, notice);
    ASSERT_TRUE(loaded) << loaded.error().render();
    ASSERT_EQ(server.requests().size(), 1u);
    const narration_test::ChatRequest request = chat_requests()[0];

    const std::string lesson(text_before_exercises(target));
    // The exercises are cut off before the page is placed in the prompt, so "Trace the river" must
    // not appear in it.
    EXPECT_NE(request.user.find("<page>\n" + lesson + "\n</page>"), std::string::npos) << request.user;
    EXPECT_EQ(request.user.find("Trace the river"), std::string::npos);
    // The previous page's last 300 words.
    EXPECT_NE(request.user.find("the previous page ended with: \"w23 w24 "), std::string::npos);
    EXPECT_NE(request.user.find(" w320 The end.\". Continue"), std::string::npos);
    EXPECT_NE(request.user.find("\n<teaching_context>\n"), std::string::npos);
    // Where a lesson and its chapter both cover the page, the lesson's title is the one given.
    EXPECT_NE(request.user.find("\n\nThe source belongs to the section: Flowing Water. Use this title only as context; "
                                "do not announce it."),
              std::string::npos);
    // Page 2 is cut to 3500 characters and page 4 stops before its review questions. The block
    // must come last in the prompt, since the check below compares the end of the message.
    const std::string neighbours = "\n<neighbor_context>\n[Context page 2] " + base::text::take_chars(long_neighbour, 3500) +
                                   "\n[Context page 4] " + std::string(text_before_exercises(after)) +
                                   "\n</neighbor_context>\nUse neighboring text only to resolve an incomplete sentence "
                                   "or explain a connection in the current page. Do not narrate the neighboring pages "
                                   "or import their topics into front matter.";
    ASSERT_TRUE(request.user.ends_with(neighbours)) << request.user;
    EXPECT_NE(request.system.find("\n" + std::string(TEACHING_NOTES_RULE) + "\n"), std::string::npos);
    EXPECT_TRUE(request.system.ends_with("\n" + tts::output_language_instruction("en")));
    // The token budget follows from the text without its exercises, not from the whole page.
    EXPECT_EQ(request.max_tokens, section_token_budget(lesson));
    EXPECT_FLOAT_EQ(request.temperature, 0.3f);

    // The last page of the chapter: its neighbour outside the chapter is left out.
    StartNotice last_notice;
    // Index 3 is page 4. No lesson covers it, so the chapter's title is used instead.
    ASSERT_TRUE(load(book, 3, NarrationMode::Casual, last_notice));
    ASSERT_EQ(server.requests().size(), 2u);
    const std::string user = chat_requests()[1].user;
    EXPECT_NE(user.find("[Context page 3] " + lesson), std::string::npos);
    EXPECT_EQ(user.find("[Context page 5]"), std::string::npos);
    EXPECT_NE(user.find("The source belongs to the section: Rivers and Seas."), std::string::npos);
}

TEST_F(PageScripts, AStoryRetellingIsAskedForBareAndToldInTheStorytellersVoice) {
    // In casual mode a page headed "Preface" is done without a request. The retelling must send it
    // whole all the same.
    const std::string target = "Preface\n" + lesson_page("Once") + "\nExercises\n1. Retell it.";
    const std::int64_t book =
        add_book({lesson_page("Before"), target, lesson_page("After")}, {{"chapter", "The Tale", 1, 3}});
    // Another thread sets the teacher's style on the shared engine while the story streams.
    answer_with([&](const testsupport::HttpRequest&, std::size_t) {
        // The pieces break in the middle of the second sentence, so it has to be put together from
        // both before it can be recorded.
        testsupport::HttpReply reply = chat_pieces({"The first idea is here. The second", " idea follows. The third idea ends it."});
        // Runs just before the second piece is sent. Sentences completed after it would come out
        // in the teacher's voice if recording simply used whatever style the engine had at that
        // moment.
        reply.chunks[1].before_send = [&] { tts::set_speaking_style(*engine, teacher_style); };
        return reply;
    });

    StartNotice notice;
    auto loaded = load(book, 1, NarrationMode::StoryRetellingV2, notice);
    ASSERT_TRUE(loaded) << loaded.error().render();
    ASSERT_EQ(server.requests().size(), 1u);
    const narration_test::ChatRequest request = chat_requests()[0];
    // The whole page, front matter heading and exercises included, and nothing more.
    EXPECT_NE(request.user.find("<page>\n" + target + "\n</page>"), std::string::npos);
    EXPECT_TRUE(request.user.ends_with("</page>")) << request.user;
    EXPECT_EQ(request.user.find("<teaching_context>"), std::string::npos);
    EXPECT_EQ(request.user.find("The source belongs to the section"), std::string::npos);
    EXPECT_EQ(request.user.find("<neighbor_context>"), std::string::npos);
    EXPECT_EQ(request.system.find(TEACHING_NOTES_RULE), std::string::npos);
    EXPECT_EQ(request.max_tokens, 1600u);

    const BookPage page = pages(book)[1];
    for (std::size_t i = 0; i < three_sentences.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(recorded_clip(page.id, "story_retelling_v2", static_cast<std::int64_t>(i), three_sentences[i],
                                storyteller_style),
                  spoken(three_sentences[i], storyteller_style));
        // The style is part of what finds a clip, so asking for the teacher's version of the same
        // sentence must give nothing.
        EXPECT_TRUE(recorded_clip(page.id, "story_retelling_v2", static_cast<std::int64_t>(i), three_sentences[i],
                                  teacher_style)
                        .empty());
    }
}

TEST_F(PageScripts, TwoThreadsOnOnePageMakeOneRequest) {
    const std::int64_t book = add_book({lesson_page("Rain")});
    // The reply waits until the second thread waits for the page.
    answer_with([&](const testsupport::HttpRequest&, std::size_t) {
        // Holding the reply back keeps the first thread's claim in place until the second is seen
        // waiting on it. Without this the first could finish early, and the second would merely
        // find a stored script.
        EXPECT_TRUE(eventually([&] { return testing::claim_waiters(*context) == 1; }));
        return chat_pieces({"The first idea is here. The second idea follows. The third idea ends it."});
    });
    // Read once for both threads, so they belong to the same round of work.
    const std::uint64_t generation = context->generation.load();
    auto prepare = [&](base::Result<bool>& result) {
        // Each thread opens its own connection. A failed assertion here only leaves the lambda,
        // and the result then keeps its starting value of false, which the checks after the joins
        // notice.
        auto own = store::open_library_db(library_path());
        ASSERT_TRUE(own) << own.error().render();
        const std::vector<BookPage> list = *store::list_book_pages(*own, book);
        StartNotice notice;
        result = load_or_generate_page_script(*context, *own, book, "Rivers", list, 0, NarrationMode::Casual,
                                              generation, notice);
    };
    base::Result<bool> first = false;
    base::Result<bool> second = false;
    std::thread one(prepare, std::ref(first));
    // The second thread starts only once the first has its request out, which settles which of
    // them asks and which waits.
    ASSERT_TRUE(eventually([&] { return server.requests().size() == 1; }));
    std::thread two(prepare, std::ref(second));
    one.join();
    two.join();
    ASSERT_TRUE(first) << first.error().render();
    ASSERT_TRUE(second) << second.error().render();
    EXPECT_TRUE(*first && *second);
    EXPECT_EQ(server.requests().size(), 1u);

    const std::vector<std::string> lines = log_lines();
    // The waiting thread does not log a plain hit: it looks again after the claim is released and
    // finds the script just written.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "cache miss -> API request: book 1 page 1 mode casual"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "cache hit (just written): book 1 page 1 mode casual"), 1);
}

TEST_F(PageScripts, APauseMidStreamAsksForThePageAgainAfterResuming) {
    const std::int64_t book = add_book({lesson_page("Rain")});
    const BookPage page = pages(book).front();
    // Set while the server answers and read by the test's thread, hence atomic.
    std::atomic<bool> paused_by_model = false;
    answer_with([&](const testsupport::HttpRequest&, std::size_t index) {
        // The second reply uses other sentences than the first, so the stored script shows which
        // request it came from.
        if (index > 0) return chat_pieces({"The fourth idea is here. The fifth idea ends it."});
        testsupport::HttpReply reply = chat_pieces({"The first idea is here. The second", " idea follows. More"});
        // The pause is set before the flag, so a test that sees the flag can count on requests
        // being paused.
        reply.chunks[1].before_send = [&] {
            set_requests_paused(*context, true);
            paused_by_model = true;
        };
        return reply;
    });

    base::Result<bool> result = false;
    // The load does not return while requests are paused, so it needs a thread of its own; the
    // test's thread is the one that resumes.
    std::thread preparing([&] {
        auto own = store::open_library_db(library_path());
        ASSERT_TRUE(own) << own.error().render();
        const std::vector<BookPage> list = *store::list_book_pages(*own, book);
        StartNotice notice;
        result = load_or_generate_page_script(*context, *own, book, "Rivers", list, 0, NarrationMode::Casual,
                                              context->generation.load(), notice);
    });
    // No page is streaming before the load begins either, so the flag is needed to tell an
    // abandoned stream from one not yet started.
    ASSERT_TRUE(eventually([&] { return paused_by_model && !streaming_page(); }));
    // The first sentence had already arrived in full, but an interrupted reply leaves no partial
    // script behind.
    EXPECT_EQ(store::get_page_script(*db, page.id, "casual"), std::nullopt);
    EXPECT_EQ(server.requests().size(), 1u);

    set_requests_paused(*context, false);
    preparing.join();
    ASSERT_TRUE(result) << result.error().render();
    EXPECT_TRUE(*result);
    EXPECT_EQ(server.requests().size(), 2u);
    // The page is asked for from the beginning: nothing of the first reply is kept or joined to
    // the second.
    EXPECT_EQ(store::get_script_sentences(*db, page.id, "casual"),
              (std::vector<std::string>{"The fourth idea is here.", "The fifth idea ends it."}));
    const std::vector<std::string> lines = log_lines();
    // Asking again after a pause is part of the same miss, so it adds no second log line.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "cache miss -> API request: book 1 page 1 mode casual"), 1);
    EXPECT_EQ(streaming_page(), (StreamingPage{{"The fourth idea is here.", "The fifth idea ends it."}, "casual",
                                              page.id, true}));
}

TEST_F(PageScripts, AFailedRequestIsLoggedAndLeavesThePageFreeForTheNextTry) {
    const std::int64_t book = add_book({lesson_page("Rain")});
    const BookPage page = pages(book).front();
    answer_with([](const testsupport::HttpRequest&, std::size_t) { return testsupport::HttpReply::text(429, "busy"); });
    StartNotice notice;
    auto failed = load(book, 0, NarrationMode::Casual, notice);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().render(), "LLM HTTP 429: busy");
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"cache miss -> API request: book 1 page 1 mode casual",
                                                     "API error: book 1 page 1: LLM HTTP 429: busy"}));
    // The page is marked finished though it has no sentences, so a reader following the stream can
    // tell that no more will come.
    EXPECT_EQ(streaming_page(), (StreamingPage{{}, "casual", page.id, true}));
    EXPECT_TRUE(context->in_flight.empty());
    // A claim left behind would make the next try wait for work that has already ended.
    EXPECT_FALSE(testing::is_claimed(*context, {page.id, "casual"}));

    answer({"The first idea is here."});
    auto retried = load(book, 0, NarrationMode::Casual, notice);
    ASSERT_TRUE(retried) << retried.error().render();
    EXPECT_TRUE(*retried);
}

// Fails the statements of one connection, from the moment a page of the given id starts streaming,
// that read the book's output language: the look-up made again once the page streams.
class LanguageLookUpBreaker {
public:
    // The trace callback runs when a statement starts and decides whether it should fail; the
    // progress handler then runs after each step of SQLite's virtual machine and carries that out.
    // Both get the address of this object, so it must stay in place while they are installed.
    LanguageLookUpBreaker(store::LibraryDb& db, NarrationContext& context, std::int64_t page_id)
        : m_db(db), m_context(context), m_page_id(page_id) {
        sqlite3_trace_v2(m_db.handle(), SQLITE_TRACE_STMT, &LanguageLookUpBreaker::traced, this);
        sqlite3_progress_handler(m_db.handle(), 1, &LanguageLookUpBreaker::progress, this);
    }
    // The connection outlives this object, so both callbacks are removed before their pointer goes
    // stale.
    ~LanguageLookUpBreaker() {
        sqlite3_progress_handler(m_db.handle(), 0, nullptr, nullptr);
        sqlite3_trace_v2(m_db.handle(), 0, nullptr, nullptr);
    }

private:
    static int traced(unsigned, void* self, void* statement, void*) {
        auto& breaker = *static_cast<LanguageLookUpBreaker*>(self);
        // The expanded text has bound values filled in, so the setting's key is found even when it
        // was passed as a parameter. It may be null when memory runs out, and has to be released
        // with sqlite3_free.
        char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
        const bool language = sql && std::string_view(sql).find("book_output_language_") != std::string_view::npos;
        sqlite3_free(sql);
        // The lock is taken on the thread that runs the statement, so that thread must not already
        // hold it at this point.
        std::lock_guard lock(breaker.m_context.streaming_mutex);
        const auto& streaming = breaker.m_context.streaming_page;
        // Decided anew for each statement. The same look-up made before the page streams succeeds,
        // and the statement after a failed one runs normally again.
        breaker.m_failing = language && streaming && streaming->page_id == breaker.m_page_id && !streaming->finished;
        return 0;
    }
    // A nonzero return makes SQLite interrupt the running statement, which the caller sees as an
    // ordinary database error.
    static int progress(void* self) { return static_cast<LanguageLookUpBreaker*>(self)->m_failing ? 1 : 0; }

    store::LibraryDb& m_db;
    NarrationContext& m_context;
    std::int64_t m_page_id;
    bool m_failing = false;
};

TEST_F(PageScripts, AFailureBeforeTheRequestOfAStreamingPageIsLoggedAndFinishesThePage) {
    const std::int64_t book = add_book({lesson_page("Rain")});
    const BookPage page = pages(book).front();
    ASSERT_TRUE(store::set_book_output_language(*db, book, "en"));
    answer({"The first idea is here."});
    // Starts out as a success, so the assertion below can only pass if the load really returned an
    // error.
    base::Result<bool> failed = true;
    {
        // The inner scope removes the breaker as soon as the load has returned.
        LanguageLookUpBreaker breaker(*db, *context, page.id);
        StartNotice notice;
        failed = load(book, 0, NarrationMode::Casual, notice);
    }
    ASSERT_FALSE(failed);
    // The miss is logged before the language is looked up again, so the failure gets its "API
    // error" line although no request was sent.
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"cache miss -> API request: book 1 page 1 mode casual",
                                                     "API error: book 1 page 1: " + failed.error().render()}));
    EXPECT_EQ(streaming_page(), (StreamingPage{{}, "casual", page.id, true}));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(context->in_flight.empty());
}

TEST_F(PageScripts, CancellingNarrationWorkEndsWorkStartedBefore) {
    // Each call raises the generation by one and returns the new number, so from here on work
    // started under 1 is out of date.
    EXPECT_EQ(cancel_narration_work(*context), 1u);
    EXPECT_EQ(cancel_narration_work(*context), 2u);

    const std::int64_t book = add_book({lesson_page("Rain"), lesson_page("Snow")});
    const std::vector<BookPage> list = pages(book);
    StartNotice stale;
    auto old = load(book, 0, NarrationMode::Casual, stale, 1);
    ASSERT_TRUE(old) << old.error().render();
    // Cancelled work is not an error: the result holds the value false, with no request made and
    // no script stored.
    EXPECT_FALSE(*old);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(store::get_page_script(*db, list[0].id, "casual"), std::nullopt);

    // A cancel during the audio pass ends it after the sentence in hand.
    store_script(list[1], "casual", three_sentences);
    // The callback runs once the starting sentence has its clip, so the cancel arrives between
    // sentences 0 and 1.
    StartNotice notice{.start_sentence = 0, .on_ready = [&] { cancel_narration_work(*context); }};
    auto cut = load(book, 1, NarrationMode::Casual, notice);
    ASSERT_TRUE(cut) << cut.error().render();
    EXPECT_FALSE(*cut);
    // Clip 0 was complete and is kept; the two later sentences are never recorded.
    EXPECT_EQ(recorded_order(list[1].id), std::vector<std::int64_t>{0});
}

TEST_F(PageScripts, AudioStartsWhereTheListenerStarts) {
    std::vector<std::string> twelve;
    for (int i = 0; i < 12; ++i) twelve.push_back("Sentence number " + std::to_string(i) + " is here.");
    struct Row {
        const char* name;
        bool stored;
        bool callback;
        std::vector<std::int64_t> order;  // the order the clips are recorded in
    };
    // A start of 40 is beyond the twelve sentences and is brought down to the last index, 11. That
    // clip comes first, then 0 to 10 fill in the rest.
    std::vector<std::int64_t> from_eleven{11};
    for (std::int64_t i = 0; i < 11; ++i) from_eleven.push_back(i);
    // Without a callback nobody waits for a particular sentence, so the start is ignored and
    // recording goes from 0 to 11.
    std::vector<std::int64_t> in_order;
    for (std::int64_t i = 0; i < 12; ++i) in_order.push_back(i);
    const std::vector<Row> rows = {
        {"a stored script, start 40 with a callback", true, true, from_eleven},
        {"a stored script, start 40 without a callback", true, false, in_order},
        {"a streamed script, start 40 with a callback", false, true, in_order},  // the stream records in order
    };
    std::vector<std::string> pieces;
    // The trailing space keeps neighbouring sentences apart when the pieces are joined.
    for (const std::string& sentence : twelve) pieces.push_back(sentence + " ");
    answer(pieces);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::int64_t book = add_book({lesson_page("Rain")});
        const BookPage page = pages(book).front();
        if (row.stored) store_script(page, "casual", twelve);
        int calls = 0;
        StartNotice notice{.start_sentence = 40};
        if (row.callback) notice.on_ready = [&] {
            ++calls;
            // Sentence 11 exists, whatever else does.
            EXPECT_FALSE(recorded_clip(page.id, "casual", 11, twelve[11], teacher_style).empty());
            // With a stored script the callback comes right after the first clip, so 11 is the
            // only one there. A stream has recorded the earlier sentences by then, so the check is
            // limited to stored rows.
            if (row.stored) {
                EXPECT_EQ(recorded_order(page.id), std::vector<std::int64_t>{11});
            }
        };
        auto loaded = load(book, 0, NarrationMode::Casual, notice);
        ASSERT_TRUE(loaded) << loaded.error().render();
        EXPECT_TRUE(*loaded);
        EXPECT_EQ(calls, row.callback ? 1 : 0);
        EXPECT_EQ(recorded_order(page.id), row.order);
    }
}

// Adds the installed text recognition tools to the fixture, so that pages can be read from the
// images of a scanned PDF.
class RecognisedPageScripts : public PageScripts {
protected:
    void SetUp() override {
        PageScripts::SetUp();
        ingest::set_ocr_resource_dir(testsupport::installed_ocr_tools().folder);
        // No background recognition thread writes page texts behind these tests.
        context->recognition_running->store(true);
    }
};

TEST_F(RecognisedPageScripts, AGarbledPageIsNarratedFromItsRecognisedText) {
    testsupport::make_scanned_pdf(dir / "scan.pdf", {{{"The water cycle", "moves rain to rivers"}}});
    // The stored text is nothing but replacement characters, so the words the prompt is checked
    // for can only come from the scan.
    const std::int64_t book = add_book({"\uFFFD\uFFFD \uFFFD\uFFFD\uFFFD"}, {}, dir / "scan.pdf");
    StartNotice notice;
    auto loaded = load(book, 0, NarrationMode::Casual, notice);
    ASSERT_TRUE(loaded) << loaded.error().render();
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string user = chat_requests()[0].user;
    EXPECT_NE(user.find("<page>\nThe water cycle\nmoves rain to rivers"), std::string::npos) << user;
    // The recognised text replaces the garbled text and is not added to it.
    EXPECT_EQ(user.find("\uFFFD"), std::string::npos);
}

TEST_F(RecognisedPageScripts, ABlankPageIsRecognisedFromItsPdfImage) {
    testsupport::make_scanned_pdf(dir / "scan.pdf", {{{"The water cycle", "moves rain to rivers"}}});
    const std::int64_t book = add_book({""}, {}, dir / "scan.pdf");
    int notices = 0;
    StartNotice notice{.start_sentence = 0, .on_ready = [&] { ++notices; }};
    auto loaded = load(book, 0, NarrationMode::Casual, notice);
    ASSERT_TRUE(loaded) << loaded.error().render();
    // The recognised text is also written back to the page, with a line break between the two
    // scanned lines. Here pages are numbered from one.
    EXPECT_EQ(page_text(book, 1), "The water cycle\nmoves rain to rivers");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_NE(chat_requests()[0].user.find("<page>\nThe water cycle\nmoves rain to rivers\n</page>"), std::string::npos);
    // Recognition comes before the script and its audio, and the callback still runs exactly once.
    EXPECT_EQ(notices, 1);
}

}  // namespace
}  // namespace narration
