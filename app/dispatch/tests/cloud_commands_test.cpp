// The cloud commands on this device, through the dispatcher, on a real library file held by the
// recording runtime: the frame, snapshot and digest, merge and resume, the upload plan, restore
// markers and backup, the pages-only restore and the cached clips.
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/cloud/cloud.h"
#include "app/dispatch/tests/harness.h"
#include "base/files.h"
#include "store/snapshot.h"

namespace app::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The answer expected when library_path throws inside a blocking body. Some commands put their own
// prefix before it.
const std::string unexpected_failure = "the work stopped on an unexpected failure (library_path broke)";
// An entry that decodes; no clip matches it.
const std::string any_entry =
    R"({"page":1,"mode":"m","sentence_index":0,"voice":"v","sentence_hash":"h","audio_hash":"h"})";

// A clip that passes the header check: "RIFF", four zero bytes, "WAVE", then the fill byte up to
// the size. Another fill gives another hash at the same length.
std::vector<std::uint8_t> wav_clip(std::size_t size, std::uint8_t fill = 7) {
    std::vector<std::uint8_t> clip(size, fill);
    const char header[] = "RIFF\0\0\0\0WAVE";
    // Counts to 12 because the header contains NUL bytes, at which a string function would stop.
    // For a size of 11 the last "E" is left out, which makes the clip too short to be valid.
    for (std::size_t i = 0; i < 12 && i < size; ++i) clip[i] = static_cast<std::uint8_t>(header[i]);
    return clip;
}

std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Uses the program's own writer, so a test compares an answer with the very text that writer gives
// for the bytes.
std::string byte_array(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    cloud::write_byte_array(out, bytes);
    return out;
}

std::string entry_json(const CloudAudioEntry& entry) {
    std::string out;
    write_json(out, entry);
    return out;
}

// A minimal snapshot argument for the pages-only restore.
std::string pages_snapshot(const std::string& fingerprint, const std::string& pages,
                           const std::string& format = "txt") {
    // The parts are joined without escaping: pages must already be a JSON array, and the
    // fingerprint and format must need no escapes.
    return R"({"source_sha256":")" + fingerprint + R"(","title":"Restored","category":"Science","format":")" + format +
           R"(","pages":)" + pages + R"(,"sections":[],"scripts":[]})";
}

// Gives each test a library file in a temporary folder, a runtime that holds it and one imported
// book of three pages. Commands go through reply() as JSON text; the store's functions are called
// on the same database to prepare a state or to check what a command left behind.
class CloudTest : public DispatchTest {
protected:
    void SetUp() override {
        // The fixture and the runtime share this one library, so what a command writes can be read
        // back through db().
        library = std::make_shared<LibraryLock>(store::open_library_db(db_path()).value());
        runtime = &start_runtime(library);
        // Four sections of which only the first has the exact kind "lesson"; "Lesson" and
        // "lessons" are near misses for the digest's lesson count.
        book = import("rivers.txt", "Rivers run to the sea.", {"One.", "Two.", "Three."},
                      {{"lesson", "First", 1, 1}, {"Lesson", "Second", 2, 2}, {"lessons", "Third", 3, 3},
                       {"chapter", "All", 1, 3}});
    }

    fs::path folder() const { return temp.path() / "library"; }
    fs::path db_path() const { return folder() / "study.sqlite3"; }
    store::LibraryDb& db() { return library->db; }

    // Writes a real source file and imports it. Title and format stay "Rivers" and "txt" whatever
    // the file is called, so the format says nothing about the name's extension.
    std::int64_t import(const std::string& name, const std::string& content, const std::vector<std::string>& pages,
                        const std::vector<store::BookSection>& sections = {}) {
        const fs::path source = temp.path() / "sources" / name;
        testsupport::write_text_file(source, content);
        return store::import_book(db(), "Rivers", source.string(), "txt", pages, sections).value();
    }
    std::string source_of(std::int64_t id) { return store::get_book_summary(db(), id).value()->source_path; }

    // Changes rows directly, for states such as a book without a fingerprint. A failed assertion
    // here ends only this helper, and the test that called it goes on.
    void sql(const std::string& statement) {
        char* error = nullptr;
        ASSERT_EQ(sqlite3_exec(db().handle(), statement.c_str(), nullptr, nullptr, &error), SQLITE_OK) << error;
    }

    // The extra text goes in as it is, so it must start with a comma: a call with R"(,"page":1)"
    // gives the book id followed by the page.
    static std::string with_book(std::int64_t id, const std::string& more = "") {
        return R"({"bookId":)" + std::to_string(id) + more + "}";
    }

    SharedLibrary library;
    // Points at the object start_runtime returned and does not own it. Tests that replace the
    // runtime with null leave this pointer alone.
    RecordingRuntime* runtime = nullptr;
    std::int64_t book = 0;
};

// ---- The frame ------------------------------------------------------------------------------------

TEST_F(CloudTest, ABadBookIdIsRefusedWithoutTakingTheSlot) {
    // These commands take a bookId as their first argument. Several of them need more, such as a
    // snapshot or an entry, which is missing here too; the error still names bookId because
    // arguments are decoded in the order of the table.
    const char* commands[] = {"cloud_book_snapshot", "cloud_book_digest", "cloud_resume_script",
                              "cloud_apply_resume_script", "cloud_apply_last_active", "cloud_merge_book",
                              "cloud_prepare_upload", "cloud_audio_list", "cloud_audio_read",
                              "cloud_audio_restore", "cloud_resume_checkpoint"};
    // Held by this thread throughout: a body that took the slot would never answer.
    const AppState::Hold hold = state.hold();
    for (const char* command : commands) {
        // A fraction, a number written as text, and a missing key.
        for (const char* args : {R"({"bookId":1.5})", R"({"bookId":"1"})", R"({})"}) {
            SCOPED_TRACE(std::string(command) + " " + args);
            const std::string answer = reply(command, args);
            // rfind with position 0 tests whether the answer starts with this text. What follows
            // describes the decoding failure and is left open.
            EXPECT_EQ(answer.rfind("error: invalid args `bookId` for command `" + std::string(command) + "`: ", 0), 0u)
                << answer;
        }
    }
}

TEST_F(CloudTest, ABlockingBodyThatThrowsAnswersItsCommandsOwnText) {
    // From here on, a body that asks the runtime for the library's path gets an exception.
    runtime->throws["library_path"] = true;
    const struct {
        const char* command;
        std::string args;
        std::string prefix;
    } rows[] = {
        {"cloud_book_snapshot", with_book(book), "Could not prepare cloud snapshot: "},
        {"cloud_book_digest", with_book(book), "Could not fingerprint book: "},
        {"cloud_resume_script", with_book(book), "Could not read the resume script: "},
        {"cloud_merge_book", with_book(book, R"(,"snapshot":)" + pages_snapshot(std::string(64, 'a'), "[]")),
         "Could not merge cloud book: "},
        {"backup_local_library", "{}", "Could not start library backup: "},
        {"cloud_restore_pages_only",
         R"({"snapshot":)" + pages_snapshot(std::string(64, 'a'), R"([{"ordinal":1,"text":"x"}])") + "}",
         "Could not restore cloud pages: "},
        {"cloud_audio_list", with_book(book), ""},
        {"cloud_audio_read", with_book(book, R"(,"entry":)" + any_entry), ""},
        {"cloud_audio_restore", with_book(book, R"(,"entry":)" + any_entry + R"(,"bytes":[1,2])"), ""},
    };
    // The restored clip [1,2] is no valid audio, yet the answer is the exception's text, so the
    // path is asked for before the clip is checked. The pages-only restore checks its snapshot
    // first, which is why its row carries a valid one.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.command);
        EXPECT_EQ(reply(row.command, row.args), "error: " + row.prefix + unexpected_failure);
    }
    // The slot was recovered: the runtime still answers.
    runtime->throws.clear();
    // "false" needs both a free slot and a runtime still in it: without a runtime this command
    // answers with an error instead.
    EXPECT_EQ(reply("cloud_restore_required"), "false");
}

TEST_F(CloudTest, WithoutARuntimeEachCommandSaysWhatIsMissing) {
    (void)state.replace(nullptr);
    // Has one page and a fingerprint of 64 hex digits, so the pages-only restore gets past its own
    // checks and reaches the question of the runtime.
    const std::string snapshot = pages_snapshot(std::string(64, 'a'), R"([{"ordinal":1,"text":"x"}])");
    const std::string script = R"({"teaching_revision":0,"page_ordinal":1,"mode":"brief_page_v3","text":"A.",)"
                               R"("sentences":["A."],"updated_at":""})";
    // The arguments all decode, so the only thing left to refuse is the missing runtime.
    const std::pair<const char*, std::string> start_first[] = {
        {"cloud_book_snapshot", with_book(book)},
        {"cloud_book_digest", with_book(book)},
        {"cloud_resume_script", with_book(book)},
        {"cloud_apply_resume_script", with_book(book, R"(,"script":)" + script)},
        {"cloud_apply_last_active", with_book(book, R"(,"page":1,"sentenceIndex":0)")},
        {"cloud_merge_book", with_book(book, R"(,"snapshot":)" + snapshot)},
        {"cloud_prepare_upload", with_book(book)},
        {"backup_local_library", "{}"},
        {"cloud_restore_pages_only", R"({"snapshot":)" + snapshot + "}"},
        {"cloud_audio_list", with_book(book)},
        {"cloud_audio_read", with_book(book, R"(,"entry":)" + any_entry)},
        {"cloud_audio_restore", with_book(book, R"(,"entry":)" + any_entry + R"(,"bytes":[1])")},
    };
    for (const auto& [command, args] : start_first) {
        SCOPED_TRACE(command);
        EXPECT_EQ(reply(command, args), "error: Start the runtime first.");
    }
    // The two marker commands have a text of their own for the same condition.
    EXPECT_EQ(reply("cloud_restore_required"), "error: Library unavailable");
    EXPECT_EQ(reply("cloud_restore_completed"), "error: Library unavailable");
}

TEST_F(CloudTest, RuntimeConnectionCommandsStopAtAMarkedLibraryLock) {
    // Marks the library's lock as failed without any thread having failed. The three commands
    // below must see the mark and stop before they use the connection.
    library->failed = true;
    const std::string script = R"({"teaching_revision":0,"page_ordinal":1,"mode":"brief_page_v3","text":"A.",)"
                               R"("sentences":["A."],"updated_at":""})";
    EXPECT_EQ(reply("cloud_apply_resume_script", with_book(book, R"(,"script":)" + script)),
              "error: Library lock failed");
    EXPECT_EQ(reply("cloud_apply_last_active", with_book(book, R"(,"page":2,"sentenceIndex":1)")),
              "error: Library lock failed");
    EXPECT_EQ(reply("cloud_prepare_upload", with_book(book)), "error: Library lock failed");
    library->failed = false;
    // Read straight from the database: page 2, sentence 1 was asked for above, and no position was
    // stored.
    EXPECT_EQ(store::get_position(db(), book).value(), std::nullopt);
}

// ---- Snapshot and digest --------------------------------------------------------------------------

TEST_F(CloudTest, TheDigestHashesTheSnapshotAnswerAndFollowsEveryChange) {
    // Kept as the exact text of the answer, because the digest is the SHA-256 of these bytes;
    // parsing and writing the JSON again could change them.
    const std::string snapshot = reply("cloud_book_snapshot", with_book(book));
    const json parsed = json::parse(snapshot);
    EXPECT_EQ(parsed["mode"], nullptr);
    const std::string digest = reply("cloud_book_digest", with_book(book));
    // Key order and the counts: only the section of kind exactly "lesson" is a lesson.
    EXPECT_EQ(digest, R"({"source_sha256":)" + parsed["source_sha256"].dump() + R"(,"title":"Rivers","category":)" +
                          parsed["category"].dump() + R"(,"format":"txt","mode":null,"page_count":3,)"
                          R"("section_count":4,"lesson_count":1,"digest":")" +
                          base::sha256_hex(snapshot) + R"(","source_available":true})");
    // Asking again without a change gives the same answer, byte for byte.
    EXPECT_EQ(reply("cloud_book_digest", with_book(book)), digest);

    // Storing a reading position is enough to change the snapshot, and with it the digest.
    EXPECT_EQ(reply("cloud_apply_last_active", with_book(book, R"(,"page":2,"sentenceIndex":1)")), "null");
    const std::string changed = reply("cloud_book_snapshot", with_book(book));
    EXPECT_NE(changed, snapshot);
    const json after = json::parse(reply("cloud_book_digest", with_book(book)));
    // The digest is again that of the new snapshot's text, so the two commands agree after a
    // change as well.
    EXPECT_EQ(after["digest"], base::sha256_hex(changed));
    EXPECT_NE(after["digest"], json::parse(digest)["digest"]);
}

TEST_F(CloudTest, TheSourceIsAvailableOnlyAsARegularFileAtItsPath) {
    const fs::path source = source_of(book);
    // Three states follow at the same path: nothing there, a folder, and a link. The file itself
    // is kept under the name ending in ".moved".
    fs::rename(source, source.string() + ".moved");
    EXPECT_EQ(json::parse(reply("cloud_book_digest", with_book(book)))["source_available"], false);
    fs::create_directory(source);
    EXPECT_EQ(json::parse(reply("cloud_book_digest", with_book(book)))["source_available"], false);
    fs::remove(source);
    // A link to a regular file counts as available, so the check follows links.
    fs::create_symlink(source.string() + ".moved", source);
    EXPECT_EQ(json::parse(reply("cloud_book_digest", with_book(book)))["source_available"], true);
}

TEST_F(CloudTest, AMissingBookOrFingerprintIsNamedWithoutItsCause) {
    const std::int64_t bare = import("bare.txt", "No fingerprint.", {"Only."});
    // Takes the fingerprint away after the import, leaving a book that exists but cannot be
    // matched to a source.
    sql("UPDATE book SET source_sha256=NULL WHERE id=" + std::to_string(bare));
    // Id 999 is not in the library and the second book has no fingerprint; both get the same text,
    // which does not tell the two cases apart.
    for (const std::int64_t id : {std::int64_t{999}, bare}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(reply("cloud_book_snapshot", with_book(id)), "error: book is missing or has no source fingerprint");
        EXPECT_EQ(reply("cloud_book_digest", with_book(id)), "error: book is missing or has no source fingerprint");
    }
}

// ---- Merge and resume -----------------------------------------------------------------------------

TEST_F(CloudTest, MergeBringsStudyDataIntoTheBookWithTheSameSource) {
    // Starts from the book's own snapshot, so the fingerprint matches, and adds to it what another
    // device could have stored.
    json snapshot = json::parse(reply("cloud_book_snapshot", with_book(book)));
    // Revision 10 is one the store accepts for this mode; another test here shows revision 3
    // refused as out of date.
    snapshot["scripts"].push_back({{"language_preference", nullptr}, {"teaching_revision", 10}, {"source_end", nullptr},
                                   {"page_ordinal", 3}, {"mode", "brief_page_v3"}, {"text", "Far. Away."},
                                   {"sentences", {"Far.", "Away."}}, {"updated_at", "2030-01-01 10:00:00.000"}});
    // Without this position the book has none: no study position was saved for it in this test.
    snapshot["position"] = {{"page", 3}, {"sentence_index", 1}, {"updated_at", "2030-01-01 10:00:00.000"}};
    // The merge answers with the id of the book it merged into.
    EXPECT_EQ(reply("cloud_merge_book", with_book(book, R"(,"snapshot":)" + snapshot.dump())), std::to_string(book));
    // The resume script follows the merged position to page 3 and comes back with the merged
    // sentences, so both parts of the snapshot arrived.
    const json resume = json::parse(reply("cloud_resume_script", with_book(book)));
    EXPECT_EQ(resume["page_ordinal"], 3);
    EXPECT_EQ(resume["sentences"], json({"Far.", "Away."}));
}

TEST_F(CloudTest, MergeRefusesAnotherBookAndAMissingSource) {
    const json snapshot = json::parse(reply("cloud_book_snapshot", with_book(book)));
    json upper = snapshot;
    std::string fingerprint = snapshot["source_sha256"];
    // The same digits in upper case are treated as another book: the comparison is by exact text.
    for (char& c : fingerprint) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Makes sure the fingerprint has at least one letter. One made of digits alone would not
    // change, and the refusal below would prove nothing.
    ASSERT_NE(fingerprint, snapshot["source_sha256"]);
    upper["source_sha256"] = fingerprint;
    EXPECT_EQ(reply("cloud_merge_book", with_book(book, R"(,"snapshot":)" + upper.dump())),
              "error: Downloaded study data belongs to a different book.");
    EXPECT_EQ(reply("cloud_merge_book", with_book(999, R"(,"snapshot":)" + snapshot.dump())), "error: Book not found.");

    // The history entry gives the refused merges something to leave behind, which the last check
    // of this test looks for.
    json with_history = snapshot;
    with_history["history"].push_back({{"id", "x"}, {"category", "c"}, {"start_page", 1}, {"end_page", 2},
                                       {"summary", "Read."}, {"completed_at", "2030-01-01T10:00:00Z"}});
    // The book stays in the library while its file is gone, so the merge fails at reading the
    // source.
    fs::remove(source_of(book));
    EXPECT_EQ(reply("cloud_merge_book", with_book(book, R"(,"snapshot":)" + with_history.dump())),
              "error: reading downloaded source");
    // A pipe at the path is refused the same way, without waiting for a writer.
    ASSERT_EQ(::mkfifo(source_of(book).c_str(), 0600), 0);
    EXPECT_EQ(reply("cloud_merge_book", with_book(book, R"(,"snapshot":)" + with_history.dump())),
              "error: reading downloaded source");
    // No study log entry was stored, so the source is checked before the history is written.
    EXPECT_TRUE(store::list_study_log(db(), book).value().empty());
}

TEST_F(CloudTest, LastActiveClampsAndOverwritesWhateverIsStored) {
    ASSERT_TRUE(store::save_position(db(), book, 3, 4));
    // A time far in the future: a rule under which the newest position wins would keep page 3,
    // sentence 4. The command has to overwrite it regardless.
    sql("UPDATE position SET updated_at='2999-01-01 00:00:00.000'");
    sql("UPDATE book SET last_studied_at=NULL");
    // Page 0 is raised to 1 and sentence -5 to 0.
    EXPECT_EQ(reply("cloud_apply_last_active", with_book(book, R"(,"page":0,"sentenceIndex":-5)")), "null");
    const store::TimedPosition stored = store::get_position_with_time(db(), book).value();
    EXPECT_EQ(stored.position, (store::ReadingPosition{1, 0}));
    EXPECT_NE(stored.updated_at, "2999-01-01 00:00:00.000");
    // The column was set to NULL above, so a value here comes from the command.
    EXPECT_TRUE(store::get_book_summary(db(), book).value()->last_activity.has_value());

    // There is no upper bound: page 12 is stored although the book has three pages.
    EXPECT_EQ(reply("cloud_apply_last_active", with_book(book, R"(,"page":12,"sentenceIndex":3)")), "null");
    EXPECT_EQ(store::get_position(db(), book).value(), (store::ReadingPosition{12, 3}));
    // A book that does not exist is caught by the database's foreign key, and its message is
    // passed on as it is.
    EXPECT_EQ(reply("cloud_apply_last_active", with_book(999, R"(,"page":1,"sentenceIndex":0)")),
              "error: FOREIGN KEY constraint failed");
}

TEST_F(CloudTest, TheResumeScriptOfABookWithoutAModeIsItsBriefScript) {
    // A book with neither a position nor a script has nothing to resume, and that is null and not
    // an error.
    EXPECT_EQ(reply("cloud_resume_script", with_book(book)), "null");
    ASSERT_TRUE(store::save_position(db(), book, 2, 0));
    const std::int64_t page = store::find_page_id(db(), book, 2).value();
    // A "deep" script on the right page is passed over, because a book without a chosen mode looks
    // only for the brief one.
    ASSERT_TRUE(store::save_page_script(db(), page, "deep", "Deep one.", {"Deep one."}));
    EXPECT_EQ(reply("cloud_resume_script", with_book(book)), "null");
    ASSERT_TRUE(
        store::save_page_script(db(), page, "brief_page_v3", "Brief one. Brief two.", {"Brief one.", "Brief two."}));
    const auto script = store::get_resume_script(db(), book).value();
    ASSERT_TRUE(script);
    EXPECT_EQ(script->mode, "brief_page_v3");
    // The answer is the store's own serialization of the script, with nothing added.
    EXPECT_EQ(reply("cloud_resume_script", with_book(book)), store::serialize_sync_script(*script));
}

TEST_F(CloudTest, AResumeScriptIsAppliedOrRefusedAsTheStoreDecides) {
    // Builds the script argument. The mode goes in unescaped and the sentences must be a JSON
    // array; the leading comma lets the result follow the bookId.
    const auto script = [](int page, const std::string& mode, int revision, const std::string& sentences) {
        return R"(,"script":{"teaching_revision":)" + std::to_string(revision) + R"(,"page_ordinal":)" +
               std::to_string(page) + R"(,"mode":")" + mode + R"(","text":"Given text.","sentences":)" + sentences +
               R"(,"updated_at":""})";
    };
    // Page 3 exists and revision 10 is current, so the script is stored and can be read back
    // below.
    EXPECT_EQ(reply("cloud_apply_resume_script", with_book(book, script(3, "brief_page_v3", 10, R"(["Given text."])"))),
              "null");
    EXPECT_EQ(store::get_script_sentences(db(), store::find_page_id(db(), book, 3).value(), "brief_page_v3").value(),
              std::vector<std::string>{"Given text."});
    // Only the revision differs from the call that succeeded, so it alone causes the refusal.
    EXPECT_EQ(reply("cloud_apply_resume_script", with_book(book, script(3, "brief_page_v3", 3, R"(["Given text."])"))),
              "error: This explanation needs refreshing for the current teaching mode.");
    // A script without sentences is refused although its text is not empty.
    EXPECT_EQ(reply("cloud_apply_resume_script", with_book(book, script(3, "brief_page_v3", 10, "[]"))),
              "error: Invalid resume script");
    // The book has three pages, so page 9 has no row to attach the script to.
    const std::string missing_page = reply("cloud_apply_resume_script", with_book(book, script(9, "brief_page_v3", 10,
                                                                                                R"(["Given text."])")));
    EXPECT_EQ(missing_page.rfind("error: ", 0), 0u);
    // "error: " takes 7 characters, so the search starts right after it. A second ": " would mean
    // that an underlying cause was appended to the message.
    EXPECT_EQ(missing_page.find(": ", 7), std::string::npos) << "only the top-level message: " << missing_page;
}

// ---- Upload plan ----------------------------------------------------------------------------------

TEST_F(CloudTest, ThePlanCountsPartsFromTheFileSizeAlone) {
    // Taken before the file is resized. The part names must keep this stored value although the
    // content changes, so the plan does not hash the file again.
    const std::string fingerprint = store::get_book_source_hash(db(), book).value().value();
    const fs::path source = source_of(book);
    // The rows stand on both sides of each step. 47,185,920 bytes (45 MiB) are one part and one
    // byte more makes two; 79,691,776 bytes (76 MiB) are two and one byte more makes three. An
    // empty file still counts as one part.
    const struct {
        std::uintmax_t size;
        std::uint64_t parts;
    } rows[] = {{0, 1}, {47'185'920, 1}, {47'185'921, 2}, {79'691'776, 2}, {79'691'777, 3}, {104'857'600, 3}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.size);
        // Cutting to 0 first drops the old content, so that growing the file leaves only a hole
        // and even the 100 MiB row takes next to no disk space.
        fs::resize_file(source, 0);
        fs::resize_file(source, row.size);  // sparse: nothing is written
        std::vector<std::string> names;
        // A single part carries the plain name; only two or more get ".part0", ".part1" and so on.
        if (row.parts == 1) names = {fingerprint + ".txt"};
        for (std::uint64_t i = 0; row.parts > 1 && i < row.parts; ++i)
            names.push_back(fingerprint + ".txt.part" + std::to_string(i));
        const UploadPlan expected{row.size, row.parts, names};
        std::string written;
        write_json(written, expected);
        EXPECT_EQ(reply("cloud_prepare_upload", with_book(book)), written);
    }
}

TEST_F(CloudTest, ThePlanTakesTheExtensionOfTheStoredPath) {
    // The suffix comes from the stored path, not from the book's format, which is "txt" in every
    // row. Its case is kept, a lone final dot counts as an extension, and names without one get
    // ".pdf". The leading dot of ".atlas" starts a name, not an extension.
    const struct {
        const char* name;
        const char* suffix;
    } rows[] = {{"Atlas.PDF", ".PDF"}, {"atlas", ".pdf"}, {"atlas.", "."}, {".atlas", ".pdf"}};
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The running number gives each file different content, and so a fingerprint of its own.
        const std::int64_t id = import(row.name, "Atlas " + std::to_string(n++), {"Map."});
        const std::string fingerprint = store::get_book_source_hash(db(), id).value().value();
        EXPECT_EQ(json::parse(reply("cloud_prepare_upload", with_book(id)))["part_names"],
                  json({fingerprint + row.suffix}));
    }
}

TEST_F(CloudTest, ThePlanNamesWhatIsMissing) {
    EXPECT_EQ(reply("cloud_prepare_upload", with_book(999)), "error: Book not found.");
    const std::int64_t bare = import("bare.txt", "No fingerprint.", {"Only."});
    sql("UPDATE book SET source_sha256=NULL WHERE id=" + std::to_string(bare));
    EXPECT_EQ(reply("cloud_prepare_upload", with_book(bare)), "error: Book has no source fingerprint.");
    // The record is complete here and only the file is missing, so the error comes from the file
    // system and carries its text.
    fs::remove(source_of(book));
    EXPECT_EQ(reply("cloud_prepare_upload", with_book(book)),
              "error: Could not inspect book file: No such file or directory");
    // Nothing is left held.
    ASSERT_TRUE(library->mutex.try_lock());
    // Given back at once, or the library would stay locked for whatever follows.
    library->mutex.unlock();
    EXPECT_EQ(reply("cloud_restore_required"), "false");
}

// ---- Restore marker and backup ------------------------------------------------------------------

TEST_F(CloudTest, TheMarkerIsReportedAndRemovedAndTheBackupIgnoresIt) {
    EXPECT_EQ(reply("cloud_restore_required"), "false");
    // Completing a restore that was not marked is no error, so the call can be repeated.
    EXPECT_EQ(reply("cloud_restore_completed"), "null");
    testsupport::write_text_file(folder() / "cloud-restore-required", "1");
    EXPECT_EQ(reply("cloud_restore_required"), "true");
    // The backup runs while the marker is set, and the marker is still there afterwards: only
    // cloud_restore_completed removes it.
    EXPECT_EQ(reply("backup_local_library"), "null");
    EXPECT_TRUE(fs::is_regular_file(folder() / "database-backups" / "latest.sqlite3"));
    EXPECT_EQ(reply("cloud_restore_required"), "true");
    EXPECT_EQ(reply("cloud_restore_completed"), "null");
    EXPECT_FALSE(fs::exists(folder() / "cloud-restore-required"));
    EXPECT_EQ(reply("cloud_restore_required"), "false");
}

TEST_F(CloudTest, MarkerAndBackupFailuresCarryTheirTexts) {
    // A folder that will not unlink stands in for a marker the system refuses to remove.
    fs::create_directories(folder() / "cloud-restore-required" / "inside");
    // A folder under the marker's name counts as a marker too, so the check asks only whether
    // something is there.
    EXPECT_EQ(reply("cloud_restore_required"), "true");
    // The system's own text for unlinking a folder. The command passes it on without a prefix.
    EXPECT_EQ(reply("cloud_restore_completed"), "error: Is a directory");
    // A file where the backups folder belongs: the store's error with its causes.
    testsupport::write_text_file(folder() / "database-backups", "not a folder");
    // Unlike the marker error above, this one has a prefix, then the step that failed with its
    // path, and then the system's reason.
    EXPECT_EQ(reply("backup_local_library"),
              "error: Could not back up local library: creating " + (folder() / "database-backups").string() +
                  ": Not a directory");
    // A database path without a folder.
    runtime->library_path_instead = "study.sqlite3";
    // A bare file name has no parent folder in which to look for the marker.
    EXPECT_EQ(reply("cloud_restore_required"), "error: Library unavailable");
    EXPECT_EQ(reply("cloud_restore_completed"), "error: Library unavailable");
    // The same condition, but the pages-only restore words it differently.
    EXPECT_EQ(reply("cloud_restore_pages_only",
                    R"({"snapshot":)" + pages_snapshot(std::string(64, 'a'), R"([{"ordinal":1,"text":"x"}])") + "}"),
              "error: Library path is unavailable.");
}

// ---- Pages-only restore ---------------------------------------------------------------------------

TEST_F(CloudTest, PagesOnlyRestoreFillsTheGapsUpToThePageCount) {
    // The page count is the larger of the highest ordinal and the expected count: ordinals 2 and 5
    // with 7 expected give seven pages, with 3 expected they still give five. Pages without text
    // are made empty. For a repeated ordinal the later text wins, and ordinals below 1 are left
    // out.
    const struct {
        const char* name;
        std::string pages;
        std::string expected_count;  // the argument's JSON, "" when absent
        std::vector<std::string> texts;
    } rows[] = {
        {"gaps", R"([{"ordinal":2,"text":"b"},{"ordinal":5,"text":"e"}])", "", {"", "b", "", "", "e"}},
        {"more pages expected", R"([{"ordinal":2,"text":"b"},{"ordinal":5,"text":"e"}])", "7",
         {"", "b", "", "", "e", "", ""}},
        {"fewer pages expected", R"([{"ordinal":2,"text":"b"},{"ordinal":5,"text":"e"}])", "3", {"", "b", "", "", "e"}},
        {"null expected", R"([{"ordinal":2,"text":"b"}])", "null", {"", "b"}},
        {"a repeated ordinal", R"([{"ordinal":3,"text":"first"},{"ordinal":3,"text":"later"}])", "", {"", "", "later"}},
        {"ordinals below 1", R"([{"ordinal":0,"text":"z"},{"ordinal":-4,"text":"m"}])", "4", {"", "", "", ""}},
    };
    char digit = '0';
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets its own fingerprint of 64 equal digits, "0" to "5", so no row meets the
        // book of an earlier one.
        const std::string fingerprint(64, digit++);
        std::string args = R"({"snapshot":)" + pages_snapshot(fingerprint, row.pages);
        // Tells an absent argument from a null one: "" leaves the key out, while "null" sends it
        // with a JSON null.
        if (!row.expected_count.empty()) args += R"(,"expectedPageCount":)" + row.expected_count;
        const std::string answer = reply("cloud_restore_pages_only", args + "}");
        // An error text is not a number, so stoll throws and the test fails there.
        const std::int64_t id = std::stoll(answer);
        std::vector<std::string> texts;
        const std::vector<store::BookPage> pages = store::list_book_pages(db(), id).value();
        for (const store::BookPage& page : pages) texts.push_back(page.text);
        EXPECT_EQ(texts, row.texts);
        EXPECT_EQ(source_of(id), (folder() / "downloaded_sources" / (fingerprint + ".txt")).string());
    }
    // The folder was made but no source file was written. The book's path names where the source
    // belongs, not something that exists.
    EXPECT_TRUE(fs::is_empty(folder() / "downloaded_sources"));
}

TEST_F(CloudTest, PagesOnlyRestoreChecksInOrderBeforeAskingForTheRuntime) {
    (void)state.replace(nullptr);
    const std::string good(64, 'a');
    // Rows that break two rules show the order: pages before fingerprint, fingerprint before page
    // count. The runtime comes last, and 100000 pages are still allowed while 100001 are not,
    // whether the number comes from an ordinal or from the expected count.
    const struct {
        const char* name;
        std::string snapshot;
        std::string expected_count;
        const char* error;
    } rows[] = {
        {"no pages and a bad fingerprint", pages_snapshot("xyz", "[]"), "", "No synced pages are available yet."},
        {"a bad fingerprint and no page count", pages_snapshot("xyz", R"([{"ordinal":0,"text":""}])"), "",
         "Invalid cloud book fingerprint."},
        {"63 digits", pages_snapshot(std::string(63, 'a'), R"([{"ordinal":1,"text":""}])"), "",
         "Invalid cloud book fingerprint."},
        {"65 digits", pages_snapshot(std::string(65, 'a'), R"([{"ordinal":1,"text":""}])"), "",
         "Invalid cloud book fingerprint."},
        {"a g", pages_snapshot(std::string(63, 'a') + "g", R"([{"ordinal":1,"text":""}])"), "",
         "Invalid cloud book fingerprint."},
        {"ordinals below 1", pages_snapshot(good, R"([{"ordinal":0,"text":""},{"ordinal":-2,"text":""}])"), "",
         "Invalid cloud page count."},
        {"ordinals below 1, expected 0", pages_snapshot(good, R"([{"ordinal":0,"text":""}])"), "0",
         "Invalid cloud page count."},
        {"ordinal 100001", pages_snapshot(good, R"([{"ordinal":100001,"text":""}])"), "", "Invalid cloud page count."},
        {"expected 100001", pages_snapshot(good, R"([{"ordinal":1,"text":""}])"), "100001",
         "Invalid cloud page count."},
        {"all checks passed", pages_snapshot(good, R"([{"ordinal":1,"text":""}])"), "100000",
         "Start the runtime first."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string args = R"({"snapshot":)" + row.snapshot;
        if (!row.expected_count.empty()) args += R"(,"expectedPageCount":)" + row.expected_count;
        EXPECT_EQ(reply("cloud_restore_pages_only", args + "}"), std::string("error: ") + row.error);
    }
    // A refused restore does not even create the folder for the sources.
    EXPECT_FALSE(fs::exists(folder() / "downloaded_sources"));
}

TEST_F(CloudTest, PagesOnlyRestoreTakesTheLargestPageCountAndAnUpperCaseFingerprint) {
    // 16 digits and 48 more make the required 64. Upper-case hex digits are valid, and their case
    // is kept in the path and in the stored fingerprint.
    const std::string upper = "ABCDEF0123456789" + std::string(48, 'F');
    // A single page at the highest allowed ordinal, so the other 99,999 are filled in as empty
    // pages.
    const std::string snapshot = pages_snapshot(upper, R"([{"ordinal":100000,"text":"end"}])", "pdf");
    const std::string answer = reply("cloud_restore_pages_only", R"({"snapshot":)" + snapshot + "}");
    const std::int64_t id = std::stoll(answer);
    EXPECT_EQ(store::get_book_summary(db(), id).value()->page_count, 100000);
    EXPECT_EQ(source_of(id), (folder() / "downloaded_sources" / (upper + ".pdf")).string());
    EXPECT_EQ(store::get_book_source_hash(db(), id).value(), upper);
    EXPECT_TRUE(fs::is_empty(folder() / "downloaded_sources"));
}

// ---- Cached clips -------------------------------------------------------------------------------

class ClipTest : public CloudTest {
protected:
    // Runs the base fixture first, since the script is attached to page 1 of the book made there.
    // The six sentences have the indexes 0 to 5.
    void SetUp() override {
        CloudTest::SetUp();
        page = store::find_page_id(db(), book, 1).value();
        ASSERT_TRUE(store::save_page_script(db(), page, "brief_page_v3", "S0. S1. S2. S3. S4. S5.",
                                            {"S0.", "S1.", "S2.", "S3.", "S4.", "S5."}));
        fs::create_directories(clips);
    }

    // Caches a clip file for sentence `index` in voice af_heart.
    void cache(std::int64_t index, const fs::path& path) {
        // Records only the path in the database and does not look at the file, so a test can
        // register a missing file, a folder or a pipe.
        ASSERT_TRUE(store::put_cached_audio_path(db(), page, "brief_page_v3", index, "af_heart", path.string()));
    }
    void write_clip(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
        testsupport::write_text_file(path, as_text(bytes));
    }
    // Describes a clip for a sentence "S<index>." of page 1. Both hashes are computed here; the
    // sentence's must be of exactly the text saved in SetUp, or the entry no longer matches the
    // script.
    CloudAudioEntry entry_for(std::int64_t index, const std::vector<std::uint8_t>& clip,
                              std::string voice = "af_heart") {
        return {1, "brief_page_v3", index, std::move(voice), base::sha256_hex("S" + std::to_string(index) + "."),
                base::sha256_hex(clip)};
    }
    // An id of 0 stands for the fixture's book, so this helper cannot send 0 itself.
    std::string restore(const CloudAudioEntry& entry, const std::vector<std::uint8_t>& clip, std::int64_t id = 0) {
        const std::string args = R"(,"entry":)" + entry_json(entry) + R"(,"bytes":)" + byte_array(clip);
        return reply("cloud_audio_restore", with_book(id ? id : book, args));
    }
    fs::path cloud_folder() const { return folder() / "audio" / std::to_string(book) / "cloud"; }

    std::int64_t page = 0;
    // Initialised from the temporary folder of the base fixture, which is built before the members
    // of this class.
    fs::path clips = temp.path() / "clips";
};

TEST_F(ClipTest, TheListLeavesOutClipsItCannotOrMustNotRead) {
    EXPECT_EQ(reply("cloud_audio_list", with_book(book)), "[]");
    // The six sentences get one case each: a small clip, one at the size limit, one a byte over
    // it, a missing file, a folder and a pipe.
    const std::vector<std::uint8_t> small = wav_clip(100);
    write_clip(clips / "0.wav", small);
    cache(0, clips / "0.wav");
    {
        std::ofstream at_limit(clips / "1.wav");
    }
    // 33,554,432 bytes are 32 MiB, the largest size still listed; the next file has one byte more
    // and is left out. Both are sparse.
    fs::resize_file(clips / "1.wav", 33'554'432);
    cache(1, clips / "1.wav");
    {
        std::ofstream over(clips / "2.wav");
    }
    fs::resize_file(clips / "2.wav", 33'554'433);
    cache(2, clips / "2.wav");
    cache(3, clips / "deleted.wav");
    fs::create_directory(clips / "folder.wav");
    cache(4, clips / "folder.wav");
    // Opening the pipe to hash it could wait for a writer for good, so the list must skip it by
    // its type.
    ASSERT_EQ(::mkfifo((clips / "pipe.wav").c_str(), 0600), 0);
    cache(5, clips / "pipe.wav");
    // A clip whose sentence is gone is not the store's to list.
    ASSERT_TRUE(store::put_cached_audio_path(db(), page, "brief_page_v3", 9, "af_heart", (clips / "0.wav").string()));

    // A sparse file reads as zeros, so this vector has the same hash as the file at the limit.
    // That file has no RIFF header and is listed all the same: the list does not check the format.
    const std::vector<std::uint8_t> zeros(33'554'432, 0);
    std::string expected = "[" + entry_json(entry_for(0, small)) + "," + entry_json(entry_for(1, zeros)) + "]";
    EXPECT_EQ(reply("cloud_audio_list", with_book(book)), expected);
    // The clip at the limit is handed out whole.
    const std::string read =
        reply("cloud_audio_read", with_book(book, R"(,"entry":)" + entry_json(entry_for(1, zeros))));
    EXPECT_EQ(read, byte_array(zeros));
}

TEST_F(ClipTest, ReadingChecksTheSentenceAndTheBytesAgain) {
    const std::vector<std::uint8_t> clip = wav_clip(300, 42);
    write_clip(clips / "0.wav", clip);
    cache(0, clips / "0.wav");
    // The entry as the list would give it. Reading compares both of its hashes with the present
    // state.
    const CloudAudioEntry entry = entry_for(0, clip);
    EXPECT_EQ(reply("cloud_audio_read", with_book(book, R"(,"entry":)" + entry_json(entry))), byte_array(clip));
    // The array form of the entry reads the same.
    const std::string as_array = R"([1,"brief_page_v3",0,"af_heart",")" + entry.sentence_hash + R"(",")" +
                                 entry.audio_hash + R"("])";
    // In array form the fields stand in the order page, mode, sentence index, voice, sentence
    // hash, audio hash.
    EXPECT_EQ(reply("cloud_audio_read", with_book(book, R"(,"entry":)" + as_array)), byte_array(clip));

    // Two entries that match nothing: a sentence hash in the wrong case, and a voice without a
    // clip. Both get the same answer.
    CloudAudioEntry upper = entry;
    for (char& c : upper.sentence_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    CloudAudioEntry other_voice = entry;
    other_voice.voice = "am_puck";
    for (const CloudAudioEntry& changed : {upper, other_voice}) {
        SCOPED_TRACE(changed.voice);
        EXPECT_EQ(reply("cloud_audio_read", with_book(book, R"(,"entry":)" + entry_json(changed))),
                  "error: Cached sentence changed.");
    }
    // Same length and same header with another fill byte, so only the hash can show the change.
    write_clip(clips / "0.wav", wav_clip(300, 43));
    EXPECT_EQ(reply("cloud_audio_read", with_book(book, R"(,"entry":)" + entry_json(entry))),
              "error: Cached audio changed.");
    // The database still has the path, and the missing file has an answer of its own.
    fs::remove(clips / "0.wav");
    EXPECT_EQ(reply("cloud_audio_read", with_book(book, R"(,"entry":)" + entry_json(entry))),
              "error: Cached audio is unavailable.");
}

TEST_F(ClipTest, ARestoreIsRefusedOrDeclinedWithoutWritingAnything) {
    const std::vector<std::uint8_t> clip = wav_clip(64);
    // Two clips with one wrong byte each, at index 0 and at index 11, the first and last bytes of
    // the header that are checked against letters.
    std::vector<std::uint8_t> not_riff = clip;
    not_riff[0] = 'X';
    std::vector<std::uint8_t> not_wave = clip;
    not_wave[11] = 'X';
    const std::string long_voice(300, 'v');
    CloudAudioEntry negative = entry_for(0, clip);
    negative.sentence_index = -1;
    CloudAudioEntry long_mode = entry_for(0, clip);
    long_mode.mode = std::string(129, 'm');
    CloudAudioEntry page_zero = entry_for(0, clip);
    page_zero.page = 0;
    CloudAudioEntry missing_page = entry_for(0, clip);
    missing_page.page = 9;
    CloudAudioEntry changed_sentence = entry_for(0, clip);
    changed_sentence.sentence_hash = base::sha256_hex("S0 changed.");
    // The script ends at index 5. The hash is right for a sentence "S6.", so the entry is declined
    // for its index and not for a wrong hash.
    CloudAudioEntry beyond = entry_for(6, clip);
    beyond.sentence_hash = base::sha256_hex("S6.");
    // Malformed input gets an error, while a well-formed entry that does not fit this library gets
    // a plain "false". Page 0 belongs to the second kind. The row with both a bad clip and a long
    // voice shows that the audio is checked before the metadata.
    const struct {
        const char* name;
        CloudAudioEntry entry;
        std::vector<std::uint8_t> clip;
        std::int64_t book;
        const char* answer;
    } rows[] = {
        {"11 bytes", entry_for(0, wav_clip(11)), wav_clip(11), 0, "error: Invalid synced audio."},
        {"not RIFF", entry_for(0, not_riff), not_riff, 0, "error: Invalid synced audio."},
        {"not WAVE", entry_for(0, not_wave), not_wave, 0, "error: Invalid synced audio."},
        {"another hash", entry_for(0, not_riff), clip, 0, "error: Invalid synced audio."},
        {"a bad clip with a long voice", entry_for(0, not_riff, long_voice), clip, 0, "error: Invalid synced audio."},
        {"a long voice", entry_for(0, clip, long_voice), clip, 0, "error: Invalid audio metadata."},
        {"a long mode", long_mode, clip, 0, "error: Invalid audio metadata."},
        {"a negative sentence index", negative, clip, 0, "error: Invalid audio metadata."},
        {"page 0", page_zero, clip, 0, "false"},
        {"a page the book lacks", missing_page, clip, 0, "false"},
        {"a book the library lacks", entry_for(0, clip), clip, 999, "false"},
        {"a changed sentence", changed_sentence, clip, 0, "false"},
        {"a sentence beyond the script", beyond, clip, 0, "false"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(restore(row.entry, row.clip, row.book), row.answer);
    }
    // No folder was created and no path was recorded for any of the rows.
    EXPECT_FALSE(fs::exists(folder() / "audio"));
    EXPECT_EQ(store::get_cached_audio_path(db(), page, "brief_page_v3", 0, "af_heart").value(), std::nullopt);
}

TEST_F(ClipTest, ARestoredClipLandsInTheCloudFolderOnce) {
    const std::vector<std::uint8_t> clip = wav_clip(5000, 3);
    const CloudAudioEntry entry = entry_for(2, clip, "bf_isabella");
    EXPECT_EQ(restore(entry, clip), "true");
    // The file is named after the hash of its bytes, so restoring the same clip again leads to the
    // same path.
    const fs::path placed = cloud_folder() / (entry.audio_hash + ".wav");
    EXPECT_EQ(base::read_file(placed).value(), as_text(clip));
    // The cache entry points into the cloud folder, under the voice the entry named.
    EXPECT_EQ(store::get_cached_audio_path(db(), page, "brief_page_v3", 2, "bf_isabella").value(), placed.string());
    // Listed back as it came.
    EXPECT_EQ(reply("cloud_audio_list", with_book(book)), "[" + entry_json(entry) + "]");

    // A clip in place stays untouched, even with other bytes.
    write_clip(placed, wav_clip(5000, 4));
    // The answer is still "true", and the next check finds the other bytes: a file already in
    // place is neither rewritten nor compared.
    EXPECT_EQ(restore(entry, clip), "true");
    EXPECT_EQ(base::read_file(placed).value(), as_text(wav_clip(5000, 4)));
    // Removed, it is written again.
    fs::remove(placed);
    // The database still has the path from the first restore, but it is the missing file that
    // decides, so the clip is written again.
    EXPECT_EQ(restore(entry, clip), "true");
    EXPECT_EQ(base::read_file(placed).value(), as_text(clip));
    // One entry in the folder, so repeated restores leave neither copies nor temporary files.
    EXPECT_EQ(std::distance(fs::directory_iterator(cloud_folder()), fs::directory_iterator()), 1);
}

TEST_F(ClipTest, ConcurrentRestoresNeverShowAReaderHalfAClip) {
    const std::vector<std::uint8_t> clip = wav_clip(1 << 20, 9);
    // All threads restore this same entry, so they compete for one path.
    const CloudAudioEntry entry = entry_for(1, clip);
    const fs::path placed = cloud_folder() / (entry.audio_hash + ".wav");
    const std::string whole = as_text(clip);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        // Each round starts without the clip, so the writes happen again. In the first round there
        // is nothing to remove yet, which is no error.
        fs::remove(placed);
        std::atomic<bool> done{false};
        std::atomic<int> torn{0};
        // Counted in the reader thread and checked after it has ended, so a failure is reported
        // from the test's own thread.
        std::thread reader([&] {
            while (!done.load()) {
                std::ifstream in(placed, std::ios::binary);
                // Before the first restore finishes the file does not exist, which is allowed; it
                // may be missing but not incomplete.
                if (!in) continue;
                const std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                // Whenever the file can be opened it must hold all 1,048,576 bytes. A restore that
                // wrote straight to the final path could be seen here half done.
                if (seen != whole) torn.fetch_add(1);
            }
        });
        std::vector<std::thread> restores;
        // Sized before the threads start. Each one writes only its own element, so the vector
        // needs no lock.
        std::vector<std::string> answers(4);
        for (std::size_t i = 0; i < answers.size(); ++i)
            restores.emplace_back([&, i] { answers[i] = restore(entry, clip); });
        // The restores are joined before the reader is told to stop, so the reader keeps looking
        // for as long as any of them runs.
        for (auto& t : restores) t.join();
        done.store(true);
        reader.join();
        // Every caller gets "true", whichever thread put the clip in place.
        EXPECT_EQ(answers, std::vector<std::string>(4, "true"));
        EXPECT_EQ(torn.load(), 0);
        EXPECT_EQ(base::read_file(placed).value(), whole);
        // No temporary file is left beside the clip.
        EXPECT_EQ(std::distance(fs::directory_iterator(cloud_folder()), fs::directory_iterator()), 1);
    }
}

}  // namespace
}  // namespace app::testing
