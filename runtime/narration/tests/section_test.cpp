/*
 * Tests the preparation of one lesson for a unit of several pages. prepare_brief_section gathers
 * the study text of the pages, asks the chat model for a lesson, stores the script under the
 * unit's first page and records its audio. The server's replies are scripted, and the tests read
 * back the requests, stored scripts, settings, clips and log lines. Because the first page alone
 * is the key, the unit's last page is stored beside it; a changed end has to count as a new unit.
 * Other tests cover what must not be stored: refusals, units without study text and cancelled
 * work.
 */
#include "runtime/narration/section.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "runtime/narration/book_structure.h"
#include "runtime/narration/lesson_units.h"
#include "runtime/narration/prompts.h"
#include "runtime/narration/teaching.h"
#include "runtime/narration/text_helpers.h"
#include "preparation_fixture.h"

namespace narration {
namespace {

using narration_test::chat_pieces;
using narration_test::lesson_page;
using store::BookPage;

constexpr std::string_view brief = "brief_page_v3";
// A reply that is recognised as a refusal and not as a lesson, so it causes one more request and
// is not stored as a script.
const std::string refusal = "This page has no readable text. Please share a clearer copy.";

class BriefSections : public narration_test::Preparing {
protected:
    base::Result<void> prepare(std::int64_t book, NarrationMode mode, std::int64_t first, std::int64_t last,
                               StartNotice& notice) {
        const std::vector<BookPage> list = pages(book);
        // The generation is read at the call, so the work counts as current until
        // cancel_narration_work moves the number on.
        return prepare_brief_section(*context, *db, book, mode, "Rivers", list, first, last, context->generation.load(),
                                     notice);
    }
    base::Result<void> prepare(std::int64_t book, NarrationMode mode, std::int64_t first, std::int64_t last) {
        StartNotice notice;
        return prepare(book, mode, first, last, notice);
    }

    // Each request in turn gets the next reply; the last one repeats.
    void answer_in_turn(std::vector<std::string> replies) {
        // Shared and atomic, so that copies of the handler use one count and requests served on
        // another thread are counted properly.
        auto served = std::make_shared<std::atomic<std::size_t>>(0);
        answer_with([replies = std::move(replies), served](const testsupport::HttpRequest&, std::size_t) {
            // With one reply, the first and second request both get index 0. `replies` must not be
            // empty, since size() - 1 would wrap around.
            return chat_pieces({replies[std::min(served->fetch_add(1), replies.size() - 1)]});
        });
    }

    // Returns the name of the setting that holds the unit's last page, not the page number; pass
    // it to setting() to read the number.
    std::string end_key(const BookPage& page) {
        auto key = stored_unit_end_key(*db, page.id, NarrationMode::BriefPageV3);
        EXPECT_TRUE(key) << key.error().render();
        return key ? *key : std::string();
    }
};

TEST_F(BriefSections, AMissingFirstPageFailsBeforeAnyClaim) {
    const std::int64_t book = add_book(std::vector<std::string>(5, lesson_page("Rain")));
    // Every page of the book is claimed: a claim taken before the check would wait for ever.
    std::vector<Claim> held;
    // `held` keeps the claims alive through the call below.
    for (const BookPage& page : pages(book)) held.push_back(claim_page_generation(*context, {page.id, std::string(brief)}));
    auto prepared = prepare(book, NarrationMode::BriefPageV3, 9, 10);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().render(), "brief section starts at missing page 9");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(BriefSections, AUnitWithoutStudyTextFailsAndStoresNothing) {
    // Pages 3 to 5 are a preface, an exercise list and a foreword. None counts as study text,
    // although two of them contain a full lesson page. The ordinary pages 1 and 2 lie outside the
    // unit and must not be used in their place.
    const std::int64_t book =
        add_book({lesson_page("Rain"), lesson_page("Snow"), "Preface\n" + lesson_page("This book"),
                  "Exercises\n1. Name three rivers.", "Foreword\n" + lesson_page("A friend")});
    auto prepared = prepare(book, NarrationMode::BriefPageV3, 3, 5);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().render(),
              "No readable study text was found on pages 3\u20135. Try another page while text recognition finishes.");
    EXPECT_EQ(store::get_page_script(*db, pages(book)[2].id, brief), std::nullopt);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(BriefSections, AStoryUnitOfCopyrightPagesBeginsInTheNextSection) {
    const std::string copyright =
        "Copyright 2021 River Press. All rights reserved. ISBN 978-0-00-000000-0. First published in 2021.";
    const std::int64_t book = add_book({copyright, copyright, lesson_page("Once")});
    auto prepared = prepare(book, NarrationMode::StoryRetellingV2, 1, 2);
    ASSERT_TRUE(prepared) << prepared.error().render();
    EXPECT_TRUE(server.requests().empty());
    const BookPage first = pages(book).front();
    const std::string sentence = "The story begins in the next section.";
    EXPECT_EQ(store::get_script_sentences(*db, first.id, "story_retelling_v2"), std::vector<std::string>{sentence});
    EXPECT_EQ(recorded_clip(first.id, "story_retelling_v2", 0, sentence, storyteller_style),
              spoken(sentence, storyteller_style));
}

TEST_F(BriefSections, AskForTheUnitWithItsContextAndStoreWhatComesBack) {
    const std::string earlier_script = std::string(700, 'e') + " The earlier lesson ended here.";
    // The part from "Exercises" on has to be missing from the request.
    const std::string third = lesson_page("Rivers") + "\nExercises\n1. Trace one.";
    const std::int64_t book =
        add_book({lesson_page("Rain"), lesson_page("Snow"), third, "Preface\n" + lesson_page("This book"),
                  lesson_page("Deltas")},
                 {{"chapter", "Water", 1, 5}, {"lesson", "Moving water", 3, 5}});
    const std::vector<BookPage> list = pages(book);
    // The script belongs to page 1, while page 2 has none, so the text to continue from is found
    // further back than the page just before the unit.
    ASSERT_TRUE(store::save_page_script(*db, list[0].id, brief, earlier_script, {earlier_script}));
    // Turns on starting from zero for this book, which is the `true` passed to
    // build_section_prompt below.
    put("study_plan_from_zero_" + std::to_string(book), "1");
    // What follows the marker line is stored as teaching notes and is neither split into sentences
    // nor spoken.
    answer({"Rivers carry water. Deltas form at the mouth.\n@@TEACHING_NOTES\n- ask about deltas"});

    ASSERT_TRUE(prepare(book, NarrationMode::BriefPageV3, 3, 5));

    // Page 4 is a preface and drops out of the text, yet the unit is still called pages 3–5. The
    // title is that of the lesson starting on page 3, not of the chapter around it.
    const std::string section_text = "[Page 3]\n" + std::string(text_before_exercises(third)) + "\n\n[Page 5]\n" +
                                     lesson_page("Deltas");
    const PromptPair expected = build_section_prompt("Rivers", "Moving water", "pages 3\u20135", section_text, true);
    ASSERT_EQ(server.requests().size(), 1u);
    const narration_test::ChatRequest request = chat_requests()[0];
    EXPECT_TRUE(request.user.starts_with(expected.user + "\n<teaching_context>\n")) << request.user;
    // Only the end of the earlier script is quoted: 570 of its 700 leading letters and then its
    // closing sentence.
    EXPECT_TRUE(request.user.ends_with("</teaching_context>\nTeach the current source completely at the chosen depth. "
                                       "Use the context to connect ideas, not to repeat entire earlier explanations or "
                                       "jump ahead.\n\nThe previous explanation ended with: " +
                                       std::string(570, 'e') +
                                       " The earlier lesson ended here.\nContinue naturally without repeating it."))
        << request.user;
    EXPECT_EQ(request.system, expected.system + "\n" + std::string(TEACHING_NOTES_RULE) + "\n" +
                                  tts::output_language_instruction("en"));
    EXPECT_EQ(request.max_tokens, section_token_budget(section_text));
    EXPECT_FLOAT_EQ(request.temperature, 0.25f);

    const BookPage& key_page = list[2];
    EXPECT_EQ(store::get_script_sentences(*db, key_page.id, brief),
              (std::vector<std::string>{"Rivers carry water.", "Deltas form at the mouth."}));
    EXPECT_EQ(store::get_teaching_notes(*db, key_page.id, brief), "- ask about deltas");
    // The unit's end is kept under its first page, so a later call can tell whether the stored
    // script covers the same pages.
    EXPECT_EQ(setting(end_key(key_page)), "5");
    EXPECT_EQ(setting("brief_content_prompt_v5_" + std::to_string(key_page.id)), "1");
    EXPECT_EQ(recorded_order(key_page.id), (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(log_lines(), std::vector<std::string>{"cache miss -> API request: book 1 brief pages 3-5"});
}

TEST_F(BriefSections, ANewLastPageDropsTheUnitsAudioOnce) {
    std::vector<std::string> texts;
    for (int i = 1; i <= 7; ++i) texts.push_back(lesson_page("Topic " + std::to_string(i)));
    const std::int64_t book = add_book(texts);
    const BookPage third = pages(book)[2];
    struct Step {
        std::int64_t last;
        std::size_t requests;  // so far
    };
    // Units 3–5 and 3–6 share the key page 3. The first call for each end asks the model and the
    // repeat is served from the store, so the count of requests goes 1, 1, 2, 2.
    for (const Step step : {Step{5, 1}, Step{5, 1}, Step{6, 2}, Step{6, 2}}) {
        SCOPED_TRACE("unit 3-" + std::to_string(step.last));
        auto prepared = prepare(book, NarrationMode::BriefPageV3, 3, step.last);
        ASSERT_TRUE(prepared) << prepared.error().render();
        EXPECT_EQ(server.requests().size(), step.requests);
        EXPECT_EQ(setting(end_key(third)), std::to_string(step.last));
        // Three clips after each step: the new unit's audio replaces the old clips and is not
        // added to them, and a cache hit records nothing twice.
        EXPECT_EQ(recorded_order(third.id), (std::vector<std::int64_t>{0, 1, 2}));
    }
    const std::vector<std::string> lines = log_lines();
    EXPECT_EQ(lines, (std::vector<std::string>{"cache miss -> API request: book 1 brief pages 3-5",
                                               "cache hit: book 1 brief pages 3-5",
                                               "cache miss -> API request: book 1 brief pages 3-6",
                                               "cache hit: book 1 brief pages 3-6"}));
}

TEST_F(BriefSections, ARefusalIsAskedOnceMore) {
    struct Row {
        const char* name;
        NarrationMode mode;
        std::vector<std::string> replies;
        std::optional<std::string> error;
        std::uint32_t first_tokens;  // 0: the section budget
    };
    const std::vector<Row> rows = {
        {"a refusal, then a lesson", NarrationMode::BriefPageV3, {refusal, "Rivers carry water."}, std::nullopt, 0},
        {"two refusals", NarrationMode::BriefPageV3, {refusal}, "The tutor could not explain pages 3\u20135; please retry.", 0},
        {"a story refusal, then a story", NarrationMode::StoryRetellingV2, {refusal, "Rivers carry water."}, std::nullopt,
         1400},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server.clear_requests();
        // A new book for each row, so no script from the row before can answer from the cache.
        const std::int64_t book = add_book(std::vector<std::string>(5, lesson_page("Rain")));
        const BookPage key_page = pages(book)[2];
        answer_in_turn(row.replies);
        auto prepared = prepare(book, row.mode, 3, 5);
        if (row.error) {
            ASSERT_FALSE(prepared);
            EXPECT_EQ(prepared.error().render(), *row.error);
            EXPECT_EQ(store::get_page_script(*db, key_page.id, mode_id(row.mode)), std::nullopt);
        } else {
            ASSERT_TRUE(prepared) << prepared.error().render();
            EXPECT_EQ(store::get_script_sentences(*db, key_page.id, mode_id(row.mode)),
                      std::vector<std::string>{"Rivers carry water."});
        }
        const std::vector<narration_test::ChatRequest> requests = chat_requests();
        // Two requests even when both replies are refusals: there is one retry and then an error,
        // not a loop.
        ASSERT_EQ(requests.size(), 2u);
        const std::uint32_t budget = section_token_budget(
            "[Page 3]\n" + lesson_page("Rain") + "\n\n[Page 4]\n" + lesson_page("Rain") + "\n\n[Page 5]\n" + lesson_page("Rain"));
        // The story's first request has its own limit of 1400 tokens, but its retry uses the
        // section budget like the other modes.
        EXPECT_EQ(requests[0].max_tokens, row.first_tokens ? row.first_tokens : budget);
        EXPECT_EQ(requests[1].max_tokens, budget);
        // The retry repeats the same source text; what changes is the system prompt, which now
        // begins with a plain instruction to teach the pages.
        EXPECT_EQ(requests[1].user, requests[0].user);
        EXPECT_TRUE(requests[1].system.starts_with(
            "Teach the readable concepts in pages 3\u20135 faithfully in connected spoken sentences. Preserve the "
            "essential definitions, distinctions and examples. Never invent missing content. " +
            std::string(CONCEPT_FIRST_RULES) + " " + std::string(UNDERSTANDING_RULES) + " "))
            << requests[1].system;
        EXPECT_TRUE(requests[1].system.ends_with(std::string(TEACHING_NOTES_RULE) + " " + std::string(SPEECH_RULES) +
                                                 "\n" + std::string(DIAGRAM_RULES) + "\n" +
                                                 tts::output_language_instruction("en")));
    }
}

TEST_F(BriefSections, AudioStartsAtTheNoticesSentenceOnlyWithACallback) {
    answer({"Rivers carry water. Deltas form at the mouth. Seas take it all."});
    struct Row {
        const char* name;
        bool callback;
        std::vector<std::int64_t> order;
    };
    // The lesson has sentences 0 to 2, so a start of 4 is past the end and becomes the last one, 2
    // (wrapping round would give 1). With a callback that sentence is recorded first and the rest
    // follow from the beginning; without one the order is 0, 1, 2.
    for (const Row& row : {Row{"start 4 with a callback", true, {2, 0, 1}}, Row{"start 4 without one", false, {0, 1, 2}}}) {
        SCOPED_TRACE(row.name);
        const std::int64_t book = add_book(std::vector<std::string>(3, lesson_page("Rain")));
        const BookPage first = pages(book).front();
        int calls = 0;
        StartNotice notice{.start_sentence = 4};
        if (row.callback) notice.on_ready = [&] {
            ++calls;
            // The callback has to come as soon as the starting sentence can be played, while the
            // other two are still to be recorded.
            EXPECT_EQ(recorded_order(first.id), std::vector<std::int64_t>{2});
        };
        auto prepared = prepare(book, NarrationMode::BriefPageV3, 1, 3, notice);
        ASSERT_TRUE(prepared) << prepared.error().render();
        EXPECT_EQ(recorded_order(first.id), row.order);
        EXPECT_EQ(calls, row.callback ? 1 : 0);
        // The callback is taken out of the notice once used, so it cannot be called a second time
        // through it.
        EXPECT_FALSE(notice.on_ready);
    }
}

TEST_F(BriefSections, MovingTheGenerationStopsQuietlyWithNothingStored) {
    const std::int64_t book = add_book(std::vector<std::string>(3, lesson_page("Rain")));
    answer_with([&](const testsupport::HttpRequest&, std::size_t) {
        // Cancels while the request is under way, so the reply arrives for a generation that is no
        // longer current. It is a usable lesson and is dropped for that reason alone.
        cancel_narration_work(*context);
        return chat_pieces({"Rivers carry water."});
    });
    auto prepared = prepare(book, NarrationMode::BriefPageV3, 1, 3);
    // Being overtaken is not an error: the call reports success, and the missing script shows that
    // the work was stopped.
    ASSERT_TRUE(prepared) << prepared.error().render();
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(store::get_page_script(*db, pages(book).front().id, brief), std::nullopt);
    // The claim has to be given back on this path too, or a later request for the same page would
    // wait on it.
    EXPECT_TRUE(context->in_flight.empty());
}

}  // namespace
}  // namespace narration
