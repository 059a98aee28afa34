/*
 * Tests carrying a book from one library to another: a snapshot is exported from one database and
 * merged into one that is empty or already holds the book. Export leaves out unusable scripts;
 * merge checks the whole snapshot first, then writes the book's data, and after that the scripts
 * in batches. Books are matched by the hash of their source and pages by ordinal, as row ids can
 * differ between libraries. Settings keys contain those ids, so tests look them up first. Where a
 * state needs exact times or broken data, rows are written by SQL directly.
 */
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "store/snapshot.h"
#include "store/tests/store_fixture.h"

namespace {

using namespace store_test;

class SnapshotTest : public LibraryTest {
protected:
    std::int64_t count(const std::string& sql) { return query_int(db(), sql); }
    std::string str(std::int64_t id) { return std::to_string(id); }

    // A script row with the given time (NULL when empty) and revision setting.
    void put_script(std::int64_t page_id, const std::string& mode, const std::string& text,
                    const std::vector<std::string>& sentences, const std::string& updated_at,
                    std::optional<int> revision) {
        // Values go into the SQL unescaped, so none may contain a single quote. Writing the row
        // here instead of through save_page_script lets a test choose the time.
        exec(db(), "INSERT INTO script VALUES (" + str(page_id) + ",'" + mode + "','" + text + "'," +
                       (updated_at.empty() ? "NULL" : "'" + updated_at + "'") + ")");
        for (std::size_t i = 0; i < sentences.size(); ++i)
            exec(db(), "INSERT INTO script_sentence VALUES (" + str(page_id) + ",'" + mode + "'," +
                           std::to_string(i) + ",'" + sentences[i] + "')");
        // With nullopt no setting is written, which export reports as revision 0.
        if (revision)
            must(store::put_setting(db(), "teaching_revision_" + str(page_id) + "_" + mode, std::to_string(*revision)));
    }

    store::SyncBook exported(std::int64_t book_id) { return must(store::export_book_snapshot(db(), book_id)); }

    // A valid snapshot of a three-page book that is not in the library.
    static store::SyncBook snapshot() {
        store::SyncBook book;
        // The hash of this very text: the test that checks the source file writes the same text
        // into it, so the two agree.
        book.source_sha256 = base::sha256_hex(std::string("a book from another device"));
        book.title = "Remote";
        book.category = "Biology";
        book.format = "pdf";
        book.pages = {{1, "one"}, {2, "two"}, {3, "three"}};
        return book;
    }
    // Builds a path only. The plain merge records it without needing the file to exist.
    std::filesystem::path source() const { return dir / "downloaded_sources" / "remote.pdf"; }
    std::int64_t merge(const store::SyncBook& book) { return must(store::merge_book_snapshot(db(), book, source())); }
};

TEST_F(SnapshotTest, ExportMergeAndExportAgainGiveTheSameBytes) {
    const auto book = import("source of the rich book", {"Page one", "Page two", "Page three"},
                             {{"chapter", "One", 1, 3}, {"lesson", "First", 1, 2}, {"lesson", "Second", 3, 3}});
    const auto p1 = must(store::find_page_id(db(), book, 1)), p2 = must(store::find_page_id(db(), book, 2));
    must(store::set_book_mode(db(), book, "deep"));
    must(store::set_book_overview(db(), book, "An overview, with \"quotes\"\n"));
    must(store::put_setting(db(), "full_document_overview_v3_" + str(book), "1"));
    must(store::put_setting(db(), "book_source_language_" + str(book), "eng"));
    must(store::save_page_script(db(), p1, "deep@en", "Deep script.", {"Deep one.", "Deep two."}));
    must(store::save_page_script(db(), p1, "deep@fr", "Script profond.", {"Un."}));
    // The fraction in this time has to survive the trip, and the story has no revision setting, so
    // it travels with revision 0.
    put_script(p2, "story_retelling_v2", "A story.", {"Once."}, "2024-03-01 10:00:00.250", std::nullopt);
    must(store::put_setting(db(), "teaching_source_end_" + str(p2) + "_story_retelling_v2", "3"));
    must(store::save_position(db(), book, 2, 1));
    must(store::mark_page_narrated(db(), book, 1, 2));
    must(store::add_study_log(db(), book, 1, 2, "Read the first lesson"));
    exec(db(), "INSERT INTO study_log(book_id,category,start_page,end_page,summary,completed_at) VALUES (" + str(book) +
                   ",'Uncategorized',3,3,'tab\tand é','2024-05-06 07:08:09')");

    const std::string first = store::serialize_sync_book(exported(book));
    auto received = store::read_sync_book(nlohmann::json::parse(first));
    ASSERT_TRUE(received) << received.error().render();
    EXPECT_EQ(received->scripts.size(), 3u);

    // Closing comes before the rename so that later calls to db() do not go on using the moved
    // file; the merge then starts from an empty library.
    close_db();
    std::filesystem::rename(db_path().parent_path(), dir / "first-device");
    const auto merged = merge(*received);
    const std::string second = store::serialize_sync_book(exported(merged));
    EXPECT_EQ(second, first);
    EXPECT_EQ(base::sha256_hex(second), base::sha256_hex(first));
    EXPECT_EQ(must(store::get_book_source_path(db(), merged)), source().string());
}

TEST_F(SnapshotTest, ExportLeavesOutAndDeletesUnusableScripts) {
    const auto book = import("scripts", {"a", "b", "c"});
    const auto p1 = must(store::find_page_id(db(), book, 1)), p2 = must(store::find_page_id(db(), book, 2));
    // Revision 10 is enough for plain, but its placeholder text rules it out; deep fails at 9.
    // live_tutor_v1 passes with 8 and story_retelling_v2 with no revision, so the required
    // revision depends on the mode.
    put_script(p1, "plain", "There is no readable text on this page.", {"x"}, "2024-01-01 00:00:00", 10);
    put_script(p1, "deep", "Outdated.", {"x"}, "2024-01-01 00:00:00", 9);
    put_script(p1, "live_tutor_v1", "Tutor.", {"t"}, "2024-01-01 00:00:00", 8);
    put_script(p2, "story_retelling_v2", "Story.", {"s"}, "", std::nullopt);
    put_script(p2, "casual", "Casual.", {"c"}, "", 10);

    const auto snapshot = exported(book);
    // Scripts come by page and then by mode, so casual precedes story_retelling_v2 on page 2
    // although it was inserted later.
    ASSERT_EQ(snapshot.scripts.size(), 3u);
    EXPECT_EQ(snapshot.scripts[0].mode, "live_tutor_v1");
    EXPECT_EQ(snapshot.scripts[0].teaching_revision, 8u);
    EXPECT_EQ(snapshot.scripts[0].sentences, std::vector<std::string>{"t"});
    EXPECT_EQ(snapshot.scripts[1].mode, "casual");
    // A script without a time is exported with the epoch, so a copy with a real date counts as
    // newer.
    EXPECT_EQ(snapshot.scripts[1].updated_at, "1970-01-01 00:00:00");
    EXPECT_EQ(snapshot.scripts[2].mode, "story_retelling_v2");
    EXPECT_EQ(snapshot.scripts[2].teaching_revision, 0u);
    EXPECT_EQ(snapshot.scripts[2].language_preference, "auto");
    EXPECT_EQ(count("SELECT COUNT(*) FROM script WHERE mode IN ('plain','deep')"), 0);
    // Export also deletes from the library: of the three sentences on page 1 only the tutor's is
    // left.
    EXPECT_EQ(count("SELECT COUNT(*) FROM script_sentence WHERE page_id=" + str(p1)), 1);
}

TEST_F(SnapshotTest, ExportReadsTheSourceEndOnlyFromADecimalInteger) {
    const auto book = import("source end", {"a", "b", "c", "d", "e", "f"});
    // An optional sign and digits must make up the whole value: "+7" gives 7, while "4x" and "+-2"
    // give nothing rather than a partial number.
    const struct {
        std::optional<std::string> setting;
        std::optional<std::int64_t> source_end;
    } cases[] = {{"12", 12}, {"+7", 7}, {"-3", -3}, {"abc", std::nullopt}, {"4x", std::nullopt},
                 {"", std::nullopt}, {"+-2", std::nullopt}, {std::nullopt, std::nullopt}};
    std::int64_t ordinal = 1;
    for (const auto& row : cases) {
        // Visits pages 2 to 6, then 1, then 2 and 3 again: eight cases over six pages.
        const auto page = must(store::find_page_id(db(), book, ordinal++ % 6 + 1));
        // Needed because pages repeat: the last case, with no setting, lands on page 3, where the
        // "+7" of the second case would otherwise still be read. It also keeps one script per
        // export.
        exec(db(), "DELETE FROM script; DELETE FROM setting WHERE key GLOB 'teaching_source_end_*'");
        put_script(page, "story_retelling_v2", "Story.", {"s"}, "", std::nullopt);
        if (row.setting) must(store::put_setting(db(), "teaching_source_end_" + str(page) + "_story_retelling_v2", *row.setting));
        SCOPED_TRACE(row.setting.value_or("(none)"));
        const auto snapshot = exported(book);
        ASSERT_EQ(snapshot.scripts.size(), 1u);
        EXPECT_EQ(snapshot.scripts[0].source_end, row.source_end);
    }
}

TEST_F(SnapshotTest, ExportOfBookFieldsPositionAndHistory) {
    const auto book = import("fields", {"a", "b"});
    must(store::put_setting(db(), "full_document_overview_v3_" + str(book), "1"));
    auto bare = exported(book);
    EXPECT_FALSE(bare.overview_cached) << "no overview, whatever the marker says";
    EXPECT_EQ(bare.position, std::nullopt);
    EXPECT_TRUE(bare.narrated_pages.empty());
    // A book without a choice exports "auto", while a source language or mode that was not set
    // stays null.
    EXPECT_EQ(bare.output_language, "auto");
    EXPECT_EQ(bare.source_language, std::nullopt);
    EXPECT_EQ(bare.mode, std::nullopt);

    // Two identical rows are both exported; equal fields give equal ids, so an id does not tell
    // them apart.
    for (int i = 0; i < 2; ++i)
        exec(db(), "INSERT INTO study_log(book_id,category,start_page,end_page,summary,completed_at) VALUES (" +
                       str(book) + ",'Maths',1,2,'Same','2024-02-03 04:05:06.789')");
    const auto history = exported(book).history;
    ASSERT_EQ(history.size(), 2u);
    // The stored fraction is dropped, and the space becomes T with a Z at the end.
    EXPECT_EQ(history[0].completed_at, "2024-02-03T04:05:06Z");
    EXPECT_EQ(history[0].id, history[1].id);
    // The id hashes category, pages, summary and time joined by \x1f, without the book's id. The
    // literals are split so that a digit after \x1f is not read as part of the hex escape.
    EXPECT_EQ(history[0].id, base::sha256_hex(std::string("Maths\x1f" "1\x1f" "2\x1fSame\x1f" "2024-02-03T04:05:06Z")));
}

TEST_F(SnapshotTest, ExportFailuresNameTheBook) {
    const auto book = import("failures", {"a", "b"});
    // An empty setup means asking for book + 1, which does not exist. Byte ff cannot occur in
    // UTF-8. Where the title is readable the message gives it; where the title is the broken part,
    // only the id can be named.
    const struct {
        const char* name;
        std::string setup;
        std::string message;
    } cases[] = {
        {"missing book", "", "book is missing or has no source fingerprint"},
        {"no fingerprint", "UPDATE book SET source_sha256=NULL", "book is missing or has no source fingerprint"},
        {"invalid UTF-8 in a page", "UPDATE page SET text=CAST(x'41ff' AS TEXT) WHERE ordinal=2",
         "Could not export the book \"Book\" (book " + str(book) + "): part of its stored text cannot be read."},
        {"invalid UTF-8 in a section title",
         "INSERT INTO book_section VALUES (" + str(book) + ",0,'lesson',CAST(x'ff' AS TEXT),1,1)",
         "Could not export the book \"Book\" (book " + str(book) + "): part of its stored text cannot be read."},
        {"invalid UTF-8 in the title", "UPDATE book SET title=CAST(x'ff' AS TEXT)",
         "Could not export book " + str(book) + ": part of its stored text cannot be read."},
        {"an unreadable history time",
         "INSERT INTO study_log(book_id,category,start_page,end_page,summary,completed_at) VALUES (" + str(book) +
             ",'c',1,1,'s','yesterday')",
         "Could not export the book \"Book\" (book " + str(book) + "): part of its stored text cannot be read."},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Each case breaks the library inside a savepoint. ROLLBACK TO undoes the changes but
        // leaves the savepoint open, hence the RELEASE; both run before the assertions, so a
        // failing one cannot leave it open.
        exec(db(), "SAVEPOINT arranged");
        if (!row.setup.empty()) exec(db(), row.setup);
        auto result = store::export_book_snapshot(db(), row.setup.empty() ? book + 1 : book);
        exec(db(), "ROLLBACK TO arranged; RELEASE arranged");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, row.message);
        EXPECT_FALSE(result.error().causes.empty());
    }
}

TEST_F(SnapshotTest, MergeChecksTheSnapshotInOrderAndWritesNothingOnFailure) {
    // Row i breaks its own check and every later one, so its message shows that it comes first.
    struct Fault {
        const char* message;
        std::function<void(store::SyncBook&, std::filesystem::path&)> apply;
    };
    // The bad time is put in front of the history entry with the bad range, and the range is still
    // reported first, so the ranges of the whole history are checked before a time is. A new check
    // needs its row at the matching place in this list.
    const std::vector<Fault> faults = {
        {"invalid source fingerprint", [](auto& b, auto&) { b.source_sha256 = "../../etc/passwd"; }},
        {"unsupported source format", [](auto& b, auto&) { b.format = "PDF"; }},
        {"book has no pages", [](auto& b, auto&) { b.pages.clear(); }},
        {"book pages are incomplete or out of order",
         [](auto& b, auto&) {
             // When an earlier row has cleared the pages, there is no third one to renumber.
             if (b.pages.size() == 3) b.pages[2].ordinal = 4;
         }},
        {"invalid section range", [](auto& b, auto&) { b.sections.push_back({"lesson", "x", 2, 4}); }},
        {"invalid script page or mode",
         [](auto& b, auto&) { b.scripts.push_back({std::nullopt, 0, std::nullopt, 4, "plain", "t", {"s"}, ""}); }},
        {"invalid reading position", [](auto& b, auto&) { b.position = store::SyncPosition{0, 0, ""}; }},
        {"invalid history range", [](auto& b, auto&) { b.history.push_back({"i", "c", 0, 1, "s", "2024-01-01"}); }},
        {"invalid history time",
         [](auto& b, auto&) { b.history.insert(b.history.begin(), {"i", "c", 1, 1, "s", "not a time"}); }},
        {"invalid narrated page", [](auto& b, auto&) { b.narrated_pages.push_back(4); }},
        {"source path is not valid UTF-8", [](auto&, auto& path) { path = "/tmp/\xff.pdf"; }},
    };
    for (std::size_t i = 0; i < faults.size(); ++i) {
        SCOPED_TRACE(faults[i].message);
        auto book = snapshot();
        std::filesystem::path path = source();
        // For i = 9, the narrated page and the path are both bad, and the message must name the
        // page.
        for (std::size_t j = i; j < faults.size(); ++j) faults[j].apply(book, path);
        auto result = store::merge_book_snapshot(db(), book, path);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().render(), faults[i].message);
    }
    // Each fault stands alone on a valid snapshot, close to a limit: 63 hex digits instead of 64,
    // an empty mode, sentence -1, page 0, or a section whose ends are both real pages but run from
    // 3 to 2.
    const struct {
        const char* name;
        std::function<void(store::SyncBook&)> apply;
        const char* message;
    } single[] = {
        {"a short fingerprint", [](auto& b) { b.source_sha256.pop_back(); }, "invalid source fingerprint"},
        {"an empty script mode",
         [](auto& b) { b.scripts.push_back({std::nullopt, 0, std::nullopt, 1, "", "t", {"s"}, ""}); },
         "invalid script page or mode"},
        {"a negative sentence index", [](auto& b) { b.position = store::SyncPosition{1, -1, ""}; },
         "invalid reading position"},
        {"a section ending before it starts", [](auto& b) { b.sections.push_back({"lesson", "x", 3, 2}); },
         "invalid section range"},
        {"a narrated page 0", [](auto& b) { b.narrated_pages.push_back(0); }, "invalid narrated page"},
    };
    for (const auto& row : single) {
        SCOPED_TRACE(row.name);
        auto book = snapshot();
        row.apply(book);
        auto result = store::merge_book_snapshot(db(), book, source());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().render(), row.message);
    }
    // Counts cannot be negative, so a sum of 0 means both tables are still empty after the failed
    // merges above.
    EXPECT_EQ(count("SELECT (SELECT COUNT(*) FROM book)+(SELECT COUNT(*) FROM setting)"), 0);
}

TEST_F(SnapshotTest, MergeCreatesTheBookOnceAndAcceptsUpperCaseFingerprints) {
    auto book = snapshot();
    // The cast to unsigned char is required: toupper is undefined for negative values other than
    // EOF, and a plain char may hold them.
    for (auto& c : book.source_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    book.mode = "exam";
    book.output_language = "auto";
    book.source_language = "deu";
    book.overview = "Overview";
    book.overview_cached = true;
    book.sections = {{"lesson", "L", 1, 3}};
    book.position = store::SyncPosition{2, 4, "2024-01-01 00:00:00"};
    book.narrated_pages = {1, 3};
    book.history = {{"ignored", "Biology", 1, 2, "Done", "2024-01-01T10:00:00Z"}};
    book.scripts = {{"auto", 10, 3, 2, "exam", "Exam script.", {"Q1.", "Q2."}, "2024-01-01 00:00:00"}};

    const auto id = merge(book);
    EXPECT_EQ(must(store::find_book_by_source_hash(db(), book.source_sha256)), id);
    const auto summary = *must(store::get_book_summary(db(), id));
    EXPECT_EQ(summary.title, "Remote");
    EXPECT_EQ(summary.category, "Biology");
    EXPECT_EQ(summary.mode, "exam");
    EXPECT_EQ(summary.overview, "Overview");
    EXPECT_EQ(summary.source_path, source().string());
    EXPECT_EQ(setting("book_output_language_" + str(id)), "auto");
    EXPECT_EQ(setting("book_source_language_" + str(id)), "deu");
    EXPECT_EQ(setting("full_document_overview_v3_" + str(id)), "1");
    const auto page = must(store::find_page_id(db(), id, 2));
    EXPECT_EQ(setting("teaching_revision_" + str(page) + "_exam"), "10");
    EXPECT_EQ(setting("teaching_source_end_" + str(page) + "_exam"), "3");
    EXPECT_EQ(setting("study_content_prompt_v3_" + str(page) + "_exam"), "1");

    const std::string before = store::serialize_sync_book(exported(id));
    // Packs four counts into one number, here 1 log, 2 narrated pages, 2 sentences and 1 book:
    // 1221. The weights keep them apart while each of the last three counts stays below ten.
    const auto rows = count("SELECT (SELECT COUNT(*) FROM study_log)*1000+(SELECT COUNT(*) FROM narrated_page)*100+"
                            "(SELECT COUNT(*) FROM script_sentence)*10+(SELECT COUNT(*) FROM book)");
    EXPECT_EQ(merge(book), id);
    EXPECT_EQ(store::serialize_sync_book(exported(id)), before);
    EXPECT_EQ(count("SELECT (SELECT COUNT(*) FROM study_log)*1000+(SELECT COUNT(*) FROM narrated_page)*100+"
                    "(SELECT COUNT(*) FROM script_sentence)*10+(SELECT COUNT(*) FROM book)"),
              rows);
}

TEST_F(SnapshotTest, MergeKeepsLocalDataWhereTheRulesSaySo) {
    // Page 2 holds only spaces, which the merge counts as empty and fills from the snapshot; the
    // other two keep their local text.
    const auto local = import("local copy", {"local one", "  ", "local three"},
                              {{"lesson", "A", 1, 1}, {"lesson", "B", 2, 2}, {"lesson", "C", 3, 3}});
    must(store::set_book_title_by_user(db(), local, "My title"));
    must(store::set_book_category(db(), local, "Mine"));
    must(store::set_book_output_language(db(), local, "hi"));
    exec(db(), "INSERT INTO study_log(book_id,category,start_page,end_page,summary,completed_at) VALUES (" +
                   str(local) + ",'Biology',1,2,'Done','2024-01-01 10:00:00')");
    must(store::save_position(db(), local, 1, 0));
    // Fixes the local position at 1 June, between the 1 May and 1 July times the snapshot uses
    // below.
    exec(db(), "UPDATE position SET updated_at='2024-06-01 00:00:00'");

    auto book = snapshot();
    // Sharing the local hash is what makes the merge update this book instead of creating one.
    book.source_sha256 = must(store::get_book_source_hash(db(), local)).value();
    book.title = "Deleted book";
    book.category = "Uncategorized";
    book.output_language = "fr";
    book.mode = "  ";
    book.pages = {{1, "remote one"}, {2, "remote two"}, {3, "remote three"}, {4, "remote four"}};
    book.sections = {{"lesson", "W", 1, 1}, {"lesson", "X", 2, 2}, {"lesson", "Y", 3, 3}};
    // The id "x" is not the hash an export would give, yet the entry is recognised as the one
    // already present, through its fields and time.
    book.history = {{"x", "Biology", 1, 2, "Done", "2024-01-01T10:00:00Z"}};
    book.position = store::SyncPosition{4, 2, "2024-05-01 00:00:00"};
    EXPECT_EQ(merge(book), local);

    const auto summary = *must(store::get_book_summary(db(), local));
    EXPECT_EQ(summary.title, "My title");
    EXPECT_EQ(summary.category, "Mine");
    EXPECT_EQ(summary.mode, std::nullopt);
    EXPECT_EQ(setting("book_output_language_" + str(local)), "hi");
    std::vector<std::string> texts;
    for (const auto& page : must(store::list_book_pages(db(), local))) texts.push_back(page.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"local one", "remote two", "local three", "remote four"}));
    EXPECT_EQ(must(store::list_book_sections(db(), local))[0].title, "A") << "three lessons do not beat three";
    EXPECT_EQ(count("SELECT COUNT(*) FROM study_log"), 1) << "the same second written with T and Z";
    EXPECT_EQ(must(store::get_position(db(), local)), (store::ReadingPosition{1, 0})) << "the local one is newer";

    // Four lessons beat three, so the local outline gives way; the later time now makes the
    // snapshot's position win as well.
    book.sections.push_back({"lesson", "Z", 4, 4});
    book.position->updated_at = "2024-07-01 00:00:00";
    merge(book);
    EXPECT_EQ(must(store::list_book_sections(db(), local)).size(), 4u);
    EXPECT_EQ(must(store::get_position(db(), local)), (store::ReadingPosition{4, 2}));
    // A time that cannot be read does not beat the stored one, so the position stays at page 4,
    // sentence 2.
    book.position = store::SyncPosition{1, 1, "not a time"};
    book.sections.clear();
    merge(book);
    EXPECT_EQ(must(store::get_position(db(), local)), (store::ReadingPosition{4, 2}));
    EXPECT_EQ(must(store::list_book_sections(db(), local)).size(), 4u) << "an empty outline changes nothing";
}

TEST_F(SnapshotTest, MergedScriptsReplaceOnlyOlderOnes) {
    auto book = snapshot();
    // Creates the book without scripts, so that page 1 has an id for the local rows below.
    const auto id = merge(book);
    const auto page = must(store::find_page_id(db(), id, 1));
    put_script(page, "plain", "Local plain.", {"Local."}, "2024-03-01 00:00:00", 10);
    put_script(page, "brief_page_v3", "Local brief.", {"Local."}, "2024-03-01 00:00:00", 10);
    // Audio belongs to the old sentences, so it has to go when the script is replaced.
    must(store::put_cached_audio_path(db(), page, "brief_page_v3", 0, "af", "/audio/0.wav"));
    must(store::put_setting(db(), "teaching_source_end_" + str(page) + "_brief_page_v3", "9"));

    auto script = [](std::string mode, std::string text, std::uint32_t revision, std::string time) {
        return store::SyncScript{"en", revision, std::nullopt, 1, std::move(mode), std::move(text), {"New."},
                                 std::move(time)};
    };
    // Revision and text matter whatever the time: deep and key_points carry the latest dates and
    // are still refused. Against a local script an undated one loses and a copy one second later
    // wins; without a local script, an undated or unreadable time is no obstacle.
    book.scripts = {script("plain", "Undated plain.", 10, ""),
                    script("brief_page_v3", "Newer brief.", 10, "2024-03-01 00:00:01"),
                    script("casual", "Undated casual.", 10, ""),
                    script("deep", "Outdated deep.", 9, "2025-01-01 00:00:00"),
                    script("key_points", "As an AI, I cannot do that.", 10, "2025-01-01 00:00:00"),
                    script("exam", "Unreadable time.", 10, "soon")};
    merge(book);
    auto stored = [&](const std::string& mode) {
        return query_text(db(), "SELECT text FROM script WHERE page_id=" + str(page) + " AND mode='" + mode + "'");
    };
    EXPECT_EQ(stored("plain"), "Local plain.");
    EXPECT_EQ(stored("brief_page_v3"), "Newer brief.");
    EXPECT_EQ(stored("casual"), "Undated casual.");
    EXPECT_EQ(query_text(db(), "SELECT updated_at FROM script WHERE mode='casual'"), "1970-01-01 00:00:00");
    EXPECT_EQ(stored("deep"), std::nullopt);
    EXPECT_EQ(stored("key_points"), std::nullopt);
    EXPECT_EQ(stored("exam"), "Unreadable time.") << "inserted, as nothing was there";
    EXPECT_EQ(must(store::get_script_sentences(db(), page, "brief_page_v3")), std::vector<std::string>{"New."});
    EXPECT_EQ(count("SELECT COUNT(*) FROM audio_cache"), 0);
    EXPECT_EQ(setting("teaching_source_end_" + str(page) + "_brief_page_v3"), "9") << "kept without a new one";
    // brief_page_v3 has a marker of its own, with no mode in the key; casual uses the
    // study_content_prompt_v3 form, which ends in the mode.
    EXPECT_EQ(setting("brief_content_prompt_v5_" + str(page)), "1");
    EXPECT_EQ(setting("study_content_prompt_v3_" + str(page) + "_casual"), "1");
    EXPECT_EQ(setting("study_content_prompt_v3_" + str(page) + "_brief_page_v3"), std::nullopt);

    book.scripts = {script("exam", "Later exam.", 10, "2030-01-01 00:00:00")};
    merge(book);
    EXPECT_EQ(stored("exam"), "Unreadable time.") << "a stored time julianday cannot read never loses";
}

TEST_F(SnapshotTest, AFailedScriptBatchRollsBackOnlyItself) {
    auto book = snapshot();
    for (int i = 0; i < 60; ++i) {
        char mode[8];
        // Two digits with a leading zero keep text order equal to number order, which MAX(mode)
        // below depends on.
        std::snprintf(mode, sizeof mode, "m%02d", i);
        book.scripts.push_back({std::nullopt, 0, std::nullopt, 1, mode, i == 29 ? "boom" : "fine", {"s"}, ""});
    }
    book.narrated_pages = {2};
    // Makes SQLite refuse just the script with "boom", m29, after others of its batch have gone
    // in.
    exec(db(), "CREATE TRIGGER refuse_boom BEFORE INSERT ON script WHEN NEW.text='boom' BEGIN "
               "SELECT RAISE(ABORT, 'refused by test'); END");
    auto failed = store::merge_book_snapshot(db(), book, source());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "refused by test");
    // m25 to m28 were written in the same batch as m29, so they are undone with it, while m00 to
    // m24 from before that batch stay committed. Nothing after the failure is written.
    EXPECT_EQ(count("SELECT COUNT(*) FROM script"), 25);
    EXPECT_EQ(query_text(db(), "SELECT MAX(mode) FROM script"), "m24");
    EXPECT_EQ(count("SELECT COUNT(*) FROM narrated_page"), 1) << "the book data stay";

    exec(db(), "DROP TRIGGER refuse_boom");
    // Merging again finishes the job: the 25 stored scripts are not doubled and the other 35 are
    // added.
    merge(book);
    EXPECT_EQ(count("SELECT COUNT(*) FROM script"), 60);
    EXPECT_EQ(count("SELECT COUNT(*) FROM script_sentence"), 60);
}

TEST_F(SnapshotTest, ANewBookFromASnapshotNeverInheritsTheSettingsOfADeletedOne) {
    const auto old_id = import("deleted later", {"a", "b", "c"});
    const auto old_page = must(store::find_page_id(db(), old_id, 1));
    const std::string b = str(old_id), p = str(old_page);
    const std::vector<std::string> stale = {"book_title_user_" + b, "source_outline_v2_" + b,
                                            "book_source_language_" + b, "ai_outline_pending_v1_" + b,
                                            "study_content_prompt_v3_" + p + "_casual",
                                            "brief_content_prompt_v5_" + p, "vision_ocr_v1_page_" + p};
    // Written before the delete, so that settings tied to the old ids exist when their owner goes.
    // None may show through once the ids are used again.
    for (const auto& key : stale) must(store::put_setting(db(), key, "1"));
    must(store::delete_book_rows(db(), old_id));

    auto book = snapshot();
    book.output_language = "fr";
    const auto id = merge(book);
    // The test has a point only if the book and page ids both come back; otherwise the checks
    // below would say nothing about the new book.
    ASSERT_EQ(id, old_id) << "SQLite reuses the id of the newest deleted row";
    ASSERT_EQ(must(store::find_page_id(db(), id, 1)), old_page);
    for (const auto& key : stale) {
        SCOPED_TRACE(key);
        EXPECT_EQ(setting(key), std::nullopt);
    }
    EXPECT_EQ(setting("book_output_language_" + b), "fr") << "the snapshot's own settings are written after";
}

TEST_F(SnapshotTest, MergeWithSourceProvesTheFileFirst) {
    auto book = snapshot();
    testsupport::write_text_file(source(), "a book from another device");
    const auto other = dir / "other.pdf";
    testsupport::write_text_file(other, "something else");
    // Here the hash is compared exactly with the lower-case digest of the file, so capitals fail,
    // although merge_book_snapshot accepts them. None of the three cases may leave a book row.
    const struct {
        const char* name;
        std::filesystem::path path;
        bool upper_case;
        std::string message;
    } cases[] = {
        {"missing file", dir / "missing.pdf", false, "reading downloaded source"},
        {"another file", other, false, "downloaded source does not match the book"},
        {"the hash in capitals", source(), true, "downloaded source does not match the book"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto attempt = book;
        if (row.upper_case)
            for (auto& c : attempt.source_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        auto result = store::merge_book_snapshot_with_source(db(), attempt, row.path);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, row.message);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM book"), 0);
    const auto id = must(store::merge_book_snapshot_with_source(db(), book, source()));
    EXPECT_EQ(must(store::get_book_source_path(db(), id)), source().string());
}

}  // namespace
