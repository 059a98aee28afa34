// The command table: every command's name, running mode, keyed arguments (in decoding order) and
// body, and the lookup by name.
#include <array>

#include "app/dispatch/detail/command_bodies.h"

namespace app {
namespace {

using enum ArgType;

// The last flag marks an argument as optional. A required key that is missing is refused by name,
// as the tests show for bookId, while one built with opt, such as expectedPageCount, may be absent
// or null.
constexpr ArgSpec arg(std::string_view key, ArgType type) { return {key, type, false}; }
constexpr ArgSpec opt(std::string_view key, ArgType type) { return {key, type, true}; }

// An empty span, used by the rows of commands that take no arguments.
constexpr std::span<const ArgSpec> none{};

// The rows below hold spans over these arrays, so the arrays need static storage and must stay at
// namespace scope. Position matters as much as the key: a body reads its arguments by index, as
// write_session_secret does with 0 for the key and 1 for the value. Moving an entry therefore
// means changing the indexes in each body that uses the list. A list may serve several commands.
constexpr ArgSpec book[] = {arg("bookId", Integer)};
constexpr ArgSpec book_page[] = {arg("bookId", Integer), arg("page", Integer)};
constexpr ArgSpec book_range[] = {arg("bookId", Integer), arg("startPage", Integer), arg("endPage", Integer)};
constexpr ArgSpec accept[] = {arg("accept", Boolean)};
constexpr ArgSpec voice[] = {arg("voice", Text)};
constexpr ArgSpec speed[] = {arg("speed", Number)};
constexpr ArgSpec volume[] = {arg("volume", Number)};
constexpr ArgSpec page[] = {arg("page", Integer)};
// This array has the same name as the command's body. Inside the unnamed namespace the plain name
// finds the array first, so the row must write commands::page_script to reach the function. The
// same holds for the other lists named after their command.
constexpr ArgSpec page_script[] = {arg("bookId", Integer), arg("startPage", Integer), arg("endPage", Integer),
                                   opt("mode", Text)};
constexpr ArgSpec cached_passage_script[] = {arg("bookId", Integer), arg("page", Integer), opt("mode", Text)};
constexpr ArgSpec extract_study_notes[] = {arg("bookId", Integer), arg("scope", Text), arg("material", Text)};
constexpr ArgSpec delete_answer_diagram[] = {arg("bookId", Integer), arg("id", Integer)};
constexpr ArgSpec query[] = {arg("query", Text)};
constexpr ArgSpec text[] = {arg("text", Text)};
constexpr ArgSpec quiz_speech[] = {arg("text", Text), arg("speechId", Unsigned)};
constexpr ArgSpec set_position[] = {arg("bookId", Integer), arg("page", Integer), arg("sentenceIndex", Integer),
                                    opt("announce", Text)};
constexpr ArgSpec start_runtime[] = {opt("accountId", Text), opt("accessToken", Text), opt("gatewayKey", Text)};
constexpr ArgSpec access_token[] = {arg("accessToken", Text)};
// Ten arguments at indexes 0 to 9: bookId is 0, questionCount 3, previousQuestions 6, and the
// three optional study fields are 7, 8 and 9. A new argument put at the end leaves the indexes
// already in use as they are.
constexpr ArgSpec generate_quiz[] = {
    arg("bookId", Integer),      arg("ranges", QuizPageRangeList), arg("difficulty", Text),
    arg("questionCount", Unsigned), arg("choiceCount", Unsigned),  arg("questionFormat", Text),
    arg("previousQuestions", TextList), opt("studyGoal", Text),     opt("studyLevel", Text),
    opt("studyInstitution", Text)};
constexpr ArgSpec evaluate_quiz_answer[] = {arg("bookId", Integer), arg("question", QuizQuestion),
                                            arg("answer", Text)};
constexpr ArgSpec set_related_study_books[] = {arg("bookId", Integer), arg("related", IntegerList)};
constexpr ArgSpec related_book_ranges[] = {arg("bookId", Integer), arg("relatedId", Integer),
                                           opt("ranges", QuizPageRangeList)};
// An optional argument may stand before required ones, because the arguments come as a JSON object
// and are matched by key, not by how many were sent.
constexpr ArgSpec generate_interview[] = {opt("bookId", Integer), arg("profile", Text), arg("difficulty", Text),
                                          arg("questionCount", Unsigned), arg("previousQuestions", TextList)};
constexpr ArgSpec recommend_interview_count[] = {opt("bookId", Integer), arg("profile", Text)};
constexpr ArgSpec evaluate_interview[] = {opt("bookId", Integer), arg("profile", Text), arg("difficulty", Text),
                                          arg("question", InterviewQuestion), arg("answer", Text)};
// The order differs from the other interview lists: the question is at index 0, the query at 1 and
// the profile at 2, whereas there the profile follows bookId at index 1.
constexpr ArgSpec coach_interview[] = {arg("question", InterviewQuestion), arg("query", Text), arg("profile", Text),
                                       opt("assessmentOnly", Boolean)};
constexpr ArgSpec path[] = {arg("path", Text)};
constexpr ArgSpec answer_exercise[] = {arg("bookId", Integer), arg("page", Integer), arg("question", Text),
                                       opt("learnerAnswer", Text)};
constexpr ArgSpec save_book_metadata[] = {arg("bookId", Integer), arg("title", Text), arg("category", Text),
                                          opt("userTitle", Boolean)};
constexpr ArgSpec book_category[] = {arg("bookId", Integer), arg("category", Text)};
constexpr ArgSpec book_title[] = {arg("bookId", Integer), arg("title", Text)};
constexpr ArgSpec open_book[] = {arg("bookId", Integer), opt("startPage", Integer), opt("endPage", Integer)};
constexpr ArgSpec choose_mode[] = {arg("mode", Text), opt("startPage", Integer)};
constexpr ArgSpec set_book_study_mode[] = {arg("bookId", Integer), arg("mode", Text), arg("startPage", Integer)};
constexpr ArgSpec set_book_study_foundation[] = {arg("bookId", Integer), arg("fromZero", Boolean)};
constexpr ArgSpec set_book_language[] = {arg("bookId", Integer), arg("language", Text)};
constexpr ArgSpec cloud_apply_resume_script[] = {arg("bookId", Integer), arg("script", SyncScript)};
constexpr ArgSpec cloud_merge_book[] = {arg("bookId", Integer), arg("snapshot", SyncBook)};
// No bookId here: the restore makes the book from the snapshot and answers with its new id.
constexpr ArgSpec cloud_restore_pages_only[] = {arg("snapshot", SyncBook), opt("expectedPageCount", Unsigned)};
constexpr ArgSpec cloud_audio_read[] = {arg("bookId", Integer), arg("entry", CloudAudioEntry)};
constexpr ArgSpec cloud_audio_restore[] = {arg("bookId", Integer), arg("entry", CloudAudioEntry),
                                           arg("bytes", Bytes)};
// The signed URLs can come as a list or as a single one. Both are optional, so this list by itself
// demands neither.
constexpr ArgSpec cloud_upload_signed[] = {arg("bookId", Integer), opt("signedUrls", TextList),
                                           opt("signedUrl", Text)};
constexpr ArgSpec cloud_download_signed[] = {arg("snapshot", SyncBook), opt("signedUrls", TextList),
                                             opt("signedUrl", Text), opt("expectedTotal", Unsigned),
                                             opt("expectedPageCount", Unsigned)};
// Both numbers are signed integers, so page 0 or sentence -5 passes decoding and reaches the body,
// which stores them as page 1 and sentence 0.
constexpr ArgSpec cloud_apply_last_active[] = {arg("bookId", Integer), arg("page", Integer),
                                               arg("sentenceIndex", Integer)};
constexpr ArgSpec debug_log[] = {arg("msg", Text)};
constexpr ArgSpec rebind_hotkey[] = {arg("firstVk", KeyCode), arg("secondVk", KeyCode)};
constexpr ArgSpec save_api_key[] = {arg("apiKey", Text)};
constexpr ArgSpec capture[] = {arg("capture", Boolean)};
constexpr ArgSpec active[] = {arg("active", Boolean)};
constexpr ArgSpec down[] = {arg("down", Boolean)};
constexpr ArgSpec pressed[] = {arg("pressed", Boolean)};
constexpr ArgSpec device_info[] = {arg("candidateId", Text)};
// Shared by the read and the remove command, whose bodies take the key at index 0 and refuse any
// name outside the session's own. It is unrelated to the string constant of the same name in
// session_secret_commands.cpp, as each sits in its file's unnamed namespace.
constexpr ArgSpec session_key[] = {arg("key", Text)};
constexpr ArgSpec session_secret[] = {arg("key", Text), arg("value", Text)};

using namespace commands;
// Short names that keep the rows readable; the third has an underscore because inline is a
// keyword. The mode belongs to the row and not to its place in the table: seek_book_page and
// download_models use the pool between rows that run as tasks.
constexpr RunMode task = RunMode::Task;
constexpr RunMode pool = RunMode::Pool;
constexpr RunMode inline_ = RunMode::Inline;

// Commands 1 to 83 run as tasks, 84 to 99 inline; 100 to 102, which keep the sign-in session in the
// credential store, wait on the keyring and so run on the blocking pool.
constexpr std::array<CommandSpec, 102> table = {{
    {"pause", task, none, pause},
    {"resume", task, none, resume},
    {"toggle_pause", task, none, toggle_pause},
    {"choose_chapter_exercise", task, accept, choose_chapter_exercise},
    {"set_voice", task, voice, set_voice},
    {"preview_voice", task, none, preview_voice},
    {"set_speed", task, speed, set_speed},
    {"set_volume", task, volume, set_volume},
    {"seek_book_page", pool, page, seek_book_page},
    {"selected_voice", task, none, selected_voice},
    {"selected_hotkey", task, none, selected_hotkey},
    {"page_script", task, page_script, commands::page_script},
    {"cached_passage_script", task, cached_passage_script, commands::cached_passage_script},
    {"extract_study_notes", pool, extract_study_notes, commands::extract_study_notes},
    {"page_diagrams", task, book_range, page_diagrams},
    {"answer_diagrams", task, book_range, answer_diagrams},
    {"delete_answer_diagram", task, delete_answer_diagram, commands::delete_answer_diagram},
    {"page_figures", pool, book_page, commands::page_figures},
    {"original_pdf_page", pool, book_page, commands::original_pdf_page},
    {"study_figure", pool, query, commands::study_figure},
    {"say_text", task, text, say_text},
    {"quiz_speech", task, quiz_speech, commands::quiz_speech},
    {"stop_quiz_speech", task, none, stop_quiz_speech},
    {"narrated_pages", task, book, narrated_pages},
    {"set_position", task, set_position, commands::set_position},
    {"download_models", pool, none, download_models},
    {"forget_saved_key", task, none, forget_saved_key},
    {"delete_local_profile", task, none, delete_local_profile},
    {"start_runtime", task, start_runtime, commands::start_runtime},
    {"refresh_tutor_token", task, access_token, refresh_tutor_token},
    {"stop_runtime", task, none, stop_runtime},
    {"legacy_library_active", task, none, legacy_library_active},
    {"cloud_book_snapshot", pool, book, commands::cloud_book_snapshot},
    {"cloud_book_digest", pool, book, commands::cloud_book_digest},
    {"generate_quiz", pool, generate_quiz, commands::generate_quiz},
    {"evaluate_quiz_answer", pool, evaluate_quiz_answer, commands::evaluate_quiz_answer},
    {"set_related_study_books", task, set_related_study_books, commands::set_related_study_books},
    {"get_related_study_books", task, book, commands::get_related_study_books},
    {"related_book_ranges", task, related_book_ranges, commands::related_book_ranges},
    {"generate_interview", pool, generate_interview, commands::generate_interview},
    {"recommend_interview_count", pool, recommend_interview_count, commands::recommend_interview_count},
    {"evaluate_interview", pool, evaluate_interview, commands::evaluate_interview},
    {"coach_interview", pool, coach_interview, commands::coach_interview},
    {"analyze_resume_text", pool, text, commands::analyze_resume_text},
    {"extract_document_text", pool, path, commands::extract_document_text},
    {"answer_exercise", pool, answer_exercise, commands::answer_exercise},
    {"save_book_metadata", task, save_book_metadata, commands::save_book_metadata},
    {"fill_missing_book_category", task, book_category, fill_missing_book_category},
    {"fill_missing_book_title", task, book_title, fill_missing_book_title},
    {"delete_book", task, book, delete_book},
    {"open_book", pool, open_book, commands::open_book},
    {"choose_mode", pool, choose_mode, commands::choose_mode},
    {"set_book_study_mode", task, set_book_study_mode, commands::set_book_study_mode},
    {"set_book_study_foundation", task, set_book_study_foundation, commands::set_book_study_foundation},
    {"book_language", task, book, book_language},
    {"set_book_language", task, set_book_language, commands::set_book_language},
    {"runtime_tick", task, none, runtime_tick},
    {"cloud_resume_script", pool, book, commands::cloud_resume_script},
    {"cloud_apply_resume_script", task, cloud_apply_resume_script, commands::cloud_apply_resume_script},
    {"backup_local_library", pool, none, commands::backup_local_library},
    {"cloud_restore_required", task, none, commands::cloud_restore_required},
    {"cloud_restore_completed", task, none, commands::cloud_restore_completed},
    {"cloud_merge_book", pool, cloud_merge_book, commands::cloud_merge_book},
    {"cloud_restore_pages_only", pool, cloud_restore_pages_only, commands::cloud_restore_pages_only},
    {"cloud_prepare_upload", task, book, commands::cloud_prepare_upload},
    {"cloud_audio_list", pool, book, commands::cloud_audio_list},
    {"cloud_audio_read", pool, cloud_audio_read, commands::cloud_audio_read},
    {"cloud_audio_restore", pool, cloud_audio_restore, commands::cloud_audio_restore},
    {"cloud_upload_signed", pool, cloud_upload_signed, commands::cloud_upload_signed},
    {"cloud_download_signed", pool, cloud_download_signed, commands::cloud_download_signed},
    {"choose_document", task, none, choose_document},
    {"import_document", pool, path, import_document},
    {"recent_books", task, none, recent_books},
    {"book_sections", task, book, book_sections},
    {"lesson_key_points", pool, book_range, lesson_key_points},
    {"refresh_source_outline", pool, book, refresh_source_outline},
    {"study_history", task, book, study_history},
    {"recent_history", task, none, recent_history},
    {"book_progress", task, book, book_progress},
    {"cloud_apply_last_active", task, cloud_apply_last_active, commands::cloud_apply_last_active},
    {"source_pages", task, book_range, source_pages},
    {"teaching_source_range", task, book_page, teaching_source_range},
    {"study_under_way", task, none, study_under_way},
    {"debug_log", inline_, debug_log, commands::debug_log},
    {"has_saved_key", inline_, none, has_saved_key},
    {"rebind_hotkey", inline_, rebind_hotkey, commands::rebind_hotkey},
    {"save_api_key", inline_, save_api_key, commands::save_api_key},
    {"set_hotkey_capture", inline_, capture, set_hotkey_capture},
    {"voices", inline_, none, voices},
    {"set_quiz_input", inline_, active, set_quiz_input},
    {"quiz_hold", inline_, down, quiz_hold},
    {"app_channel", inline_, none, app_channel},
    {"cancel_model_download", inline_, none, cancel_model_download},
    {"models_status", inline_, none, models_status},
    {"hold_down", inline_, none, hold_down},
    {"hold_up", inline_, none, hold_up},
    {"platform_hotkey_event", inline_, pressed, platform_hotkey_event},
    {"device_info", inline_, device_info, commands::device_info},
    {"cloud_resume_checkpoint", inline_, book, cloud_resume_checkpoint},
    {"read_session_secret", pool, session_key, read_session_secret},
    {"write_session_secret", pool, session_secret, write_session_secret},
    {"remove_session_secret", pool, session_key, remove_session_secret},
}};

// Both bounds must follow the table. A name outside them stops the build at the assertions below,
// and find_command uses them to turn away other lengths before it indexes the buckets.
constexpr std::size_t shortest_name = 5;   // "pause"
constexpr std::size_t longest_name = 26;   // "fill_missing_book_category"

// Table indexes grouped by name length, so a lookup compares only names of its own length.
struct LengthBuckets {
    // The two extra slots cover length 0 and the closing bound, so start[len + 1] can be read even
    // for the longest name: index 27 in an array of 28.
    std::array<std::uint8_t, longest_name + 2> start{};  // start[len]..start[len + 1] in order
    // Row indexes sorted by name length, and in table order within one length. One byte is enough
    // for an index while the table has at most 255 rows.
    std::array<std::uint8_t, table.size()> order{};
};

// Makes one pass over the table for each length from 0 to 26 and appends the rows that match. For
// example, "pause" is the only name of 5 bytes, so start[5] is 0 and start[6] is 1; "resume" and
// "voices" have 6, so order[1] is 1, order[2] is 88 and start[7] is 3.
constexpr LengthBuckets make_buckets() {
    LengthBuckets b;
    std::size_t at = 0;
    for (std::size_t len = 0; len <= longest_name; ++len) {
        // Recorded before the rows of this length are appended. A length that no name has gets the
        // same value as the next length, which makes its range empty.
        b.start[len] = static_cast<std::uint8_t>(at);
        for (std::size_t i = 0; i < table.size(); ++i)
            if (table[i].name.size() == len) b.order[at++] = static_cast<std::uint8_t>(i);
    }
    // Closes the range of the longest names and holds the number of rows placed, which the first
    // assertion compares with the table's size.
    b.start[longest_name + 1] = static_cast<std::uint8_t>(at);
    return b;
}

// Built at compile time, so lookups need no set-up at start and the assertions can check the
// result.
constexpr LengthBuckets buckets = make_buckets();
// A name of 27 bytes is met by no pass, so the total falls one short of the table's size. More
// than 255 rows fail here as well, since the one-byte total wraps: 256 rows would give 0.
static_assert(buckets.start[longest_name + 1] == table.size(), "a name is outside 5..26 bytes");
// start[5] counts the rows with names of 0 to 4 bytes. A single such name makes it 1.
static_assert(buckets.start[shortest_name] == 0, "a name is shorter than 5 bytes");

}  // namespace

// The span covers a constant with static storage, so it stays valid for the whole run.
std::span<const CommandSpec> command_table() { return table; }

// Returns a pointer into the table, which the caller does not own and which stays valid, or null
// for an unknown name. For "voices" the range runs from 1 up to 3: row 1, "resume", is compared
// first, then row 88, which matches. Names have to be unique, because of two equal ones only the
// earlier row would be found.
const CommandSpec* find_command(std::string_view name) noexcept {
    // Must come before the loop: a longer name would index past the end of start.
    if (name.size() < shortest_name || name.size() > longest_name) return nullptr;
    for (std::size_t i = buckets.start[name.size()]; i < buckets.start[name.size() + 1]; ++i) {
        const CommandSpec& spec = table[buckets.order[i]];
        if (spec.name == name) return &spec;
    }
    return nullptr;
}

// The word for an argument type. List types are written as "list of" and their element.
std::string_view type_word(ArgType type) {
    switch (type) {
        case Integer: return "integer";
        case Unsigned: return "unsigned";
        case KeyCode: return "key code";
        case Number: return "number";
        case Boolean: return "boolean";
        case Text: return "text";
        case Bytes: return "bytes";
        case IntegerList: return "list of integer";
        case TextList: return "list of text";
        case QuizPageRangeList: return "list of QuizPageRange";
        case ArgType::QuizQuestion: return "QuizQuestion";
        case ArgType::InterviewQuestion: return "InterviewQuestion";
        case SyncBook: return "SyncBook";
        case SyncScript: return "SyncScript";
        case ArgType::CloudAudioEntry: return "CloudAudioEntry";
    }
    // Reached only by a value that has no case above. As the switch has no default, a compiler can
    // warn when a new ArgType is left out.
    return "unknown";
}

}  // namespace app
