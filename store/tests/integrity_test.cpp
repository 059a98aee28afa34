/*
 * Exercises damage detection, restore and backup of the library on real files. A test typically
 * fills a library through the fixture, backs it up, closes it, overwrites bytes on disk and then
 * opens it with the checked open. That call either restores from the latest or previous backup,
 * refuses, or starts a fresh library, and the tests compare file names and raw bytes to prove what
 * was moved or left alone. Further tests cover backup rotation, leftover temporary files and
 * purging a book from the backups. The connection has to be closed before its file is damaged, so
 * that SQLite does not write to it afterwards.
 */
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "base/files.h"
#include "store/tests/store_fixture.h"

namespace {

using namespace store_test;
namespace fs = std::filesystem;

// Compared word for word with the returned error, so a change to the user-facing text must be made
// here as well.
constexpr const char* no_backup_message =
    "The local library is damaged and no verified backup is available. The original files have been preserved.";

std::string bytes_of(const fs::path& path) { return must(base::read_file(path)); }

// Opening for both reading and writing keeps the rest of the file; opening for output alone would
// truncate it.
void overwrite(const fs::path& path, std::size_t offset, const std::string& bytes) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Lists one level, not subfolders. A missing folder gives an empty list instead of an exception,
// and sorting is needed because directory iteration has no defined order.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> titles_in(store::LibraryDb& db) {
    std::vector<std::string> titles;
    for (const auto& book : must(store::list_books(db))) titles.push_back(book.title);
    std::sort(titles.begin(), titles.end());
    return titles;
}

// Titles in a backup file, read without changing it.
std::vector<std::string> titles_in_file(const fs::path& path) {
    sqlite3* raw = nullptr;
    // Read-only mode keeps SQLite from creating a missing file. A file that cannot be read ends as
    // an empty list, which then fails the caller's comparison.
    sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    std::vector<std::string> titles;
    if (sqlite3_prepare_v2(raw, "SELECT title FROM book ORDER BY title", -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) titles.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
    // Finalize accepts the null statement left behind by a failed prepare.
    sqlite3_finalize(stmt);
    sqlite3_close(raw);
    return titles;
}

class IntegrityTest : public LibraryTest {
protected:
    fs::path folder() const { return db_path().parent_path(); }
    fs::path backups() const { return folder() / "database-backups"; }
    // The title doubles as the source content, so books with different titles also differ in
    // content hash.
    void add_book(const std::string& title) { import(title, {"text of " + title}, {}, title); }
    // Writes a new latest backup; a second call turns the existing latest into previous.
    void backup() { must(store::backup_library_db(db(), db_path())); }
    // Folders under the backups that hold the files set aside by a restore. Their full names vary,
    // so they are found by prefix.
    std::vector<std::string> damaged_folders() {
        std::vector<std::string> out;
        for (const auto& name : names_in(backups()))
            if (name.starts_with("damaged-")) out.push_back(name);
        return out;
    }
};

// Two kinds of damage: a header that no longer reads as SQLite, and a file that opens but whose
// quick check lists problems (a freelist count that does not match).
enum class Damage { Header, FreelistCount };

// Header damage covers the whole 100-byte SQLite header. The other kind changes just the four-byte
// freelist count at offset 36, so the file still opens and the fault shows up in the quick check.
void damage(const fs::path& path, Damage kind) {
    if (kind == Damage::Header) {
        overwrite(path, 0, std::string(100, 'x'));
    } else {
        // The explicit length is required: without it the string would end at the first zero byte
        // and nothing would be written.
        overwrite(path, 36, std::string("\0\0\0\7", 4));
    }
}

TEST_F(IntegrityTest, AHealthyOrMissingLibraryOpensWithoutTouchingAnything) {
    auto fresh = must(store::open_library_db_checked(db_path(), false));
    EXPECT_TRUE(titles_in(fresh).empty());
    add_book("Kept");
    close_db();
    auto reopened = must(store::open_library_db_checked(db_path(), false));
    EXPECT_EQ(titles_in(reopened), std::vector<std::string>{"Kept"});
    EXPECT_FALSE(fs::exists(backups()));
    EXPECT_FALSE(fs::exists(folder() / "cloud-restore-required"));
}

TEST_F(IntegrityTest, ADamagedLibraryIsRestoredFromLatestAndTheDamagedFilesAreKept) {
    for (Damage kind : {Damage::Header, Damage::FreelistCount}) {
        SCOPED_TRACE(kind == Damage::Header ? "header overwritten" : "quick check lists problems");
        // Both rounds use the same paths, so backups and damaged folders from the first must go,
        // or the count of one damaged folder would fail in the second.
        fs::remove_all(folder());
        add_book("Backed up");
        backup();
        // Added after the backup, so its absence from the restored titles proves that the data
        // came from the backup.
        add_book("After the backup");
        close_db();
        damage(db_path(), kind);
        // A journal left beside the restored file would belong to a different database, so it has
        // to move away together with the damaged one.
        testsupport::write_text_file(fs::path(db_path().string() + "-wal"), "a leftover journal");
        const std::string damaged_bytes = bytes_of(db_path());
        const std::string latest_bytes = bytes_of(backups() / "latest.sqlite3");

        auto restored = must(store::open_library_db_checked(db_path(), false));
        EXPECT_EQ(titles_in(restored), std::vector<std::string>{"Backed up"});
        auto damaged = damaged_folders();
        // Stops the test here if the count is wrong, since the next lines index the first element.
        ASSERT_EQ(damaged.size(), 1u);
        EXPECT_TRUE(fs::exists(backups() / damaged[0] / "study.sqlite3-wal"));
        EXPECT_EQ(bytes_of(backups() / damaged[0] / "study.sqlite3"), damaged_bytes);
        EXPECT_EQ(bytes_of(backups() / damaged[0] / "study.sqlite3-wal"), "a leftover journal");
        // The restore works from a copy: the backup stays byte for byte the same and can be used
        // again.
        EXPECT_EQ(bytes_of(backups() / "latest.sqlite3"), latest_bytes);
        EXPECT_FALSE(fs::exists(folder() / "cloud-restore-required"));
        // The -shm and -wal files belong to the restored connection, which is still open.
        EXPECT_EQ(names_in(folder()), (std::vector<std::string>{"database-backups", "study.sqlite3",
                                                                "study.sqlite3-shm", "study.sqlite3-wal"}))
            << "no staged copy is left behind";
    }
}

TEST_F(IntegrityTest, ABadLatestBackupFallsBackToPrevious) {
    add_book("First");
    backup();
    add_book("Second");
    backup();
    close_db();
    // At this point latest holds First and Second while previous holds First alone, so seeing just
    // First shows which backup was used.
    damage(backups() / "latest.sqlite3", Damage::Header);
    damage(db_path(), Damage::Header);
    auto restored = must(store::open_library_db_checked(db_path(), false));
    EXPECT_EQ(titles_in(restored), std::vector<std::string>{"First"});
    EXPECT_FALSE(fs::exists(folder() / "cloud-restore-required"));
}

TEST_F(IntegrityTest, WithoutAGoodBackupNothingIsTouchedUnlessAFreshLibraryIsAllowed) {
    struct Row {
        const char* name;
        bool make_backups;
    };
    for (const Row& row : {Row{"no backups at all", false}, Row{"both backups damaged", true}}) {
        SCOPED_TRACE(row.name);
        fs::remove_all(folder());
        add_book("Only copy");
        if (row.make_backups) {
            // Two calls are needed for both latest and previous to exist. They are then damaged in
            // different ways, so each kind must be caught in a backup as well.
            backup();
            backup();
            damage(backups() / "latest.sqlite3", Damage::Header);
            damage(backups() / "previous.sqlite3", Damage::FreelistCount);
        }
        close_db();
        damage(db_path(), Damage::Header);
        // Taken after the damage and before the refused open, so the comparisons below show that a
        // refusal moves, creates and rewrites nothing.
        const auto names_before = names_in(folder());
        const auto backups_before = names_in(backups());
        const std::string bytes_before = bytes_of(db_path());

        auto refused = store::open_library_db_checked(db_path(), false);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, no_backup_message);
        // The cause is SQLite's own text for a file whose header it does not recognise.
        EXPECT_EQ(refused.error().causes, std::vector<std::string>{"file is not a database"});
        EXPECT_EQ(names_in(folder()), names_before);
        EXPECT_EQ(names_in(backups()), backups_before);
        EXPECT_EQ(bytes_of(db_path()), bytes_before);

        // Runs on the same damaged files, which works because the refusal left them in place. Now
        // they are moved aside, an empty library is created, and the marker file is written.
        auto fresh = must(store::open_library_db_checked(db_path(), true));
        EXPECT_TRUE(titles_in(fresh).empty());
        EXPECT_EQ(bytes_of(folder() / "cloud-restore-required"), "1");
        auto damaged = damaged_folders();
        ASSERT_EQ(damaged.size(), 1u);
        EXPECT_EQ(bytes_of(backups() / damaged[0] / "study.sqlite3"), bytes_before);
    }
}

TEST_F(IntegrityTest, AFailureThatIsNotDamageIsReturnedAsItCame) {
    fs::create_directories(db_path());  // a folder where the database file should be
    // A fresh library is allowed here, yet the folder must stay where it is: being unable to open
    // a path is not evidence of damage.
    auto opened = store::open_library_db_checked(db_path(), true);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().code.has_value()) << "SQLite's own error: " << opened.error().render();
    EXPECT_EQ(names_in(folder()), std::vector<std::string>{"study.sqlite3"});
}

TEST_F(IntegrityTest, RestoreFollowsTheFileNameOfTheGivenPath) {
    const fs::path other = folder() / "other.sqlite3";
    {
        // The inner scope closes the connection before the file is damaged. That clean close also
        // removes the -wal and -shm files, which is why the damaged folder later holds a single
        // file.
        auto library = must(store::open_library_db(other));
        must(store::import_book(library, "Named", write_source("n.txt", "named"), "txt", {"p"}, {}));
        must(store::backup_library_db(library, other));
    }
    damage(other, Damage::Header);
    auto restored = must(store::open_library_db_checked(other, false));
    EXPECT_EQ(titles_in(restored), std::vector<std::string>{"Named"});
    auto damaged = damaged_folders();
    ASSERT_EQ(damaged.size(), 1u);
    EXPECT_EQ(names_in(backups() / damaged[0]), std::vector<std::string>{"other.sqlite3"});
    EXPECT_FALSE(fs::exists(db_path())) << "no file of the default name appears";
}

TEST_F(IntegrityTest, BackupsRotateAndStaySingleFiles) {
    add_book("First");
    backup();
    EXPECT_EQ(names_in(backups()), std::vector<std::string>{"latest.sqlite3"});
    add_book("Second");
    backup();
    EXPECT_EQ(names_in(backups()), (std::vector<std::string>{"latest.sqlite3", "previous.sqlite3"}));
    // Each backup is a full copy: the first, holding First alone, has moved to previous, and the
    // new latest holds both books.
    EXPECT_EQ(titles_in_file(backups() / "previous.sqlite3"), std::vector<std::string>{"First"});
    EXPECT_EQ(titles_in_file(backups() / "latest.sqlite3"), (std::vector<std::string>{"First", "Second"}));
    // Reading a backup grows no companions: it is in rollback-journal mode (header bytes 18 and 19).
    EXPECT_EQ(names_in(backups()), (std::vector<std::string>{"latest.sqlite3", "previous.sqlite3"}));
    EXPECT_EQ(bytes_of(backups() / "latest.sqlite3").substr(18, 2), std::string("\1\1", 2));

    // Companions left by an older release travel with their own file and never meet another one.
    testsupport::write_text_file(backups() / "previous.sqlite3-wal", "stale journal of previous");
    // The next backup moves this journal along with latest, so it replaces the stale one under the
    // previous name, and the new latest starts without a journal.
    testsupport::write_text_file(backups() / "latest.sqlite3-wal", "journal of latest");
    add_book("Third");
    backup();
    EXPECT_EQ(names_in(backups()),
              (std::vector<std::string>{"latest.sqlite3", "previous.sqlite3", "previous.sqlite3-wal"}));
    EXPECT_EQ(bytes_of(backups() / "previous.sqlite3-wal"), "journal of latest");
    EXPECT_EQ(titles_in_file(backups() / "latest.sqlite3"), (std::vector<std::string>{"First", "Second", "Third"}));
}

TEST_F(IntegrityTest, ABackupThatCannotBeWrittenLeavesNoTemporaryFiles) {
    add_book("Book");
    // A plain file occupies the folder's path, so creating the folder fails before a snapshot can
    // be written.
    testsupport::write_text_file(backups(), "a file where the backup folder should be");
    auto failed = store::backup_library_db(db(), db_path());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "creating " + backups().string());
    // The library connection is still open, which accounts for the -shm and -wal files.
    EXPECT_EQ(names_in(folder()), (std::vector<std::string>{"database-backups", "study.sqlite3", "study.sqlite3-shm",
                                                            "study.sqlite3-wal"}));
}

// A backup killed mid-way leaves its temporary copy and journal behind. The next backup removes those
// of processes that are gone, never those of a process that still runs, nor anything else.
TEST_F(IntegrityTest, TheNextBackupRemovesTemporariesOfEndedProcessesOnly) {
    add_book("Book");
    fs::create_directories(backups());
    // Yields a process id that is known to have ended. The child leaves through _exit so that it
    // does not run the test program's exit handlers or flush its copied buffers.
    const pid_t ended = fork();
    if (ended == 0) _exit(0);
    ASSERT_GT(ended, 0);
    // Until it is waited for, an ended child still occupies its process id and could pass for a
    // running one.
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
    const std::string of_ended = "snapshot-" + std::to_string(ended) + "-1700000000000000000.tmp";
    // The parent process stands for another program that is still running.
    const std::string of_running = "snapshot-" + std::to_string(getppid()) + "-1700000000000000000.tmp";
    const std::string of_this = "snapshot-" + std::to_string(getpid()) + "-1700000000000000000.tmp";
    // Temporaries of the ended process appear with all three companion suffixes.
    // "snapshot-x-1.tmp" has no numeric process id, so it cannot be tied to an ended process and
    // must be kept.
    for (const std::string& name : {of_ended, of_ended + "-journal", of_ended + "-wal", of_ended + "-shm", of_running,
                                     of_running + "-journal", of_this, std::string("snapshot-x-1.tmp"),
                                     std::string("notes.txt")})
        testsupport::write_text_file(backups() / name, "half a backup");
    backup();
    std::vector<std::string> kept{"latest.sqlite3", "notes.txt", of_running, of_running + "-journal", of_this,
                                  "snapshot-x-1.tmp"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names_in(backups()), kept);
    EXPECT_EQ(titles_in_file(backups() / "latest.sqlite3"), std::vector<std::string>{"Book"});
}

TEST_F(IntegrityTest, PurgingABookRemovesEveryTraceFromBothBackups) {
    const std::string secret = "a sentence only the purged book holds";
    import("purged book", {secret}, {}, "Purged");
    add_book("Kept");
    // Backing up twice puts the book in both latest and previous, so the purge has two files to
    // clean.
    backup();
    backup();
    // The purge finds a book by the SHA-256 of its source content, here the first argument given
    // to import, and not by title or row id.
    const std::string sha = base::sha256_hex(std::string_view("purged book"));
    // Guards the later search: if page text were not stored as plain bytes, not finding it after
    // the purge would prove nothing.
    ASSERT_NE(bytes_of(backups() / "latest.sqlite3").find(secret), std::string::npos);

    must(store::purge_book_from_backups(db_path(), sha));
    for (const char* name : {"latest.sqlite3", "previous.sqlite3"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(titles_in_file(backups() / name), std::vector<std::string>{"Kept"});
        // Searches the raw file because deleted rows can leave their text in unused pages, where a
        // query would not show it.
        EXPECT_EQ(bytes_of(backups() / name).find(secret), std::string::npos);
    }
    EXPECT_EQ(names_in(backups()), (std::vector<std::string>{"latest.sqlite3", "previous.sqlite3"}));

    // A book in neither backup still compacts both.
    must(store::purge_book_from_backups(db_path(), "0000"));
    EXPECT_EQ(titles_in_file(backups() / "latest.sqlite3"), std::vector<std::string>{"Kept"});
    EXPECT_EQ(names_in(backups()), (std::vector<std::string>{"latest.sqlite3", "previous.sqlite3"}));

    // A damaged library restored afterwards cannot bring the book back.
    close_db();
    // The purge changed the backups and not the library, which still held the purged book until
    // this point. The restored titles therefore come from the cleaned backups.
    damage(db_path(), Damage::Header);
    auto restored = must(store::open_library_db_checked(db_path(), false));
    EXPECT_EQ(titles_in(restored), std::vector<std::string>{"Kept"});
}

TEST_F(IntegrityTest, PurgingWithoutBackupsCreatesNothing) {
    // Nothing has opened the library yet, so even its folder is absent. The purge must succeed and
    // must not create it.
    must(store::purge_book_from_backups(db_path(), "0000"));
    EXPECT_FALSE(fs::exists(folder()));
}

}  // namespace
