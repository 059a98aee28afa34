/*
 * Checks the overviews, study recaps and lesson key points that are made from a book's pages and
 * stored scripts. Apart from the reply reader, which is called directly on strings, the tests put
 * a book in a library database, queue replies on a chat server and call a generator. They then
 * compare the returned text with what was stored and with the requests that the server recorded.
 * The request count tells a cached answer from a new one, so a test that reuses the server must
 * account for what earlier calls sent.
 */
#include "runtime/narration/summaries.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/text.h"
#include "runtime/narration/text_helpers.h"
#include "preparation_fixture.h"

namespace narration {
namespace {

using narration_test::chat_pieces;
using narration_test::eventually;
using narration_test::lesson_page;

// The prompts checked below must carry this instruction after their task text, so they are
// compared against the production wording and not a copy of it.
const std::string english = tts::output_language_instruction("en");

class Summaries : public narration_test::Preparing {
protected:
    // Uses EXPECT because ASSERT needs a function that returns void. After a failed lookup the
    // caller gets an empty row and goes on, with the failure already recorded.
    store::BookSummary book_row(std::int64_t book) {
        auto summary = store::get_book_summary(*db, book);
        EXPECT_TRUE(summary && *summary);
        return summary && *summary ? **summary : store::BookSummary{};
    }
    // Spelled out here and not taken from the production code, so a change to the key's prefix,
    // version or language suffix fails the tests. Book 1 gives "full_document_overview_v4_1_en".
    std::string overview_key(std::int64_t book) { return "full_document_overview_v4_" + std::to_string(book) + "_en"; }
};

// Pages holding just the "[no text]" mark, with or without spaces around it, count as having no
// text. The notice goes to the caller but into neither the setting nor the book row, so a later
// call is not answered with it from there.
TEST_F(Summaries, ABookWithoutTextHasNoOverviewYet) {
    const std::int64_t book = add_book({"[no text]", "  [no text] ", "[no text]"});
    auto overview = document_overview(*context, *db, book);
    ASSERT_TRUE(overview) << overview.error().render();
    EXPECT_EQ(*overview, "This document has no readable text yet.");
    EXPECT_EQ(setting(overview_key(book)), std::nullopt);
    EXPECT_EQ(book_row(book).overview, std::nullopt);
    EXPECT_TRUE(server.requests().empty());

    // An id that is not in the library is an error, unlike a book that merely has no text.
    auto missing = document_overview(*context, *db, 42);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().render(), "book 42 does not exist");
}

TEST_F(Summaries, AProseOverviewIsStoredAsItIsAndCached) {
    const std::int64_t book = add_book({lesson_page("Rain"), lesson_page("Snow")});
    // Prose proposes no title or category, so both must come through the call unchanged.
    const store::BookSummary before = book_row(book);
    // The two pieces are joined before trimming: the space after "river" stays because it is
    // inside the joined text, while the spaces at both ends go.
    answer({"  This book follows a river ", "from its source to the sea.  "});

    auto overview = document_overview(*context, *db, book);
    ASSERT_TRUE(overview) << overview.error().render();
    EXPECT_EQ(*overview, "This book follows a river from its source to the sea.");
    const store::BookSummary after = book_row(book);
    EXPECT_EQ(after.overview, *overview);
    EXPECT_EQ(after.title, before.title);
    EXPECT_EQ(after.category, before.category);
    EXPECT_EQ(setting(overview_key(book)), *overview);

    // Must be an ASSERT, since the next line takes element 0.
    ASSERT_EQ(server.requests().size(), 1u);
    const narration_test::ChatRequest request = chat_requests()[0];
    EXPECT_TRUE(request.system.ends_with("\n" + english));
    EXPECT_NE(request.user.find(document_sample(pages(book), overview_sample_chars)), std::string::npos);
    EXPECT_FLOAT_EQ(request.temperature, 0.3f);
    EXPECT_EQ(request.max_tokens, 380u);
    // Compares the whole log, so an extra line fails too. The book is the first one in this test's
    // library, hence id 1.
    EXPECT_EQ(log_lines(), std::vector<std::string>{"cache miss -> API request: book 1 overview"});

    // The same text with the request count still at 1 shows that the second call was answered from
    // the cache.
    auto again = document_overview(*context, *db, book);
    ASSERT_TRUE(again) << again.error().render();
    EXPECT_EQ(*again, *overview);
    EXPECT_EQ(server.requests().size(), 1u);
}

// The object is picked out of the prose around it. Of the ten key points the blank one and the
// number 3 are dropped, which leaves eight strings, and the overview shows the first seven, so
// "eight" is missing.
TEST_F(Summaries, AJsonOverviewProposesTitleAndCategoryAndShowsSevenKeyIdeas) {
    const std::int64_t book = add_book({lesson_page("Rain")});
    // The two raw literals are adjacent, so the compiler joins them into one piece. A comma
    // between them would make two.
    answer({R"(Here it is: {"title": " River Journeys ", "category": "Geography", "overview": "A river's path.", )"
            R"("key_points": ["one", "two", " ", 3, "three", "four", "five", "six", "seven", "eight"]} Enjoy.)"});
    auto overview = document_overview(*context, *db, book);
    ASSERT_TRUE(overview) << overview.error().render();
    EXPECT_EQ(*overview,
              "A river's path.\n\nKey ideas\n\u2022 one\n\u2022 two\n\u2022 three\n\u2022 four\n\u2022 five\n\u2022 six\n"
              "\u2022 seven");
    // The proposed title is stored trimmed: " River Journeys " loses its outer spaces.
    const store::BookSummary row = book_row(book);
    EXPECT_EQ(row.title, "River Journeys");
    EXPECT_EQ(row.category, "Geography");
    EXPECT_EQ(row.overview, *overview);
}

TEST(OverviewReply, FallsBackToTheWholeReplyWhenItHoldsNoOverview) {
    struct Row {
        const char* name;
        std::string reply;
        DocumentOverview expected;
    };
    // Opens 300 arrays inside the member. The row adds a closing brace, so the text begins and
    // ends like an object and still has to come back whole.
    std::string deep = "{\"overview\": ";
    for (int i = 0; i < 300; ++i) deep += "[";
    // Where no usable overview can be read, the whole reply becomes the overview, trimmed as in
    // the prose row, and a title beside a blank overview is not taken. A good overview survives
    // bad neighbours: key points that are a string and a category that is a number are just left
    // out.
    const std::vector<Row> rows = {
        {"prose", " Just prose. ", {.overview = "Just prose."}},
        {"a closing brace before the opening one", "} then {", {.overview = "} then {"}},
        {"broken JSON", "{\"overview\": \"cut", {.overview = "{\"overview\": \"cut"}},
        {"no overview member", "{\"title\": \"T\"}", {.overview = "{\"title\": \"T\"}"}},
        {"an overview that is not a string", "{\"overview\": 5}", {.overview = "{\"overview\": 5}"}},
        {"a blank overview", "{\"overview\": \"  \", \"title\": \"T\"}", {.overview = "{\"overview\": \"  \", \"title\": \"T\"}"}},
        {"nesting past the reader's limit", deep + "}", {.overview = deep + "}"}},
        {"key points that are not a list",
         "{\"overview\": \"O\", \"key_points\": \"one\", \"category\": 7}",
         {.overview = "O"}},
        {"a repeated member counts with its last value",
         "{\"overview\": \"first\", \"overview\": \"second\"}",
         {.overview = "second"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(read_overview_reply(row.reply), row.expected);
    }
}

// A stop ends the overview and a pause only holds it back; a stop that comes while a pause holds the
// next request back drops it too: it is never sent with a flag the stop did not raise.
TEST_F(Summaries, AStopEndsTheOverviewWhileAPauseOnlyHoldsItBack) {
    enum class Interruption { Stop, Pause, StopDuringAPause };
    struct Row {
        const char* name;
        Interruption how;
    };
    const Row rows[] = {{"a stop", Interruption::Stop},
                        {"a pause", Interruption::Pause},
                        {"a stop while a pause holds the next request back", Interruption::StopDuringAPause}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one server, and the counts below are per row.
        server.clear_requests();
        // Each row needs a book of its own, because the cache key holds the book id and an
        // overview stored for an earlier row would answer without a request.
        const std::int64_t book = add_book({lesson_page(row.name)});
        // Set by the reply callback while the test thread polls it, so it has to be atomic.
        std::atomic<bool> interrupted = false;
        answer_with([&](const testsupport::HttpRequest&, std::size_t) {
            // The exchange lets just the first request interrupt. Otherwise the request repeated
            // after a pause would pause the work again, and the join below would never return.
            if (!interrupted.exchange(true)) {
                if (row.how == Interruption::Stop) {
                    cancel_narration_work(*context);
                } else {
                    set_requests_paused(*context, true);
                }
            }
            // The interrupted request is given a complete reply as well, so a missing overview
            // comes from the stop and not from a lack of text.
            return chat_pieces({"A river's path."});
        });
        base::Result<std::optional<std::string>> overview = std::nullopt;
        // Runs on its own thread because the call waits while requests are paused, and this thread
        // has to end that wait. It opens its own connection to the library file.
        std::thread analysing([&] {
            auto own = store::open_library_db(library_path());
            // A failed ASSERT leaves only the lambda, not the test; the result then keeps its
            // initial empty value.
            ASSERT_TRUE(own) << own.error().render();
            overview = document_overview(*context, *own, book);
        });
        if (row.how != Interruption::Stop) {
            // No new request while paused.
            ASSERT_TRUE(eventually([&] {
                // The list of running requests is read under its mutex. It is also empty before
                // the first request starts, so the flag is needed to show that the request has
                // come and gone.
                std::lock_guard lock(context->in_flight_mutex);
                return interrupted && context->in_flight.empty();
            }));
            EXPECT_EQ(server.requests().size(), 1u);
            // The last row does not lift the pause: the stop alone has to release the waiting
            // call.
            if (row.how == Interruption::Pause)
                set_requests_paused(*context, false);
            else
                cancel_narration_work(*context);
        }
        // The thread writes the result, so it may be read only after the join.
        analysing.join();
        ASSERT_TRUE(overview) << overview.error().render();
        // Two requests after a pause: the one it cut off and the one sent again once it was
        // lifted.
        if (row.how == Interruption::Pause) {
            EXPECT_EQ(*overview, "A river's path.");
            EXPECT_EQ(server.requests().size(), 2u);
        } else {
            // A stop is reported as a success without a value, not as an error, and it leaves
            // nothing in the cache or the book row.
            EXPECT_EQ(*overview, std::nullopt);
            EXPECT_EQ(server.requests().size(), 1u);
            EXPECT_EQ(setting(overview_key(book)), std::nullopt);
            EXPECT_EQ(book_row(book).overview, std::nullopt);
        }
    }
}

TEST_F(Summaries, ARecapIsMadeFromTheStoredScriptsOfTheRange) {
    const std::int64_t book = add_book({lesson_page("Rain"), lesson_page("Snow"), lesson_page("Hail"), lesson_page("Fog")});
    const std::vector<store::BookPage> list = pages(book);
    // With no script stored in the range the recap is empty and no request is made.
    auto none = generate_study_recap(*context, *db, book, 1, 4, NarrationMode::Casual, nullptr);
    ASSERT_TRUE(none) << none.error().render();
    EXPECT_EQ(*none, "");
    EXPECT_TRUE(server.requests().empty());

    // 12 + 700 = 712 characters, so the prompt's limit of 600 per script cuts it.
    const std::string long_script = "Rain falls. " + std::string(700, 'r');
    ASSERT_TRUE(store::save_page_script(*db, list[0].id, "casual", long_script, {long_script}));
    // Page 2 gets no script and page 4 lies outside the range 1 to 3, so the prompt may name pages
    // 1 and 3 only.
    ASSERT_TRUE(store::save_page_script(*db, list[2].id, "casual", "Hail is ice.", {"Hail is ice."}));
    ASSERT_TRUE(store::save_page_script(*db, list[3].id, "casual", "Fog is outside.", {"Fog is outside."}));
    answer({"- Rain and hail are water."});
    auto recap = generate_study_recap(*context, *db, book, 1, 3, NarrationMode::Casual, nullptr);
    ASSERT_TRUE(recap) << recap.error().render();
    EXPECT_EQ(*recap, "- Rain and hail are water.");

    ASSERT_EQ(server.requests().size(), 1u);
    const narration_test::ChatRequest request = chat_requests()[0];
    EXPECT_EQ(request.user, "Book: Book\nCompleted pages: 1\u20133\nExplanation style: casual\n\nCached narration scripts "
                            "the learner completed:\nPage 1: " +
                                base::text::take_chars(long_script, 600) + "\nPage 3: Hail is ice.");
    EXPECT_EQ(request.system,
              "Write a concise study recap of what the learner just completed. Name the central ideas and useful "
              "connections in plain language. Use 4\u20138 short bullets, no generic praise, and no claims unsupported "
              "by the supplied explanations. Keep it under 160 words.\n" +
                  english);
    EXPECT_FLOAT_EQ(request.temperature, 0.2f);
    EXPECT_EQ(request.max_tokens, 250u);
    EXPECT_EQ(log_lines(), std::vector<std::string>{"API request: book 1 study recap pages 1-3"});
}

TEST_F(Summaries, ARecapWhoseRepliesNeverShrinkEndsAfterTheRoundCap) {
    std::vector<std::string> texts(25, lesson_page("Rain"));
    const std::int64_t book = add_book(texts);
    for (const store::BookPage& page : pages(book)) {
        // Cut to 600 characters each, 25 scripts still make about 15,000, too many for a single
        // chunk, so the recap has to be reduced in rounds first.
        const std::string script = "Page " + std::to_string(page.ordinal) + " " + std::string(700, 's');
        ASSERT_TRUE(store::save_page_script(*db, page.id, "casual", script, {script}));
    }
    // 1500 four-byte characters: two of them joined never fit one chunk.
    std::string wide;
    // Each character takes four bytes, so one reply is 6000 bytes long.
    for (int i = 0; i < 1500; ++i) wide += "\U0001F30A";
    answer({wide});

    auto recap = generate_study_recap(*context, *db, book, 1, 25, NarrationMode::Casual, nullptr);
    ASSERT_TRUE(recap) << recap.error().render();
    const std::vector<narration_test::ChatRequest> requests = chat_requests();
    // Each round sends two chunks, and the two replies joined make two chunks again. When the
    // rounds run out one final request follows, hence the 1.
    ASSERT_EQ(requests.size(), 2 * recap_reduce_rounds + 1);
    // The joined replies as the last round leaves them. The final request carries just the first
    // chunk, and the second is dropped.
    const std::vector<std::string> chunks = split_text_chunks(wide + "\n\n" + wide);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(requests.back().user, "Book: Book\nCompleted pages: 1\u201325\nExplanation style: casual\n\nCached "
                                    "narration scripts the learner completed:" +
                                        chunks[0]);
}

TEST_F(Summaries, KeyPointsAreCutCheckedAndCached) {
    // Pages 2 and 3 have no text and drop out of the prompt, but the numbering stays: the last
    // page is still sent as page 4.
    const std::int64_t book = add_book({lesson_page("Rain"), "[no text]", "   ", lesson_page("Hail")});
    // The first pair ends before it begins, and the second starts below page 1.
    for (auto [first, last] : {std::pair{5, 4}, std::pair{0, 3}}) {
        auto invalid = generate_lesson_key_points(*context, *db, book, first, last);
        ASSERT_FALSE(invalid);
        EXPECT_EQ(invalid.error().render(), "Invalid lesson range");
    }
    EXPECT_TRUE(server.requests().empty());

    // Seven entries, one of them blank: the blank one goes and the other six are trimmed. The
    // words around the array are ignored.
    answer({"Points: [\" Rain falls \", \"Hail is ice\", \"  \", \"Snow is soft\", \"Fog is low\", \"Dew forms\", "
            "\"Sleet mixes\"] done"});
    auto points = generate_lesson_key_points(*context, *db, book, 1, 4);
    ASSERT_TRUE(points) << points.error().render();
    const std::vector<std::string> six{"Rain falls", "Hail is ice", "Snow is soft", "Fog is low", "Dew forms",
                                       "Sleet mixes"};
    EXPECT_EQ(*points, six);
    // The cache holds the cleaned list as JSON, not the raw reply, under a key made of the book,
    // the page range and the language.
    EXPECT_EQ(setting("lesson_key_points_v1_" + std::to_string(book) + "_1_4_en"),
              R"(["Rain falls","Hail is ice","Snow is soft","Fog is low","Dew forms","Sleet mixes"])");
    ASSERT_EQ(server.requests().size(), 1u);
    const narration_test::ChatRequest request = chat_requests()[0];
    EXPECT_EQ(request.system,
              "Return only a JSON array of 3 to 6 concise key points supported by this lesson. Do not invent facts. " +
                  english);
    EXPECT_EQ(request.user, "[Page 1]\n" + lesson_page("Rain") + "\n\n[Page 4]\n" + lesson_page("Hail"));
    EXPECT_FLOAT_EQ(request.temperature, 0.2f);
    EXPECT_EQ(request.max_tokens, 400u);

    auto cached = generate_lesson_key_points(*context, *db, book, 1, 4);
    ASSERT_TRUE(cached) << cached.error().render();
    EXPECT_EQ(*cached, six);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(Summaries, KeyPointsWithoutAnArrayOfStringsAreNoneAndNotCached) {
    const std::int64_t book = add_book({lesson_page("Rain"), "[no text]"});
    struct Row {
        const char* name;
        std::string reply;
        std::int64_t last;
    };
    // One number spoils the whole array here, whereas an overview's key points merely skip it. The
    // rows can share a book and a range because none of these results is cached.
    const std::vector<Row> rows = {
        {"prose", "Rain falls and hail is ice.", 1},
        {"an array holding a number", "[\"Rain falls\", 7]", 1},
        {"brackets around nothing JSON", "[Rain falls]", 1},
        {"only blank strings", "[\" \", \"\"]", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        answer({row.reply});
        auto points = generate_lesson_key_points(*context, *db, book, 1, row.last);
        ASSERT_TRUE(points) << points.error().render();
        EXPECT_TRUE(points->empty());
        EXPECT_EQ(setting("lesson_key_points_v1_" + std::to_string(book) + "_1_1_en"), std::nullopt);
    }
    // No text in the range: no request at all.
    const std::size_t asked = server.requests().size();
    // Page 2 has no text.
    auto empty = generate_lesson_key_points(*context, *db, book, 2, 2);
    ASSERT_TRUE(empty) << empty.error().render();
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(server.requests().size(), asked);

    // A cached value that is not a list of strings is asked for again.
    put("lesson_key_points_v1_" + std::to_string(book) + "_1_1_en", "{not a list");
    answer({"[\"Rain falls\"]"});
    auto fresh = generate_lesson_key_points(*context, *db, book, 1, 1);
    ASSERT_TRUE(fresh) << fresh.error().render();
    EXPECT_EQ(*fresh, std::vector<std::string>{"Rain falls"});
}

TEST_F(Summaries, KeyPointsSendAtMostTwentyFourThousandCharacters) {
    std::string long_page;
    // Two bytes per character, so a limit counted in bytes would cut far earlier.
    for (int i = 0; i < 30000; ++i) long_page += "\u00E9";
    const std::int64_t book = add_book({long_page});
    answer({"[\"One\"]"});
    ASSERT_TRUE(generate_lesson_key_points(*context, *db, book, 1, 1));
    ASSERT_EQ(server.requests().size(), 1u);
    // The page heading counts towards the limit: its 9 characters leave room for 23,991 of the
    // page.
    EXPECT_EQ(chat_requests()[0].user, base::text::take_chars("[Page 1]\n" + long_page, 24000));
}

}  // namespace
}  // namespace narration
