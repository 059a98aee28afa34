/*
 * Checks the functions that read a book's structure from page texts and outline sections: parsing
 * numbers, recognising headings, finding where exercises begin, and picking the first chapter or
 * lesson page. The tests run tables of cases through one or a few functions, with many rows placed
 * just beside a limit so that a shifted limit shows up under the row's trace. The helpers words
 * and book supply texts of exact length and pages with consecutive ordinals. Only the
 * FrontMatterPage fixture opens a library, because that check also takes the stored outline into
 * account.
 */
#include "runtime/narration/book_structure.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/testsupport.h"

namespace narration {
namespace {

// Gives exactly `count` words with single blanks between them and none at the ends, so a case can
// be set on either side of a word limit by adding the words of its own prefix.
std::string words(std::size_t count, std::string_view word = "lorem") {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += ' ';
        out += word;
    }
    return out;
}

// Ordinals start at 1 and ids at 100, so a function that answered with a page's id or its
// zero-based index would not match the expected page.
std::vector<store::BookPage> book(const std::vector<std::string>& texts) {
    std::vector<store::BookPage> pages;
    for (std::size_t i = 0; i < texts.size(); ++i)
        pages.push_back({static_cast<std::int64_t>(100 + i), static_cast<std::int64_t>(i + 1), texts[i]});
    return pages;
}

TEST(BookStructure, UnsignedNumbers) {
    struct Case {
        std::string_view text;
        std::optional<std::uint32_t> value;
    };
    // The range ends at the largest 32-bit value: 4294967295 is read, while 4294967296 gives
    // nothing instead of wrapping to 0. One leading plus and leading zeros are accepted; a second
    // plus, a minus, blanks, a trailing dot and a digit outside ASCII are refused.
    const Case cases[] = {{"7", 7u},          {"+7", 7u},           {"007", 7u},     {"4294967295", 4294967295u},
                          {"4294967296", {}}, {"99999999999999", {}}, {"", {}},       {"+", {}},
                          {"-1", {}},         {"1 ", {}},           {" 1", {}},      {"1.", {}},
                          {"\u0661", {}},     {"++1", {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(read_unsigned_number(c.text), c.value);
    }
}

TEST(BookStructure, HeadingWordLists) {
    struct Case {
        std::string_view title;
        bool front_matter;
        bool matter;
        bool file_name;
    };
    // A front-matter heading must match as a whole once blanks, Unicode ones included, are
    // trimmed, so a colon after "About the Authors" already spoils it. A matter heading needs only
    // the right beginning, which is why "Coverage of the syllabus" and "Indexing" count. A file
    // name is told by its .pdf ending or by a shape such as "kemh101"; a plain word, a title with
    // a blank or a non-ASCII letter rules it out.
    const Case cases[] = {
        {"  About the Authors ", true, true, false},
        {"About the Authors:", false, true, false},
        {"about the authors and editors", false, true, false},
        {"PREFACE\t", true, true, false},
        {"\u00a0Acknowledgements\u2003", true, true, false},
        {"Coverage of the syllabus", false, true, false},
        {"Indexing", false, true, false},
        {"index of terms", false, true, false},
        {"Table of Contents", false, true, false},
        {"about", false, false, false},
        {"Chapter 3", false, false, false},
        {"Chapter_3.PDF", false, false, true},
        {".pdf", false, false, true},
        {"kemh101", false, false, true},
        {"unit_3-final", false, false, true},
        {"K101", false, false, true},
        {"appendix", false, false, false},
        {"kemh101\u00e9", false, false, false},
        {"", false, false, false},
        {"   ", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + std::string(c.title) + "'");
        EXPECT_EQ(is_front_matter_heading(c.title), c.front_matter);
        EXPECT_EQ(is_matter_heading(c.title), c.matter);
        EXPECT_EQ(is_file_name_title(c.title), c.file_name);
    }
}

TEST(BookStructure, CopyrightMarksNeedTwoPhrasesOnAShortPage) {
    // These marks are five words long, so the filler of 894 and 895 words below makes pages of 899
    // and 900: the word limit itself is already too long.
    const std::string marks = "ISBN 978-81-7450-634-4 All rights reserved ";
    struct Case {
        const char* name;
        std::string text;
        bool marked;
    };
    const Case cases[] = {
        {"120 words with both phrases", marks + words(115), true},
        {"899 words", marks + words(894), true},
        {"900 words", marks + words(895), false},
        {"one phrase", "All rights reserved " + words(50), false},
        {"one phrase three times", "Copyright copyright COPYRIGHT " + words(50), false},
        {"any case", "FIRST PUBLISHED 2006, PRINTED IN INDIA", true},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(has_copyright_marks(c.text), c.marked);
    }
}

TEST(BookStructure, ExerciseSectionsEndTheLessonText) {
    struct Case {
        const char* name;
        std::string_view text;
        std::string_view lesson;
    };
    // A heading cuts the text only when an item numbered 1 follows, with a dot or a parenthesis
    // after the number, and no letter stands directly before the heading. So "exercise 3 below"
    // and "exercises 2." stay in the lesson, and "Exercise 1.2" at the very start leaves nothing.
    // The headings are tried in the order of their own list, not of the text: "Exercises" cuts
    // although "Review questions" stands before it.
    const Case cases[] = {
        {"heading line", "Lesson text.\nEXERCISES\n1. Name the parts.", "Lesson text.\n"},
        {"colon and parenthesis", "Body. Exercises: 1) List the steps.", "Body. "},
        {"see exercise 3", "Body, see exercise 3 below.", "Body, see exercise 3 below."},
        {"exercises 2", "Body. exercises 2. Draw", "Body. exercises 2. Draw"},
        {"exercise 1.2", "Exercise 1.2 shows the idea.", ""},
        {"letter before", "Body subexercises\n1. Name", "Body subexercises\n1. Name"},
        {"letter before, not ASCII", "caf\u00e9exercises 1. x", "caf\u00e9exercises 1. x"},
        {"dash before", "Body\u2014Exercises 1. x", "Body\u2014"},
        {"digit after", "Intro. Exercise1. Do this", "Intro. "},
        {"exercises is no exercise", "Intro. exercises2 1. x", "Intro. exercises2 1. x"},
        {"unicode blanks and colons", "Text. Practice Questions\u00a0:\u2003 1) x", "Text. "},
        {"earlier heading in the list wins", "Review questions: 1. A\nMore. Exercises 1. B",
         "Review questions: 1. A\nMore. "},
        {"later occurrence qualifies", "exercises 2. x. Exercise 1. y", "exercises 2. x. "},
        {"nothing after the heading", "Body. Exercises", "Body. Exercises"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string_view lesson = text_before_exercises(c.text);
        EXPECT_EQ(lesson, c.lesson);
        // The result must be a view that begins at the input's first byte, even when it is empty:
        // a prefix of the caller's text, not a copy, so it lives only as long as that text.
        EXPECT_EQ(lesson.data(), c.text.data());
    }
}

TEST(BookStructure, FirstChapterPage) {
    // The fillers keep these pages long enough not to be passed over as short ones, unlike the
    // one-word page "Title" in the third case.
    const std::string lesson = "Photosynthesis " + words(30);
    const std::string preface = "Preface " + words(30);
    const std::string contents = "Contents 1 Matter 2 Atoms " + words(30);
    const std::string chapter_one = "Chapter 1 Matter in Our Surroundings " + words(40);
    const std::string copyright = "Copyright 2006 ISBN 978 " + words(30);
    struct Case {
        const char* name;
        std::vector<std::string> texts;
        std::optional<std::int64_t> page;
    };
    // An ordinary page at the start ends the search, since the book then has no front matter to
    // skip. "Chapter 1 Matter" with 25 more words is too short to be an opening: as the first page
    // it ends the search, but after an introduction it is passed and page 3 answers. In the
    // 15-page case the chapter stands on page 16, one too far.
    const Case cases[] = {
        {"an ordinary first page ends the search", {lesson, chapter_one}, std::nullopt},
        {"preface, contents, then chapter 1", {preface, contents, chapter_one}, 3},
        {"short and copyright pages are skipped", {"Title", copyright, chapter_one}, 3},
        {"a chapter title page is no opening", {"Chapter 1 Matter " + words(25), chapter_one}, std::nullopt},
        {"after an introduction a title page is passed", {"Introduction " + words(30), "Chapter 1 " + words(25),
                                                           chapter_one}, 3},
        {"chapter one with a colon", {"Foreword " + words(30), "CHAPTER ONE: Cells " + words(40)}, 2},
        {"numbered heading in capitals", {"1. INTRODUCTION TO BIOLOGY " + words(40)}, 1},
        {"numbered heading of capital words", {"1. " + words(40, "WORD")}, 1},
        {"numbered heading in lower case", {"1. Introduction to biology " + words(40)}, std::nullopt},
        {"only the first 15 pages", {preface, preface, preface, preface, preface, preface, preface, preface,
                                      preface, preface, preface, preface, preface, preface, preface, chapter_one},
         std::nullopt},
        {"no pages", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(first_chapter_page(book(c.texts)), c.page);
    }
}

TEST(BookStructure, FirstLessonPageTriesFourPasses) {
    // The two chapter texts differ in how often "chapter" occurs: once passes the stricter second
    // pass, while twice, as in a running sentence, leaves the page to the fourth.
    const std::string chapter_once = "Chapter 1 Matter around us\n" + words(30);
    const std::string chapter_twice = "Chapter 1 Matter, as this chapter shows\n" + words(30);
    const std::string contents = "Contents\nChapter 1 Matter\nChapter 2 Atoms\n" + words(30);
    using Sections = std::vector<store::BookSection>;
    struct Case {
        const char* name;
        std::vector<std::string> texts;
        Sections sections;
        std::optional<std::int64_t> page;
    };
    // The passes run in order: the outline's lesson entries, pages that open like lesson one, the
    // outline again with looser rules, then looser page openings. The first row shows the order,
    // because page 1 would satisfy the second pass but the outline answers 5. An answer of page 1
    // from the last two passes does not stand: the fallback goes on to pass 4, and pass 4 gives
    // nothing.
    const Case cases[] = {
        {"outline pass skips matter, file names and page titles",
         {chapter_once},
         {{"chapter", "Contents", 1, 2},
          {"chapter", "kemh101", 3, 3},
          {"lesson", "Page 4", 4, 4},
          {"LESSON", "Starting out", 0, 0},
          {"unit", "Chapter 2 Motion", 5, 9}},
         5},
        {"outline kind ignoring case", {}, {{"section", "Preface", 1, 2}, {"Lesson", "Cells", 3, 9}}, 3},
        {"lesson one page", {chapter_once}, {}, 1},
        {"chapter twice fails pass 2 and pass 4 finds page 1", {chapter_twice}, {}, std::nullopt},
        {"pass 4 answers a later page", {"Cover", chapter_twice}, {}, 2},
        {"lesson one forms", {contents, "Title page\n" + words(25), "Science\nUNIT ONE\n" + words(25)}, {}, 3},
        {"lesson one in parentheses", {"Science\nLesson (1)\n" + words(25)}, {}, 1},
        {"only the first 8 non-empty lines", {"a\nb\n\nc\nd\ne\nf\ng\nh\nLesson 1\n" + words(25)}, {}, std::nullopt},
        {"a contents first line fails pass 2", {"Contents\nLesson 1\n" + words(25)}, {}, std::nullopt},
        {"outline fallback", {contents}, {{"section", "Preface", 1, 2}, {"section", "Cells", 4, 9}}, 4},
        {"fallback at page 1 goes on to pass 4",
         {contents, "Preface\n" + words(30), chapter_twice},
         {{"section", "Cells", 1, 9}},
         3},
        {"pass 4 skips contents and preface openings",
         {contents, "Preface " + words(30), "Unit 1: " + words(30) + " unit and unit again"},
         {},
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(first_lesson_page(book(c.texts), c.sections), c.page);
    }
}

TEST(BookStructure, ChapterHeadingNumbers) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::uint32_t> number;
    };
    // Two forms are read. A line of its own, in any letter case, must be "Chapter" and a number,
    // with dots allowed after it, among the first six non-empty lines. Otherwise "CHAPTER 3" in
    // capitals may stand inside running text, but only when a longer number starting with the same
    // digits follows, such as 3.1, 31 or 305; "3a" does not confirm it.
    const Case cases[] = {
        {"line with dots", "chapter 7.", 7u},
        {"capitals and two dots", "\n\nCHAPTER 12..\nText follows", 12u},
        {"a word for the number", "Chapter Seven", std::nullopt},
        {"three words", "Chapter 7 Motion", std::nullopt},
        {"seventh non-empty line", "a\nb\nc\nd\ne\nf\nChapter 3", std::nullopt},
        {"sixth non-empty line", "a\nb\n\nc\nd\ne\nChapter 3", 3u},
        {"largest number", "Chapter 4294967295", 4294967295u},
        {"too large", "Chapter 4294967296", std::nullopt},
        {"word form with a section number", "Notes CHAPTER 3 Light\n3.1 Reflection 31 rays", 3u},
        {"word form needs a longer number", "Notes CHAPTER 3 Light\nsee 3 and 3a", std::nullopt},
        {"word form is case-sensitive", "Notes Chapter 3 Light 31", std::nullopt},
        {"word form with a sign", "Notes CHAPTER +3 Light 305", 3u},
        {"word form keeps its dots", "Notes CHAPTER 3. Light 31", std::nullopt},
        {"later pair", "CHAPTER X then CHAPTER 4 and 412", 4u},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(chapter_heading_number(c.text), c.number);
    }

    // A running head that repeats a number starts nothing.
    std::set<std::uint32_t> seen;
    // The calls share one set and depend on their order: the first records 1, so the third finds
    // that number taken, and 2 is still new. The plain page between them changes nothing.
    EXPECT_EQ(chapter_start("Chapter 1\nCells", seen), 1u);
    EXPECT_EQ(chapter_start("Plain page", seen), std::nullopt);
    EXPECT_EQ(chapter_start("Chapter 1\nCells, continued", seen), std::nullopt);
    EXPECT_EQ(chapter_start("Chapter 2\nTissues", seen), 2u);
}

// Holds a library with one imported book of forty pages whose sections overlap on purpose. Pages
// 31 to 40 lie in no section, so there the result rests on the page's own text.
class FrontMatterPage : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = store::open_library_db(m_dir / "study.sqlite3");
        ASSERT_TRUE(opened) << opened.error().render();
        m_db.emplace(std::move(*opened));
        testsupport::write_text_file(m_dir / "book.txt", "source");
        std::vector<std::string> texts(40, "Page text");
        // Page 18 lies in a section two pages long and in the thirty-page Preface, which tests
        // that the narrower one decides. Pages 22 to 25 have two sections of equal width, one a
        // chapter and one front matter, so the order of this list settles the result.
        auto id = store::import_book(*m_db, "Biology", (m_dir / "book.txt").string(), "txt", texts,
                                     {{"section", "Preface", 1, 30},
                                      {"chapter", "About the Authors", 18, 19},
                                      {"chapter", "Copyright", 20, 21},
                                      {"section", "Chapter 1", 22, 25},
                                      {"section", "Contributors", 22, 25}});
        ASSERT_TRUE(id) << id.error().render();
        m_book = *id;
    }

    // The page is built here and is not the stored one, whose text is just "Page text". The
    // library supplies only the outline, so a case can put any text at any ordinal.
    bool front_matter(std::int64_t ordinal, std::string text) {
        return is_front_matter_page(*m_db, m_book, {1000 + ordinal, ordinal, std::move(text)});
    }

    // Declared before m_db, and members are destroyed in reverse order, so the database object
    // goes first while its directory object still exists.
    testsupport::TempDir m_dir;
    std::optional<store::LibraryDb> m_db;
    std::int64_t m_book = 0;
};

TEST_F(FrontMatterPage, ByFirstLineCopyrightMarksOrNarrowestSection) {
    const std::string copyright = "All rights reserved. ISBN 978-0-00 " + words(40);
    struct Case {
        const char* name;
        std::int64_t ordinal;
        std::string text;
        bool front;
    };
    const Case cases[] = {
        {"first line Preface at any ordinal", 38, "\n  \nPreface\nWhy this book", true},
        {"only the first non-empty line counts", 38, "Introduction\nPreface", false},
        {"copyright page early", 15, copyright, true},
        {"copyright page at 16 or later", 35, copyright, false},
        {"copyright page in a copyright section", 20, copyright, true},
        {"narrowest section is front matter", 18, "Meet the team", true},
        {"a wide front-matter section", 10, "Cells", true},
        {"narrowest wins; of equal widths the earlier", 23, "Cells", false},
        {"no section holds the page", 36, "Cells", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(front_matter(c.ordinal, c.text), c.front);
    }
    // An unknown book has no outline, which is no error.
    EXPECT_TRUE(is_front_matter_page(*m_db, 999, {1, 1, "Foreword"}));
    EXPECT_FALSE(is_front_matter_page(*m_db, 999, {1, 20, "Cells"}));
}

}  // namespace
}  // namespace narration
