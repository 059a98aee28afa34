// store.h: the study library database "study.sqlite3": connection and schema, integrity check,
// restore and backups, settings and narration languages, books, pages and outline sections, page
// scripts and teaching content, the sentence audio cache, reading positions and study history, and
// diagrams. Also the pure rules on generated lesson text that other modules share (refusals,
// teaching modes and revisions), which need no database.
//
// Threads: a LibraryDb owns one SQLite connection opened without SQLite's own mutex; use it from one
// thread at a time (the runtime keeps its own behind a mutex, other threads open their own). The
// WAL journal and a 5000 ms busy timeout let several connections work on one file at once. Every
// operation prepares its statements when it runs and takes no lock of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

struct sqlite3;

namespace store {

using base::Result;

// ---- Connection -------------------------------------------------------------------------------

class LibraryDb {
public:
    LibraryDb(LibraryDb&& other) noexcept : m_db(std::exchange(other.m_db, nullptr)) {}
    LibraryDb& operator=(LibraryDb&& other) noexcept;
    LibraryDb(const LibraryDb&) = delete;
    LibraryDb& operator=(const LibraryDb&) = delete;
    // Closes the connection; SQLite rolls back a transaction left open.
    ~LibraryDb();

    // The raw connection, for the store's own operations.
    sqlite3* handle() const { return m_db; }

private:
    friend Result<LibraryDb> open_library_db(const std::filesystem::path& path);
    explicit LibraryDb(sqlite3* db) : m_db(db) {}
    sqlite3* m_db = nullptr;
};

// Opens or creates the database (and its folder) and brings the schema up to date: WAL journal,
// synchronous NORMAL, foreign keys and secure delete on, busy timeout 5000 ms.
Result<LibraryDb> open_library_db(const std::filesystem::path& path);
// The file name of the connection's main database; "" for an in-memory or temporary database;
// none when the name is not valid UTF-8.
std::optional<std::string> library_db_path(const LibraryDb& db);

// Codes that store errors carry besides SQLite's extended result codes.
inline constexpr long error_code_no_row = -1001;       // an operation that needs its row found none
inline constexpr long error_code_column_type = -1002;  // a column held another storage type
bool is_no_row(const base::Error& error);

// ---- Integrity check, restore and backups ------------------------------------------------------

// Opens the live library after a quick integrity check. When it is damaged, the damaged files are
// copied into "database-backups/damaged-{pid}-{ns}" and the newest backup that passes the check
// ("latest.sqlite3", then "previous.sqlite3") is put in its place. Without a good backup the call
// fails and touches nothing, unless allow_fresh_library permits an empty library, which then
// leaves the marker file "cloud-restore-required" with the text "1" beside the database.
Result<LibraryDb> open_library_db_checked(const std::filesystem::path& path, bool allow_fresh_library);
// Copies the open database into a verified "latest.sqlite3" and moves the old one to
// "previous.sqlite3". Both backups are left as single files, without WAL companions.
Result<void> backup_library_db(LibraryDb& db, const std::filesystem::path& path);
// Deletes the book with this source hash from both backups and compacts them.
Result<void> purge_book_from_backups(const std::filesystem::path& path, std::string_view source_sha256);

// ---- Settings and narration languages ----------------------------------------------------------

Result<std::optional<std::string>> get_setting(LibraryDb& db, std::string_view key);
Result<void> put_setting(LibraryDb& db, std::string_view key, std::string_view value);

// Language detection lives with document ingest, which builds on the store; the program installs
// it once at start. Without it no language is ever detected and books narrate in English unless
// the learner chose a language.
struct LanguageDetection {
    // One page's narration language ("en", "fr", "hi", "es"), or none.
    std::function<std::optional<std::string>(std::string_view text)> guess_text_language;
    // A document's ISO 639-3 code from its page texts in page order, or none.
    std::function<std::optional<std::string>(const std::vector<std::string>& pages)> detect_document_language;
};
// Thread-safe; replaces what was installed before.
void set_language_detection(LanguageDetection detection);

// "auto" when the learner chose nothing.
Result<std::string> get_book_output_language(LibraryDb& db, std::int64_t book_id);
// Language "en", "hi", "es", "fr" or "auto"; fails with "Unsupported narration language" or
// "Book not found".
Result<void> set_book_output_language(LibraryDb& db, std::int64_t book_id, std::string_view language);
// The stored source language, else detected from the first 40 pages and stored.
Result<std::optional<std::string>> get_book_source_language(LibraryDb& db, std::int64_t book_id);
Result<std::string> get_book_narration_language(LibraryDb& db, std::int64_t book_id);
// The page's own language, else of its nearest neighbours within three pages, else the book's.
Result<std::string> get_page_narration_language(LibraryDb& db, std::int64_t book_id, std::int64_t ordinal);
// The mode key under which a book's (or a page's) content is stored: the mode id, followed by
// "@" and the language for languages other than English.
Result<std::string> qualify_key_for_book(LibraryDb& db, std::int64_t book_id, std::string_view mode);
Result<std::string> qualify_key_for_page(LibraryDb& db, std::int64_t page_id, std::string_view mode);

// ---- Books -------------------------------------------------------------------------------------

// One outline entry, stored and returned unchanged; page numbers count from 1.
struct BookSection {
    std::string kind;
    std::string title;
    std::int64_t start_page = 0;
    std::int64_t end_page = 0;
    bool operator==(const BookSection&) const = default;
};

// Registers an imported document as a book, or refreshes the book that holds a file with the same
// content (same SHA-256). Answers the book id.
Result<std::int64_t> import_book(LibraryDb& db, std::string_view title, std::string_view source_path,
                                 std::string_view format, const std::vector<std::string>& pages,
                                 const std::vector<BookSection>& sections);
// As import_book, for a file that is still under a temporary name: `content_path` is hashed while
// `source_path` is recorded, so a book never names a copy before the book exists. The caller moves
// the file to `source_path` once the book is registered.
Result<std::int64_t> import_book_from(LibraryDb& db, std::string_view title, std::string_view source_path,
                                      std::string_view content_path, std::string_view format,
                                      const std::vector<std::string>& pages, const std::vector<BookSection>& sections);
Result<std::optional<std::int64_t>> find_book_by_source_hash(LibraryDb& db, std::string_view source_sha256);
Result<std::optional<std::string>> get_book_source_hash(LibraryDb& db, std::int64_t book_id);
Result<std::string> get_book_source_path(LibraryDb& db, std::int64_t book_id);

// Title and category writers. Each trims its text (White_Space) and succeeds whether or not a row
// matched. The learner's title also sets the mark "book_title_user_{id}", which blocks the
// metadata title; a placeholder ("", "untitled", "untitled book", "document", "imported book") is
// replaced by any title; a category fills only a blank or "uncategorized" one.
Result<void> set_book_title_by_user(LibraryDb& db, std::int64_t book_id, std::string_view title);
Result<void> set_book_title_unless_user_set(LibraryDb& db, std::int64_t book_id, std::string_view title);
Result<void> set_title_if_placeholder(LibraryDb& db, std::int64_t book_id, std::string_view title);
Result<void> set_book_category(LibraryDb& db, std::int64_t book_id, std::string_view category);
Result<void> set_category_if_uncategorized(LibraryDb& db, std::int64_t book_id, std::string_view category);
// The title and category a whole-document overview found: the title replaces any title but the
// learner's own (unless that is a placeholder); the category fills only a missing one.
Result<void> apply_book_overview_metadata(LibraryDb& db, std::int64_t book_id, std::string_view title,
                                          std::string_view category);
Result<void> set_book_overview(LibraryDb& db, std::int64_t book_id, std::string_view overview);
// Stores the mode id without its language suffix.
Result<void> set_book_mode(LibraryDb& db, std::int64_t book_id, std::string_view mode);
Result<void> touch_book_last_studied(LibraryDb& db, std::int64_t book_id);
// Deletes the book, everything hanging off it and its per-book settings; answers the paths of its
// cached sentence audio, which the caller deletes, each only after is_inside_folder(the account's
// audio folder, path) holds. Fails with "study was not found in the library".
Result<std::vector<std::string>> delete_book_rows(LibraryDb& db, std::int64_t book_id);

// ---- Summaries and the library list ------------------------------------------------------------

struct BookSummary {
    std::int64_t id = 0;
    std::string title;
    std::optional<std::string> mode;
    std::optional<std::string> overview;
    std::string source_path;
    std::string category;
    std::string imported_at;
    std::optional<std::string> last_activity;  // latest of last studied, position and study log
    std::int64_t page_count = 0;
    std::optional<std::string> last_summary;       // of the newest study-log row
    std::optional<std::string> last_completed_at;  // of that same row
    std::optional<std::string> source_sha256;
    std::string format;  // "pdf" or "txt"
};

Result<std::optional<BookSummary>> get_book_summary(LibraryDb& db, std::int64_t book_id);
// Most recently active first (import time when never studied), then by id, highest first.
Result<std::vector<BookSummary>> list_books(LibraryDb& db);

// ---- Pages and outline sections ----------------------------------------------------------------

struct BookPage {
    std::int64_t id = 0;
    std::int64_t ordinal = 0;  // page number, from 1
    std::string text;
};

Result<std::vector<BookPage>> list_book_pages(LibraryDb& db, std::int64_t book_id);
// Both bounds inclusive; first > last gives an empty list.
Result<std::vector<BookPage>> list_book_pages_in_range(LibraryDb& db, std::int64_t book_id, std::int64_t first,
                                                       std::int64_t last);
// A missing page is the no-row error.
Result<std::int64_t> find_page_id(LibraryDb& db, std::int64_t book_id, std::int64_t ordinal);
Result<std::optional<std::int64_t>> get_page_ordinal(LibraryDb& db, std::int64_t page_id);
Result<void> set_page_text(LibraryDb& db, std::int64_t page_id, std::string_view text);
// Compare-and-set: true when the page held expected_text and now holds new_text.
Result<bool> replace_page_text_if_unchanged(LibraryDb& db, std::int64_t page_id, std::string_view expected_text,
                                            std::string_view new_text);

struct SectionCounts {
    std::int64_t all = 0;
    std::int64_t lessons = 0;  // kind exactly "lesson"
};

Result<std::vector<BookSection>> list_book_sections(LibraryDb& db, std::int64_t book_id);
Result<SectionCounts> count_book_sections(LibraryDb& db, std::int64_t book_id);
// Stores a document-derived outline and ends any wait for a model outline. An empty list changes
// nothing. True when the outline was replaced.
Result<bool> replace_book_sections(LibraryDb& db, std::int64_t book_id, const std::vector<BookSection>& sections);
// Stores a model-inferred outline only while the book waits for one ("ai_outline_pending_v1_"),
// and ends the wait. True when the outline was replaced.
Result<bool> replace_book_sections_inferred(LibraryDb& db, std::int64_t book_id,
                                            const std::vector<BookSection>& sections);

// ---- Lesson text rules (pure, no database) -----------------------------------------------------

// True when generated text reads as a refusal ("no readable text", "as an AI, I cannot" ...)
// instead of a lesson. Matching is on the fully lower-cased text, anywhere, without word bounds.
bool is_refusal_text(std::string_view text);
// True for the twelve teaching mode ids, looking at the part of the key before its first "@".
// The list is the store's own: it is not the narration mode list (it has live_tutor_v1 and
// lacks story_retelling_v2).
bool is_teaching_mode(std::string_view mode_key);
// 8 for live_tutor_v1, 10 for every other mode id (part before the first "@"). A stored script of
// a teaching mode is current only while its revision setting equals this number.
std::uint32_t current_teaching_revision(std::string_view mode_key);

// ---- Page scripts, sentences and teaching notes ------------------------------------------------
//
// Modes are qualified for the page (or book) first, so "deep" on a French page is "deep@fr"; a
// mode that already carries "@" is used as it is and an "@en" suffix is dropped.

// None when there is no script. A refusal, or a teaching script whose revision setting is not the
// current one, is removed on this read (with its sentences, notes, diagrams and audio) and reads
// as none.
Result<std::optional<std::string>> get_page_script(LibraryDb& db, std::int64_t page_id, std::string_view mode);
// In sentence order; empty when there is no usable script.
Result<std::vector<std::string>> get_script_sentences(LibraryDb& db, std::int64_t page_id, std::string_view mode);
// Replaces the script, its sentences and its revision setting in one transaction. Cached audio of
// a sentence survives only when the same text stays at the same index. Refusal text is not
// stored (and is no failure); teaching notes are left alone.
Result<void> save_page_script(LibraryDb& db, std::int64_t page_id, std::string_view mode, std::string_view text,
                              const std::vector<std::string>& sentences);
// Removes the script with its sentences, teaching notes, script diagrams and cached audio; the
// revision setting stays.
Result<void> clear_page_script(LibraryDb& db, std::int64_t page_id, std::string_view mode);
// The whole page script of that mode goes, not only its audio (see clear_page_script).
Result<void> delete_page_audio(LibraryDb& db, std::int64_t page_id, std::string_view mode);
// Discards the book's scripts of a teaching mode whose revision is not current; true when at least
// one was found. The first failing page stops the loop; pages discarded before it stay discarded.
Result<bool> invalidate_outdated_scripts(LibraryDb& db, std::int64_t book_id, std::string_view mode);
// Removes audio, sentences, scripts and teaching notes of every mode not beginning with "story";
// revision settings and diagrams stay.
Result<void> clear_teaching_content(LibraryDb& db, std::int64_t book_id);
Result<std::optional<std::string>> get_teaching_notes(LibraryDb& db, std::int64_t page_id, std::string_view mode);
Result<void> put_teaching_notes(LibraryDb& db, std::int64_t page_id, std::string_view mode, std::string_view text);
// 0 when the setting is absent or not an unsigned decimal number.
Result<std::uint32_t> get_teaching_revision(LibraryDb& db, std::int64_t page_id, std::string_view mode);

// ---- Sentence audio cache ----------------------------------------------------------------------
//
// The store records where clips are; it never reads, writes or deletes the files.

struct CachedAudioEntry {
    std::int64_t page_ordinal = 0;
    std::string mode;  // the stored key, language suffix included
    std::int64_t sentence_index = 0;
    std::string voice;
    std::string path;
    std::string sentence_text;
};

Result<std::optional<std::string>> get_cached_audio_path(LibraryDb& db, std::int64_t page_id, std::string_view mode,
                                                         std::int64_t sentence_index, std::string_view voice);
// Replaces the path of an existing clip of that sentence and voice; the old file stays.
Result<void> put_cached_audio_path(LibraryDb& db, std::int64_t page_id, std::string_view mode,
                                   std::int64_t sentence_index, std::string_view voice, std::string_view path);
// Every recorded clip of the book whose sentence still exists, by page ordinal and sentence index.
Result<std::vector<CachedAudioEntry>> list_book_audio(LibraryDb& db, std::int64_t book_id);

// True when path lies strictly inside folder once both are made absolute and normalised (".."
// and symbolic links resolved), compared by whole path components. Paths read back from the
// library may have been written by another device or a damaged file, so a caller checks each one
// against the account's audio folder before deleting it. False when either cannot be resolved.
bool is_inside_folder(const std::filesystem::path& folder, const std::filesystem::path& path);

// ---- Reading position, progress, study log and narrated pages ----------------------------------

struct ReadingPosition {
    std::int64_t page_ordinal = 0;
    std::int64_t sentence_index = 0;
    bool operator==(const ReadingPosition&) const = default;
};

struct TimedPosition {
    ReadingPosition position;
    std::string updated_at;  // as stored
};

struct BookProgress {
    std::int64_t page = 0;
    std::int64_t sentence_index = 0;
    std::optional<std::string> sentence_text;  // in the book's narration mode, when stored
};

struct StudyLogEntry {
    std::string category;
    std::int64_t start_page = 0;
    std::int64_t end_page = 0;
    std::string summary;
    std::string completed_at;  // as stored
};

struct RecentStudyEntry {
    std::int64_t book_id = 0;
    std::string title;
    std::string category;
    std::int64_t start_page = 0;
    std::int64_t end_page = 0;
    std::string summary;
    std::string completed_at;  // as stored
};

// One row per book; ordinal and index are not checked against the book.
Result<void> save_position(LibraryDb& db, std::int64_t book_id, std::int64_t page_ordinal,
                           std::int64_t sentence_index);
Result<std::optional<ReadingPosition>> get_position(LibraryDb& db, std::int64_t book_id);
// A book without a position is the no-row error.
Result<TimedPosition> get_position_with_time(LibraryDb& db, std::int64_t book_id);
// The position with the text of its sentence in the book's mode (brief_page_v3 when unset).
Result<std::optional<BookProgress>> get_book_progress(LibraryDb& db, std::int64_t book_id);
// Copies the book's current category into the entry and marks the book studied now. An unknown
// book id inserts nothing and is no failure.
Result<void> add_study_log(LibraryDb& db, std::int64_t book_id, std::int64_t start_page, std::int64_t end_page,
                           std::string_view summary);
// Newest insertion first.
Result<std::vector<StudyLogEntry>> list_study_log(LibraryDb& db, std::int64_t book_id);
// All books, latest completion time first (by its value, whatever its text form), the later
// insertion first among equal times. A limit below 1 asks for one entry.
Result<std::vector<RecentStudyEntry>> list_recent_study_log(LibraryDb& db, std::int64_t limit);
// Marks pages max(first, 1) to last; a page keeps its first mark time.
Result<void> mark_page_narrated(LibraryDb& db, std::int64_t book_id, std::int64_t first_page, std::int64_t last_page);
// Ascending.
Result<std::vector<std::int64_t>> list_narrated_pages(LibraryDb& db, std::int64_t book_id);

// ---- Diagrams ----------------------------------------------------------------------------------
//
// Specs are DiagramSpec JSON texts, stored and answered unparsed.

// The local diagram builder's version that both scanning callers write and compare.
inline constexpr std::int64_t local_diagram_scan_version = 2;

struct PageDiagram {
    std::int64_t page = 0;
    std::string source;               // "script" or "local"
    std::optional<std::string> mode;  // without its language suffix; none for local diagrams
    std::optional<std::int64_t> sentence_index;
    std::optional<std::string> anchor;
    std::string spec;
};

struct AnswerDiagram {
    std::int64_t id = 0;
    std::int64_t page = 0;
    std::string question;
    std::string answer;
    std::optional<std::string> anchor;
    std::string spec;
    std::string created_at;  // as stored
};

// Replaces the page's local diagrams (an empty list removes them) and records the scan version.
Result<void> save_local_diagram(LibraryDb& db, std::int64_t book_id, std::int64_t page, std::int64_t version,
                                const std::vector<std::string>& specs);
Result<std::optional<std::int64_t>> get_diagram_scan_version(LibraryDb& db, std::int64_t book_id, std::int64_t page);
// Replaces the page's script diagram of the mode (qualified for the book); without a spec it only
// removes it.
Result<void> replace_script_diagrams(LibraryDb& db, std::int64_t book_id, std::int64_t page, std::string_view mode,
                                     std::optional<std::int64_t> sentence_index,
                                     const std::optional<std::string>& anchor,
                                     const std::optional<std::string>& spec);
// Pages first..last: by page, script diagrams before local ones, then by insertion. Script
// diagrams of other narration languages than the book's are left out.
Result<std::vector<PageDiagram>> list_page_diagrams(LibraryDb& db, std::int64_t book_id, std::int64_t first_page,
                                                    std::int64_t last_page);
// Answers the new row id.
Result<std::int64_t> add_answer_diagram(LibraryDb& db, std::int64_t book_id, std::int64_t page,
                                        std::string_view question, std::string_view answer,
                                        const std::optional<std::string>& anchor, std::string_view spec);
// By page, then by id; every language.
Result<std::vector<AnswerDiagram>> list_answer_diagrams(LibraryDb& db, std::int64_t book_id, std::int64_t first_page,
                                                        std::int64_t last_page);
// Succeeds whether or not the id belongs to the book.
Result<void> remove_answer_diagram(LibraryDb& db, std::int64_t book_id, std::int64_t id);

}  // namespace store
