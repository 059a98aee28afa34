#include <algorithm>

#include "store/detail/sqlite.h"
#include "store/store.h"

namespace store {

using detail::Statement;

Result<void> add_study_log(LibraryDb& db, std::int64_t book_id, std::int64_t start_page, std::int64_t end_page,
                           std::string_view summary) {
    // The entry keeps the category the book has now; a later change of category leaves it alone.
    auto insert = TRY(Statement::prepare(
        db, "INSERT INTO study_log(book_id,category,start_page,end_page,summary) SELECT ?1,category,?2,?3,?4 FROM "
            "book WHERE id=?1"));
    insert.bind_int(1, book_id).bind_int(2, start_page).bind_int(3, end_page).bind_text(4, summary);
    TRY(insert.run());
    return touch_book_last_studied(db, book_id);
}

Result<std::vector<StudyLogEntry>> list_study_log(LibraryDb& db, std::int64_t book_id) {
    auto stmt = TRY(Statement::prepare(
        db, "SELECT category,start_page,end_page,summary,completed_at FROM study_log WHERE book_id=?1 ORDER BY id DESC"));
    stmt.bind_int(1, book_id);
    return stmt.read_all<StudyLogEntry>([](Statement& s) -> Result<StudyLogEntry> {
        StudyLogEntry e;
        e.category = TRY(s.text(0));
        e.start_page = TRY(s.int64(1));
        e.end_page = TRY(s.int64(2));
        e.summary = TRY(s.text(3));
        e.completed_at = TRY(s.text(4));
        return e;
    });
}

Result<std::vector<RecentStudyEntry>> list_recent_study_log(LibraryDb& db, std::int64_t limit) {
    // Ordered by the time's value: entries merged from another device carry "...T...Z" texts, which
    // would sort after every local "... ..." text of the same day if compared as text. Every row is
    // read, so the log is read in its own order: walked through the book index it takes three times
    // as long.
    auto stmt = TRY(Statement::prepare(
        db, "SELECT l.book_id,b.title,l.category,l.start_page,l.end_page,l.summary,l.completed_at\n"
            "FROM study_log l NOT INDEXED JOIN book b ON b.id=l.book_id\n"
            "ORDER BY julianday(l.completed_at) DESC,l.id DESC LIMIT ?1"));
    stmt.bind_int(1, std::max<std::int64_t>(limit, 1));
    return stmt.read_all<RecentStudyEntry>([](Statement& s) -> Result<RecentStudyEntry> {
        RecentStudyEntry e;
        e.book_id = TRY(s.int64(0));
        e.title = TRY(s.text(1));
        e.category = TRY(s.text(2));
        e.start_page = TRY(s.int64(3));
        e.end_page = TRY(s.int64(4));
        e.summary = TRY(s.text(5));
        e.completed_at = TRY(s.text(6));
        return e;
    });
}

}  // namespace store
