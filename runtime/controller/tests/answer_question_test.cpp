// Answering a question on a started runtime: what is gathered and appended, read in the prompt as it
// reaches the loopback server, and the threads it starts (the watchdog's limit read on its clock).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "runtime/controller/tests/runtime_fixture.h"
#include "runtime/controller/tests/tutor_fixture.h"
#include "runtime/controller/tutor.h"
#include "runtime/narration/modes.h"

namespace controller_test {
namespace {

using namespace std::chrono_literals;
using tutor_test::streamed_reply;

// The fixture tests fill a small library, start the runtime, ask through answer_question and then
// examine the request bodies the server recorded. Requests are told apart by their settings:
// temperature 0.3 marks an answer, a limit of 900 completion tokens marks a chapter inventory. ask
// waits for the workers, so the requests are complete when they are read, and a test that asks
// twice clears them in between because the helpers look at the first answer recorded. Watchdog
// limits are collected by the manual clock, so a limit of 120 seconds is checked without waiting
// for it. The chunking of chapter pages is also tested directly, without a runtime.
constexpr std::uint64_t turn = 5;

class AnswerQuestionTest : public RuntimeTest {
protected:
    AnswerQuestionTest() {
        chat.route("POST", "/v1/chat/completions", [](const testsupport::HttpRequest& request) {
            // With exceptions turned off, a body that is not JSON gives a discarded value, which
            // has to be ruled out before any field is read.
            const auto body = nlohmann::json::parse(request.body, nullptr, false);
            // An inventory request gets some text back, so that the answer prompt that follows has
            // an inventory to include.
            if (!body.is_discarded() && body.value("max_completion_tokens", 0) == 900)
                return streamed_reply({"Topics of the chapter"});
            return streamed_reply({});  // the answer (and any warm-up): nothing to speak
        });
    }

    // Sets the session fields directly, so a question can be asked without any narration having
    // run. The clock has to be in place before the first ask, since the limits are read from it.
    // Books are added before this call, because their id is needed here.
    void open(std::int64_t book, narration::NarrationMode mode = narration::NarrationMode::DetailedPageV1) {
        start();
        r().active_book = book;
        r().mode = static_cast<std::uint8_t>(mode);
        r().turn_clock = clock;
    }

    // Asks at the page's first sentence and waits for the turn to end.
    base::Result<void> ask(const std::string& question, std::int64_t book, std::int64_t page,
                           answer::RequestKind kind = answer::RequestKind::General) {
        // The position is always sentence 0 of the page. A refused question is returned without
        // waiting for workers.
        auto asked = r().answer_question(turn, {question, kind}, {book, page, 0});
        if (asked) wait_for_workers();
        return asked;
    }

    // The answer requests the endpoint saw (temperature 0.3), their bodies.
    std::vector<nlohmann::json> answers() const {
        std::vector<nlohmann::json> out;
        for (const auto& request : chat.requests()) {
            const auto body = nlohmann::json::parse(request.body, nullptr, false);
            if (body.is_discarded() || !body.contains("temperature")) continue;
            // The tolerance is needed because a float 0.3 widened to double is about 0.300000012,
            // which is not equal to the double 0.3.
            if (std::abs(body["temperature"].get<double>() - 0.3) < 1e-6) out.push_back(body);
        }
        return out;
    }
    // Returns the user message of each inventory request in the order they were recorded; one
    // entry stands for one chunk of the chapter.
    std::vector<std::string> inventory_requests() const {
        std::vector<std::string> out;
        for (const auto& request : chat.requests()) {
            const auto body = nlohmann::json::parse(request.body, nullptr, false);
            if (!body.is_discarded() && body.value("max_completion_tokens", 0) == 900)
                out.push_back(body["messages"][1]["content"]);
        }
        return out;
    }
    // at(0) throws when no answer was requested, so a missing request ends the test instead of
    // reading past an empty vector. It is the first answer since the last clear_requests.
    std::string system_text() const { return answers().at(0)["messages"][0]["content"]; }
    std::string user_text() const { return answers().at(0)["messages"][1]["content"]; }

    // Shared with the session, so the test can read the limits afterwards. One clock serves the
    // whole test and its list grows with each question: two questions give two limits.
    std::shared_ptr<tutor_test::ManualTurnClock> clock = std::make_shared<tutor_test::ManualTurnClock>();
};

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }
// Where `piece` is, or npos; for checking order.
std::size_t at(const std::string& text, const std::string& piece) { return text.find(piece); }

// The refusals must come before anything is started: the worker count stays the same, the clock
// receives no limit and no answer is requested.
TEST_F(AnswerQuestionTest, FailuresBeforeAnyThread) {
    const std::int64_t book = add_book({"Cells divide.", "Tissues form."});
    const std::int64_t other = add_book({"Another book."});
    struct Case {
        const char* name;
        std::uint8_t mode;
        std::int64_t book;
        std::int64_t page;
        std::string error;
    };
    // Each row breaks one thing only. The page of the other book exists, so it is the pairing that
    // is refused. In the last row active_book still names a real book, so the error comes from the
    // book in the position passed in.
    const std::vector<Case> cases = {
        {"no mode chosen", 255, book, page_id(book, 1), "no narration mode selected"},
        {"a page of another book", 2, book, page_id(other, 1), "current page missing"},
        {"a book that is gone", 2, 999, page_id(book, 1), "active book missing"},
    };
    open(book);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        r().mode = c.mode;
        // Taken anew for each case, since the started runtime may already have workers of its own.
        const std::size_t workers = r().workers.size();
        auto asked = r().answer_question(turn, {"What are cells?", answer::RequestKind::General}, {c.book, c.page, 0});
        ASSERT_FALSE(asked);
        EXPECT_EQ(asked.error().render(), c.error);
        EXPECT_EQ(r().workers.size(), workers);
        EXPECT_TRUE(clock->limits().empty());
    }
    EXPECT_TRUE(answers().empty());
}

// Pages 1 and 2 both match the question. Asked on page 1, page 2 is offered as relevant elsewhere;
// asked on page 2, page 1 is already given as the previous page and must not be offered a second
// time.
TEST_F(AnswerQuestionTest, OnTheFirstPageOnlyTheCurrentPageIsExcludedAndFollowsTheOverview) {
    const std::int64_t book = add_book({"Mitochondria make energy.", "Mitochondria have two membranes.", "Other."});
    {
        // The handle lives only in this block, so it is released before the question is asked.
        auto db = library();
        ASSERT_TRUE(store::set_book_overview(db, book, "A short biology book."));
    }
    open(book);
    ASSERT_TRUE(ask("What do mitochondria do?", book, page_id(book, 1)));
    const std::string first = system_text();
    EXPECT_TRUE(has(first, "[Page 2 \u00B7 relevant elsewhere]\nMitochondria have two membranes.")) << first;
    EXPECT_LT(at(first, "[Page 2 \u00B7 relevant elsewhere]"), at(first, "[Saved whole-document overview]\nA short"));
    EXPECT_LT(at(first, "[Saved whole-document overview]"), at(first, "[Page 1 - current]\nMitochondria make energy."));
    // The closing bracket matters: this is the label of a previous page, and the text "[Page 1 -
    // current]" does not contain it. Page 1 must not appear under both labels.
    EXPECT_FALSE(has(first, "[Page 1]"));
    // The limit of a question that needs no chapter inventory.
    EXPECT_EQ(clock->limits(), std::vector<std::chrono::seconds>{30s});

    // On page 2 the previous page is excluded too, and comes between the overview and the current page.
    chat.clear_requests();
    // Without the clear, system_text would return the prompt of the first question again.
    ASSERT_TRUE(ask("What do mitochondria do?", book, page_id(book, 2)));
    const std::string second = system_text();
    EXPECT_FALSE(has(second, "relevant elsewhere")) << second;
    EXPECT_LT(at(second, "[Saved whole-document overview]"), at(second, "[Page 1]\nMitochondria make energy."));
    EXPECT_LT(at(second, "[Page 1]"), at(second, "[Page 2 - current]"));
}

// Pages 1, 2 and 3 each match the question by the one word photosynthesis. Page 3 also holds
// glucose, a word of the current sentence, so it moves ahead; pages 1 and 2 stay tied and page
// order puts 1 first. Two pages are given, so page 2 drops out.
TEST_F(AnswerQuestionTest, RankingTiesGoToCurrentSentenceWordsThenPageOrder) {
    const std::int64_t book = add_book({"Photosynthesis happens in leaves.", "Photosynthesis needs light.",
                                        "Photosynthesis makes glucose.", "Nothing here.", "Nor here.", "Roots."});
    open(book);
    const std::int64_t current = page_id(book, 6);
    // ask puts the position at sentence 0, which makes this entry the current sentence and the
    // entry with index 1 a later one.
    r().recent_sentences.push_back({book, current, current, 0, "Plants store glucose in roots."});
    r().recent_sentences.push_back({book, current, current, 1, "A later sentence."});
    ASSERT_TRUE(ask("Tell me about photosynthesis", book, current));
    const std::string system = system_text();
    EXPECT_LT(at(system, "[Page 3 \u00B7 relevant elsewhere]"), at(system, "[Page 1 \u00B7 relevant elsewhere]"));
    EXPECT_FALSE(has(system, "[Page 2 \u00B7 relevant elsewhere]")) << system;
    // The sentence heard is the current sentence; what came after it was not heard.
    EXPECT_TRUE(has(system + user_text(), "Plants store glucose in roots."));
    EXPECT_FALSE(has(system + user_text(), "A later sentence."));
}

// A connected add-on can give three things: its overview, explanations saved when its pages were
// narrated, and plain page text. Page 1 has a saved explanation and page 2 has none, so they
// appear under different labels.
TEST_F(AnswerQuestionTest, ConnectedAddOnsGiveTheirOverviewSavedExplanationsAndPages) {
    const std::int64_t book = add_book({"Acids and bases.", "Salts."}, {}, "Main");
    const std::int64_t addon = add_book({"An acid donates protons.", "Strong acid examples.", "Weak acid examples."},
                                        {{"chapter", "Acids", 1, 3}}, "Chemistry");
    {
        auto db = library();
        ASSERT_TRUE(store::set_book_overview(db, addon, "Chemistry overview of acids."));
        ASSERT_TRUE(store::set_book_mode(db, addon, "detailed_page_v1"));
        ASSERT_TRUE(store::mark_page_narrated(db, addon, 1, 1));
        // The explanation in the prompt is the list of sentences joined by a space, not the script
        // text "Script.". The script is saved under the same mode name as the add-on's own mode.
        ASSERT_TRUE(store::save_page_script(db, page_id(addon, 1), "detailed_page_v1", "Script.",
                                            {"Acids donate protons.", "They taste sour."}));
        // The setting is a JSON array of book ids kept under the main book's id. 999 belongs to no
        // book and must be passed over without failing the question.
        ASSERT_TRUE(
            store::put_setting(db, "related_books_" + std::to_string(book), "[" + std::to_string(addon) + ", 999]"));
    }
    open(book);
    ASSERT_TRUE(ask("What is an acid?", book, page_id(book, 2)));
    const std::string whole = system_text();
    EXPECT_TRUE(has(whole, "[Saved overview from connected add-on Chemistry]\nChemistry overview of acids.")) << whole;
    EXPECT_TRUE(has(whole,
                    "[Previously saved explanation from Chemistry \u00B7 Acids \u00B7 page 1]\nAcids donate "
                    "protons. They taste sour."));
    EXPECT_TRUE(has(whole, "[Reference from Chemistry \u00B7 Acids \u00B7 page 2]\nStrong acid examples."));

    // With a range chosen for the add-on: no overview and nothing outside the range.
    {
        auto db = library();
        // The key names both books, so a range belongs to one pairing. Start and end are both
        // included: 3 to 3 leaves page 3.
        ASSERT_TRUE(store::put_setting(db, "related_ranges_" + std::to_string(book) + "_" + std::to_string(addon),
                                       R"([{"start":3,"end":3}])"));
    }
    chat.clear_requests();
    ASSERT_TRUE(ask("What is an acid?", book, page_id(book, 2)));
    const std::string ranged = system_text();
    EXPECT_FALSE(has(ranged, "Saved overview from connected add-on")) << ranged;
    // The lower-case p keeps this to add-on labels; the main book's previous page is labelled
    // "[Page 1]" and does not match.
    EXPECT_FALSE(has(ranged, "page 1]"));
    EXPECT_FALSE(has(ranged, "page 2]"));
    EXPECT_TRUE(has(ranged, "[Reference from Chemistry \u00B7 Acids \u00B7 page 3]\nWeak acid examples."));
}

// Both sentences start the chapter inventory, but only the plain "i know" adds the rule about
// respecting what the learner knows; the word already in between is enough to leave it out.
TEST_F(AnswerQuestionTest, KnowledgeStatementsCollectTheChapterAndOnlyIKnowAddsTheRespectRule) {
    const std::int64_t book =
        add_book({"Intro.", "Photosynthesis uses light.", "Chlorophyll is green."}, {{"Chapter", "Plants", 2, 3}});
    open(book);
    struct Case {
        const char* question;
        bool respect;
    };
    for (const Case& c : {Case{"I already know photosynthesis", false}, Case{"i know photosynthesis", true}}) {
        SCOPED_TRACE(c.question);
        chat.clear_requests();
        ASSERT_TRUE(ask(c.question, book, page_id(book, 2)));
        // The chapter covers pages 2 and 3, so the text of page 1 is absent. Both pages fit in one
        // chunk, hence a single request.
        EXPECT_EQ(
            inventory_requests(),
            std::vector<std::string>{"\n[PDF page 2] Photosynthesis uses light.\n[PDF page 3] Chlorophyll is green."});
        const std::string system = system_text();
        EXPECT_TRUE(has(system, "this available chapter topic inventory"));
        // Compared with the flag, so the row with false checks that the rule is absent.
        EXPECT_EQ(has(system, "Respect the learner's request: if they know a named topic"), c.respect) << system;
    }
    // One chunk gives 60 seconds for each question, against 30 without an inventory.
    EXPECT_EQ(clock->limits(), (std::vector<std::chrono::seconds>{60s, 60s}));
}

// Depth gives 700 tokens, a definition alone 520 and a plain question 400. When a question asks
// for both, depth sets the tokens but the definition's instruction is the one used, and the saved
// explanation is left out.
TEST_F(AnswerQuestionTest, DefinitionAndDepthSetTheBudgetAndTheirInstruction) {
    const std::int64_t book = add_book({"Osmosis moves water."});
    {
        auto db = library();
        const std::int64_t page = page_id(book, 1);
        // The saved lesson and the teaching notes exist for every row, so a missing piece in a
        // prompt was left out by choice and not for lack of data.
        ASSERT_TRUE(store::save_page_script(db, page, "detailed_page_v1", "Saved lesson about osmosis.",
                                            {"Saved lesson about osmosis."}));
        ASSERT_TRUE(store::put_teaching_notes(db, page, "detailed_page_v1", "Stress the membrane."));
    }
    open(book);
    struct Case {
        const char* question;
        int tokens;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // The first row asks for depth and exact wording together; the next two take them one at a
    // time. The last row asks for neither, and there the teaching notes come in.
    const std::vector<Case> cases = {
        {"Explain it in more detail, what is the exact wording?",
         700,
         {"\nThe learner requests a definition or source wording: prioritize the current PDF excerpt"},
         {"<saved_explanation>", "<teaching_notes>"}},
        {"Can you go deeper?",
         700,
         {"\nThe learner requested more depth. Use this saved lesson explanation when relevant and check it against "
          "the source: <saved_explanation>Saved lesson about osmosis.</saved_explanation>"},
         {"requests a definition", "<teaching_notes>"}},
        {"What is the definition of osmosis?", 520, {"requests a definition"}, {"<saved_explanation>"}},
        {"What happens next?",
         400,
         {"\nPrivate teaching guidance for the current passage; use only if relevant and consistent with source: "
          "<teaching_notes>Stress the membrane.</teaching_notes>"},
         {"requests a definition", "<saved_explanation>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.question);
        chat.clear_requests();
        ASSERT_TRUE(ask(c.question, book, page_id(book, 1)));
        // Makes sure index 0 below is the request of this row.
        ASSERT_EQ(answers().size(), 1u);
        EXPECT_EQ(answers()[0]["max_completion_tokens"], c.tokens);
        const std::string system = system_text();
        for (const auto& piece : c.present) EXPECT_TRUE(has(system, piece)) << piece << "\n" << system;
        for (const auto& piece : c.absent) EXPECT_FALSE(has(system, piece)) << piece;
    }
}

// The heart has a ready template, which is stored with the question, and the model is told not to
// draw another. The water cycle has none here, so the model is required to supply the diagram.
TEST_F(AnswerQuestionTest, DiagramRequestsTakeATemplateOrAskTheModel) {
    const std::int64_t book = add_book({"The heart pumps blood.", "Water evaporates."});
    open(book);
    ASSERT_TRUE(ask("Can you draw the heart?", book, page_id(book, 1)));
    std::string system = system_text();
    EXPECT_TRUE(has(system, "\nA labelled reference diagram has already been supplied by the application. Explain the "
                            "topic naturally. Do not add another diagram specification."));
    EXPECT_FALSE(has(system, "You MUST include one valid final @@DIAGRAM"));
    {
        auto db = library();
        auto rows = store::list_answer_diagrams(db, book, 1, 2);
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows->size(), 1u);
        // Compared as text, so the order of the keys counts as well as their values.
        EXPECT_EQ(rows->at(0).spec, R"({"highlight":[],"id":"heart","type":"template"})");
        EXPECT_EQ(rows->at(0).question, "Can you draw the heart?");
    }

    chat.clear_requests();
    ASSERT_TRUE(ask("draw the water cycle", book, page_id(book, 2)));
    system = system_text();
    EXPECT_TRUE(has(system,
                    "\nThe learner explicitly requested a diagram. You MUST include one valid final @@DIAGRAM JSON "
                    "specification supported by the supplied excerpts. Do not omit it. Make the type match the requested "
                    "shape when one was named: a tree must be a tree, a process must be a flowchart, and a comparison "
                    "must be a table or Venn diagram. Choose a labelled-parts diagram for a real object or structure. "
                    "The app will show it on the right after it validates."));
    EXPECT_FALSE(has(system, "labelled reference diagram"));
    auto db = library();
    // Still one: the server's reply to the second question is empty, so it brought no diagram to
    // store.
    EXPECT_EQ(store::list_answer_diagrams(db, book, 1, 2)->size(), 1u);
}

// Covers three additions to the prompt: letters spelled out one by one and joined into CAT, the
// recent answer cut to 4000 characters, and the accepted offer. It also checks what the session
// records once the question is taken.
TEST_F(AnswerQuestionTest, TheUserTextTakesSpellingTheRecentAnswerAndTheQuestionIsRecorded) {
    const std::int64_t book = add_book({"Cells."});
    open(book);
    std::string long_answer;
    // 4100 characters make 8200 bytes. The expected cut keeps 4000 characters, or 8000 bytes; a
    // limit counted in bytes would keep only 2000 of them.
    for (int i = 0; i < 4100; ++i) long_answer += "\u00E9";  // two bytes each: the cut must fall between them
    r().recent_answer = long_answer;
    ASSERT_TRUE(ask("How do you spell C A T?", book, page_id(book, 1)));
    const std::string user = user_text();
    EXPECT_TRUE(has(user, "\nPossible words explicitly spelled letter by letter in the student's transcript: CAT. "));
    EXPECT_TRUE(has(user, "<recent_answer>" + base::text::take_chars(long_answer, 4000) +
                              "</recent_answer>\nResolve follow-ups against this answer when the learner refers to "
                              "it. Their current question remains authoritative: How do you spell C A T?"));
    EXPECT_EQ(r().last_question, "How do you spell C A T?");
    // The question uses up the recent answer, and the empty reply puts nothing in its place.
    EXPECT_EQ(r().recent_answer, "");
    {
        // The flags are read under their own mutex, as they are shared beyond this thread.
        std::lock_guard lock(r().turn_flags->mutex);
        EXPECT_TRUE(r().turn_flags->flags.contains(turn));
    }

    // An answer made of blanks counts as none, so its tags must not appear in the prompt.
    r().recent_answer = "   ";
    chat.clear_requests();
    ASSERT_TRUE(ask(std::string(answer::accepted_offer_text), book, page_id(book, 1)));
    EXPECT_FALSE(has(user_text(), "<recent_answer>"));
    EXPECT_TRUE(has(system_text(), "\nThe learner accepted your previous offer."));

    chat.clear_requests();
    // Close to an accepted offer but not the exact text of the constant, so it is treated as an
    // ordinary question.
    ASSERT_TRUE(ask("yes, please explain the topics you just offered.", book, page_id(book, 1)));
    EXPECT_FALSE(has(system_text(), "The learner accepted your previous offer."));
}

// One inventory request is made per chunk, and the limit grows with them: no chunk gives 30
// seconds, one gives 60 and three give 120, which is 30 more for each chunk.
TEST_F(AnswerQuestionTest, AOnePageChapterOf25000CharactersGivesThreeChunksAndA120SecondWatchdog) {
    std::string text;
    // Alternates two-byte and one-byte characters: 25000 characters in 37500 bytes, so cutting by
    // bytes would give other pieces than cutting by characters.
    for (int i = 0; i < 25000; ++i) text += i % 2 ? "a" : "\u00E9";
    const std::int64_t book = add_book({text}, {{"chapter", "Long", 1, 1}});
    open(book);
    ASSERT_TRUE(ask("i know this", book, page_id(book, 1)));
    EXPECT_EQ(clock->limits(), std::vector<std::chrono::seconds>{120s});
    const auto chunks = inventory_requests();
    ASSERT_EQ(chunks.size(), 3u);
    const std::string label = "\n[PDF page 1] ";
    // Takes a start and a length in characters and turns both ends into byte offsets, because
    // substr counts bytes.
    const auto piece = [&](std::size_t first, std::size_t count) {
        const std::size_t begin = base::text::byte_offset_of_char(text, first);
        return text.substr(begin, base::text::byte_offset_of_char(text, first + count) - begin);
    };
    EXPECT_EQ(chunks[0], label + piece(0, 8000));
    EXPECT_EQ(chunks[1], label + piece(8000, 8000));
    // The page splits into 8000, 8000, 8000 and 1000 characters, each with its own 14-character
    // label. The last two come to 9028 and share a chunk; two full pieces would come to 16028 and
    // do not.
    EXPECT_EQ(chunks[2], label + piece(16000, 8000) + label + piece(24000, 1000));
}

// Page 2 is blank and leaves no label behind, while the pages after it keep their own numbers.
// Page 3 is cut at 8000 characters, and its remaining 1980 form a block with a repeated label.
TEST(ChunkChapterPages, BlankPagesAreSkippedAndBlocksJoinWhileTheyFit) {
    EXPECT_TRUE(controller::chunk_chapter_pages({}).empty());
    EXPECT_TRUE(controller::chunk_chapter_pages({{1, " \n\t"}}).empty());
    const auto chunks =
        controller::chunk_chapter_pages({{1, "One."}, {2, "  "}, {3, std::string(9980, 'x')}, {4, "Four."}});
    // The first chunk holds 18 + 8014 = 8032 characters. Adding the next block of 1994 would make
    // 10026, which is too long, so a new chunk starts there and page 4 joins it.
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0], "\n[PDF page 1] One.\n[PDF page 3] " + std::string(8000, 'x'));
    EXPECT_EQ(chunks[1], "\n[PDF page 3] " + std::string(1980, 'x') + "\n[PDF page 4] Four.");
}

}  // namespace
}  // namespace controller_test
