#include <algorithm>

#include "store/detail/sqlite.h"
#include "store/store.h"

namespace store {
namespace {

using detail::Statement;

Result<ReadingPosition> read_position(Statement& s) { return ReadingPosition{TRY(s.int64(0)), TRY(s.int64(1))}; }

// The key of the book's mode on the position's page, whose language may differ from the book's.
Result<std::string> position_mode_key(LibraryDb& db, std::int64_t book_id, std::string_view mode) {
    auto stmt = TRY(Statement::prepare(db, "SELECT p.id FROM position pos JOIN page p ON p.book_id=pos.book_id AND "
                                           "p.ordinal=pos.page_ordinal WHERE pos.book_id=?1"));
    stmt.bind_int(1, book_id);
    auto page_id = TRY(stmt.read_optional<std::int64_t>(detail::read_int64_column0));
    if (page_id) return qualify_key_for_page(db, *page_id, mode);
    return qualify_key_for_book(db, book_id, mode);
}

}  // namespace

Result<void> save_position(LibraryDb& db, std::int64_t book_id, std::int64_t page_ordinal,
                           std::int64_t sentence_index) {
    auto stmt = TRY(Statement::prepare(
        db, "INSERT INTO position(book_id,page_ordinal,sentence_index,updated_at) VALUES "
            "(?1,?2,?3,strftime('%Y-%m-%d %H:%M:%f','now'))\n"
            "ON CONFLICT(book_id) DO UPDATE SET page_ordinal=excluded.page_ordinal,\n"
            "sentence_index=excluded.sentence_index, updated_at=excluded.updated_at"));
    stmt.bind_int(1, book_id).bind_int(2, page_ordinal).bind_int(3, sentence_index);
    return stmt.run();
}

Result<std::optional<ReadingPosition>> get_position(LibraryDb& db, std::int64_t book_id) {
    auto stmt = TRY(Statement::prepare(db, "SELECT page_ordinal,sentence_index FROM position WHERE book_id=?1"));
    stmt.bind_int(1, book_id);
    return stmt.read_optional<ReadingPosition>(read_position);
}

Result<TimedPosition> get_position_with_time(LibraryDb& db, std::int64_t book_id) {
    auto stmt =
        TRY(Statement::prepare(db, "SELECT page_ordinal,sentence_index,updated_at FROM position WHERE book_id=?1"));
    stmt.bind_int(1, book_id);
    return stmt.read_one<TimedPosition>(
        [](Statement& s) -> Result<TimedPosition> {
            TimedPosition t;
            t.position = TRY(read_position(s));
            t.updated_at = TRY(s.text(2));
            return t;
        });
}

Result<std::optional<BookProgress>> get_book_progress(LibraryDb& db, std::int64_t book_id) {
    auto book = TRY(get_book_summary(db, book_id));
    const std::string mode = book && book->mode ? *book->mode : std::string("brief_page_v3");
    const std::string key = TRY(position_mode_key(db, book_id, mode));
    auto stmt = TRY(Statement::prepare(
        db, "SELECT pos.page_ordinal,pos.sentence_index,ss.text\n"
            "FROM position pos\n"
            "JOIN book b ON b.id=pos.book_id\n"
            "LEFT JOIN page pg ON pg.book_id=b.id AND pg.ordinal=pos.page_ordinal\n"
            "LEFT JOIN script_sentence ss ON ss.page_id=pg.id AND ss.mode=?2 AND ss.sentence_index=pos.sentence_index\n"
            "WHERE pos.book_id=?1"));
    stmt.bind_int(1, book_id).bind_text(2, key);
    return stmt.read_optional<BookProgress>([](Statement& s) -> Result<BookProgress> {
        BookProgress p;
        p.page = TRY(s.int64(0));
        p.sentence_index = TRY(s.int64(1));
        p.sentence_text = TRY(s.optional_text(2));
        return p;
    });
}

Result<void> mark_page_narrated(LibraryDb& db, std::int64_t book_id, std::int64_t first_page, std::int64_t last_page) {
    const std::int64_t first = std::max<std::int64_t>(first_page, 1);
    if (first > last_page) return base::ok();
    auto stmt = TRY(Statement::prepare(db, "INSERT OR IGNORE INTO narrated_page(book_id,page) VALUES (?1,?2)"));
    // Counted so that a last page at the top of the integer range ends the loop.
    for (std::int64_t page = first;; ++page) {
        stmt.reset();
        stmt.bind_int(1, book_id).bind_int(2, page);
        TRY(stmt.run());
        if (page == last_page) break;
    }
    return base::ok();
}

Result<std::vector<std::int64_t>> list_narrated_pages(LibraryDb& db, std::int64_t book_id) {
    auto stmt = TRY(Statement::prepare(db, "SELECT page FROM narrated_page WHERE book_id=?1 ORDER BY page"));
    stmt.bind_int(1, book_id);
    return stmt.read_all<std::int64_t>(detail::read_int64_column0);
}

}  // namespace store
