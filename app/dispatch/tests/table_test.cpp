// The command table against the front end's contract, and the lookup by name.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/dispatch/dispatch.h"

namespace app {
namespace {

// name | runs | key type (a trailing ? marks an optional one), in decoding order.
const std::vector<std::string> expected_rows = {
    "pause|task|",
    "resume|task|",
    "toggle_pause|task|",
    "choose_chapter_exercise|task|accept boolean",
    "set_voice|task|voice text",
    "preview_voice|task|",
    "set_speed|task|speed number",
    "set_volume|task|volume number",
    "seek_book_page|pool|page integer",
    "selected_voice|task|",
    "selected_hotkey|task|",
    "page_script|task|bookId integer, startPage integer, endPage integer, mode text?",
    "cached_passage_script|task|bookId integer, page integer, mode text?",
    "extract_study_notes|pool|bookId integer, scope text, material text",
    "page_diagrams|task|bookId integer, startPage integer, endPage integer",
    "answer_diagrams|task|bookId integer, startPage integer, endPage integer",
    "delete_answer_diagram|task|bookId integer, id integer",
    "page_figures|pool|bookId integer, page integer",
    "original_pdf_page|pool|bookId integer, page integer",
    "study_figure|pool|query text",
    "say_text|task|text text",
    "quiz_speech|task|text text, speechId unsigned",
    "stop_quiz_speech|task|",
    "narrated_pages|task|bookId integer",
    "set_position|task|bookId integer, page integer, sentenceIndex integer, announce text?",
    "download_models|pool|",
    "forget_saved_key|task|",
    "delete_local_profile|task|",
    "start_runtime|task|accountId text?, accessToken text?, gatewayKey text?",
    "refresh_tutor_token|task|accessToken text",
    "stop_runtime|task|",
    "legacy_library_active|task|",
    "cloud_book_snapshot|pool|bookId integer",
    "cloud_book_digest|pool|bookId integer",
    "generate_quiz|pool|bookId integer, ranges list of QuizPageRange, difficulty text, questionCount unsigned, "
    "choiceCount unsigned, questionFormat text, previousQuestions list of text, studyGoal text?, studyLevel text?, "
    "studyInstitution text?",
    "evaluate_quiz_answer|pool|bookId integer, question QuizQuestion, answer text",
    "set_related_study_books|task|bookId integer, related list of integer",
    "get_related_study_books|task|bookId integer",
    "related_book_ranges|task|bookId integer, relatedId integer, ranges list of QuizPageRange?",
    "generate_interview|pool|bookId integer?, profile text, difficulty text, questionCount unsigned, "
    "previousQuestions list of text",
    "recommend_interview_count|pool|bookId integer?, profile text",
    "evaluate_interview|pool|bookId integer?, profile text, difficulty text, question InterviewQuestion, answer text",
    "coach_interview|pool|question InterviewQuestion, query text, profile text, assessmentOnly boolean?",
    "analyze_resume_text|pool|text text",
    "extract_document_text|pool|path text",
    "answer_exercise|pool|bookId integer, page integer, question text, learnerAnswer text?",
    "save_book_metadata|task|bookId integer, title text, category text, userTitle boolean?",
    "fill_missing_book_category|task|bookId integer, category text",
    "fill_missing_book_title|task|bookId integer, title text",
    "delete_book|task|bookId integer",
    "open_book|pool|bookId integer, startPage integer?, endPage integer?",
    "choose_mode|pool|mode text, startPage integer?",
    "set_book_study_mode|task|bookId integer, mode text, startPage integer",
    "set_book_study_foundation|task|bookId integer, fromZero boolean",
    "book_language|task|bookId integer",
    "set_book_language|task|bookId integer, language text",
    "runtime_tick|task|",
    "cloud_resume_script|pool|bookId integer",
    "cloud_apply_resume_script|task|bookId integer, script SyncScript",
    "backup_local_library|pool|",
    "cloud_restore_required|task|",
    "cloud_restore_completed|task|",
    "cloud_merge_book|pool|bookId integer, snapshot SyncBook",
    "cloud_restore_pages_only|pool|snapshot SyncBook, expectedPageCount unsigned?",
    "cloud_prepare_upload|task|bookId integer",
    "cloud_audio_list|pool|bookId integer",
    "cloud_audio_read|pool|bookId integer, entry CloudAudioEntry",
    "cloud_audio_restore|pool|bookId integer, entry CloudAudioEntry, bytes bytes",
    "cloud_upload_signed|pool|bookId integer, signedUrls list of text?, signedUrl text?",
    "cloud_download_signed|pool|snapshot SyncBook, signedUrls list of text?, signedUrl text?, expectedTotal unsigned?, "
    "expectedPageCount unsigned?",
    "choose_document|task|",
    "import_document|pool|path text",
    "recent_books|task|",
    "book_sections|task|bookId integer",
    "lesson_key_points|pool|bookId integer, startPage integer, endPage integer",
    "refresh_source_outline|pool|bookId integer",
    "study_history|task|bookId integer",
    "recent_history|task|",
    "book_progress|task|bookId integer",
    "cloud_apply_last_active|task|bookId integer, page integer, sentenceIndex integer",
    "source_pages|task|bookId integer, startPage integer, endPage integer",
    "teaching_source_range|task|bookId integer, page integer",
    "study_under_way|task|",
    "debug_log|inline|msg text",
    "has_saved_key|inline|",
    "rebind_hotkey|inline|firstVk key code, secondVk key code",
    "save_api_key|inline|apiKey text",
    "set_hotkey_capture|inline|capture boolean",
    "voices|inline|",
    "set_quiz_input|inline|active boolean",
    "quiz_hold|inline|down boolean",
    "app_channel|inline|",
    "cancel_model_download|inline|",
    "models_status|inline|",
    "hold_down|inline|",
    "hold_up|inline|",
    "platform_hotkey_event|inline|pressed boolean",
    "device_info|inline|candidateId text",
    "cloud_resume_checkpoint|inline|bookId integer",
    "read_session_secret|pool|key text",
    "write_session_secret|pool|key text, value text",
    "remove_session_secret|pool|key text",
};

// Turns one table entry into the text form used by `expected_rows`, so a mismatch prints as two
// readable lines. The entry for `set_speed` becomes "set_speed|task|speed number". A command
// without arguments keeps its second bar and ends there, as in "pause|task|".
std::string describe_row(const CommandSpec& spec) {
    std::string row(spec.name);
    // Only Inline and Pool are named here; whatever other mode an entry has is written as task, so
    // a new RunMode value would need its own branch to be told apart.
    row += spec.mode == RunMode::Inline ? "|inline|" : spec.mode == RunMode::Pool ? "|pool|" : "|task|";
    // The separator goes before each argument except the first, so a row never ends in a stray
    // comma.
    bool first = true;
    for (const ArgSpec& arg : spec.args) {
        if (!first) row += ", ";
        first = false;
        // The question mark follows the type word, not the key: an optional `mode` of type text
        // gives "mode text?". Arguments keep the order of `spec.args`, so swapping two of them in
        // the table changes the row and fails the comparison.
        row += std::string(arg.key) + " " + std::string(type_word(arg.type)) + (arg.optional ? "?" : "");
    }
    return row;
}

// Compares the table with the list position by position, so order counts as well as content.
// Adding, moving or retyping a command means changing the matching row in `expected_rows` too.
TEST(CommandTable, HoldsEveryCommandWithItsKeysTypesAndMode) {
    const auto table = command_table();
    // This has to stop the test at once: the loop runs over the table's size and indexes
    // `expected_rows` with the same number, so a longer table would read past the end of the list.
    ASSERT_EQ(table.size(), expected_rows.size());
    int inline_count = 0, pool_count = 0;
    for (std::size_t i = 0; i < table.size(); ++i) {
        // The row number in the message counts from 1, so "row 1" is `pause`.
        EXPECT_EQ(describe_row(table[i]), expected_rows[i]) << "row " << i + 1;
        // The comparison is a bool and adds 1 or 0, which makes these two lines counters for the
        // closing totals.
        inline_count += table[i].mode == RunMode::Inline;
        pool_count += table[i].mode == RunMode::Pool;
        // Compares addresses, not contents: the lookup must return the entry inside the table
        // itself, not a copy. It also catches a name entered twice, because one lookup can give
        // only one address and the other entry would fail here.
        EXPECT_EQ(find_command(table[i].name), &table[i]);
    }
    // Fixed totals are a second check beside the rows. If a command changes its mode in both the
    // table and `expected_rows`, the loop still passes, but these numbers fail until they are
    // changed as well. Task commands are not counted here.
    EXPECT_EQ(inline_count, 16);
    EXPECT_EQ(pool_count, 34);
}

// The accepted names are the two ends of the length range in `expected_rows`: `pause` is the
// shortest with 5 characters and `fill_missing_book_category` the longest with 26.
TEST(CommandTable, LookupIsExactAndBoundedByNameLength) {
    EXPECT_NE(find_command("pause"), nullptr);
    EXPECT_NE(find_command("fill_missing_book_category"), nullptr);
    // "paus" has 4 characters and the name with the added underscore 27, so both fall just outside
    // the range, as does the empty string. "Pause" and "pausE" have a valid length and differ only
    // in case, at the first and at the last letter. The two names with a space are 6 long, the
    // length of `resume`, so length alone cannot reject them.
    for (const char* unknown : {"paus", "fill_missing_book_category_", "Pause", "pause ", " pause", "", "pausE"}) {
        // All names share the one check below, so the trace is what shows which of them failed.
        SCOPED_TRACE(unknown);
        EXPECT_EQ(find_command(unknown), nullptr);
    }
    // A name of another command's length but not in the table.
    EXPECT_EQ(find_command("resumx"), nullptr);
}

}  // namespace
}  // namespace app
