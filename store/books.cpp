/*
 * Brings books into the library, edits their details and deletes them. An import hashes the
 * content and looks the hash up: a hit refreshes the stored book under its old id, a miss creates
 * a new one. Settings are tied to books and pages just by the ids inside their keys, so both
 * creation and deletion clear them by key pattern. Title changes share a per-book setting that
 * marks a title as the user's own, and the automatic ones differ in whether they consult it.
 */
#include <cerrno>
#include <system_error>

#include "base/files.h"
#include "base/text.h"
#include "store/detail/keys.h"
#include "store/detail/rows.h"
#include "store/detail/sqlite.h"
#include "store/store.h"

namespace store {
namespace {

using base::Error;
using detail::Statement;
using detail::Transaction;
namespace keys = detail::keys;

std::string trimmed(std::string_view text) { return std::string(base::text::trim(text)); }

// Hashes the source in a stream; anything but a regular file (a folder, a pipe, a device) is
// refused before it is opened, so a pipe cannot hang the import.
Result<std::string> hash_source(std::string_view source_path) {
    const std::string context = "reading imported source " + std::string(source_path);
    const std::filesystem::path path{std::string(source_path)};
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    // A missing file fails at this check or the next one, so hashing starts on something that
    // exists.
    if (ec) return Error(context, {ec.message()});
    if (!std::filesystem::is_regular_file(status)) return Error(context, {"not a regular file"});
    auto hash = base::sha256_hex_file(path);
    if (!hash) {
        // The innermost cause is the system's own message.
        const auto& inner = hash.error();
        // An error without causes has just its own message to offer, and back() on an empty list
        // would be undefined.
        return Error(context, {inner.causes.empty() ? inner.message : inner.causes.back()});
    }
    return std::move(*hash);
}

// The caller supplies the SQL and so decides what happens to a page that exists already; it must
// use ?1 for the book, ?2 for the ordinal and ?3 for the text. Ordinals follow the vector from 1,
// so pages[0] becomes page 1. Opens no transaction of its own: both callers hold one, which keeps
// the pages together with their book row.
Result<void> upsert_pages(LibraryDb& db, std::int64_t book_id, const std::vector<std::string>& pages,
                          const char* sql) {
    auto stmt = TRY(Statement::prepare(db, sql));
    std::int64_t ordinal = 1;
    for (const auto& text : pages) {
        stmt.reset();
        stmt.bind_int(1, book_id).bind_int(2, ordinal++).bind_text(3, text);
        TRY(stmt.run());
    }
    return base::ok();
}

// Per-page setting stems whose keys go on with "_" and more ("teaching_revision_12_deep"), and those
// that end with the page id ("vision_ocr_v1_page_12").
constexpr std::string_view reused_page_stems_with_suffix[] = {
    keys::teaching_revision, keys::teaching_source_end, keys::study_content_prompt, "vision_ocr_applied_v1_"};
// A stem goes in this list when nothing follows the id, and in the one above when "_" and more do.
// In the wrong list its keys would not match and would survive the clearing.
constexpr std::string_view reused_page_stems_exact[] = {keys::brief_content_prompt, "vision_ocr_updated_v1_",
                                                        "vision_ocr_v1_page_", "ocr_word_boxes_v1_"};
// The book stems are split the same way, here for keys that end with the book id.
constexpr std::string_view reused_book_stems_exact[] = {
    keys::book_title_user,      keys::book_output_language,   keys::book_source_language,
    keys::ai_outline_pending,   keys::source_outline,         keys::full_document_overview,
    keys::study_plan_from_zero, keys::study_foundation_cache, "related_books_",
    "source_outline_v6_"};
constexpr std::string_view reused_book_stems_with_suffix[] = {"teaching_cache_v6_", "full_document_overview_v4_",
                                                              "lesson_key_points_v1_", "related_ranges_"};

}  // namespace

namespace detail {

// A setting left behind by a deleted book would attach itself to a new book that SQLite gives the
// same id. Running this at creation, before anything else stores settings for the new id, gives
// the book a clean start; run later, it would delete the book's own settings.
Result<void> clear_book_settings_of_reused_id(LibraryDb& db, std::int64_t book_id) {
    auto exact = TRY(Statement::prepare(db, "DELETE FROM setting WHERE key=?1"));
    for (auto stem : reused_book_stems_exact) {
        exact.reset();
        exact.bind_text(1, keys::with_id(stem, book_id));
        TRY(exact.run());
    }
    auto glob = TRY(Statement::prepare(db, "DELETE FROM setting WHERE key GLOB ?1"));
    for (auto stem : reused_book_stems_with_suffix) {
        glob.reset();
        // The "_" after the id keeps ids apart: the pattern for book 1 ends in "1_*" and does not
        // match a key that goes on with "12_". GLOB takes "_" literally, whereas LIKE would treat
        // it as a wildcard.
        glob.bind_text(1, keys::with_id(stem, book_id) + "_*");
        TRY(glob.run());
    }
    return base::ok();
}

// Needs the new page rows in place, since it finds ids through the page table. For the key
// "vision_ocr_v1_page_12" the part after the stem is "12", which is looked up as page id 12. CAST
// reads leading digits and ignores the rest, so "12_deep" gives 12 as well; the closing CASE
// therefore compares the whole key, exactly or with a suffix.
Result<void> clear_page_settings_of_reused_ids(LibraryDb& db, std::int64_t book_id) {
    // Page keys: walk only the keys under each stem (a range of the key index) and look the id
    // that follows the stem up among the book's pages.
    constexpr const char* page_keys_sql =
        "DELETE FROM setting WHERE key>=?2 AND key<?3 AND EXISTS (SELECT 1 FROM page p WHERE "
        "p.id=CAST(substr(setting.key,length(?2)+1) AS INTEGER) AND p.book_id=?1 AND "
        "(CASE WHEN ?4 THEN setting.key GLOB ?2||p.id||'_*' ELSE setting.key=?2||p.id END))";
    auto page_keys = TRY(Statement::prepare(db, page_keys_sql));
    auto clear_page_stem = [&](std::string_view stem, bool with_suffix) -> Result<void> {
        // Every stem ends in "_"; the next character, "`", bounds the range.
        std::string upper(stem);
        // Stems must not be empty here, as back() needs a last character. "vision_ocr_v1_page_9"
        // sorts below "vision_ocr_v1_page`", so the strict upper bound still takes in the keys of
        // the stem.
        upper.back() = '`';
        page_keys.reset();
        page_keys.bind_int(1, book_id).bind_text(2, stem).bind_text(3, upper).bind_flag(4, with_suffix);
        return page_keys.run();
    };
    for (auto stem : reused_page_stems_with_suffix) TRY(clear_page_stem(stem, true));
    for (auto stem : reused_page_stems_exact) TRY(clear_page_stem(stem, false));
    return base::ok();
}

}  // namespace detail

namespace {

// Runs when the content is already in the library. The source path is replaced, while a title
// stays unless it is blank or "Deleted book". Pages beyond the stored ones are added, and a
// shorter import removes none. The id returned is the one the book had before.
Result<std::int64_t> refresh_book(LibraryDb& db, std::int64_t book_id, std::string_view title,
                                  std::string_view source_path, const std::vector<std::string>& pages,
                                  const std::vector<BookSection>& sections) {
    // Deferred is enough because the first statement is a write, so no read lock has to be
    // upgraded later, unlike in delete_book_rows.
    auto transaction = TRY(Transaction::begin(db, Transaction::Mode::Deferred));
    auto update = TRY(Statement::prepare(
        db,
        "UPDATE book SET source_path=?1, title=CASE WHEN title='Deleted book' OR trim(title)='' THEN ?3 ELSE title "
        "END WHERE id=?2"));
    update.bind_text(1, source_path).bind_int(2, book_id).bind_text(3, title);
    TRY(update.run());
    // Pages keep their rows and ids (scripts, audio and positions hang off them); a blank stored
    // text is the only one a new import fills in.
    TRY(upsert_pages(db, book_id, pages,
                     "INSERT INTO page(book_id,ordinal,text) VALUES (?1,?2,?3) ON CONFLICT(book_id,ordinal) DO UPDATE "
                     "SET text=excluded.text WHERE trim(page.text)='' AND trim(excluded.text)<>''"));
    TRY(detail::write_outline(db, book_id, sections));
    TRY(transaction.commit());
    return book_id;
}

Result<std::int64_t> create_book(LibraryDb& db, std::string_view title, std::string_view source_path,
                                 std::string_view sha256, std::string_view format,
                                 const std::vector<std::string>& pages, const std::vector<BookSection>& sections) {
    auto transaction = TRY(Transaction::begin(db, Transaction::Mode::Deferred));
    auto insert = TRY(
        Statement::prepare(db, "INSERT INTO book(title,source_path,source_sha256,format) VALUES (?1,?2,?3,?4)"));
    insert.bind_text(1, title).bind_text(2, source_path).bind_text(3, sha256).bind_text(4, format);
    TRY(insert.run());
    // Must be read before the pages go in, since each insert into a rowid table replaces this
    // value.
    const std::int64_t book_id = detail::last_insert_rowid(db);
    TRY(upsert_pages(db, book_id, pages, "INSERT INTO page(book_id,ordinal,text) VALUES (?1,?2,?3)"));
    TRY(detail::write_outline(db, book_id, sections));
    // Both clearings share the transaction with the inserts, so the new book does not become
    // visible with old settings. The page clearing has to follow upsert_pages, which creates the
    // ids it looks for.
    TRY(detail::clear_book_settings_of_reused_id(db, book_id));
    TRY(detail::clear_page_settings_of_reused_ids(db, book_id));
    TRY(transaction.commit());
    return book_id;
}

// Case and outer spaces are ignored, so " Untitled Book " counts as a placeholder. A blank title
// is not on this list.
bool is_overview_placeholder_title(std::string_view title) {
    const std::string folded = base::text::ascii_lower(base::text::trim(title));
    return folded == "untitled" || folded == "document" || folded == "untitled book" || folded == "imported book";
}

// The SQL must use ?1 for the book id and ?2 for the value. The number of changed rows is not
// checked, so an unknown id, or a WHERE condition that does not hold, still ends in success.
Result<void> update_book_text(LibraryDb& db, const char* sql, std::int64_t book_id, std::string_view value) {
    auto stmt = TRY(Statement::prepare(db, sql));
    stmt.bind_int(1, book_id).bind_text(2, value);
    return stmt.run();
}

}  // namespace

Result<std::int64_t> import_book(LibraryDb& db, std::string_view title, std::string_view source_path,
                                 std::string_view format, const std::vector<std::string>& pages,
                                 const std::vector<BookSection>& sections) {
    return import_book_from(db, title, source_path, source_path, format, pages, sections);
}

// The two paths may differ: content_path is the file that gets hashed, source_path is the text
// stored with the book. Hashing comes first, so an unreadable file fails before the database is
// touched. On a hit the format argument is not used and the stored one stays.
Result<std::int64_t> import_book_from(LibraryDb& db, std::string_view title, std::string_view source_path,
                                      std::string_view content_path, std::string_view format,
                                      const std::vector<std::string>& pages, const std::vector<BookSection>& sections) {
    const std::string sha256 = TRY(hash_source(content_path));
    // Looked up before the transaction: a concurrent import of the same file then fails on the
    // UNIQUE fingerprint with nothing written.
    if (auto existing = TRY(find_book_by_source_hash(db, sha256)))
        return refresh_book(db, *existing, title, source_path, pages, sections);
    return create_book(db, title, source_path, sha256, format, pages, sections);
}

Result<std::optional<std::int64_t>> find_book_by_source_hash(LibraryDb& db, std::string_view source_sha256) {
    auto stmt = TRY(Statement::prepare(db, "SELECT id FROM book WHERE source_sha256=?1"));
    stmt.bind_text(1, source_sha256);
    return stmt.read_optional<std::int64_t>(detail::read_int64_column0);
}

Result<std::optional<std::string>> get_book_source_hash(LibraryDb& db, std::int64_t book_id) {
    auto stmt = TRY(Statement::prepare(db, "SELECT source_sha256 FROM book WHERE id=?1"));
    stmt.bind_int(1, book_id);
    // Two layers of optional: the outer one is empty when the book does not exist, the inner one
    // when its hash is NULL. Callers get an empty optional for both and cannot tell them apart.
    auto row = TRY(stmt.read_optional<std::optional<std::string>>(detail::read_optional_text_column0));
    if (!row) return std::optional<std::string>();
    return std::move(*row);
}

Result<std::string> get_book_source_path(LibraryDb& db, std::int64_t book_id) {
    auto stmt = TRY(Statement::prepare(db, "SELECT source_path FROM book WHERE id=?1"));
    stmt.bind_int(1, book_id);
    return stmt.read_one<std::string>(detail::read_text_column0);
}

// Sets the mark that set_book_title_unless_user_set and apply_book_overview_metadata look for. The
// title goes first, so a failed update returns before the mark is written.
Result<void> set_book_title_by_user(LibraryDb& db, std::int64_t book_id, std::string_view title) {
    TRY(update_book_text(db, "UPDATE book SET title=?2 WHERE id=?1", book_id, trimmed(title)));
    return put_setting(db, keys::with_id(keys::book_title_user, book_id), "1");
}

Result<void> set_book_title_unless_user_set(LibraryDb& db, std::int64_t book_id, std::string_view title) {
    // Any value other than "1" counts as not set by the user.
    if (TRY(get_setting(db, keys::with_id(keys::book_title_user, book_id))) == "1") return base::ok();
    return update_book_text(db, "UPDATE book SET title=?2 WHERE id=?1", book_id, trimmed(title));
}

// The test sits in the WHERE clause, so check and write are one statement and no other writer can
// come between them. It goes by the stored title alone and does not read the user's mark.
Result<void> set_title_if_placeholder(LibraryDb& db, std::int64_t book_id, std::string_view title) {
    return update_book_text(db,
                            "UPDATE book SET title=?2 WHERE id=?1 AND lower(trim(title)) IN ('', 'untitled', "
                            "'untitled book', 'document', 'imported book')",
                            book_id, trimmed(title));
}

Result<void> set_book_category(LibraryDb& db, std::int64_t book_id, std::string_view category) {
    return update_book_text(db, "UPDATE book SET category=?2 WHERE id=?1", book_id, trimmed(category));
}

// Spaces and case are ignored in the stored value, so " Uncategorized " is replaced while
// "History" stays.
Result<void> set_category_if_uncategorized(LibraryDb& db, std::int64_t book_id, std::string_view category) {
    return update_book_text(
        db, "UPDATE book SET category=?2 WHERE id=?1 AND (trim(category)='' OR lower(trim(category))='uncategorized')",
        book_id, trimmed(category));
}

// Title and category are decided separately in one UPDATE, and an empty argument leaves its column
// alone. With title "" and category "Math", a book filed under "Uncategorized" keeps its title and
// moves to "Math"; one filed under "History" does not change.
Result<void> apply_book_overview_metadata(LibraryDb& db, std::int64_t book_id, std::string_view title,
                                          std::string_view category) {
    bool keep_title = false;
    if (TRY(get_setting(db, keys::with_id(keys::book_title_user, book_id))) == "1") {
        // A learner's title stands, unless it is itself a placeholder.
        if (auto book = TRY(get_book_summary(db, book_id))) keep_title = !is_overview_placeholder_title(book->title);
    }
    auto stmt = TRY(Statement::prepare(
        db,
        "UPDATE book SET title=CASE WHEN ?2='' OR ?4 THEN title ELSE ?2 END, category=CASE WHEN (category='' OR "
        "lower(category)='uncategorized') AND ?3<>'' THEN ?3 ELSE category END WHERE id=?1"));
    stmt.bind_int(1, book_id).bind_text(2, trimmed(title)).bind_text(3, trimmed(category)).bind_flag(4, keep_title);
    return stmt.run();
}

Result<void> set_book_overview(LibraryDb& db, std::int64_t book_id, std::string_view overview) {
    return update_book_text(db, "UPDATE book SET overview=?2 WHERE id=?1", book_id, overview);
}

// Stores the part before "@", so "deep@3" becomes "deep". Without an "@" find returns npos and
// substr keeps the whole string.
Result<void> set_book_mode(LibraryDb& db, std::int64_t book_id, std::string_view mode) {
    return update_book_text(db, "UPDATE book SET mode=?2 WHERE id=?1", book_id, mode.substr(0, mode.find('@')));
}

Result<void> touch_book_last_studied(LibraryDb& db, std::int64_t book_id) {
    // SQLite's 'now' is UTC, and %f writes seconds with milliseconds. Fields run from year to
    // fraction at fixed width, so comparing these values as text orders them by time.
    auto stmt =
        TRY(Statement::prepare(db, "UPDATE book SET last_studied_at=strftime('%Y-%m-%d %H:%M:%f','now') WHERE id=?1"));
    stmt.bind_int(1, book_id);
    return stmt.run();
}

// Returns the paths of the book's cached clips and leaves the files themselves alone; removing
// them is up to the caller. A path stored in several rows appears several times.
Result<std::vector<std::string>> delete_book_rows(LibraryDb& db, std::int64_t book_id) {
    // Reads before it writes: Immediate, so a concurrent writer makes it wait rather than fail.
    auto transaction = TRY(Transaction::begin(db, Transaction::Mode::Immediate));
    // Collected before the book is deleted, because the join finds the clips through the book's
    // page rows.
    auto audio = TRY(Statement::prepare(
        db, "SELECT a.path FROM audio_cache a JOIN page p ON p.id=a.page_id WHERE p.book_id=?1"));
    audio.bind_int(1, book_id);
    auto paths = TRY(audio.read_all<std::string>(detail::read_text_column0));

    // Per-page settings go while the pages that name them still exist.
    auto page_settings = TRY(Statement::prepare(
        db,
        "DELETE FROM setting WHERE EXISTS (SELECT 1 FROM page p WHERE p.book_id=?1 AND (setting.key GLOB "
        "'teaching_revision_' || p.id || '_*' OR setting.key GLOB 'teaching_source_end_' || p.id || '_*'))"));
    page_settings.bind_int(1, book_id);
    TRY(page_settings.run());

    auto book = TRY(Statement::prepare(db, "DELETE FROM book WHERE id=?1"));
    book.bind_int(1, book_id);
    TRY(book.run());
    // An unknown id is reported as an error here, before commit is reached.
    if (book.changes() == 0) return Error("study was not found in the library");

    // These lists are shorter than the ones used at creation. Keys left over, such as the mark for
    // a user's title, are cleared by create_book if the id comes into use again.
    auto exact = TRY(Statement::prepare(db, "DELETE FROM setting WHERE key=?1"));
    for (auto stem : {keys::study_plan_from_zero, keys::study_foundation_cache, keys::book_output_language,
                      keys::book_source_language}) {
        exact.reset();
        exact.bind_text(1, keys::with_id(stem, book_id));
        TRY(exact.run());
    }
    auto glob = TRY(Statement::prepare(db, "DELETE FROM setting WHERE key GLOB ?1"));
    for (std::string_view stem : {"teaching_cache_v6_", "full_document_overview_v4_", "lesson_key_points_v1_"}) {
        glob.reset();
        glob.bind_text(1, keys::with_id(stem, book_id) + "_*");
        TRY(glob.run());
    }
    // Committed before the paths are handed over, so a caller does not get files to remove for a
    // deletion that failed.
    TRY(transaction.commit());
    return paths;
}

}  // namespace store
