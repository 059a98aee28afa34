/*
 * Checks how PDF bookmarks become book sections with a kind, a title and a first and last page.
 * Titles are first tested against the placeholder rule on its own; then generated PDFs with known
 * bookmarks go through outline_from_pdf_bookmarks. The later tests use hand-written PDF objects to
 * reach destination forms, broken titles and looping links. Having no usable outline is reported
 * as nullopt, not as an empty list.
 */
#include "ingest/pdf_outline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/pdf_fixtures.h"
#include "testsupport/testsupport.h"

namespace {

using ingest::BookSection;
using Sections = std::vector<BookSection>;

TEST(PlaceholderTitle, TellsRealTitlesFromFileNamesAndCodes) {
    struct Row {
        const char* title;
        bool placeholder;
    };
    // The rows mark out several rules. A single word of letters and digits counts as a code up to
    // 16 bytes, but a word without digits, such as Introduction, does not. "Chapter 1 Motion" is
    // also 16 bytes with a digit, yet its spaces make it a real title. Length is in bytes, so each
    // Devanagari letter or vowel sign takes three.
    const Row rows[] = {
        {"", true},
        {"   ", true},
        {"scan_0042.pdf", true},
        {"Chapter 1 Layout.INDD", true},
        {"book.pmd", true},
        {"book.qxd", true},
        {"2024", true},
        {"Unit2", true},
        {"ch03", true},
        {"U2L4", true},
        {"Introduction", false},
        {"Photosynthesis12345678", false},  // more than 16 bytes
        {"Photosynthesis12", true},        // exactly 16 bytes
        {"UNIT II", false},
        {"Chapter 1 Motion", false},
        {"  2024 Results ", false},
        {"परिचय", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.title);
        EXPECT_EQ(ingest::is_placeholder_title(r.title), r.placeholder);
    }
}

// Outline entries are given as title, page counted from 1, and depth, where 0 is the top level.
testsupport::PdfSpec book(int pages, std::vector<testsupport::PdfOutlineEntry> outline) {
    testsupport::PdfSpec spec;
    for (int i = 1; i <= pages; ++i) spec.pages.push_back({.lines = {"Page " + std::to_string(i)}});
    spec.outline = std::move(outline);
    return spec;
}

// The page count is passed apart from the PDF, so a test can claim fewer pages than the file has.
// The temporary directory is removed on return, which is fine because the sections are returned by
// value.
std::optional<Sections> outline_of(const testsupport::PdfSpec& spec, std::uint32_t page_count) {
    testsupport::TempDir dir;
    auto path = dir / "book.pdf";
    testsupport::make_pdf(path, spec);
    return ingest::outline_from_pdf_bookmarks(path, page_count);
}

TEST(BookmarkOutline, NoBookmarksGiveNothing) {
    EXPECT_EQ(outline_of(book(3, {}), 3), std::nullopt);
}

TEST(BookmarkOutline, ChaptersWithNestedLessons) {
    auto outline = outline_of(book(8, {{"Chapter 1 Motion", 5, 0}, {"1.1 Speed", 6, 1}}), 8);
    ASSERT_TRUE(outline);
    // A section with no later one of its kind to end it runs to the last page, so the chapter
    // covers 5 to 8 and the nested lesson 6 to 8.
    EXPECT_EQ(*outline, (Sections{{"chapter", "Chapter 1 Motion", 5, 8}, {"lesson", "1.1 Speed", 6, 8}}));
}

TEST(BookmarkOutline, KindsTitlesAndPlaceholders) {
    auto outline = outline_of(book(12, {{"Unit 2 Energy", 1, 0},
                                        {"Unit2", 2, 0},
                                        {"UNIT II", 3, 0},
                                        {"scan_0042.pdf", 4, 0},
                                        {"Introduction", 5, 0},
                                        {"2024", 6, 0},
                                        {"Photosynthesis12345678", 7, 0},
                                        {"प्रकाश संश्लेषण", 8, 0},
                                        {"Past the end", 11, 0}}),
                              10);
    ASSERT_TRUE(outline);
    // A part ends before the next part and not at a chapter: the first covers 1 to 2 because the
    // next starts on 3, and that one runs to 10. Placeholder titles are dropped and end nothing,
    // so Introduction reaches page 6 although "2024" points there. The entry on page 11 is dropped
    // because the count given is 10, even though the file has 12 pages.
    EXPECT_EQ(*outline, (Sections{{"part", "Unit 2 Energy", 1, 2},
                                  {"part", "UNIT II", 3, 10},
                                  {"chapter", "Introduction", 5, 6},
                                  {"chapter", "Photosynthesis12345678", 7, 7},
                                  {"chapter", "प्रकाश संश्लेषण", 8, 10}}));
}

TEST(BookmarkOutline, PartBeforeChapterOnTheSamePage) {
    auto outline = outline_of(book(12, {{"Preface", 2, 0}, {"Opening chapter", 9, 0}, {"Part One Mechanics", 9, 0}}), 12);
    ASSERT_TRUE(outline);
    // The bookmarks list the chapter before the part, but on a shared start page the part must
    // come first. Preface ends on 8, the page before both.
    EXPECT_EQ(*outline, (Sections{{"chapter", "Preface", 2, 8},
                                  {"part", "Part One Mechanics", 9, 12},
                                  {"chapter", "Opening chapter", 9, 12}}));
}

// `top` top-level entries, each followed by `children` nested ones, on successive pages.
std::vector<testsupport::PdfOutlineEntry> entries(int top, int children) {
    std::vector<testsupport::PdfOutlineEntry> out;
    // The page number goes up with every entry, nested or not, so no two entries share a page and
    // none is lost or reordered for that reason.
    int page = 1;
    for (int t = 0; t < top; ++t) {
        out.push_back({"Chapter " + std::to_string(t + 1), page++, 0});
        for (int c = 0; c < children; ++c) out.push_back({"Section " + std::to_string(t + 1) + "." + std::to_string(c + 1), page++, 1});
    }
    return out;
}

TEST(BookmarkOutline, LimitsOfFortySixAndSixtyOne) {
    struct Row {
        const char* name;
        std::vector<testsupport::PdfOutlineEntry> outline;
        // An empty value means no outline at all is expected, as opposed to a list of a certain
        // length.
        std::optional<std::size_t> sections;
    };
    // Twelve chapters with three sections each make 48 entries. The two added below follow chapter
    // 12, so they nest under it and bring the total to 50 without changing the twelve at the top.
    std::vector<testsupport::PdfOutlineEntry> fifty_with_twelve_top = entries(12, 3);  // 48
    fifty_with_twelve_top.push_back({"Section 12.4", 49, 1});
    fifty_with_twelve_top.push_back({"Section 12.5", 50, 1});
    // Two limits are tested on both sides. Up to 45 entries are used at all depths (15 chapters
    // with 2 sections each); at 46 only the top level is kept, giving 23. The top level itself may
    // hold 60 entries, and 61 gives no outline.
    const Row rows[] = {
        {"50 entries, 12 top-level: the top level is used", fifty_with_twelve_top, 12},
        {"45 entries at two depths: all used", entries(15, 2), 45},
        {"46 entries at two depths: top level only", entries(23, 1), 23},
        {"60 top-level entries are used", entries(60, 0), 60},
        {"61 top-level entries: none", entries(61, 0), std::nullopt},
        {"70 top-level entries: none", entries(70, 0), std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The longest outline reaches page 70, so 80 pages keep every entry in range and the
        // counts depend on the limits alone.
        auto outline = outline_of(book(80, r.outline), 80);
        ASSERT_EQ(outline.has_value(), r.sections.has_value());
        if (outline) {
            EXPECT_EQ(outline->size(), *r.sections);
        }
    }
}

// A two-page file whose catalog gets `catalog_extra` and whose outline items are objects 7 on.
std::filesystem::path write_outline_pdf(const testsupport::TempDir& dir, const std::string& name,
                                        const std::string& catalog_extra, const std::vector<std::string>& items) {
    // The six objects added here fix the numbering: pages 1 and 2 are objects 3 and 4, and the
    // first item is object 7. The items passed in refer to one another by these numbers, so
    // another object added before them would break their links.
    fixtures::RawPdf pdf;
    pdf.add("<< /Type /Catalog /Pages 2 0 R /Outlines 6 0 R " + catalog_extra + " >>");  // 1
    pdf.add("<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>");                          // 2
    pdf.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 5 0 R >>");  // 3
    pdf.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 5 0 R >>");  // 4
    pdf.add(fixtures::stream("", ""));                                                     // 5
    pdf.add("<< /Type /Outlines /First 7 0 R >>");                                         // 6
    for (const auto& item : items) pdf.add(item);
    auto path = dir / name;
    pdf.write(path);
    return path;
}

TEST(BookmarkOutline, DestinationsByReferenceNameActionAndNumber) {
    testsupport::TempDir dir;
    // Covers two ways a PDF can name a destination: the name /second is looked up in the catalog's
    // /Dests dictionary, and the string (first) in the name tree, where the target sits in a /D
    // entry.
    std::string catalog = "/Dests << /second [4 0 R /Fit] >> /Names << /Dests << /Names [(first) << /D [3 0 R /Fit] >>] >> >>";
    auto path = write_outline_pdf(dir, "dests.pdf", catalog,
                                  {"<< /Title (By reference) /Dest [4 0 R /XYZ 0 0 0] /Next 8 0 R >>",    // 7
                                   "<< /Title (By name) /Dest /second /Next 9 0 R >>",                    // 8
                                   "<< /Title (By string) /Dest (first) /Next 10 0 R >>",                 // 9
                                   "<< /Title (By action) /A << /S /GoTo /D [3 0 R /Fit] >> /Next 11 0 R >>",  // 10
                                   "<< /Title (By page number) /Dest [0 /Fit] /Next 12 0 R >>",          // 11
                                   "<< /Title (Unknown name) /Dest /nowhere /Next 13 0 R >>",             // 12
                                   "<< /Title <FEFF0048D800> /Dest [3 0 R /Fit] /Next 14 0 R >>",         // 13: bad UTF-16
                                   "<< /Title <FEFF0041006E0020004F006C00640020004E0061006D0065> /Dest [4 0 R /Fit] >>"});  // 14
    auto outline = ingest::outline_from_pdf_bookmarks(path, 2);
    ASSERT_TRUE(outline);
    // Sections are ordered by page and keep bookmark order within one page. Items 11 to 13 give
    // nothing: a destination by bare page number, an unknown name, and a title ending in half of a
    // surrogate pair. The last title is valid UTF-16 and decodes to "An Old Name". Sections
    // sharing page 1 both end on 1, not before their own start.
    EXPECT_EQ(*outline, (Sections{{"chapter", "By string", 1, 1},
                                  {"chapter", "By action", 1, 1},
                                  {"chapter", "By reference", 2, 2},
                                  {"chapter", "By name", 2, 2},
                                  {"chapter", "An Old Name", 2, 2}}));
}

TEST(BookmarkOutline, CyclicAndDeepOutlinesEnd) {
    testsupport::TempDir dir;
    struct Row {
        const char* name;
        std::vector<std::string> items;
    };
    std::vector<std::string> deep;
    const int depth = 5000;
    for (int i = 0; i < depth; ++i) {
        // Item i is object 7 + i, so its child is object 8 + i; the last level gets no /First and
        // ends the chain. This depth would strain a reader that recurses once per level.
        std::string first = i + 1 < depth ? " /First " + fixtures::ref(8 + i) : "";
        deep.push_back("<< /Title (Level " + std::to_string(i) + ") /Dest [3 0 R /Fit]" + first + " >>");
    }
    const Row rows[] = {
        {"next loops back", {"<< /Title (Chapter One) /Dest [3 0 R /Fit] /Next 8 0 R >>",
                             "<< /Title (Chapter Two) /Dest [4 0 R /Fit] /Next 7 0 R >>"}},
        {"first is itself", {"<< /Title (Chapter One) /Dest [3 0 R /Fit] /First 7 0 R /Next 7 0 R /Parent 7 0 R >>"}},
        {"child points back to parent", {"<< /Title (Chapter One) /Dest [3 0 R /Fit] /First 8 0 R >>",
                                         "<< /Title (Lesson) /Dest [4 0 R /Fit] /Next 7 0 R /First 7 0 R /Parent 8 0 R >>"}},
        {"five thousand deep", deep},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row overwrites the same file, so the outline must be read before the next pass.
        auto path = write_outline_pdf(dir, "cyclic.pdf", "", r.items);
        auto outline = ingest::outline_from_pdf_bookmarks(path, 2);
        // A loop must not only end but still yield the entries met before it, so an outline is
        // required here and its first section has to be the chapter on page 1.
        ASSERT_TRUE(outline);
        EXPECT_EQ(outline->front().kind, "chapter");
        EXPECT_EQ(outline->front().start_page, 1u);
        EXPECT_LE(outline->size(), 60u);
    }
}

TEST(BookmarkOutline, UnreadableFilesGiveNothing) {
    testsupport::TempDir dir;
    testsupport::write_text_file(dir / "notes.pdf", "not a pdf");
    EXPECT_EQ(ingest::outline_from_pdf_bookmarks(dir / "notes.pdf", 3), std::nullopt);
    EXPECT_EQ(ingest::outline_from_pdf_bookmarks(dir / "missing.pdf", 3), std::nullopt);
    auto plain = dir / "plain.pdf";
    // The source file has a usable bookmark, so the empty result for its encrypted copy cannot be
    // put down to a lack of bookmarks.
    testsupport::make_pdf(plain, book(2, {{"Chapter One", 1, 0}}));
    auto locked = dir / "locked.pdf";
    fixtures::encrypt_pdf(plain, locked, "secret");
    EXPECT_EQ(ingest::outline_from_pdf_bookmarks(locked, 2), std::nullopt);
}

}  // namespace
