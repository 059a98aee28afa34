/*
 * Stores and lists the diagrams attached to book pages, in two tables that follow different rules.
 * Rows in page_diagram are replaced as a set: the old ones for the same source are deleted and the
 * new ones inserted inside one transaction, so a failure keeps the previous set. Script rows also
 * carry a mode key qualified by language, which the listing uses to pick the rows for the book's
 * narration language and then strips. Rows in answer_diagram are added and removed one at a time,
 * each by a single statement that needs no transaction of its own.
 */
#include "store/detail/sqlite.h"
#include "store/store.h"

namespace store {

using detail::Statement;
using detail::Transaction;

// Touches only rows whose source is 'local', so script diagrams of the page stay. The scan version
// is written in the same transaction as the rows; if an insert fails, both the old rows and the
// old version remain.
Result<void> save_local_diagram(LibraryDb& db, std::int64_t book_id, std::int64_t page, std::int64_t version,
                                const std::vector<std::string>& specs) {
    // Deferred is enough because the first statement is a write, so no earlier read in this
    // transaction can go stale.
    auto transaction = TRY(Transaction::begin(db, Transaction::Mode::Deferred));
    auto remove = TRY(Statement::prepare(db, "DELETE FROM page_diagram WHERE book_id=?1 AND page=?2 AND source='local'"));
    remove.bind_int(1, book_id).bind_int(2, page);
    TRY(remove.run());
    auto insert =
        TRY(Statement::prepare(db, "INSERT INTO page_diagram(book_id,page,source,spec) VALUES (?1,?2,'local',?3)"));
    for (const auto& spec : specs) {
        // Each pass after the first finds the statement already run, and SQLite rejects new
        // bindings until it is reset.
        insert.reset();
        insert.bind_int(1, book_id).bind_int(2, page).bind_text(3, spec);
        TRY(insert.run());
    }
    // Recorded also for an empty list, so a page without local diagrams is not scanned again.
    auto scan = TRY(Statement::prepare(db, "INSERT INTO page_diagram_scan(book_id,page,version) VALUES (?1,?2,?3)\n"
                                           "    ON CONFLICT(book_id,page) DO UPDATE SET version=excluded.version"));
    scan.bind_int(1, book_id).bind_int(2, page).bind_int(3, version);
    TRY(scan.run());
    return transaction.commit();
}

// None means that no scan was recorded for the page, which differs from a recorded version of 0.
Result<std::optional<std::int64_t>> get_diagram_scan_version(LibraryDb& db, std::int64_t book_id, std::int64_t page) {
    auto stmt = TRY(Statement::prepare(db, "SELECT version FROM page_diagram_scan WHERE book_id=?1 AND page=?2"));
    stmt.bind_int(1, book_id).bind_int(2, page);
    return stmt.read_optional<std::int64_t>(detail::read_int64_column0);
}

Result<void> replace_script_diagrams(LibraryDb& db, std::int64_t book_id, std::int64_t page, std::string_view mode,
                                     std::optional<std::int64_t> sentence_index,
                                     const std::optional<std::string>& anchor,
                                     const std::optional<std::string>& spec) {
    // The delete and the insert share this qualified key, so replacing the script diagram of one
    // mode and language leaves the page's other modes and languages alone.
    const std::string key = TRY(qualify_key_for_book(db, book_id, mode));
    auto transaction = TRY(Transaction::begin(db, Transaction::Mode::Deferred));
    auto remove = TRY(Statement::prepare(
        db, "DELETE FROM page_diagram WHERE book_id=?1 AND page=?2 AND source='script' AND mode=?3"));
    remove.bind_int(1, book_id).bind_int(2, page).bind_text(3, key);
    TRY(remove.run());
    // With no spec the call is a plain removal: the old rows go and nothing takes their place.
    if (spec) {
        auto insert = TRY(Statement::prepare(
            db, "INSERT INTO page_diagram(book_id,page,source,mode,sentence_index,anchor,spec) VALUES "
                "(?1,?2,'script',?3,?4,?5,?6)"));
        insert.bind_int(1, book_id).bind_int(2, page).bind_text(3, key).bind_optional_int(4, sentence_index);
        insert.bind_optional_text(5, anchor).bind_text(6, *spec);
        TRY(insert.run());
    }
    return transaction.commit();
}

// Both page bounds are inclusive, and a first page above the last gives an empty list. Within a
// page, script diagrams come before the others, then rows follow their id; the language filter
// below keeps that order.
Result<std::vector<PageDiagram>> list_page_diagrams(LibraryDb& db, std::int64_t book_id, std::int64_t first_page,
                                                    std::int64_t last_page) {
    auto stmt = TRY(Statement::prepare(db, "SELECT page,source,mode,sentence_index,anchor,spec FROM page_diagram\n"
                                           "    WHERE book_id=?1 AND page BETWEEN ?2 AND ?3 ORDER BY page, CASE "
                                           "source WHEN 'script' THEN 0 ELSE 1 END, id"));
    stmt.bind_int(1, book_id).bind_int(2, first_page).bind_int(3, last_page);
    const std::string language = TRY(get_book_narration_language(db, book_id));
    // Mode, sentence index and anchor may be null, but a null page, source or spec fails the whole
    // list. Rows are read before they are filtered, so this holds for rows of other languages too.
    auto rows = TRY(stmt.read_all<PageDiagram>([](Statement& s) -> Result<PageDiagram> {
        PageDiagram d;
        d.page = TRY(s.int64(0));
        d.source = TRY(s.text(1));
        d.mode = TRY(s.optional_text(2));
        d.sentence_index = TRY(s.optional_int64(3));
        d.anchor = TRY(s.optional_text(4));
        d.spec = TRY(s.text(5));
        return d;
    }));
    // Script diagrams follow the book's narration language; a mode without "@" is English.
    std::vector<PageDiagram> kept;
    kept.reserve(rows.size());
    for (auto& row : rows) {
        // A row without a mode belongs to no language and is kept whatever the book's language is.
        if (row.mode) {
            const auto at = row.mode->find('@');
            const std::string_view row_language =
                at == std::string::npos ? std::string_view("en") : std::string_view(*row.mode).substr(at + 1);
            // For "deep@fr" the "@" is at 4, so the row's language is "fr" and the caller gets
            // "deep". The language is a view into the mode string, so the comparison has to come
            // before the resize.
            if (row_language != language) continue;
            if (at != std::string::npos) row.mode->resize(at);
        }
        kept.push_back(std::move(row));
    }
    return kept;
}

Result<std::int64_t> add_answer_diagram(LibraryDb& db, std::int64_t book_id, std::int64_t page,
                                        std::string_view question, std::string_view answer,
                                        const std::optional<std::string>& anchor, std::string_view spec) {
    auto stmt = TRY(Statement::prepare(
        db, "INSERT INTO answer_diagram(book_id,page,question,answer,anchor,spec) VALUES (?1,?2,?3,?4,?5,?6)"));
    stmt.bind_int(1, book_id).bind_int(2, page).bind_text(3, question).bind_text(4, answer);
    stmt.bind_optional_text(5, anchor).bind_text(6, spec);
    TRY(stmt.run());
    // The id is kept per connection, so it must be read before anything else inserts on this one.
    return detail::last_insert_rowid(db);
}

Result<std::vector<AnswerDiagram>> list_answer_diagrams(LibraryDb& db, std::int64_t book_id, std::int64_t first_page,
                                                        std::int64_t last_page) {
    auto stmt = TRY(Statement::prepare(db, "SELECT id,page,question,answer,anchor,spec,created_at FROM answer_diagram\n"
                                           "    WHERE book_id=?1 AND page BETWEEN ?2 AND ?3 ORDER BY page, id"));
    stmt.bind_int(1, book_id).bind_int(2, first_page).bind_int(3, last_page);
    return stmt.read_all<AnswerDiagram>([](Statement& s) -> Result<AnswerDiagram> {
        AnswerDiagram d;
        d.id = TRY(s.int64(0));
        d.page = TRY(s.int64(1));
        d.question = TRY(s.text(2));
        d.answer = TRY(s.text(3));
        d.anchor = TRY(s.optional_text(4));
        d.spec = TRY(s.text(5));
        d.created_at = TRY(s.text(6));
        return d;
    });
}

// The book id must match as well, so an id from another book deletes nothing. Matching no row
// still counts as success.
Result<void> remove_answer_diagram(LibraryDb& db, std::int64_t book_id, std::int64_t id) {
    auto stmt = TRY(Statement::prepare(db, "DELETE FROM answer_diagram WHERE book_id=?1 AND id=?2"));
    stmt.bind_int(1, book_id).bind_int(2, id);
    return stmt.run();
}

}  // namespace store
