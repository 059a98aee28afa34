/*
 * Checks how a file on disk becomes a titled document with pages and sections, or an error with a
 * message and a list of causes. The loader tests write their input into a temporary directory,
 * pass the path to load_document and assert success or failure before they look inside the result.
 * The decoding test needs no disk and compares raw bytes with the expected UTF-8 text, row by row.
 * Both groups use utf16 to build input whose byte order does not depend on the machine.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "ingest/ingest.h"
#include "fixtures.h"
#include "testsupport/testsupport.h"

using namespace ingest;
using namespace std::literals;

namespace {

const std::string unsupported = "Unsupported file type. Choose a PDF, TXT, or Markdown (MD) file.";

// Splits each UTF-16 code unit into two bytes by shifting, so a character outside the 16-bit range
// comes out as its two surrogates, and an unpaired surrogate passes through unchecked.
std::string utf16(std::u16string_view text, bool little_endian, bool mark) {
    std::string out;
    if (mark) out += little_endian ? "\xFF\xFE" : "\xFE\xFF";
    for (char16_t u : text) {
        char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
        // The braces build a two-character string, so a zero byte is kept: 'H' gives 48 00 in
        // little-endian order and 00 48 in big-endian order.
        out += little_endian ? std::string{lo, hi} : std::string{hi, lo};
    }
    return out;
}

}  // namespace

// Only the last extension is cut off and its case does not matter: "book.tar.md" keeps "book.tar"
// and "..md" keeps ".". Blanks in the stem stay in the title.
TEST(DocumentLoader, ExtensionChoosesTheImportAndTheStemIsTheTitle) {
    testsupport::TempDir dir;
    struct Row {
        const char* name;
        std::string title;
    };
    for (const Row& row : {Row{"Notes.TXT", "Notes"}, Row{"book.tar.md", "book.tar"}, Row{"a_b.Markdown", "a_b"},
                           Row{" spaced .text", " spaced "}, Row{"..md", "."}}) {
        SCOPED_TRACE(row.name);
        testsupport::write_text_file(dir / row.name, "Some words here");
        auto doc = load_document(dir / row.name);
        ASSERT_TRUE(doc) << doc.error().render();
        EXPECT_EQ(doc->title, row.title);
        ASSERT_EQ(doc->pages.size(), 1u);
        EXPECT_EQ(doc->pages[0].text, "Some words here");
    }
}

TEST(DocumentLoader, UnsupportedNamesAreRefusedWithoutOpening) {
    testsupport::TempDir dir;
    // Existing files with these names hold text that would import; missing ones would fail to open.
    for (const char* name : {".md", "README", "notes.", "chapter.docx", "scan.png", "missing.docx", "book.md.bak", "x.mdx"}) {
        SCOPED_TRACE(name);
        // This one name stays without a file. The refusal must come from the extension alone,
        // since an attempt to open it would give a "reading file" message instead.
        if (std::string_view(name) != "missing.docx") testsupport::write_text_file(dir / name, "Some words here");
        auto doc = load_document(dir / name);
        ASSERT_FALSE(doc);
        EXPECT_EQ(doc.error().message, unsupported);
        EXPECT_TRUE(doc.error().causes.empty());
    }
    // An extension that is not valid text counts as none.
    auto doc = load_document(dir / "name.t\xFFxt");
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().message, unsupported);
}

TEST(DocumentLoader, ReadFailuresNameThePath) {
    testsupport::TempDir dir;
    auto path = dir / "missing.txt";
    auto doc = load_document(path);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().message, "reading file " + path.string());
    ASSERT_EQ(doc.error().causes.size(), 1u);
    // The system's reason is a separate cause, so the message itself holds just the action and the
    // path.
    EXPECT_EQ(doc.error().causes[0], "No such file or directory");

    // A folder, or a FIFO that would block a plain open, is refused before any read.
    std::filesystem::create_directory(dir / "folder.txt");
    // A plain open for reading waits until some process opens the other end. Nothing here does, so
    // a loader that opened the pipe that way would hang the test rather than fail it.
    ASSERT_EQ(::mkfifo((dir / "pipe.md").c_str(), 0600), 0);
    for (const char* name : {"folder.txt", "pipe.md"}) {
        SCOPED_TRACE(name);
        doc = load_document(dir / name);
        ASSERT_FALSE(doc);
        EXPECT_EQ(doc.error().message, "reading file " + (dir / name).string());
        EXPECT_EQ(doc.error().causes, std::vector<std::string>{"Not a regular file"});
    }
}

TEST(DocumentLoader, OversizedTextFileIsRefused) {
    testsupport::TempDir dir;
    auto path = dir / "huge.txt";
    {
        // Sparse: the size is there without writing 64 MB.
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
        // 64 << 20 is 67108864, so the file is one byte over 64 MB. The stream is closed first,
        // and the resize then extends the empty file.
        std::filesystem::resize_file(path, (64u << 20) + 1);
    }
    auto doc = load_document(path);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().message, "This text file is too large to import. Choose a file smaller than 64 MB.");
}

TEST(DocumentLoader, FileNameThatIsNotTextGetsTheFallbackTitle) {
    testsupport::TempDir dir;
    // A lone E9 byte is é in Latin-1 but is not valid UTF-8, so the stem cannot serve as a title.
    // The file itself must still open and import.
    auto path = dir / "caf\xE9 notes.txt";
    testsupport::write_text_file(path, "Some words here");
    auto doc = load_document(path);
    ASSERT_TRUE(doc) << doc.error().render();
    EXPECT_EQ(doc->title, "Document");

    auto missing = load_document(dir / "gone\xE9.txt");
    ASSERT_FALSE(missing);
    // An error message has to be valid text even when the path is not: the one bad byte becomes
    // one U+FFFD and the rest of the path stays readable.
    EXPECT_EQ(missing.error().message, "reading file " + (dir / "gone").string() + "\uFFFD.txt");
}

TEST(DocumentLoader, EmptyTextFileFailsAsEmpty) {
    testsupport::TempDir dir;
    // The file has bytes, but all of them are whitespace, which counts as empty too.
    testsupport::write_text_file(dir / "blank.txt", " \n\r\n\t");
    auto doc = load_document(dir / "blank.txt");
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().message, "The text file is empty.");
}

TEST(TextDecoding, EncodingsAndByteOrderMarks) {
    struct Row {
        const char* name;
        std::string bytes;
        std::string text;
    };
    // Expected strings that contain zero bytes carry the s suffix, because a plain literal would
    // end at the first zero. In the unpaired surrogate row the bytes are FF FE 41 00 00 D8 42 00.
    // They are read as UTF-8 with replacements, so FF, FE and D8 each give U+FFFD while the zeros
    // stay.
    const Row rows[] = {
        {"utf-8 unchanged", "caf\xC3\xA9 \xE0\xA4\xAA\xE0\xA4\xBE\xE0\xA4\xA0", "café पाठ"},
        {"utf-8 mark kept", "\xEF\xBB\xBFHi", "\uFEFFHi"},
        {"utf-16le with mark", utf16(u"Héllo पाठ 😀", true, true), "Héllo पाठ 😀"},
        {"utf-16be with mark", utf16(u"Héllo पाठ 😀", false, true), "Héllo पाठ 😀"},
        {"utf-16le odd byte dropped", utf16(u"Hi", true, true) + "\x41", "Hi"},
        {"utf-16be odd byte dropped", utf16(u"Hi", false, true) + "\x00"s, "Hi"},
        // Without a mark, UTF-16 is not UTF-8, so its bytes are read one by one.
        {"utf-16 without mark", utf16(u"H\u00E9", true, false), "H\0\u00E9\0"s},
        // With a mark the file says it is UTF-16: damaged, it keeps replacement characters.
        {"utf-16le unpaired surrogate", utf16(u"A\xD800" u"B", true, true), "\uFFFD\uFFFDA\0\0\uFFFDB\0"s},
        {"single byte", "\xFF", "\u00FF"},
        {"latin-1", "caf\xE9", "caf\u00E9"},
        {"windows-1252 punctuation", "Caf\xE9 na\xEFve r\xE9sum\xE9 \x96 \x93rivi\xE8re\x94 \xE0 la mer \x80\x85\x99",
         "Café naïve résumé – “rivière” à la mer €…™"},
        // The five bytes Windows-1252 leaves undefined keep their Latin-1 control characters.
        {"windows-1252 undefined bytes", "\x81\x8D\x8F\x90\x9D!", "\u0081\u008D\u008F\u0090\u009D!"},
        // One stray byte makes the whole file single bytes, its UTF-8 pairs included.
        {"utf-8 with one stray byte", "caf\xC3\xA9 and caf\xE9", "caf\u00C3\u00A9 and caf\u00E9"},
        {"utf-8 mark with one stray byte", "\xEF\xBB\xBF" "caf\xE9", "\u00EF\u00BB\u00BF" "caf\u00E9"},
        {"empty", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(decode_text_file(row.bytes), row.text);
    }
    // The sv suffix keeps the zero bytes. Three bytes make one code unit, and the odd last byte is
    // dropped.
    EXPECT_EQ(decode_utf16le("\x41\x00\x42"sv), u"A");
    EXPECT_EQ(decode_utf16be("\x00\x41\x00"sv), u"A");
    EXPECT_EQ(decode_utf16le(""), u"");
}

TEST(DocumentLoader, Utf16FilesImport) {
    testsupport::TempDir dir;
    // The extra 0A is a single byte, not a UTF-16 line break, so the file has an odd length and
    // must still decode as if the byte were absent.
    testsupport::write_text_file(dir / "le.txt", utf16(u"Chapter 1 Light\nwaves bend", true, true) + "\x0A");
    testsupport::write_text_file(dir / "be.md", utf16(u"Chapter 1 Light\nwaves bend", false, true));
    testsupport::write_text_file(dir / "bom.txt", "\xEF\xBB\xBFwaves bend");
    for (const char* name : {"le.txt", "be.md"}) {
        SCOPED_TRACE(name);
        auto doc = load_document(dir / name);
        ASSERT_TRUE(doc) << doc.error().render();
        EXPECT_EQ(doc->pages, (std::vector<ImportedPage>{{"Chapter 1 Light waves bend", 1}}));
        // The title ends where the first line ended, although the page text above has that line
        // break turned into a space. Headings therefore depend on the lines as they stood before
        // joining.
        EXPECT_EQ(doc->sections, (std::vector<BookSection>{{"chapter", "Chapter 1 Light", 1, 1}}));
    }
    auto doc = load_document(dir / "bom.txt");
    ASSERT_TRUE(doc);
    // Unlike the UTF-16 mark, the UTF-8 mark survives the import as U+FEFF at the start of the
    // page.
    EXPECT_EQ(doc->pages[0].text, "\uFEFFwaves bend");
}

TEST(DocumentLoader, AWindows1252FileImportsIntact) {
    testsupport::TempDir dir;
    testsupport::write_text_file(dir / "notes.txt", "Caf\xE9 na\xEFve r\xE9sum\xE9 \x96 \x93rivi\xE8re\x94 \xE0 la mer\r\n");
    auto doc = load_document(dir / "notes.txt");
    ASSERT_TRUE(doc) << doc.error().render();
    // The closing line break leaves no trailing blank in the page text.
    EXPECT_EQ(doc->pages, (std::vector<ImportedPage>{{"Café naïve résumé – “rivière” à la mer", 1}}));
}
