// The synchronous commands: constants, the debug log, the hotkey bodies, and the resume checkpoint
// on a real library file.
#include <cstdio>

#include "app/dispatch/tests/harness.h"
#include "base/files.h"
#include "store/snapshot.h"

namespace app::testing {
namespace {

// Runs the inline commands through `reply` and compares each whole answer text, errors included,
// with a literal; only the `models_status` answer is checked by its beginning. SetUp opens a log
// file in the temp folder and hands the same FILE to the handle, so what `debug_log` writes can be
// read back through `logged`. The derived fixture adds a real library database holding one
// imported book and starts the runtime on it. Its tests change rows through the store functions
// and then ask for the checkpoint by command.
class SyncCommandsTest : public DispatchTest {
protected:
    // The log text written so far.
    std::string logged() {
        // The log is written through a buffered FILE but read back by path, so without the flush
        // the latest lines could be missing.
        std::fflush(log);
        return base::read_file(temp / "log.txt").value_or("");
    }
    void SetUp() override {
        log = std::fopen((temp / "log.txt").c_str(), "w+b");
        ASSERT_NE(log, nullptr);
        handle.log = log;
    }
    void TearDown() override { std::fclose(log); }
    std::FILE* log = nullptr;
};

TEST_F(SyncCommandsTest, ConstantsAnswerWithoutARuntime) {
    EXPECT_EQ(reply("has_saved_key"), "true");
    EXPECT_EQ(reply("app_channel"), "\"direct\"");
    EXPECT_EQ(reply("voices"),
              "[{\"id\":\"af_heart\",\"label\":\"Heart\"},{\"id\":\"am_puck\",\"label\":\"Puck\"},"
              "{\"id\":\"bf_isabella\",\"label\":\"Isabella\"},{\"id\":\"bm_fable\",\"label\":\"Fable\"},"
              "{\"id\":\"hf_alpha\",\"label\":\"Alpha \xC2\xB7 Hindi\"},{\"id\":\"hm_omega\",\"label\":\"Omega \xC2\xB7 "
              "Hindi\"},{\"id\":\"ff_siwis\",\"label\":\"Siwis \xC2\xB7 French\"},"
              "{\"id\":\"em_alex\",\"label\":\"Alex \xC2\xB7 Spanish\"}]");
    EXPECT_TRUE(reply("models_status").starts_with(R"({"ready":false,"total_bytes":509785987,)"));
}

TEST_F(SyncCommandsTest, DebugLogWritesTheMessageAsItCame) {
    EXPECT_EQ(reply("debug_log", R"({"msg":""})"), "null");
    EXPECT_EQ(reply("debug_log", R"({"msg":"two\nlines \"quoted\" \\"})"), "null");
    // The refused call must leave no trace: the log below holds two entries, not three.
    EXPECT_EQ(reply("debug_log", R"({})"),
              "error: invalid args `msg` for command `debug_log`: command debug_log missing required key msg");
    // An empty message still gets its prefix and newline. The JSON escapes are decoded before
    // writing, so `\\` arrives as one backslash and `\n` as a real line break.
    EXPECT_EQ(logged(), "[JS_LOG] \n[JS_LOG] two\nlines \"quoted\" \\\n");
}

TEST_F(SyncCommandsTest, CancelModelDownloadOnlySetsTheFlag) {
    EXPECT_EQ(reply("cancel_model_download"), "null");
    EXPECT_TRUE(models.cancel.load());
    EXPECT_FALSE(models.running.load());
    EXPECT_EQ(reply("cancel_model_download"), "null");
    EXPECT_TRUE(models.cancel.load());
}

TEST_F(SyncCommandsTest, HotkeyCommandsReachTheRuntime) {
    // The same arguments give another error once the runtime runs, so the missing runtime is
    // reported before the keys are looked at.
    EXPECT_EQ(reply("rebind_hotkey", R"({"firstVk":0,"secondVk":0})"), "error: Start the runtime first.");
    RecordingRuntime& runtime = start_runtime();
    // No key, a code one past 255, and two keys at once are each refused; 65 with 0 passes below.
    for (const char* args : {R"({"firstVk":0,"secondVk":0})", R"({"firstVk":256,"secondVk":0})",
                             R"({"firstVk":65,"secondVk":66})"})
        EXPECT_EQ(reply("rebind_hotkey", args), "error: Choose one key for the hold shortcut.");
    EXPECT_EQ(reply("rebind_hotkey", R"({"firstVk":65,"secondVk":0})"), "null");
    EXPECT_EQ(reply("selected_hotkey"), "[65,0]");
    EXPECT_EQ(reply("hold_up"), "null");  // without a hold_down first, still passed on
    EXPECT_EQ(reply("set_quiz_input", R"({"active":false})"), "null");
    EXPECT_EQ(runtime.calls().back(), "set_quiz_input false");
}

class CheckpointTest : public SyncCommandsTest {
protected:
    // The base SetUp must be called by hand, or `log` stays null and the inherited TearDown hands
    // that to fclose. The runtime starts last because it takes the finished library.
    void SetUp() override {
        SyncCommandsTest::SetUp();
        library = std::make_shared<LibraryLock>(store::open_library_db(temp / "library" / "study.sqlite3").value());
        ASSERT_TRUE(base::write_file_atomically(temp / "rivers.tmp", "One. Two. Three.", temp / "rivers.txt"));
        book = store::import_book(library->db, "Rivers", (temp / "rivers.txt").string(), "txt", {"One.", "Two.", "Three."}, {})
                   .value();
        start_runtime(library);
    }
    SharedLibrary library;
    std::int64_t book = 0;
};

TEST_F(CheckpointTest, ABookNeverOpenedHasThreeNulls) {
    EXPECT_EQ(reply("cloud_resume_checkpoint", R"({"bookId":)" + std::to_string(book) + "}"),
              R"({"page":null,"script":null,"sentence_index":null})");
    // An id that was not imported gives the same three nulls, not an error.
    EXPECT_EQ(reply("cloud_resume_checkpoint", R"({"bookId":999})"),
              R"({"page":null,"script":null,"sentence_index":null})");
}

TEST_F(CheckpointTest, APositionWithAScriptGivesTheScriptWithSortedKeys) {
    ASSERT_TRUE(store::save_position(library->db, book, 2, 1));
    EXPECT_EQ(reply("cloud_resume_checkpoint", R"({"bookId":)" + std::to_string(book) + "}"),
              R"({"page":2,"script":null,"sentence_index":1})");
    const std::int64_t page = store::find_page_id(library->db, book, 2).value();
    ASSERT_TRUE(store::save_page_script(library->db, page, "brief_page_v3", "First. Second.", {"First.", "Second."}));
    // The key carries the page's row id, not its ordinal 2, followed by the script's mode. The
    // stored "+3" must come out as the number 3 in `source_end`.
    ASSERT_TRUE(store::put_setting(library->db, "teaching_source_end_" + std::to_string(page) + "_brief_page_v3", "+3"));
    // The store sets this time while saving, so it is read back instead of written as a literal.
    const std::string stored_at = store::get_resume_script(library->db, book).value()->updated_at;
    EXPECT_EQ(reply("cloud_resume_checkpoint", R"({"bookId":)" + std::to_string(book) + "}"),
              R"({"page":2,"script":{"language_preference":"auto","mode":"brief_page_v3","page_ordinal":2,)"
              R"("sentences":["First.","Second."],"source_end":3,"teaching_revision":10,"text":"First. Second.",)"
              R"("updated_at":")" + stored_at + R"("},"sentence_index":1})");
}

}  // namespace
}  // namespace app::testing
