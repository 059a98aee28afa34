// Export of a book's snapshot and merge of a snapshot from another device.
#include "store/snapshot.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "base/files.h"
#include "base/text.h"
#include "store/detail/keys.h"
#include "store/detail/rows.h"
#include "store/detail/snapshot_rules.h"
#include "store/detail/sqlite.h"

namespace store {
namespace {

using base::Error;
using detail::Statement;
using detail::Transaction;
namespace keys = detail::keys;

constexpr std::size_t script_batch_size = 25;

// ---- Export -----------------------------------------------------------------------------------

struct BookHead {
    std::string source_sha256;
    std::string title;
    std::string category;
    std::string format;
    std::optional<std::string> mode;
    std::optional<std::string> overview;
};

Result<BookHead> read_book_head(LibraryDb& db, std::int64_t book_id) {
    auto stmt = TRY(Statement::prepare(
        db, "SELECT source_sha256,title,category,format,mode,overview FROM book WHERE id=?1 AND source_sha256 IS NOT "
            "NULL"));
    stmt.bind_int(1, book_id);
    // Field by field: a TRY that returns inside a braced initializer would leak the members made so far.
    return stmt.read_one<BookHead>([](Statement& s) -> Result<BookHead> {
        BookHead head;
        head.source_sha256 = TRY(s.text(0));
        head.title = TRY(s.text(1));
        head.category = TRY(s.text(2));
        head.format = TRY(s.text(3));
        head.mode = TRY(s.optional_text(4));
        head.overview = TRY(s.optional_text(5));
        return head;
    });
}

Result<std::vector<SyncScript>> export_scripts(LibraryDb& db, std::int64_t book_id) {
    auto stmt = TRY(Statement::prepare(
        db, "SELECT p.ordinal,s.page_id,s.mode,s.text,COALESCE(s.updated_at,'1970-01-01 00:00:00') FROM script s "
            "JOIN page p ON p.id=s.page_id WHERE p.book_id=?1 ORDER BY p.ordinal,s.mode"));
    stmt.bind_int(1, book_id);
    auto rows = TRY(stmt.read_all<detail::ScriptRow>(detail::read_script_row));

    std::vector<SyncScript> scripts;
    std::optional<std::string> language;  // read once, when the first script is kept
    for (auto& row : rows) {
        const std::string key = keys::requalifiable(row.mode);
        bool usable = !is_refusal_text(row.text);
        if (usable && is_teaching_mode(row.mode))
            usable = TRY(get_teaching_revision(db, row.page_id, key)) == current_teaching_revision(row.mode);
        if (!usable) {
            // Left out either way; a failed deletion only means it is tried again next time.
            (void)clear_page_script(db, row.page_id, key);
            continue;
        }
        if (!language) language = TRY(get_book_output_language(db, book_id));
        SyncScript script;
        script.language_preference = language;
        script.teaching_revision = TRY(get_teaching_revision(db, row.page_id, key));
        script.source_end = TRY(detail::read_source_end(db, row.page_id, row.mode));
        script.page_ordinal = row.ordinal;
        script.mode = std::move(row.mode);
        script.text = std::move(row.text);
        script.sentences = TRY(get_script_sentences(db, row.page_id, key));
        script.updated_at = std::move(row.updated_at);
        scripts.push_back(std::move(script));
    }
    return scripts;
}

// The entry's name across devices: its fields joined by the unit separator.
std::string study_log_id(const SyncStudyLog& entry) {
    std::string joined = entry.category;
    for (const std::string& part : {std::to_string(entry.start_page), std::to_string(entry.end_page), entry.summary,
                                    entry.completed_at}) {
        joined += '\x1f';
        joined += part;
    }
    return base::sha256_hex(joined);
}

Result<std::vector<SyncStudyLog>> export_history(LibraryDb& db, std::int64_t book_id) {
    // A time SQLite cannot read comes out of strftime as null and fails the read as a column error.
    auto stmt = TRY(Statement::prepare(
        db, "SELECT category,start_page,end_page,summary,strftime('%Y-%m-%dT%H:%M:%SZ',completed_at) FROM study_log "
            "WHERE book_id=?1 ORDER BY id"));
    stmt.bind_int(1, book_id);
    return stmt.read_all<SyncStudyLog>([](Statement& s) -> Result<SyncStudyLog> {
        SyncStudyLog entry;
        entry.category = TRY(s.text(0));
        entry.start_page = TRY(s.int64(1));
        entry.end_page = TRY(s.int64(2));
        entry.summary = TRY(s.text(3));
        entry.completed_at = TRY(s.text(4));
        entry.id = study_log_id(entry);
        return entry;
    });
}

Result<SyncBook> export_study_data(LibraryDb& db, std::int64_t book_id, BookHead head) {
    SyncBook book;
    book.pages = page_rows_to_items(TRY(list_book_pages(db, book_id)));
    book.sections = TRY(list_book_sections(db, book_id));
    book.scripts = TRY(export_scripts(db, book_id));
    auto position = get_position_with_time(db, book_id);
    if (position)
        book.position = SyncPosition{position->position.page_ordinal, position->position.sentence_index,
                                     std::move(position->updated_at)};
    else if (!is_no_row(position.error()))
        return std::move(position).error();
    book.overview_cached =
        head.overview && TRY(get_setting(db, keys::with_id(keys::full_document_overview, book_id))) == "1";
    book.history = TRY(export_history(db, book_id));
    book.narrated_pages = TRY(list_narrated_pages(db, book_id));
    book.output_language = TRY(get_book_output_language(db, book_id));
    book.source_language = TRY(get_book_source_language(db, book_id));
    book.source_sha256 = std::move(head.source_sha256);
    book.title = std::move(head.title);
    book.category = std::move(head.category);
    book.format = std::move(head.format);
    book.mode = std::move(head.mode);
    book.overview = std::move(head.overview);
    return book;
}

// ---- Merge ------------------------------------------------------------------------------------

bool is_hex_digest(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

bool is_blank(std::string_view text) { return base::text::trim(text).empty(); }

bool is_page_range(std::int64_t start, std::int64_t end, std::int64_t page_count) {
    return start >= 1 && end >= start && end <= page_count;
}

Result<bool> is_readable_time(LibraryDb& db, std::string_view time) {
    auto stmt = TRY(Statement::prepare(db, "SELECT strftime('%Y-%m-%dT%H:%M:%SZ',?1) IS NOT NULL"));
    stmt.bind_text(1, time);
    return TRY(stmt.read_one<std::int64_t>(detail::read_int64_column0)) == 1;
}

// Checks the snapshot before anything is written; answers the source path as UTF-8.
Result<std::string> validate_snapshot(LibraryDb& db, const SyncBook& book, const std::filesystem::path& source_path) {
    // The fingerprint later names a file; only a hash may reach a path.
    if (!is_hex_digest(book.source_sha256)) return Error("invalid source fingerprint");
    if (book.format != "pdf" && book.format != "txt") return Error("unsupported source format");
    const auto n = static_cast<std::int64_t>(book.pages.size());
    if (n < 1) return Error("book has no pages");
    for (std::int64_t i = 0; i < n; ++i)
        if (book.pages[static_cast<std::size_t>(i)].ordinal != i + 1)
            return Error("book pages are incomplete or out of order");
    for (const auto& section : book.sections)
        if (!is_page_range(section.start_page, section.end_page, n)) return Error("invalid section range");
    for (const auto& script : book.scripts)
        if (script.page_ordinal < 1 || script.page_ordinal > n || script.mode.empty())
            return Error("invalid script page or mode");
    if (book.position && (book.position->page < 1 || book.position->page > n || book.position->sentence_index < 0))
        return Error("invalid reading position");
    for (const auto& entry : book.history)
        if (!is_page_range(entry.start_page, entry.end_page, n)) return Error("invalid history range");
    // An unreadable time would fail every later export of the book.
    for (const auto& entry : book.history)
        if (!TRY(is_readable_time(db, entry.completed_at))) return Error("invalid history time");
    for (auto page : book.narrated_pages)
        if (page < 1 || page > n) return Error("invalid narrated page");
    std::string path = source_path.string();
    if (!base::text::is_valid_utf8(path)) return Error("source path is not valid UTF-8");
    return path;
}

Result<void> run_with_book(LibraryDb& db, const char* sql, std::int64_t book_id, std::string_view value) {
    auto stmt = TRY(Statement::prepare(db, sql));
    stmt.bind_int(1, book_id).bind_text(2, value);
    return stmt.run();
}

Result<void> insert_setting_if_absent(LibraryDb& db, const std::string& key, std::string_view value) {
    auto stmt = TRY(Statement::prepare(db, "INSERT INTO setting(key,value) VALUES (?1,?2) ON CONFLICT(key) DO NOTHING"));
    stmt.bind_text(1, key).bind_text(2, value);
    return stmt.run();
}

bool source_path_is_gone(const std::string& path) {
    std::error_code ec;
    auto status = std::filesystem::status(std::filesystem::path(path), ec);
    return ec || !std::filesystem::exists(status);
}

std::int64_t count_lessons(const std::vector<SyncSection>& sections) {
    std::int64_t lessons = 0;
    for (const auto& section : sections)
        if (section.kind == "lesson") ++lessons;
    return lessons;
}

// The book row and every kind of study data but the scripts, all or nothing.
Result<std::int64_t> merge_book_data(LibraryDb& db, const SyncBook& book, const std::string& source_path) {
    auto transaction = TRY(Transaction::begin(db, Transaction::Mode::Deferred));
    auto insert = TRY(Statement::prepare(
        db, "INSERT INTO book(title,source_path,source_sha256,format,mode,overview,category) VALUES "
            "(?1,?2,?3,?4,?5,?6,?7) ON CONFLICT(source_sha256) DO NOTHING"));
    insert.bind_text(1, book.title)
        .bind_text(2, source_path)
        .bind_text(3, book.source_sha256)
        .bind_text(4, book.format)
        .bind_optional_text(5, book.mode)
        .bind_optional_text(6, book.overview)
        .bind_text(7, book.category);
    TRY(insert.run());
    const bool created = insert.changes() > 0;
    auto find = TRY(Statement::prepare(db, "SELECT id FROM book WHERE source_sha256=?1"));
    find.bind_text(1, book.source_sha256);
    const std::int64_t book_id = TRY(find.read_one<std::int64_t>(detail::read_int64_column0));
    if (created) TRY(detail::clear_book_settings_of_reused_id(db, book_id));

    if (book.mode && !is_blank(*book.mode))
        TRY(run_with_book(db, "UPDATE book SET mode=?2 WHERE id=?1", book_id, *book.mode));
    if (book.output_language && detail::is_output_language(*book.output_language))
        TRY(insert_setting_if_absent(db, keys::with_id(keys::book_output_language, book_id), *book.output_language));
    if (book.source_language)
        TRY(insert_setting_if_absent(db, keys::with_id(keys::book_source_language, book_id), *book.source_language));
    if (!is_blank(book.title) && book.title != "Deleted book")
        TRY(run_with_book(db, "UPDATE book SET title=?2 WHERE id=?1", book_id, book.title));
    if (!is_blank(book.category) && book.category != "Uncategorized")
        TRY(run_with_book(db, "UPDATE book SET category=?2 WHERE id=?1", book_id, book.category));
    if (book.overview_cached && book.overview) {
        TRY(run_with_book(db, "UPDATE book SET overview=COALESCE(overview,?2) WHERE id=?1", book_id, *book.overview));
        TRY(put_setting(db, keys::with_id(keys::full_document_overview, book_id), "1"));
    }
    if (source_path_is_gone(TRY(get_book_source_path(db, book_id))))
        TRY(run_with_book(db, "UPDATE book SET source_path=?2 WHERE id=?1", book_id, source_path));

    auto page = TRY(Statement::prepare(
        db, "INSERT INTO page(book_id,ordinal,text) VALUES (?1,?2,?3) ON CONFLICT(book_id,ordinal) DO UPDATE SET "
            "text=excluded.text WHERE trim(page.text)='' AND trim(excluded.text)<>''"));
    for (const auto& item : book.pages) {
        page.reset();
        page.bind_int(1, book_id).bind_int(2, item.ordinal).bind_text(3, item.text);
        TRY(page.run());
    }
    if (created) TRY(detail::clear_page_settings_of_reused_ids(db, book_id));

    auto narrated = TRY(Statement::prepare(db, "INSERT OR IGNORE INTO narrated_page(book_id,page) VALUES (?1,?2)"));
    for (auto number : book.narrated_pages) {
        narrated.reset();
        narrated.bind_int(1, book_id).bind_int(2, number);
        TRY(narrated.run());
    }

    if (!book.sections.empty()) {
        const SectionCounts local = TRY(count_book_sections(db, book_id));
        if (local.all == 0 || local.lessons < count_lessons(book.sections))
            TRY(detail::write_outline(db, book_id, book.sections));
    }

    if (book.position) {
        auto position = TRY(Statement::prepare(
            db, "INSERT INTO position(book_id,page_ordinal,sentence_index,updated_at) VALUES (?1,?2,?3,?4) ON "
                "CONFLICT(book_id) DO UPDATE SET page_ordinal=excluded.page_ordinal,sentence_index=excluded."
                "sentence_index,updated_at=excluded.updated_at WHERE "
                "julianday(excluded.updated_at)>julianday(position.updated_at)"));
        position.bind_int(1, book_id)
            .bind_int(2, book.position->page)
            .bind_int(3, book.position->sentence_index)
            .bind_text(4, book.position->updated_at);
        TRY(position.run());
    }

    auto history = TRY(Statement::prepare(
        db, "INSERT INTO study_log(book_id,category,start_page,end_page,summary,completed_at) SELECT "
            "?1,?2,?3,?4,?5,?6 WHERE NOT EXISTS (SELECT 1 FROM study_log WHERE book_id=?1 AND category=?2 AND "
            "start_page=?3 AND end_page=?4 AND summary=?5 AND datetime(completed_at)=datetime(?6))"));
    for (const auto& entry : book.history) {
        history.reset();
        history.bind_int(1, book_id)
            .bind_text(2, entry.category)
            .bind_int(3, entry.start_page)
            .bind_int(4, entry.end_page)
            .bind_text(5, entry.summary)
            .bind_text(6, entry.completed_at);
        TRY(history.run());
    }
    TRY(transaction.commit());
    return book_id;
}

// The mark that the narration preparation sets for a page prepared in these modes, so it does not
// prepare the received script's page again.
std::optional<std::string> merged_prompt_mark(std::int64_t page_id, std::string_view mode) {
    if (mode == "brief_page_v3") return keys::with_id(keys::brief_content_prompt, page_id);
    for (std::string_view marked : {"exam", "plain", "casual", "revision_v1", "detailed_page_v1", "analogy_breakdown_v1"})
        if (mode == marked) return keys::with_page_and_mode(keys::study_content_prompt, page_id, mode);
    return std::nullopt;
}

Result<void> merge_script(LibraryDb& db, std::int64_t book_id, const SyncScript& script) {
    if (is_refusal_text(script.text)) return base::ok();
    if (is_teaching_mode(script.mode) && script.teaching_revision != current_teaching_revision(script.mode))
        return base::ok();
    const std::int64_t page_id = TRY(find_page_id(db, book_id, script.page_ordinal));
    auto upsert = TRY(Statement::prepare(
        db, "INSERT INTO script(page_id,mode,text,updated_at) VALUES (?1,?2,?3,?4) ON CONFLICT(page_id,mode) DO "
            "UPDATE SET text=excluded.text,updated_at=excluded.updated_at WHERE "
            "julianday(excluded.updated_at)>julianday(COALESCE(script.updated_at,'1970-01-01 00:00:00'))"));
    upsert.bind_int(1, page_id)
        .bind_text(2, script.mode)
        .bind_text(3, script.text)
        .bind_text(4, script.updated_at.empty() ? std::string_view(detail::no_time) : script.updated_at);
    TRY(upsert.run());
    if (upsert.changes() == 0) return base::ok();  // the local script is as new or newer

    TRY(put_setting(db, keys::with_page_and_mode(keys::teaching_revision, page_id, script.mode),
                    std::to_string(script.teaching_revision)));
    if (script.source_end)
        TRY(put_setting(db, keys::with_page_and_mode(keys::teaching_source_end, page_id, script.mode),
                        std::to_string(*script.source_end)));
    for (const char* sql : {"DELETE FROM audio_cache WHERE page_id=?1 AND mode=?2",
                            "DELETE FROM script_sentence WHERE page_id=?1 AND mode=?2"}) {
        auto stmt = TRY(Statement::prepare(db, sql));
        stmt.bind_int(1, page_id).bind_text(2, script.mode);
        TRY(stmt.run());
    }
    auto sentence = TRY(Statement::prepare(
        db, "INSERT INTO script_sentence(page_id,mode,sentence_index,text) VALUES (?1,?2,?3,?4)"));
    std::int64_t index = 0;
    for (const auto& text : script.sentences) {
        sentence.reset();
        sentence.bind_int(1, page_id).bind_text(2, script.mode).bind_int(3, index++).bind_text(4, text);
        TRY(sentence.run());
    }
    if (auto mark = merged_prompt_mark(page_id, script.mode)) TRY(put_setting(db, *mark, "1"));
    return base::ok();
}

}  // namespace

namespace detail {

bool is_output_language(std::string_view language) {
    return language == "en" || language == "hi" || language == "es" || language == "fr" || language == "auto";
}

Result<std::optional<std::int64_t>> read_source_end(LibraryDb& db, std::int64_t page_id, std::string_view mode) {
    auto value = TRY(get_setting(db, keys::with_page_and_mode(keys::teaching_source_end, page_id, mode)));
    if (!value) return std::optional<std::int64_t>();
    std::string_view digits = *value;
    if (digits.starts_with('+')) digits.remove_prefix(1);  // from_chars takes a minus only
    std::int64_t number = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
        (digits.starts_with('-') && value->starts_with('+')))
        return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(number);
}

Result<ScriptRow> read_script_row(Statement& stmt) {
    ScriptRow row;
    row.ordinal = TRY(stmt.int64(0));
    row.page_id = TRY(stmt.int64(1));
    row.mode = TRY(stmt.text(2));
    row.text = TRY(stmt.text(3));
    row.updated_at = TRY(stmt.text(4));
    return row;
}

}  // namespace detail

Result<SyncBook> export_book_snapshot(LibraryDb& db, std::int64_t book_id) {
    auto head = read_book_head(db, book_id);
    if (!head) {
        if (head.error().code == error_code_column_type)
            return head.error().wrapped("Could not export book " + std::to_string(book_id) +
                                        ": part of its stored text cannot be read.");
        return head.error().wrapped("book is missing or has no source fingerprint");
    }
    const std::string title = head->title;
    auto book = export_study_data(db, book_id, std::move(*head));
    // Damaged text (invalid UTF-8, a value of another type) would otherwise surface as a bare
    // column message with no hint of which book holds it.
    if (!book && book.error().code == error_code_column_type)
        return book.error().wrapped("Could not export the book \"" + title + "\" (book " + std::to_string(book_id) +
                                    "): part of its stored text cannot be read.");
    return book;
}

Result<std::int64_t> merge_book_snapshot(LibraryDb& db, const SyncBook& book,
                                         const std::filesystem::path& source_path) {
    const std::string path = TRY(validate_snapshot(db, book, source_path));
    const std::int64_t book_id = TRY(merge_book_data(db, book, path));
    for (std::size_t first = 0; first < book.scripts.size(); first += script_batch_size) {
        const std::size_t last = std::min(book.scripts.size(), first + script_batch_size);
        auto transaction = TRY(Transaction::begin(db, Transaction::Mode::Deferred));
        for (std::size_t i = first; i < last; ++i) TRY(merge_script(db, book_id, book.scripts[i]));
        TRY(transaction.commit());
    }
    return book_id;
}

Result<std::int64_t> merge_book_snapshot_with_source(LibraryDb& db, const SyncBook& book,
                                                     const std::filesystem::path& source_path) {
    auto hash = base::sha256_hex_file(source_path);
    if (!hash) return hash.error().wrapped("reading downloaded source");
    if (*hash != book.source_sha256) return Error("downloaded source does not match the book");
    return merge_book_snapshot(db, book, source_path);
}

}  // namespace store
