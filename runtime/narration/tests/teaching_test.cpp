/*
 * Checks how a reply is divided into spoken text, diagram and notes, how much of a script that is
 * still arriving may be spoken, and how the context block for a page is put together. The first
 * two are tables of strings and expected results. The context tests import a book with its
 * sections into a temporary library, store scripts for some pages and compare the block built for
 * a page range. They need the book before the scripts, because scripts are filed under the ids of
 * its pages.
 */
#include "runtime/narration/teaching.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/narration/detail/texts.h"
#include "testsupport/testsupport.h"

namespace narration {
namespace {

// The length is in bytes and ends before the first whole marker, or before an ending that could
// still grow into one.
TEST(TeachingNotes, SafeLengthHoldsBackBothMarkers) {
    struct Case {
        const char* name;
        std::string_view text;
        std::size_t safe;
    };
    // In the first row "The cell divides." is 17 bytes and the line feed makes 18, so "@@TEACH" is
    // held back. An at sign followed by other text can no longer begin a marker, so all 14 bytes
    // of "mail me @ home" count. In the last row "é" takes two bytes, which gives 5 and not 4.
    const Case cases[] = {
        {"start of the notes marker", "The cell divides.\n@@TEACH", 18},
        {"a lone at sign", "Done. @", 6},
        {"no at sign", "Plain sentence, nothing held.", 29},
        {"diagram marker first", "Intro. @@DIAGRAM {", 7},
        {"whole notes marker", "Cells.\n@@TEACHING_NOTES\nCONCEPT: x", 7},
        {"longest beginning", "Cells. @@TEACHING_NOTE", 7},
        {"at sign mid text is spoken", "mail me @ home", 14},
        {"notes before a diagram", "A. @@TEACHING_NOTES @@DIAGRAM", 3},
        {"empty", "", 0},
        {"after a multibyte letter", "Caf\u00e9@@", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(teaching_notes_safe_len(c.text), c.safe);
    }
}

TEST(TeachingNotes, SplitKeepsTheSpokenTextAndAtMostFiveNoteLines) {
    struct Case {
        const char* name;
        std::string_view reply;
        // The rows fill this in the order spoken text, diagram, notes.
        TeachingSplit split;
    };
    // Spoken text keeps its trailing white space unless a diagram marker follows, in which case it
    // is trimmed. A blank line counts towards the five note lines, so L1, L2, the blank, L4 and L5
    // stay. A brace inside a JSON string does not close the diagram, and a diagram that is never
    // closed is dropped without being spoken.
    const Case cases[] = {
        {"none in any case keeps the line feed", "Water boils at 100 degrees.\n@@TEACHING_NOTES\nNone",
         {"Water boils at 100 degrees.\n", std::nullopt, std::nullopt}},
        {"empty plan", "Water boils.\n@@TEACHING_NOTES   \n", {"Water boils.\n", std::nullopt, std::nullopt}},
        {"no marker", "Just a lesson.  ", {"Just a lesson.  ", std::nullopt, std::nullopt}},
        {"seven lines keep five", "Lesson.\n@@TEACHING_NOTES\nL1\nL2\n\nL4\nL5\nL6\nL7",
         {"Lesson.\n", std::nullopt, "L1\nL2\n\nL4\nL5"}},
        {"carriage returns go", "Lesson.\n@@TEACHING_NOTES\r\nCONCEPT: osmosis\r\nESSENTIAL FACTS: water moves\r\n",
         {"Lesson.\n", std::nullopt, "CONCEPT: osmosis\nESSENTIAL FACTS: water moves"}},
        {"marker inside a line", "Lesson ends here @@TEACHING_NOTES NONE", {"Lesson ends here ", std::nullopt, std::nullopt}},
        {"diagram before the notes",
         "Light bends.  \n@@DIAGRAM {\"t\":\"rays\",\"a\":\"a } in a string\"}\n@@TEACHING_NOTES\nCONCEPT: refraction",
         {"Light bends.", "{\"t\":\"rays\",\"a\":\"a } in a string\"}", "CONCEPT: refraction"}},
        {"diagram never closed", "Light bends.\n@@DIAGRAM {\"t\":\"rays\"", {"Light bends.", std::nullopt, std::nullopt}},
        {"only the first notes marker counts", "A.\n@@TEACHING_NOTES\nx\n@@TEACHING_NOTES\ny",
         {"A.\n", std::nullopt, "x\n@@TEACHING_NOTES\ny"}},
        {"invalid bytes pass through", "A \xff\xfe.\n@@TEACHING_NOTES\n\xc3", {"A \xff\xfe.\n", std::nullopt, "\xc3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TeachingSplit split = split_teaching_notes(c.reply);
        EXPECT_EQ(split.spoken, c.split.spoken);
        EXPECT_EQ(split.diagram, c.split.diagram);
        EXPECT_EQ(split.notes, c.split.notes);
    }
}

// A real library file with one book of `page_count` pages.
class TeachingContext : public ::testing::Test {
protected:
    // Opens a new library in the test's own directory, so no book or script carries over between
    // tests.
    void SetUp() override {
        auto opened = store::open_library_db(m_dir / "study.sqlite3");
        ASSERT_TRUE(opened) << opened.error().render();
        m_db.emplace(std::move(*opened));
    }

    // Call this before add_script and context, which both use the book id and page list it stores.
    // The import is given a file path, so a small source file is written first; the page texts are
    // passed separately.
    void add_book(int page_count, const std::vector<store::BookSection>& sections) {
        testsupport::write_text_file(m_dir / "book.txt", "source");
        std::vector<std::string> texts;
        for (int i = 1; i <= page_count; ++i) texts.push_back("Page text " + std::to_string(i));
        auto id = store::import_book(*m_db, "Biology", (m_dir / "book.txt").string(), "txt", texts, sections);
        ASSERT_TRUE(id) << id.error().render();
        m_book = *id;
        auto pages = store::list_book_pages(*m_db, m_book);
        ASSERT_TRUE(pages);
        m_pages = std::move(*pages);
    }

    void add_script(std::int64_t ordinal, const std::string& script, NarrationMode mode = NarrationMode::Casual) {
        // Page numbers start at 1 and the list at 0. A number outside the book makes at() throw.
        const store::BookPage& page = m_pages.at(static_cast<std::size_t>(ordinal - 1));
        ASSERT_TRUE(store::save_page_script(*m_db, page.id, mode_id(mode), script, {script}));
    }

    // A failed build is recorded and gives an empty string, so the caller's own comparison still
    // runs.
    std::string context(std::int64_t first, std::int64_t last, NarrationMode mode = NarrationMode::Casual) {
        auto block = build_teaching_context(*m_db, m_book, m_pages, mode, first, last);
        EXPECT_TRUE(block) << block.error().render();
        return block ? *block : std::string();
    }

    // Declared before the database because members are destroyed in reverse order: the library
    // closes before its directory goes.
    testsupport::TempDir m_dir;
    std::optional<store::LibraryDb> m_db;
    std::int64_t m_book = 0;
    std::vector<store::BookPage> m_pages;
};

// Adds the production opening and closing, so the tests spell out only what lies between them.
std::string block(std::string_view middle) {
    return std::string(detail::CONTEXT_OPENING) + std::string(middle) + std::string(detail::CONTEXT_CLOSING);
}

TEST_F(TeachingContext, NamesTheChapterItsLessonsAndTheNearestThreeScriptsInPageOrder) {
    // Page 20 lies in both chapters, and the one for pages 10 to 30 is expected over the one that
    // spans the whole book. The entry of kind "section" and the lesson that ends before page 10
    // must not be listed.
    add_book(30, {{"chapter", "Life Processes", 10, 30},
                  {"chapter", "Everything", 1, 30},
                  {"lesson", "Nutrition", 10, 17},
                  {"section", "Not a lesson", 12, 12},
                  {"lesson", "Respiration", 18, 24},
                  {"lesson", "Transport", 25, 30},
                  {"lesson", "Before the chapter", 5, 9}});
    // Page 9 has a script but lies before the chapter.
    add_script(9, "Outside the chapter.");
    // Fourth nearest to page 20, so it gives way to pages 17, 18 and 19.
    add_script(15, "Page fifteen.");
    add_script(17, "Page seventeen.");
    add_script(18, "Page eighteen.");
    add_script(19, "Page nineteen.");
    add_script(20, "The page itself.");

    // The scripts are picked from the nearest page backwards but printed in page order.
    EXPECT_EQ(context(20, 20), block("Chapter: Life Processes (source pages 10\u201330).\n"
                                     "Source outline within this chapter, when available:\n"
                                     "- Nutrition (pages 10\u201317)\n"
                                     "- Respiration (pages 18\u201324)\n"
                                     "- Transport (pages 25\u201330)\n"
                                     "Earlier prepared explanation anchored at page 17:\nPage seventeen.\n"
                                     "Earlier prepared explanation anchored at page 18:\nPage eighteen.\n"
                                     "Earlier prepared explanation anchored at page 19:\nPage nineteen."));
}

TEST_F(TeachingContext, WithoutAChapterTheWindowStartsTenPagesBefore) {
    // Only the kind "chapter", exactly, makes a chapter.
    add_book(12, {{"Chapter", "Not a chapter", 1, 12},
                  {"lesson", "Opening", 1, 3},
                  {"lesson", "Cells", 5, 8},
                  {"lesson", "Later", 6, 9}});
    add_script(2, "Page two.");
    // Only scripts of the requested mode count, so page 3 is missing from the block.
    add_script(3, "Another mode.", NarrationMode::Deep);
    add_script(4, "Page four.");
    add_script(5, "The page itself.");

    // Window -5..5: lessons starting up to page 5, and pages 1 to 4 searched.
    EXPECT_EQ(context(5, 5), block("Source outline within this chapter, when available:\n"
                                   "- Opening (pages 1\u20133)\n"
                                   "- Cells (pages 5\u20138)\n"
                                   "Earlier prepared explanation anchored at page 2:\nPage two.\n"
                                   "Earlier prepared explanation anchored at page 4:\nPage four."));
    // A section's window runs to its last page.
    EXPECT_NE(context(5, 6).find("- Later (pages 6\u20139)\n"), std::string::npos);
}

TEST_F(TeachingContext, LongScriptsKeepTheirHeadAndTail) {
    add_book(12, {});
    // Counted in characters: "é" is two bytes but one character.
    const std::string head(2200, 'A');
    std::string middle;
    // 2200 + 301 + 1000 = 3501 characters, one more than is kept whole.
    for (int i = 0; i < 301; ++i) middle += "\u00e9";
    const std::string tail(1000, 'Z');
    add_script(3, head + middle + tail);
    std::string whole;
    for (int i = 0; i < 3500; ++i) whole += "\u00e9";
    // Exactly 3500 characters, though 7000 bytes, so it stays uncut.
    add_script(4, whole);

    // The outline heading is there even though the book has no sections.
    EXPECT_EQ(context(5, 5), block("Source outline within this chapter, when available:\n"
                                   "Earlier prepared explanation anchored at page 3:\n" +
                                   head + " \u2026 [middle omitted] \u2026 " + tail +
                                   "\nEarlier prepared explanation anchored at page 4:\n" + whole));
}

TEST_F(TeachingContext, StopsAfterThirtyLookupsAndListsAtMostTwentyFourLessons) {
    std::vector<store::BookSection> sections{{"chapter", "Long chapter", 1, 100}};
    // One lesson for each of the pages 1 to 30, all inside the chapter, so that only the cap of 24
    // can end the list.
    for (int i = 1; i <= 30; ++i) sections.push_back({"lesson", "L" + std::to_string(i), i, i});
    add_book(100, sections);
    // The search for page 80 goes back from page 79, so its thirtieth lookup is page 50 (79 - 29)
    // and page 49 would be the next. With just these two scripts stored, the limit of three
    // scripts cannot end the search first.
    add_script(49, "Thirty-first lookup.");
    add_script(50, "Thirtieth lookup.");

    const std::string text = context(80, 80);
    EXPECT_NE(text.find("- L24 (pages 24\u201324)\n"), std::string::npos);
    EXPECT_EQ(text.find("- L25 "), std::string::npos);
    EXPECT_NE(text.find("anchored at page 50:"), std::string::npos);
    EXPECT_EQ(text.find("anchored at page 49:"), std::string::npos);
}

}  // namespace
}  // namespace narration
