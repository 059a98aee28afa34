/*
 * Reads and writes a book's pages and its outline of sections in the library database. Queries
 * prepare a statement, bind the ids and turn rows into structs through the small readers at the
 * top, whose column numbers must match the order of each SELECT list. The two outline replacements
 * share one writer and a per-book pending flag kept in the settings: storing a document's own
 * outline clears the flag, and an inferred outline is accepted only while it is "1". Each changes
 * sections and settings in one transaction, so neither is seen without the other.
 */
#include "store/detail/keys.h"
#include "store/detail/rows.h"
#include "store/detail/sqlite.h"
#include "store/store.h"

namespace store {
namespace {

using detail::Statement;
using detail::Transaction;
namespace keys = detail::keys;

// The text is read last, so no TRY can return after the one string here has been made.
Result<BookPage> read_page(Statement& s) { return BookPage{TRY(s.int64(0)), TRY(s.int64(1)), TRY(s.text(2))}; }

// Field by field: a TRY that returns inside a braced initializer leaks the strings made before it.
Result<BookSection> read_section(Statement& s) {
    BookSection section;
    section.kind = TRY(s.text(0));
    section.title = TRY(s.text(1));
    section.start_page = TRY(s.int64(2));
    section.end_page = TRY(s.int64(3));
    return section;
}

}  // namespace

namespace detail {

// Replaces the whole outline and opens no transaction of its own: the caller must hold one, or a
// failed insert would leave the book with only part of its sections. An empty list just deletes.
Result<void> write_outline(LibraryDb& db, std::int64_t book_id, const std::vector<BookSection>& sections) {
    auto remove = TRY(Statement::prepare(db, "DELETE FROM book_section WHERE book_id=?1"));
    remove.bind_int(1, book_id);
    TRY(remove.run());
    auto insert = TRY(Statement::prepare(
        db, "INSERT INTO book_section(book_id,ordinal,kind,title,start_page,end_page) VALUES (?1,?2,?3,?4,?5,?6)"));
    std::int64_t ordinal = 0;
    for (const auto& section : sections) {
        // SQLite refuses new bindings on a statement that has run until it is reset.
        insert.reset();
        insert.bind_int(1, book_id)
            .bind_int(2, ordinal++)
            .bind_text(3, section.kind)
            .bind_text(4, section.title)
            .bind_int(5, section.start_page)
            .bind_int(6, section.end_page);
        TRY(insert.run());
    }
    return base::ok();
}

}  // namespace detail

Result<std::vector<BookPage>> list_book_pages(LibraryDb& db, std::int64_t book_id) {
    auto stmt = TRY(Statement::prepare(db, "SELECT id,ordinal,text FROM page WHERE book_id=?1 ORDER BY ordinal"));
    stmt.bind_int(1, book_id);
    return stmt.read_all<BookPage>(read_page);
}

// Both ends are included: 3 to 5 gives ordinals 3, 4 and 5 where they exist, and first above last
// gives an empty list.
Result<std::vector<BookPage>> list_book_pages_in_range(LibraryDb& db, std::int64_t book_id, std::int64_t first,
                                                       std::int64_t last) {
    auto stmt = TRY(Statement::prepare(
        db, "SELECT id,ordinal,text FROM page WHERE book_id=?1 AND ordinal BETWEEN ?2 AND ?3 ORDER BY ordinal"));
    stmt.bind_int(1, book_id).bind_int(2, first).bind_int(3, last);
    return stmt.read_all<BookPage>(read_page);
}

Result<std::int64_t> find_page_id(LibraryDb& db, std::int64_t book_id, std::int64_t ordinal) {
    auto stmt = TRY(Statement::prepare(db, "SELECT id FROM page WHERE book_id=?1 AND ordinal=?2"));
    stmt.bind_int(1, book_id).bind_int(2, ordinal);
    return stmt.read_one<std::int64_t>(detail::read_int64_column0);
}

Result<std::optional<std::int64_t>> get_page_ordinal(LibraryDb& db, std::int64_t page_id) {
    auto stmt = TRY(Statement::prepare(db, "SELECT ordinal FROM page WHERE id=?1"));
    stmt.bind_int(1, page_id);
    return stmt.read_optional<std::int64_t>(detail::read_int64_column0);
}

// An id that matches no page changes nothing and still counts as success.
Result<void> set_page_text(LibraryDb& db, std::int64_t page_id, std::string_view text) {
    auto stmt = TRY(Statement::prepare(db, "UPDATE page SET text=?2 WHERE id=?1"));
    stmt.bind_int(1, page_id).bind_text(2, text);
    return stmt.run();
}

// The comparison and the write are one statement, so no other writer can slip in between. False
// means the page is gone or its text is no longer the expected one.
Result<bool> replace_page_text_if_unchanged(LibraryDb& db, std::int64_t page_id, std::string_view expected_text,
                                            std::string_view new_text) {
    auto stmt = TRY(Statement::prepare(db, "UPDATE page SET text=?1 WHERE id=?2 AND text=?3"));
    stmt.bind_text(1, new_text).bind_int(2, page_id).bind_text(3, expected_text);
    TRY(stmt.run());
    return stmt.changes() > 0;
}

Result<std::vector<BookSection>> list_book_sections(LibraryDb& db, std::int64_t book_id) {
    auto stmt = TRY(Statement::prepare(
        db, "SELECT kind,title,start_page,end_page FROM book_section WHERE book_id=?1 ORDER BY ordinal"));
    stmt.bind_int(1, book_id);
    return stmt.read_all<BookSection>(read_section);
}

Result<SectionCounts> count_book_sections(LibraryDb& db, std::int64_t book_id) {
    // SUM over no rows is NULL, hence the COALESCE: a book without sections gives 0 and 0, and one
    // with two lessons and one other section gives 3 and 2.
    auto stmt = TRY(Statement::prepare(
        db, "SELECT COUNT(*), COALESCE(SUM(kind='lesson'),0) FROM book_section WHERE book_id=?1"));
    stmt.bind_int(1, book_id);
    return stmt.read_one<SectionCounts>(
        [](Statement& s) -> Result<SectionCounts> { return SectionCounts{TRY(s.int64(0)), TRY(s.int64(1))}; });
}

Result<bool> replace_book_sections(LibraryDb& db, std::int64_t book_id, const std::vector<BookSection>& sections) {
    if (sections.empty()) return false;
    // Deferred is enough here, since the first statement run is already a write and no earlier
    // read can go stale.
    auto transaction = TRY(Transaction::begin(db, Transaction::Mode::Deferred));
    TRY(detail::write_outline(db, book_id, sections));
    TRY(put_setting(db, keys::with_id(keys::source_outline, book_id), "1"));
    TRY(put_setting(db, keys::with_id(keys::ai_outline_pending, book_id), "0"));
    TRY(transaction.commit());
    return true;
}

Result<bool> replace_book_sections_inferred(LibraryDb& db, std::int64_t book_id,
                                            const std::vector<BookSection>& sections) {
    // The pending flag is read inside the transaction, so a document outline that another
    // connection stores meanwhile is never overwritten by a late model outline.
    auto transaction = TRY(Transaction::begin(db, Transaction::Mode::Immediate));
    if (TRY(get_setting(db, keys::with_id(keys::ai_outline_pending, book_id))) != "1") return false;
    // An empty inferred outline keeps the sections already stored, yet the flag is still cleared
    // below, so the book no longer waits for one.
    if (!sections.empty()) TRY(detail::write_outline(db, book_id, sections));
    TRY(put_setting(db, keys::with_id(keys::ai_outline_pending, book_id), "0"));
    TRY(transaction.commit());
    return !sections.empty();
}

}  // namespace store
