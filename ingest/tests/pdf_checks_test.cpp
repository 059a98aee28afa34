/*
 * Tests the checks that decide whether a page's text layer can be used or the page has to go to
 * text recognition. Some checks read the text itself, looking for garbled characters or Kruti Dev
 * typing. Others read the PDF structure for large images and legacy fonts, and most of these use
 * small hand-written files whose object numbers follow the order of the add calls. Their page
 * lists count from 0 and feed choose_recognition_pages, which converts what it can and lists the
 * rest. The merge test covers combining recognised text with the text layer.
 */
#include "ingest/pdf_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "ingest/kruti_dev.h"
#include "testsupport/pdf_fixtures.h"
#include "testsupport/testsupport.h"

namespace {

using fixtures::ref;
using Pages = std::vector<std::size_t>;

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(GarbledText, CountsBadCharactersGlyphCodesBoxRunsAndKrutiDev) {
    struct Row {
        const char* name;
        std::string text;
        bool garbled;
    };
    // Letters dilute the box characters. The table row has 30 boxes in short runs beside 107
    // letters and passes; the art row has 40 boxes in runs of 8 beside 50 letters and counts as
    // garbled.
    std::string letters100 = repeat("abcdefghij", 10);
    std::string table30 = repeat("\u2500\u2502\u250C\u2510a", 7) + "\u2500\u2502";  // 30 boxes, runs of 4
    std::string boxes40 = repeat(repeat("\u2500", 8) + "b", 5);                     // 40 boxes, runs of 8
    // One bad mark is tolerated and two are not, and different marks add up, as "/CID+12" with
    // "(cid:3)" shows. Ordinary white-space controls and U+0085 do not count, though the
    // neighbouring codes U+0080 and U+009F do. The Kruti Dev row is plain ASCII without a single
    // bad character, so it has to be recognised by its letter patterns.
    const Row rows[] = {
        {"empty", "", false},
        {"one replacement character", "Energy is conserved \uFFFD here.", false},
        {"two replacement characters", "Energy \uFFFD is conserved \uFFFD here.", true},
        {"glyph codes twice", "(cid:12)(cid:15)", true},
        {"glyph code mentioned once", "The marker (cid: is explained here.", false},
        {"CID+ and cid: together", "/CID+12 and (cid:3)", true},
        {"box table in runs of 4", table30 + " " + letters100, false},
        {"box art in runs of 8", boxes40 + " " + repeat("abcde", 9), true},
        {"tab, line feed, carriage return, form feed", "a\tb\nc\rd\fe\tf\fg", false},
        {"bell twice", "a\u0007b\u0007c", true},
        {"next line control is allowed", "a\u0085b\u0085c", false},
        {"C1 controls", "a\u0080b\u009Fc", true},
        {"private use", "a\uE000b\uF8FFc", true},
        {"white squares", "a\u25A1b\u25A1c", true},
        {"kruti dev text", "dk;Z ds fy, vko';d gS", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(ingest::is_garbled_text(r.text), r.garbled);
    }
}

// The text layer is kept as it is, and recognised lines are appended when at least half of their
// words are missing from it. "alpha gamma" misses one word of two and is added whole, known word
// included; "alpha beta gamma" misses one of three and is not. Words are looked up as substrings
// without regard to case, so "cat" counts as present in "Education".
TEST(MergeExtractedAndOcr, KeepsTheTextLayerAndAddsWhatItMissed) {
    struct Row {
        const char* name;
        std::string extracted;
        std::string ocr;
        std::string expected;
    };
    // A garbled layer is replaced outright, but only if recognition gave enough text. "a1b" is too
    // little, so the garbled text stays and the new line is added below it.
    const Row rows[] = {
        {"blank text layer", "  \n", " Hello ", "Hello"},
        {"caption added, known line not repeated", "Energy is conserved.", "Energy is conserved.\nFig. 2 Pendulum",
         "Energy is conserved.\nFig. 2 Pendulum"},
        {"garbled layer replaced", "\uFFFD\uFFFD", "  Photosynthesis in leaves ", "Photosynthesis in leaves"},
        {"too little ocr text to replace", "\uFFFD\uFFFD", "a1b", "\uFFFD\uFFFD\na1b"},
        {"substring match counts as found", "Education", "cat", "Education"},
        {"half the words missing is enough", "alpha beta", "alpha gamma\r\n", "alpha beta\nalpha gamma"},
        {"a third missing is not", "alpha beta", "alpha beta gamma", "alpha beta"},
        {"punctuation-only words are ignored", "Motion", "-- Motion --\n* * *", "Motion"},
        {"case is ignored", "ENERGY AND WORK", "energy and work", "ENERGY AND WORK"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(ingest::merge_extracted_and_ocr_text(r.extracted, r.ocr), r.expected);
    }
}

TEST(ImagePages, SignificantImageThresholdsOnDrawnPdf) {
    testsupport::TempDir dir;
    testsupport::PdfSpec spec;
    // The limits fit a shorter side of at least 140 pixels and an area of at least 40000. 139x1000
    // has ample area and fails on its side, 150x150 has just 22500, and 200x200 meets the area
    // exactly.
    for (auto [w, h] : {std::pair{139, 1000}, {200, 200}, {150, 150}, {140, 286}}) {
        testsupport::PdfPage page;
        page.lines = {"A page with a picture."};
        // All pictures are drawn at the same size on the page, so the pixel size alone can make
        // the difference.
        page.images = {{.width_px = w, .height_px = h, .x = 72, .y = 200, .width = 200, .height = 200}};
        spec.pages.push_back(page);
    }
    spec.pages.push_back({.lines = {"No picture here."}});
    auto path = dir / "images.pdf";
    testsupport::make_pdf(path, spec);
    auto pages = ingest::find_image_pages(path);
    ASSERT_TRUE(pages) << pages.error().render();
    EXPECT_EQ(*pages, (Pages{1, 3}));  // 139x1000 no, 200x200 yes, 150x150 no, 140x286 (area 40040) yes
}

// A one-page file whose page has the given resources; `extra` objects follow from number 5 on.
void write_one_page(const std::filesystem::path& path, const std::string& page_resources,
                    const std::vector<std::string>& extra) {
    // The four fixed objects take numbers 1 to 4, which is what makes the first extra object
    // number 5. Adding another one before the loop would shift the references that callers write
    // by hand.
    fixtures::RawPdf pdf;
    pdf.add("<< /Type /Catalog /Pages 2 0 R >>");
    pdf.add("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    pdf.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] " + page_resources + " /Contents 4 0 R >>");
    pdf.add(fixtures::stream("", fixtures::text_content({"Picture page"})));
    for (const auto& object : extra) pdf.add(object);
    pdf.write(path);
}

// An image at the bottom of `forms` nested form XObjects below the page's resources.
void write_nested_forms(const std::filesystem::path& path, int forms) {
    std::vector<std::string> extra{fixtures::image_xobject(400, 400)};  // object 5
    // The object number the next form has to point to. The image is 5, the first form is 6 and
    // holds 5, the second is 7 and holds 6, and the page finally refers to the outermost one.
    int inner = 5;
    for (int i = 0; i < forms; ++i) {
        std::string resources = "<< /XObject << /X " + ref(inner) + " >> >>";
        // The form's content stream is empty, so the image is never drawn. It can be found only by
        // following the resources.
        extra.push_back(fixtures::stream("/Type /XObject /Subtype /Form /BBox [0 0 10 10] /Resources " + resources, ""));
        inner = 5 + i + 1;
    }
    write_one_page(path, "/Resources << /XObject << /Top " + ref(inner) + " >> >>", extra);
}

// The search depth has a limit, and 8 and 9 stand on either side of it. A page beyond the limit is
// reported as having no image and is not an error.
TEST(ImagePages, FormsNestedEightDeepAreSearchedNineAreNot) {
    testsupport::TempDir dir;
    for (auto [forms, expected] : {std::pair{1, true}, {8, true}, {9, false}}) {
        SCOPED_TRACE(forms);
        auto path = dir / ("forms" + std::to_string(forms) + ".pdf");
        write_nested_forms(path, forms);
        auto pages = ingest::find_image_pages(path);
        ASSERT_TRUE(pages) << pages.error().render();
        EXPECT_EQ(*pages, expected ? Pages{0} : Pages{});
    }
}

// Resources may sit on the page itself or on a node above it, inline or behind a reference, and
// all of these forms have to lead to the same image, object 6.
TEST(ImagePages, InheritedAndReferencedResourcesCount) {
    testsupport::TempDir dir;
    // Page 1 inherits an indirect resources object from the tree, page 2 from an inline dictionary of
    // an intermediate node, page 3 refers to its own resources object, page 4 has a small image only.
    fixtures::RawPdf pdf;
    pdf.add("<< /Type /Catalog /Pages 2 0 R >>");                                              // 1
    pdf.add("<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 4 /Resources 5 0 R >>");              // 2
    pdf.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");                       // 3
    pdf.add("<< /Type /Pages /Parent 2 0 R /Kids [7 0 R 8 0 R 9 0 R] /Count 3 "
            "/Resources << /XObject << /Big 6 0 R >> >> >>");                                   // 4
    pdf.add("<< /XObject << /Big 6 0 R >> >>");                                                // 5
    pdf.add(fixtures::image_xobject(300, 300));                                                // 6
    pdf.add("<< /Type /Page /Parent 4 0 R /MediaBox [0 0 612 792] >>");                       // 7
    // Objects 8 and 9 name parents that carry no resources, so following /Parent adds nothing to
    // what these pages hold themselves.
    pdf.add("<< /Type /Page /Parent 10 0 R /MediaBox [0 0 612 792] /Resources 11 0 R >>");    // 8
    pdf.add("<< /Type /Page /Parent 12 0 R /MediaBox [0 0 612 792] "
            "/Resources << /XObject << /Small 13 0 R >> >> >>");                                // 9
    pdf.add("<< /Type /Pages /Count 0 /Kids [] >>");                                          // 10: not its real parent
    pdf.add("<< /XObject << /Big 6 0 R >> >>");                                                // 11
    pdf.add("<< /Type /Pages /Count 0 /Kids [] >>");                                          // 12
    pdf.add(fixtures::image_xobject(100, 100));                                                // 13
    auto path = dir / "inherited.pdf";
    pdf.write(path);
    auto pages = ingest::find_image_pages(path);
    ASSERT_TRUE(pages) << pages.error().render();
    // In reading order the pages are objects 3, 7, 8 and 9. The last has just the 100x100 image
    // and is left out.
    EXPECT_EQ(*pages, (Pages{0, 1, 2}));
}

// A broken entry is passed over without ending the search, so the large image listed after four
// unusable ones is still found.
TEST(ImagePages, HugeSizesCountAndBrokenEntriesAreSkipped) {
    testsupport::TempDir dir;
    // A missing object, an image without a size, a width that is not a number and a small image:
    // none is significant. An image too large to multiply its sides is.
    std::string broken = "/A 99 0 R /C << /Subtype /Image >> /D 6 0 R /E 5 0 R";
    // These become objects 5, 6 and 7. Each side of the last fits in 64 bits, but 4000000000000
    // squared is 1.6e25, far above the 64-bit limit of about 9.2e18, so the area cannot simply be
    // multiplied out.
    std::vector<std::string> objects{fixtures::image_xobject(100, 100),
                                     fixtures::stream("/Subtype /Image /Width /Wide /Height 500", "x"),
                                     fixtures::stream("/Subtype /Image /Width 4000000000000 /Height 4000000000000", "x")};
    // Both files contain the huge image, but just the second links to it from the page, so an
    // image that no page refers to does not count.
    for (auto [name, entries, expected] : {std::tuple{"broken", broken, Pages{}},
                                           {"huge", broken + " /F 7 0 R", Pages{0}}}) {
        SCOPED_TRACE(name);
        auto path = dir / (std::string(name) + ".pdf");
        write_one_page(path, "/Resources << /XObject << " + entries + " >> >>", objects);
        auto pages = ingest::find_image_pages(path);
        ASSERT_TRUE(pages) << pages.error().render();
        EXPECT_EQ(*pages, expected);
    }
}

TEST(ImagePages, CyclicLinksAndSelfNestedFormsEnd) {
    testsupport::TempDir dir;
    // The page's parent chain loops, the page tree lists itself as a kid, and a form holds itself
    // fifty times over: each must end, and no image is found.
    std::string fan;
    // Fifty links at each level make a depth limit insufficient on its own: eight levels would
    // already mean 50 to the power 8, about 3.9e13 visits. The search has to avoid going through
    // the same form again and again.
    for (int i = 0; i < 50; ++i) fan += " /F" + std::to_string(i) + " 4 0 R";
    fixtures::RawPdf pdf;
    pdf.add("<< /Type /Catalog /Pages 2 0 R >>");
    // The node lists itself as its second kid, and its parent, object 5, names it as parent in
    // turn. That gives one loop downwards and one upwards.
    pdf.add("<< /Type /Pages /Kids [3 0 R 2 0 R] /Count 1 /Parent 5 0 R >>");
    pdf.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Fm 4 0 R >> >> >>");
    pdf.add(fixtures::stream("/Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources << /XObject <<" + fan + " >> >>", ""));
    pdf.add("<< /Type /Pages /Kids [] /Count 0 /Parent 2 0 R /Resources << /XObject << /Fm 4 0 R >> >> >>");
    auto path = dir / "cycles.pdf";
    pdf.write(path);
    auto pages = ingest::find_image_pages(path);
    ASSERT_TRUE(pages) << pages.error().render();
    EXPECT_EQ(*pages, Pages{});
    // The font search goes through the same looping page tree, so it has to end as well.
    auto fonts = ingest::find_legacy_font_pages(path);
    ASSERT_TRUE(fonts);
    EXPECT_EQ(*fonts, Pages{});
}

// A page counts as legacy through the names of its fonts. The subset prefix in
// "ABCDEE+KrutiDev010" must not hide the name, and CHANAKYA, inherited from the intermediate node,
// counts too.
TEST(LegacyFontPages, KrutiDevAndDevLysAreLegacyMangalIsNot) {
    testsupport::TempDir dir;
    fixtures::RawPdf pdf;
    pdf.add("<< /Type /Catalog /Pages 2 0 R >>");                                             // 1
    pdf.add("<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R 12 0 R] /Count 4 >>");                 // 2
    // All pages share the content stream 11 with its Kruti Dev text. The Mangal page is still not
    // reported, so the font name decides here and not the text.
    auto page = [](const std::string& resources) {
        return "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] " + resources + " /Contents 11 0 R >>";
    };
    pdf.add(page("/Resources << /Font << /F1 7 0 R >> >>"));                                  // 3
    // The first font on this page is Mangal and the second is DevLys. One legacy font among
    // several is enough.
    pdf.add(page("/Resources << /Font << /F0 9 0 R /F1 8 0 R >> >>"));                        // 4
    pdf.add(page("/Resources << /Font << /F1 9 0 R >> >>"));                                  // 5
    pdf.add("<< /Type /Page /Parent 12 0 R /MediaBox [0 0 612 792] /Contents 11 0 R >>");    // 6: inherits
    pdf.add("<< /Type /Font /Subtype /Type1 /BaseFont /ABCDEE+KrutiDev010 >>");               // 7
    pdf.add("<< /Type /Font /Subtype /Type1 /BaseFont /DevLys010Normal >>");                  // 8
    pdf.add("<< /Type /Font /Subtype /TrueType /BaseFont /Mangal >>");                        // 9
    pdf.add("<< /Type /Font /Subtype /Type1 /BaseFont /CHANAKYA >>");                         // 10
    pdf.add(fixtures::stream("", fixtures::text_content({"dk;Z ds fy, vko';d gS"})));        // 11
    pdf.add("<< /Type /Pages /Parent 2 0 R /Kids [6 0 R] /Count 1 /Resources << /Font << /F1 10 0 R >> >> >>");
    auto path = dir / "fonts.pdf";
    pdf.write(path);
    auto pages = ingest::find_legacy_font_pages(path);
    ASSERT_TRUE(pages) << pages.error().render();
    EXPECT_EQ(*pages, (Pages{0, 1, 3}));
}

// A file that is not a PDF, an empty file and a missing one all have to give an error result from
// both checks, without an exception reaching the caller.
TEST(PageChecks, UnreadableFilesAreErrorsNotCrashes) {
    testsupport::TempDir dir;
    testsupport::write_text_file(dir / "notes.pdf", "These are my notes, not a PDF.\n");
    testsupport::write_text_file(dir / "empty.pdf", "");
    for (const char* name : {"notes.pdf", "empty.pdf", "missing.pdf"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(ingest::find_image_pages(dir / name));
        EXPECT_FALSE(ingest::find_legacy_font_pages(dir / name));
    }
}

TEST(RecognitionChoice, ImagePagesNeedFewWordsOrGarbledText) {
    std::vector<std::string> texts{
        "one two three four five six seven",                   // 0: image, 7 words
        "one two three four five six seven eight",             // 1: image, 8 words
        "(cid:1)(cid:2) one two three four five six seven",    // 2: image and garbled
        "A normal page of text.",                              // 3
        "(cid:1)(cid:2)",                                      // 4: garbled
    };
    // The arguments are the texts, the legacy font pages and the image pages. Page 0 has seven
    // words and is chosen, while page 1 has eight and is not. Page 2 has enough words but is
    // garbled, and page 4 is chosen for its garbled text without any image. Index 9 has no text
    // and is ignored.
    auto choice = ingest::choose_recognition_pages(texts, {}, {0, 1, 2, 9});
    EXPECT_EQ(choice.recognition, (Pages{0, 2, 4}));
    EXPECT_TRUE(choice.converted.empty());
    EXPECT_TRUE(choice.legacy_unconverted.empty());
}

// Conversion changes `texts` in place and takes a page out of the recognition list. Page 0 has an
// image and just five words, which would normally send it to recognition, but its converted text
// is kept instead.
TEST(RecognitionChoice, KrutiDevPagesConvertOrGoToHindiRecognition) {
    std::vector<std::string> texts{
        "dk;Z ds fy, vko';d gS",  // 0: detected by its text, converts, also an image page
        "12 34 56",               // 1: legacy font by the file, does not convert
        "Plain English page with enough words to be fine here.",
    };
    // Page 7 has no entry in `texts`, yet it stays in both lists because the file itself marks it
    // as legacy. That differs from an image page without text, which is dropped.
    auto choice = ingest::choose_recognition_pages(texts, {1, 7}, {0});
    EXPECT_EQ(texts[0], "कार्य के लिए आवश्यक है");
    EXPECT_EQ(texts[1], "12 34 56");
    EXPECT_EQ(choice.converted, (std::set<std::size_t>{0}));
    EXPECT_EQ(choice.legacy_unconverted, (Pages{1, 7}));
    EXPECT_EQ(choice.recognition, (Pages{1, 7}));

    // Meant to run after recognition, on pages whose text is still unreadable. It puts two
    // replacement characters in front, exactly the number is_garbled_text needs, so "12 34 56" no
    // longer passes for good text. Index 7 lies beyond the vector and is skipped.
    ingest::mark_unreadable_legacy_pages(texts, choice.legacy_unconverted);
    EXPECT_EQ(texts[1], "\uFFFD\uFFFD 12 34 56");
    EXPECT_TRUE(ingest::is_garbled_text(texts[1]));
    EXPECT_EQ(texts[0], "कार्य के लिए आवश्यक है");

    std::vector<std::string> recognised{"हिंदी पाठ"};
    ingest::mark_unreadable_legacy_pages(recognised, {0});
    EXPECT_EQ(recognised[0], "हिंदी पाठ");  // recognition gave Devanagari: no mark
}

}  // namespace
