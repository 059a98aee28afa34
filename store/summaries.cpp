/*
 * Builds a book's summary from one SELECT: the book's own columns plus subqueries for its latest
 * activity, page count and newest study-log row. The lookup by id and the library list each append
 * their own FROM clause to the same column text and hand the rows to one reader. That reader takes
 * columns by position, so the SELECT list and the reader must change together.
 */
#include <string>

#include "store/detail/sqlite.h"
#include "store/store.h"

namespace store {
namespace {

using detail::Statement;

// The latest activity is compared through julianday(), so the stored forms (with and without
// milliseconds, and the snapshot's "T...Z") order by the instant they name.
constexpr std::string_view summary_select =
    "SELECT b.id,b.title,b.mode,b.overview,b.source_path,b.category,b.imported_at,(SELECT activity.ts FROM (SELECT "
    "b.last_studied_at AS ts UNION ALL SELECT p.updated_at FROM position p WHERE p.book_id=b.id UNION ALL SELECT "
    "l.completed_at FROM study_log l WHERE l.book_id=b.id) activity WHERE activity.ts IS NOT NULL ORDER BY "
    "julianday(activity.ts) DESC LIMIT 1) AS last_activity,(SELECT COUNT(*) FROM page p WHERE p.book_id=b.id),(SELECT "
    "summary FROM study_log l WHERE l.book_id=b.id ORDER BY id DESC LIMIT 1),(SELECT completed_at FROM study_log l "
    "WHERE l.book_id=b.id ORDER BY id DESC LIMIT 1),b.source_sha256,b.format ";

// Columns 2, 3, 7, 9, 10 and 11 may be NULL and become empty optionals; a book without study-log
// rows gives NULL for both 9 and 10.
Result<BookSummary> read_summary(Statement& s) {
    BookSummary summary;
    summary.id = TRY(s.int64(0));
    summary.title = TRY(s.text(1));
    summary.mode = TRY(s.optional_text(2));
    summary.overview = TRY(s.optional_text(3));
    summary.source_path = TRY(s.text(4));
    summary.category = TRY(s.text(5));
    summary.imported_at = TRY(s.text(6));
    summary.last_activity = TRY(s.optional_text(7));
    summary.page_count = TRY(s.int64(8));
    summary.last_summary = TRY(s.optional_text(9));
    summary.last_completed_at = TRY(s.optional_text(10));
    summary.source_sha256 = TRY(s.optional_text(11));
    summary.format = TRY(s.text(12));
    return summary;
}

}  // namespace

Result<std::optional<BookSummary>> get_book_summary(LibraryDb& db, std::int64_t book_id) {
    auto stmt = TRY(Statement::prepare(db, std::string(summary_select) + "FROM book b WHERE b.id=?1"));
    stmt.bind_int(1, book_id);
    return stmt.read_optional<BookSummary>(read_summary);
}

// A never studied book has a NULL last_activity, so COALESCE ranks it by its import time; equal
// times fall back to the higher id.
Result<std::vector<BookSummary>> list_books(LibraryDb& db) {
    auto stmt = TRY(Statement::prepare(
        db, std::string(summary_select) +
                "FROM book b ORDER BY COALESCE(julianday(last_activity),julianday(b.imported_at)) DESC,b.id DESC"));
    return stmt.read_all<BookSummary>(read_summary);
}

}  // namespace store
