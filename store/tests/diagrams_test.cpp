/*
 * Checks how diagrams are stored against the pages of a book and listed back. Three kinds pass
 * through the store: local ones saved per page with a scan version, script ones keyed by page and
 * mode, and answer ones that carry a question and its answer. Local and script diagrams come back
 * together in one page listing, where the book's output language decides which script diagrams
 * appear. Answer diagrams have their own listing and are removed by id within a book. The tests
 * share a fixture that imports a three-page book before the test body runs.
 */
#include "store/tests/store_fixture.h"

namespace {

using namespace store_test;

class DiagramsTest : public LibraryTest {
protected:
    void SetUp() override { book = import("book", {"p1", "p2", "p3"}); }
    // Keeps the order the store returned, so comparing the result with a literal list also checks
    // the sorting.
    std::vector<std::string> specs(std::int64_t first, std::int64_t last) {
        std::vector<std::string> out;
        for (const auto& diagram : must(store::list_page_diagrams(db(), book, first, last))) out.push_back(diagram.spec);
        return out;
    }
    std::int64_t book = 0;
};

TEST_F(DiagramsTest, LocalDiagramsAreReplacedWholeAndTheScanIsRemembered) {
    EXPECT_EQ(must(store::get_diagram_scan_version(db(), book, 1)), std::nullopt);
    // Saved under version 1, then saved again under the current version: "a" and "b" must vanish,
    // because a save replaces the page's whole set instead of adding to it.
    must(store::save_local_diagram(db(), book, 1, 1, {"a", "b"}));
    must(store::save_local_diagram(db(), book, 1, store::local_diagram_scan_version, {"c"}));
    // An empty list is still a finished scan. Page 2 gets a version without having diagrams, which
    // sets it apart from a page that was not scanned.
    must(store::save_local_diagram(db(), book, 2, store::local_diagram_scan_version, {}));
    EXPECT_EQ(specs(1, 3), std::vector<std::string>{"c"});
    // The literal 2 pins the value of local_diagram_scan_version, so raising that constant means
    // updating these expectations too.
    EXPECT_EQ(must(store::get_diagram_scan_version(db(), book, 1)), 2);
    EXPECT_EQ(must(store::get_diagram_scan_version(db(), book, 2)), 2);

    // Clearing the diagrams must leave the version in place, or the page would look unscanned.
    must(store::save_local_diagram(db(), book, 1, 2, {}));
    EXPECT_TRUE(specs(1, 3).empty());
    EXPECT_EQ(must(store::get_diagram_scan_version(db(), book, 1)), 2);
    // A missing book fails on its foreign key and records nothing.
    EXPECT_FALSE(store::save_local_diagram(db(), book + 100, 1, 2, {"x"}));
    EXPECT_EQ(must(store::get_diagram_scan_version(db(), book + 100, 1)), std::nullopt);
}

TEST_F(DiagramsTest, ScriptDiagramsAreKeptPerPageAndQualifiedMode) {
    must(store::replace_script_diagrams(db(), book, 1, "deep", 3, "the lever", "english"));
    // From here a plain "deep" is stored as "deep@hi". The English row keeps its unqualified key,
    // so the Hindi writes replace each other but leave it alone.
    must(store::set_book_output_language(db(), book, "hi"));
    must(store::replace_script_diagrams(db(), book, 1, "deep", std::nullopt, std::nullopt, "hindi 1"));
    must(store::replace_script_diagrams(db(), book, 1, "deep", std::nullopt, std::nullopt, "hindi 2"));
    must(store::replace_script_diagrams(db(), book, 1, "exam", std::nullopt, std::nullopt, "hindi exam"));
    EXPECT_EQ(query_texts(db(), "SELECT mode||':'||spec FROM page_diagram ORDER BY id"),
              (std::vector<std::string>{"deep:english", "deep@hi:hindi 2", "exam@hi:hindi exam"}));
    // A missing spec deletes the row for that page and qualified mode: "exam@hi" goes while
    // "deep@hi" stays.
    must(store::replace_script_diagrams(db(), book, 1, "exam", std::nullopt, std::nullopt, std::nullopt));
    EXPECT_EQ(query_texts(db(), "SELECT mode||':'||spec FROM page_diagram ORDER BY id"),
              (std::vector<std::string>{"deep:english", "deep@hi:hindi 2"}));
}

TEST_F(DiagramsTest, PageListsFollowTheBooksNarrationLanguage) {
    // Rows go in out of page order, and on page 2 the local one precedes the script ones, so the
    // expected order cannot come from insertion order.
    must(store::save_local_diagram(db(), book, 2, 2, {"local 2"}));
    must(store::replace_script_diagrams(db(), book, 2, "deep", 4, "anchor", "script 2 en"));
    // A mode that already carries a language is accepted as given, whatever the book's language is
    // at the time.
    must(store::replace_script_diagrams(db(), book, 2, "exam@fr", std::nullopt, std::nullopt, "script 2 fr"));
    must(store::replace_script_diagrams(db(), book, 1, "deep@hi", std::nullopt, std::nullopt, "script 1 hi"));
    must(store::save_local_diagram(db(), book, 1, 2, {"local 1a", "local 1b"}));
    must(store::save_local_diagram(db(), book, 3, 2, {"local 3"}));

    struct Row {
        const char* name;
        const char* language;
        std::int64_t first, last;
        std::vector<std::string> specs;
    };
    // For Hindi over pages 1 to 2, page 1 gives its script diagram and then its two local ones,
    // while page 2 has no Hindi script and gives just "local 2". Script diagrams in another
    // language are left out and do not serve as a fallback.
    const Row rows[] = {
        {"English: script before local, by page", "en", 1, 3, {"local 1a", "local 1b", "script 2 en", "local 2", "local 3"}},
        {"French", "fr", 1, 3, {"local 1a", "local 1b", "script 2 fr", "local 2", "local 3"}},
        {"Hindi", "hi", 1, 2, {"script 1 hi", "local 1a", "local 1b", "local 2"}},
        {"one page", "en", 3, 3, {"local 3"}},
        {"first after last", "en", 3, 1, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        must(store::set_book_output_language(db(), book, row.language));
        EXPECT_EQ(specs(row.first, row.last), row.specs);
    }

    must(store::set_book_output_language(db(), book, "fr"));
    auto listed = must(store::list_page_diagrams(db(), book, 2, 2));
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].source, "script");
    // Stored as "exam@fr" but returned without the language suffix.
    EXPECT_EQ(listed[0].mode, "exam");
    EXPECT_EQ(listed[1].source, "local");
    EXPECT_EQ(listed[1].mode, std::nullopt);
    must(store::set_book_output_language(db(), book, "en"));
    listed = must(store::list_page_diagrams(db(), book, 2, 2));
    EXPECT_EQ(listed[0].mode, "deep");
    EXPECT_EQ(listed[0].sentence_index, 4);
    EXPECT_EQ(listed[0].anchor, "anchor");
    EXPECT_EQ(listed[0].page, 2);
}

TEST_F(DiagramsTest, AnswerDiagramsAreListedByPageAndRemovedOnlyFromTheirBook) {
    auto first = must(store::add_answer_diagram(db(), book, 3, "Why?", "Because.", std::nullopt, "s1"));
    auto second = must(store::add_answer_diagram(db(), book, 1, "How?", "Thus.", "lever", "s2"));
    auto third = must(store::add_answer_diagram(db(), book, 3, "What?", "That.", std::nullopt, "s3"));
    // Ids grow with insertion, which the listing below relies on to order diagrams of the same
    // page.
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    auto other = import("other", {"x"});
    auto foreign = must(store::add_answer_diagram(db(), other, 1, "Q", "A", std::nullopt, "s4"));

    auto listed = must(store::list_answer_diagrams(db(), book, 1, 3));
    ASSERT_EQ(listed.size(), 3u);
    // Page comes first, then id: the second diagram is on page 1, so it precedes the first and
    // third, both on page 3.
    EXPECT_EQ(listed[0].id, second);
    EXPECT_EQ(listed[0].anchor, "lever");
    EXPECT_EQ(listed[0].question, "How?");
    EXPECT_EQ(listed[0].answer, "Thus.");
    EXPECT_FALSE(listed[0].created_at.empty());
    EXPECT_EQ(listed[1].id, first);
    EXPECT_EQ(listed[1].anchor, std::nullopt);
    EXPECT_EQ(listed[2].id, third);
    EXPECT_TRUE(must(store::list_answer_diagrams(db(), book, 3, 1)).empty());

    // Removing with the wrong book id succeeds but deletes nothing, so the other book keeps its
    // diagram.
    must(store::remove_answer_diagram(db(), book, foreign));
    EXPECT_EQ(must(store::list_answer_diagrams(db(), other, 1, 1)).size(), 1u);
    must(store::remove_answer_diagram(db(), book, first));
    // Repeating a removal is not an error.
    must(store::remove_answer_diagram(db(), book, first));
    EXPECT_EQ(must(store::list_answer_diagrams(db(), book, 3, 3)).size(), 1u);
}

}  // namespace
