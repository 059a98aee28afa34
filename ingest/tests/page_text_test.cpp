/*
 * Tests how the text of a PDF page becomes one clean string. Raw text is split into lines, the
 * lines of the whole book are searched for running headers and footers, and each page is then
 * joined without them. That order matters: a running line can be recognised only by comparing
 * pages, and it has to be gone before hyphenated words are rejoined. The last tests cover the raw
 * text itself and the fallback from one reader to the next.
 */
#include "ingest/page_text.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "testsupport/pdf_fixtures.h"
#include "testsupport/testsupport.h"

namespace {

using Lines = std::vector<std::string>;
using Keys = std::unordered_set<std::string>;

// Trimming also removes the carriage return of "\r\n" and a no-break space. A line left empty is
// dropped, so the result holds no blank entries.
TEST(SplitPageLines, TrimsAndDropsEmptyLines) {
    EXPECT_EQ(ingest::split_page_lines("  a \r\n\n\t b\r\n  \n"), (Lines{"a", "b"}));
    EXPECT_EQ(ingest::split_page_lines(""), Lines{});
    EXPECT_EQ(ingest::split_page_lines("one\u00A0\ntwo"), (Lines{"one", "two"}));
}

// A hyphen at the end of a line is removed and the next line is attached without a space. One
// hyphen goes at a time, so "pre--" and "fix" give "pre-fix". The hyphen also goes when nothing
// follows, as in the last-line row.
TEST(AssemblePageText, JoinsLinesAndRejoinsHyphenatedWords) {
    struct Row {
        const char* name;
        Lines lines;
        std::string expected;
    };
    const Row rows[] = {
        {"hyphen across a break", {"the exam-", "ple paper"}, "the example paper"},
        {"double hyphen keeps one", {"pre--", "fix"}, "pre-fix"},
        {"lone hyphen line", {"a", "-", "b"}, "a b"},
        {"hyphen on the last line", {"as well as", "well-"}, "as well as well"},
        {"inter-national", {"an inter-", "national body"}, "an international body"},
        {"whitespace collapsed", {"a  \t b\u00A0c", "  d  "}, "a b c d"},
        {"no lines", {}, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // An empty key set turns off the removal of running lines, which leaves joining alone
        // under test.
        EXPECT_EQ(ingest::assemble_page_text(r.lines, {}), r.expected);
    }
}

// Lines are matched by key: numbers are left out and letters lowered, and a line that is just a
// number has the key "#". The first line and the closing "46" go, while "12" and the repeated
// header in the middle have matching keys and stay.
TEST(AssemblePageText, RunningLinesGoOnlyAtTheEdges) {
    Keys keys{"chapter motion", "#"};
    Lines lines{"Chapter 3 Motion 45", "Speed is distance", "12", "Chapter 3 Motion 45", "over time.", "46"};
    EXPECT_EQ(ingest::assemble_page_text(lines, keys), "Speed is distance 12 Chapter 3 Motion 45 over time.");
}

// `pages` pages of body text; the footer "N" (its page number) on the first `footers` of them.
std::vector<Lines> pages_with_footers(int pages, int footers) {
    std::vector<Lines> out;
    for (int p = 1; p <= pages; ++p) {
        // These body lines also recur from page to page, so the threshold test asks for "#" alone
        // and does not compare the whole set.
        Lines lines{"Body text of page " + std::to_string(p) + " alpha", "more body beta", "closing gamma line"};
        if (p <= footers) lines.push_back(std::to_string(p));
        out.push_back(lines);
    }
    return out;
}

// The values fit a third of the pages, rounded up, with a minimum of three, or both pages in a
// book of two. Ten pages need 4, since 10 / 3 rounds up to 4. Each row checks both sides of the
// limit: exactly enough footers, and one fewer.
TEST(RunningLineKeys, ThresholdFollowsThePageCount) {
    struct Row {
        int pages;
        int threshold;
    };
    for (const Row& r : {Row{2, 2}, Row{3, 3}, Row{9, 3}, Row{10, 4}, Row{12, 4}, Row{30, 10}}) {
        SCOPED_TRACE(r.pages);
        EXPECT_TRUE(ingest::collect_running_line_keys(pages_with_footers(r.pages, r.threshold)).contains("#"));
        EXPECT_FALSE(ingest::collect_running_line_keys(pages_with_footers(r.pages, r.threshold - 1)).contains("#"));
    }
    // A single page has nothing to be compared with, so its lines are never running lines.
    EXPECT_TRUE(ingest::collect_running_line_keys(pages_with_footers(1, 1)).empty());
}

// The header appears twice on each of the first two pages but counts once for each, since counting
// lines would already give four.
TEST(RunningLineKeys, KeysIgnoreNumbersAndCountOncePerPage) {
    std::vector<Lines> pages{
        {"Chapter 3 Motion 45", "Chapter 3 Motion 45", "text one", "x"},
        {"Chapter 3 Motion 46", "text two", "Chapter 3 Motion 46"},
        {"text three", "middle", "Chapter 3 Motion 47", "more", "more"},
    };
    // Page 3 shows the header only in the middle (index 2 of 5 lines), so the key is on 2 of 3 pages.
    EXPECT_FALSE(ingest::collect_running_line_keys(pages).contains("chapter motion"));
    // With the header moved to the top of page 3, it is at the edge of all three pages and reaches
    // the threshold of three. The "text" lines differ in a word, so they form no common key.
    pages[2] = {"Chapter 3 Motion 47", "text three"};
    EXPECT_EQ(ingest::collect_running_line_keys(pages), (Keys{"chapter motion"}));
}

// Runs the whole path on a generated file: load, extract, split, collect keys, assemble. The topic
// word differs on each page, which keeps the second line from looking like a running header.
TEST(PdfPageTexts, BornDigitalBookLosesHeadersAndFooters) {
    testsupport::TempDir dir;
    testsupport::PdfSpec spec;
    const char* topics[] = {"forces", "motion", "energy", "heat", "light", "sound", "waves", "charge", "magnets", "atoms"};
    for (int p = 1; p <= 10; ++p) {
        testsupport::PdfPage page;
        page.lines = {"Physics for Schools", std::string("All about ") + topics[p - 1] + " here."};
        if (p == 3) page.lines.insert(page.lines.end(), {"An inter-", "national standard of length."});
        if (p == 4) page.lines.insert(page.lines.end(), {"This page ends well-"});
        // The bare "42" has the key of a page number but stands in the middle of the page, so it
        // has to survive.
        if (p == 5) page.lines.insert(page.lines.end(), {"The year 2024 and", "42", "in the middle."});
        page.lines.push_back("Page " + std::to_string(p));
        spec.pages.push_back(page);
    }
    auto path = dir / "book.pdf";
    testsupport::make_pdf(path, spec);

    auto document = ingest::PdfDocument::load(path);
    ASSERT_TRUE(document) << document.error().render();
    ASSERT_EQ(document->page_count(), 10u);
    auto raw = ingest::extract_pdf_page_texts(*document, path);
    ASSERT_EQ(raw.size(), 10u);

    std::vector<Lines> lines;
    for (const auto& text : raw) lines.push_back(ingest::split_page_lines(text));
    // The keys need the lines of all pages, which is why splitting finishes before the first page
    // is assembled.
    Keys keys = ingest::collect_running_line_keys(lines);
    EXPECT_EQ(keys, (Keys{"physics for schools", "page"}));
    std::vector<std::string> texts;
    for (const auto& page : lines) texts.push_back(ingest::assemble_page_text(page, keys));

    EXPECT_EQ(texts[0], "All about forces here.");
    EXPECT_EQ(texts[2], "All about energy here. An international standard of length.");
    // In the file, "well-" is followed by the footer "Page 4". The footer is removed first, so the
    // word ends the page and just loses its hyphen, instead of being joined to "Page".
    EXPECT_EQ(texts[3], "All about heat here. This page ends well");
    EXPECT_EQ(texts[4], "All about light here. The year 2024 and 42 in the middle.");
    EXPECT_EQ(texts[9], "All about atoms here.");
}

// The vowel sign in a word like "हिंदी" is drawn before its consonant but stored after it. An
// exact match therefore shows that the text comes back in reading order and not in drawing order.
TEST(PdfPageTexts, DevanagariTextComesOutAsUnicode) {
    testsupport::TempDir dir;
    testsupport::PdfSpec spec;
    spec.pages.push_back({.lines = {"कार्य के लिए आवश्यक है", "स्थिति प्रयोग किताब हिंदी"}, .font = "Lohit Devanagari"});
    auto path = dir / "hindi.pdf";
    testsupport::make_pdf(path, spec);
    auto document = ingest::PdfDocument::load(path);
    ASSERT_TRUE(document);
    auto texts = ingest::extract_pdf_page_texts(*document, path);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(ingest::split_page_lines(texts[0]), (Lines{"कार्य के लिए आवश्यक है", "स्थिति प्रयोग किताब हिंदी"}));
}

TEST(PdfPageTexts, BlankExtractorTextFallsBackToTheParser) {
    testsupport::TempDir dir;
    // The first page's text lies outside its page box, where the extractor drops it; the parser
    // reads it from the content stream.
    fixtures::RawPdf pdf;
    // Objects are numbered in the order they are added, starting at 1, and the references in the
    // strings depend on that.
    pdf.add("<< /Type /Catalog /Pages 2 0 R >>");
    pdf.add("<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /Resources << /Font << /F1 5 0 R >> >> >>");
    pdf.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 6 0 R >>");
    pdf.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 7 0 R >>");
    pdf.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    // The position 5000, 5000 is far outside the 612 by 792 page box. T* moves to a new line,
    // which the parser's text shows as a line break.
    pdf.add(fixtures::stream("", "BT /F1 12 Tf 5000 5000 Td 14 TL (Hidden words) Tj T* (second line) Tj ET"));
    pdf.add(fixtures::stream("", fixtures::text_content({"Visible words"})));
    auto path = dir / "hidden.pdf";
    pdf.write(path);

    auto document = ingest::PdfDocument::load(path);
    ASSERT_TRUE(document) << document.error().render();
    EXPECT_EQ(ingest::extract_page_text(*document, 1), "Hidden words\nsecond line\n");
    EXPECT_EQ(ingest::split_page_lines(ingest::extract_page_text(*document, 2)), Lines{"Visible words"});
    // A page number past the end of the two-page document gives empty text, not an error.
    EXPECT_EQ(ingest::extract_page_text(*document, 3), "");
}

// The parser is the second choice, used when the extractor fails, throws or returns just white
// space. An exception must not leave first_page_text, and when both readers give nothing the
// result is an empty string. Since `text` puts its argument in the answer, "page 2" also shows
// that the page number is passed on.
TEST(PdfPageTexts, EachReaderThatFailsOrThrowsLeavesTheNextOne) {
    using Reader = ingest::PageTextReader;
    const Reader text = [](std::size_t page) -> base::Result<std::string> { return "page " + std::to_string(page); };
    const Reader blank = [](std::size_t) -> base::Result<std::string> { return std::string(" \n"); };
    const Reader fails = [](std::size_t) -> base::Result<std::string> { return base::fail("Could not read the PDF text"); };
    const Reader throws = [](std::size_t) -> base::Result<std::string> { throw std::length_error("page too long"); };
    struct Row {
        const char* name;
        Reader extractor;
        Reader parser;
        std::string expected;
    };
    const Row rows[] = {
        {"the extractor's text", text, throws, "page 2"},
        {"a blank extractor text", blank, text, "page 2"},
        {"a failing extractor", fails, text, "page 2"},
        {"a throwing extractor", throws, text, "page 2"},
        {"neither", throws, throws, ""},
        {"a failing parser", blank, fails, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ingest::first_page_text(row.extractor, row.parser, 2), row.expected);
    }
}

}  // namespace
