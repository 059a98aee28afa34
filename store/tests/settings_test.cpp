/*
 * Checks how the store picks the language in which a book or page is narrated, and how that
 * language shapes mode keys. The fixture installs a fake detector before each test and removes it
 * afterwards; the fake reads tags from page text and records how it was called. Tests import small
 * tagged books, in places store a setting first, and compare the answers. These fall from a
 * learner's choice or a page's own tag to the book's source language, and at last to English.
 */
#include <atomic>

#include "store/tests/store_fixture.h"

namespace {

using namespace store_test;

// Language detection belongs to document ingest; these tests are about the store's rules around
// it, so a stand-in reads the language from a tag at the start of a page: "fr: ..." is a French
// page, "hin: ..." makes a document Hindi. Untagged pages are not recognised.
std::optional<std::string> tag_of(std::string_view text, std::size_t length) {
    // The first colon must stand exactly at length: "fr: b" gives "fr" for 2 but nothing for 3.
    // Without a colon, npos does not equal the length either.
    auto colon = text.find(':');
    if (colon != length) return std::nullopt;
    return std::string(text.substr(0, colon));
}

class SettingsTest : public LibraryTest {
protected:
    // Page guesses need a two-letter tag and book detection a three-letter one, so a test can set
    // them apart: "en: c" says nothing about the book, and "hin: a" leaves its own page
    // unrecognised.
    void SetUp() override {
        store::set_language_detection({
            .guess_text_language = [](std::string_view text) { return tag_of(text, 2); },
            .detect_document_language =
                [this](const std::vector<std::string>& pages) -> std::optional<std::string> {
                pages_sampled = pages.size();
                ++detections;
                for (const auto& page : pages)
                    if (auto tag = tag_of(page, 3)) return tag;
                return std::nullopt;
            },
        });
    }
    // The installed lambda captures this fixture, so it must go before the fixture is destroyed.
    void TearDown() override { store::set_language_detection({}); }
    std::string narration(std::int64_t id) { return must(store::get_book_narration_language(db(), id)); }

    std::size_t pages_sampled = 0;
    int detections = 0;
};

TEST_F(SettingsTest, SettingsAreWrittenAndOverwritten) {
    EXPECT_EQ(setting("voice"), std::nullopt);
    must(store::put_setting(db(), "voice", "af_heart"));
    must(store::put_setting(db(), "voice", "bf_emma"));
    EXPECT_EQ(setting("voice"), "bf_emma");
    // A stored empty value reads back as "", distinct from the nullopt of a key that was not
    // written.
    must(store::put_setting(db(), "empty", ""));
    EXPECT_EQ(setting("empty"), "");
}

TEST_F(SettingsTest, TheLearnersLanguageChoiceWinsOverTheDocument) {
    auto id = import("hindi", {"hin: पृष्ठ"});
    EXPECT_EQ(must(store::get_book_output_language(db(), id)), "auto");
    EXPECT_EQ(narration(id), "hi");
    must(store::set_book_output_language(db(), id, "fr"));
    EXPECT_EQ(must(store::get_book_output_language(db(), id)), "fr");
    EXPECT_EQ(narration(id), "fr");
    EXPECT_EQ(must(store::get_page_narration_language(db(), id, 1)), "fr");

    for (const char* refused : {"EN", "de", ""}) {
        SCOPED_TRACE(refused);
        auto result = store::set_book_output_language(db(), id, refused);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "Unsupported narration language");
    }
    // One book was imported, so id + 1 names none; "en" passes the language check, which leaves
    // the book as the fault.
    auto unknown = store::set_book_output_language(db(), id + 1, "en");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "Book not found");
    EXPECT_EQ(must(store::get_book_output_language(db(), id)), "fr");
}

TEST_F(SettingsTest, TheSourceLanguageMapsToANarrationLanguage) {
    struct Row {
        const char* stored;
        const char* narration;
    };
    // Both code lengths map alike, and what is not Hindi, Spanish or French, here "deu" and the
    // empty value, falls back to English.
    const Row rows[] = {{"hin", "hi"}, {"hi", "hi"}, {"spa", "es"}, {"es", "es"}, {"fra", "fr"},
                        {"fr", "fr"},  {"eng", "en"}, {"deu", "en"}, {"", "en"}};
    auto id = import("book");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.stored);
        must(store::put_setting(db(), "book_source_language_" + std::to_string(id), row.stored));
        EXPECT_EQ(narration(id), row.narration);
    }
    EXPECT_EQ(detections, 0) << "a stored source language is never detected again";
}

TEST_F(SettingsTest, DetectionRunsOnTheFirstFortyPagesAndIsRememberedOnlyWhenItAnswers) {
    auto silent = import("silent", {"no tag", "none here"});
    EXPECT_EQ(must(store::get_book_source_language(db(), silent)), std::nullopt);
    EXPECT_EQ(narration(silent), "en");
    EXPECT_EQ(setting("book_source_language_" + std::to_string(silent)), std::nullopt);
    EXPECT_EQ(detections, 2) << "detection runs again while it finds nothing";

    std::vector<std::string> pages(60, "untagged");
    pages[45] = "spa: tarde";  // beyond the sample
    auto long_book = import("long", pages);
    EXPECT_EQ(narration(long_book), "en");
    EXPECT_EQ(pages_sampled, 40u);

    // Index 39 is page 40, the last one sampled, so "deu" is found, while the tag at index 45
    // still goes unseen.
    pages[39] = "deu: Seite";
    auto german = import("german", pages);
    EXPECT_EQ(must(store::get_book_source_language(db(), german)), "deu");
    EXPECT_EQ(setting("book_source_language_" + std::to_string(german)), "deu");
    EXPECT_EQ(narration(german), "en");
}

TEST_F(SettingsTest, APageNarratesInItsOwnLanguageElseItsNearestNeighbours) {
    struct Row {
        const char* name;
        std::vector<std::string> pages;
        std::int64_t ordinal;
        const char* expected;
    };
    // Rows probe a search up to three pages back, then three ahead: from page 5 it reaches pages 2
    // to 8, so the tags on 1 and 9 are missed. In the third row page 1 beats page 4, though page 4
    // is closer.
    const Row rows[] = {
        {"a French page in an English book", {"eng: a", "fr: b", "en: c"}, 2, "fr"},
        {"the nearest page before wins", {"es: a", "fr: b", "short", "en: d"}, 3, "fr"},
        {"before is tried before after", {"es: a", "short", "short", "en: d"}, 3, "es"},
        {"then the nearest after", {"short", "short", "short", "hi: d", "es: e"}, 1, "hi"},
        {"three pages each way at most", {"fr: a", "x", "x", "x", "x", "x", "x", "x", "es: i"}, 5, "en"},
        {"then the book's language", {"hin: a", "x", "x", "x", "x", "x", "x", "x"}, 8, "hi"},
        {"a page the book does not have", {"fr: a", "es: b"}, 3, "es"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto id = import(row.name, row.pages);
        EXPECT_EQ(must(store::get_page_narration_language(db(), id, row.ordinal)), row.expected);
    }
}

TEST_F(SettingsTest, ModeKeysCarryTheLanguageExceptForEnglish) {
    auto hindi = import("hindi", {"hin: a"});
    auto english = import("english", {"plain"});
    struct Row {
        const char* name;
        std::int64_t book;
        const char* mode;
        const char* key;
    };
    // A suffix already on the key outranks the book's language, and English is written as no
    // suffix at all, so "deep@en" becomes "deep" even for a Hindi book.
    const Row rows[] = {
        {"a Hindi book", hindi, "deep", "deep@hi"},
        {"an English book", english, "deep", "deep"},
        {"a qualified key stays", english, "deep@fr", "deep@fr"},
        {"the English suffix goes", hindi, "deep@en", "deep"},
        {"the English suffix alone", hindi, "@en", ""},
        {"a short key with an at sign stays", english, "@e", "@e"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(must(store::qualify_key_for_book(db(), row.book, row.mode)), row.key);
    }

    auto mixed = import("mixed", {"en: a", "fr: b"});
    auto french_page = must(store::find_page_id(db(), mixed, 2));
    EXPECT_EQ(must(store::qualify_key_for_page(db(), french_page, "deep")), "deep@fr");
    // Relies on page 1 having been inserted just before page 2, so that its id is one lower.
    EXPECT_EQ(must(store::qualify_key_for_page(db(), french_page - 1, "deep")), "deep");
    EXPECT_EQ(must(store::qualify_key_for_page(db(), french_page, "deep@en")), "deep");
    EXPECT_EQ(must(store::qualify_key_for_page(db(), 999999, "deep")), "deep");
}

TEST_F(SettingsTest, WithoutDetectionBooksNarrateInEnglish) {
    // Replaces the fake from SetUp with empty functions, which the store must take as having no
    // detection: the "fr" tag then goes unread.
    store::set_language_detection({});
    auto id = import("french", {"fr: page"});
    EXPECT_EQ(narration(id), "en");
    EXPECT_EQ(must(store::get_page_narration_language(db(), id, 1)), "en");
}

}  // namespace
