/*
 * Builds texts in memory, passes them to import_text_document and checks the pages and the heading
 * outline that come back. The texts are largely filler of a known word count, so the page a
 * heading must land on follows from the 400 words a page holds. Page cutting and empty input come
 * first, then the headings with their start page, title and last page.
 */
#include <gtest/gtest.h>

#include "ingest/ingest.h"
#include "fixtures.h"
#include "testsupport/testsupport.h"

using namespace ingest;

namespace {

// Each word brings its own separator, so text appended to the result starts a new word. The 13th
// word of a line ends it: words(14) is twelve times "word ", then "word.\n", then "word ".
std::string words(std::size_t n, std::string_view word = "word") {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += word;
        out += (i % 13 == 12) ? ".\n" : " ";
    }
    return out;
}

}  // namespace

TEST(TextImport, PagesHold400Words) {
    struct Row {
        std::size_t words;
        std::size_t pages;
        std::size_t last_page_words;
    };
    // The rows sit on both sides of a page boundary: 400 words fill one page, the 401st opens a
    // second, and 1201 make three full pages and a fourth with one word.
    for (const Row& row : {Row{1, 1, 1}, Row{400, 1, 400}, Row{401, 2, 1}, Row{800, 2, 400}, Row{1201, 4, 1}}) {
        SCOPED_TRACE(row.words);
        auto doc = import_text_document(words(row.words), "T");
        ASSERT_TRUE(doc);
        ASSERT_EQ(doc->pages.size(), row.pages);
        for (std::size_t i = 0; i < doc->pages.size(); ++i) EXPECT_EQ(doc->pages[i].ordinal, i + 1);
        // Words are joined by single spaces with none at the ends, so a page of 400 words holds
        // 399 spaces.
        std::size_t spaces = std::count(doc->pages.back().text.begin(), doc->pages.back().text.end(), ' ');
        EXPECT_EQ(spaces + 1, row.last_page_words);
        EXPECT_FALSE(doc->needs_ai_outline);
        EXPECT_EQ(doc->title, "T");
    }
}

TEST(TextImport, PageTextsAreWordsJoinedBySingleSpaces) {
    // The no-break and ideographic spaces separate words, while the byte order mark is not white
    // space and stays attached to "Hello".
    auto doc = import_text_document("\uFEFFHello\u00A0 **bold**\r\n\n\t#Intro   end\u3000", "T");
    ASSERT_TRUE(doc);
    ASSERT_EQ(doc->pages.size(), 1u);
    EXPECT_EQ(doc->pages[0].text, "\uFEFFHello **bold** #Intro end");
}

TEST(TextImport, EmptyTextFails) {
    for (std::string text : {"", "   \n\n \t\r\n", "\u3000\u00A0"}) {
        auto doc = import_text_document(text, "T");
        ASSERT_FALSE(doc);
        EXPECT_EQ(doc.error().message, "The text file is empty.");
    }
}

TEST(TextImport, HeadingPageComesFromTheWordsBeforeIt) {
    for (std::size_t before : {0u, 399u, 400u, 799u, 800u}) {
        SCOPED_TRACE(before);
        auto doc = import_text_document(words(before) + "\nChapter 1 Waves\n" + words(1000), "T");
        ASSERT_TRUE(doc);
        ASSERT_EQ(doc->sections.size(), 1u);
        // The heading starts at word before + 1: after 399 words that is the 400th, still on page
        // 1, and after 400 it is the 401st, on page 2.
        auto page = static_cast<std::int64_t>(before / 400 + 1);
        EXPECT_EQ(doc->sections[0], (BookSection{"chapter", "Chapter 1 Waves", page, static_cast<std::int64_t>(doc->pages.size())}));
    }
}

TEST(TextImport, HeadingBorrowsItsTitleAcrossAPageBreak) {
    // "Chapter 1" is the 400th word, "Introduction" the 401st.
    auto doc = import_text_document(words(398) + "\nChapter 1\nIntroduction\n" + words(5), "T");
    ASSERT_TRUE(doc);
    ASSERT_EQ(doc->sections.size(), 1u);
    // The section starts where its heading line starts, not where the borrowed title stands, and
    // runs to the last page of the 406 words.
    EXPECT_EQ(doc->sections[0], (BookSection{"chapter", "Chapter 1: Introduction", 1, 2}));
}

TEST(TextImport, ContentsBlockLendsTitlesToLaterChapters) {
    std::string text = "Contents\n";
    for (int n = 1; n <= 9; ++n) text += "Chapter " + std::to_string(n) + " The Long Title Number " + std::to_string(n) + "\n";
    for (int n = 1; n <= 9; ++n) text += words(500) + "\nChapter " + std::to_string(n) + "\n" + words(300) + "\n";
    auto doc = import_text_document(text, "T");
    ASSERT_TRUE(doc);
    ASSERT_EQ(doc->sections.size(), 9u);
    EXPECT_EQ(doc->sections[0].title, "Chapter 1 The Long Title Number 1");
    // The contents block takes 64 words, all on page 1. The chapter's own heading comes 500 words
    // later, at word 565 on page 2, so a start on page 1 would mean the contents entry was taken
    // for the chapter.
    EXPECT_GT(doc->sections[0].start_page, 1);
    EXPECT_EQ(doc->sections[8].end_page, static_cast<std::int64_t>(doc->pages.size()));
}

TEST(TextImport, MarkdownHeadingsAndLineEndings) {
    // "**Chapter 3**" begins at word 454, hence page 2, and chapter 2 ends on the page before. The
    // "# Chapter 4: Light" line and the bare "Chapter" are expected to open no section, so chapter
    // 3 runs to page 4, the last of 1371 words.
    std::string text = "#Chapter 2: Waves\n" + words(450) + "\n**Chapter 3**\nSound\n" + words(450) + "\n# Chapter 4: Light\n" +
                       words(450) + "\nChapter\n" + words(10);
    auto doc = import_text_document(text, "T");
    ASSERT_TRUE(doc);
    ASSERT_EQ(doc->sections.size(), 2u);
    EXPECT_EQ(doc->sections[0], (BookSection{"chapter", "Chapter 2: Waves", 1, 1}));
    EXPECT_EQ(doc->sections[1], (BookSection{"chapter", "Chapter 3: Sound", 2, 4}));

    std::string crlf;
    for (char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    auto windows = import_text_document(crlf, "T");
    ASSERT_TRUE(windows);
    EXPECT_EQ(windows->pages, doc->pages);
    EXPECT_EQ(windows->sections, doc->sections);
}

TEST(TextImport, NoHeadingsGiveAnEmptyOutlineWithoutModelOutline) {
    auto doc = import_text_document(words(2000), "T");
    ASSERT_TRUE(doc);
    EXPECT_TRUE(doc->sections.empty());
    EXPECT_FALSE(doc->needs_ai_outline);
}
