/*
 * Checks the record of sentence clips and the path test that guards their deletion. The database
 * tests save a page script first and then attach clip paths to its sentence indexes, because the
 * listing joins a clip to its sentence text. The paths there are plain strings and no audio file
 * exists. The folder test needs no database: it builds a real directory tree with a symbolic link
 * and compares each path's verdict with a table.
 */
#include "store/tests/store_fixture.h"

namespace {

using namespace store_test;
namespace fs = std::filesystem;

// Starts each test with a two-page book that has no scripts; a test saves the ones its clips need.
class AudioCacheTest : public LibraryTest {
protected:
    void SetUp() override {
        book = import("book", {"p1", "p2"});
        page1 = must(store::find_page_id(db(), book, 1));
        page2 = must(store::find_page_id(db(), book, 2));
    }
    std::int64_t book = 0, page1 = 0, page2 = 0;
};

// A clip is keyed by page, mode, sentence index and voice. Three writes leave two rows, since the
// second af_heart path replaces the first while bf_emma gets its own row.
TEST_F(AudioCacheTest, OneClipPerSentenceAndVoice) {
    must(store::save_page_script(db(), page1, "deep", "A. B.", {"A.", "B."}));
    must(store::put_cached_audio_path(db(), page1, "deep", 1, "af_heart", "old.wav"));
    must(store::put_cached_audio_path(db(), page1, "deep", 1, "af_heart", "new.wav"));
    must(store::put_cached_audio_path(db(), page1, "deep", 1, "bf_emma", "emma.wav"));
    EXPECT_EQ(must(store::get_cached_audio_path(db(), page1, "deep", 1, "af_heart")), "new.wav");
    EXPECT_EQ(must(store::get_cached_audio_path(db(), page1, "deep", 1, "bf_emma")), "emma.wav");
    // Indexes count from 0, so sentence 0 ("A.") has no clip although sentence 1 ("B.") has two.
    EXPECT_EQ(must(store::get_cached_audio_path(db(), page1, "deep", 0, "af_heart")), std::nullopt);
    EXPECT_EQ(must(store::get_cached_audio_path(db(), page1, "exam", 1, "af_heart")), std::nullopt);
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM audio_cache"), 2);
}

TEST_F(AudioCacheTest, ListingFollowsPagesAndSentencesAndSkipsClipsWithoutASentence) {
    EXPECT_TRUE(must(store::list_book_audio(db(), book)).empty());
    // The language must be chosen before the scripts and clips are saved, because it becomes part
    // of their stored mode key: "deep" is kept as "deep@fr".
    must(store::set_book_output_language(db(), book, "fr"));
    must(store::save_page_script(db(), page2, "deep", "Un. Deux.", {"Un.", "Deux."}));
    must(store::save_page_script(db(), page1, "exam", "Trois.", {"Trois."}));
    // Clips go in against the expected order, page 2 before page 1 and index 1 before 0, so
    // insertion order cannot pass for sorting.
    must(store::put_cached_audio_path(db(), page2, "deep", 1, "v", "p2-1.wav"));
    must(store::put_cached_audio_path(db(), page2, "deep", 0, "v", "p2-0.wav"));
    must(store::put_cached_audio_path(db(), page1, "exam", 0, "v", "p1-0.wav"));
    must(store::put_cached_audio_path(db(), page1, "exam", 7, "v", "orphan.wav"));  // no sentence 7
    // A second book with a valid clip shows that the listing is limited to the book asked for.
    auto other = import("other", {"x"});
    auto other_page = must(store::find_page_id(db(), other, 1));
    must(store::save_page_script(db(), other_page, "deep", "X.", {"X."}));
    must(store::put_cached_audio_path(db(), other_page, "deep", 0, "v", "other.wav"));

    auto listed = must(store::list_book_audio(db(), book));
    // Must stop the test on a mismatch, because the loop below indexes the three expected rows by
    // the listed size.
    ASSERT_EQ(listed.size(), 3u);
    struct Expected {
        std::int64_t page;
        const char* mode;
        std::int64_t index;
        const char* path;
        const char* text;
    };
    const Expected expected[] = {
        {1, "exam@fr", 0, "p1-0.wav", "Trois."}, {2, "deep@fr", 0, "p2-0.wav", "Un."}, {2, "deep@fr", 1, "p2-1.wav", "Deux."}};
    for (std::size_t i = 0; i < listed.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(listed[i].page_ordinal, expected[i].page);
        EXPECT_EQ(listed[i].mode, expected[i].mode);
        EXPECT_EQ(listed[i].sentence_index, expected[i].index);
        EXPECT_EQ(listed[i].voice, "v");
        EXPECT_EQ(listed[i].path, expected[i].path);
        EXPECT_EQ(listed[i].sentence_text, expected[i].text);
    }
}

TEST(AudioFolderCheck, OnlyPathsThatResolveInsideTheFolderMayBeDeleted) {
    testsupport::TempDir dir;
    const fs::path audio = dir.path() / "account" / "audio";
    fs::create_directories(audio / "book-1");
    fs::create_directories(dir.path() / "account" / "audio-old");
    fs::create_directories(dir.path() / "outside");
    testsupport::write_text_file(audio / "book-1" / "0.wav", "x");
    // The link's own name lies inside the audio folder but its target does not, so comparing path
    // text without resolving links would wrongly accept "escape/0.wav".
    fs::create_directory_symlink(dir.path() / "outside", audio / "escape");

    struct Row {
        const char* name;
        fs::path path;
        bool inside;
    };
    // "audio-old" begins with the text "audio", so only a comparison by whole components rejects
    // it. "1.wav" does not exist, yet its path must still resolve.
    const Row rows[] = {
        {"clip in a subfolder", audio / "book-1" / "0.wav", true},
        {"clip not written yet", audio / "book-1" / "1.wav", true},
        {"dot segments that stay inside", audio / "book-1" / ".." / "book-1" / "0.wav", true},
        {"dot segments that leave", audio / ".." / ".." / "secret.txt", false},
        {"sibling folder sharing the name's prefix", dir.path() / "account" / "audio-old" / "0.wav", false},
        {"the folder itself", audio, false},
        {"the folder with a trailing slash", audio / "", false},
        {"a link that points outside", audio / "escape" / "0.wav", false},
        {"an unrelated absolute path", "/etc/passwd", false},
        {"an empty path", fs::path(), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(store::is_inside_folder(audio, row.path), row.inside);
    }
    // The folder may itself be given with dot segments or a trailing slash.
    EXPECT_TRUE(store::is_inside_folder(audio / "book-1" / ".." / "", audio / "book-1" / "0.wav"));
    EXPECT_FALSE(store::is_inside_folder(fs::path(), audio / "book-1" / "0.wav"));
}

}  // namespace
