// The resume script: the script at the reading position, handed from one device to the next.
#include "store/detail/keys.h"
#include "store/detail/snapshot_rules.h"
#include "store/detail/sqlite.h"
#include "store/snapshot.h"

namespace store {
namespace {

using base::Error;
using detail::Statement;
using detail::Transaction;
namespace keys = detail::keys;

// The mode key under which the book's script at the reading position is stored.
Result<std::string> resume_mode_key(LibraryDb& db, std::int64_t book_id) {
    auto summary = TRY(get_book_summary(db, book_id));
    const std::string mode = summary && summary->mode ? *summary->mode : std::string("brief_page_v3");
    auto stmt = TRY(Statement::prepare(
        db, "SELECT p.id FROM position pos JOIN page p ON p.book_id=pos.book_id AND p.ordinal=pos.page_ordinal "
            "WHERE pos.book_id=?1"));
    stmt.bind_int(1, book_id);
    if (auto page_id = TRY(stmt.read_optional<std::int64_t>(detail::read_int64_column0)))
        return qualify_key_for_page(db, *page_id, mode);
    return qualify_key_for_book(db, book_id, mode);
}

// The key under which the source range of a received script is kept: a plain English key is
// stored without its "@en".
std::string source_end_mode(std::string_view mode) {
    if (mode.ends_with("@en")) return std::string(mode.substr(0, mode.size() - 3));
    return std::string(mode);
}

}  // namespace

Result<std::optional<SyncScript>> get_resume_script(LibraryDb& db, std::int64_t book_id) {
    const std::string key = TRY(resume_mode_key(db, book_id));
    auto stmt = TRY(Statement::prepare(
        db, "SELECT p.ordinal,p.id,s.mode,s.text,COALESCE(s.updated_at,'1970-01-01 00:00:00') FROM position pos "
            "JOIN book b ON b.id=pos.book_id JOIN page p ON p.book_id=b.id AND p.ordinal=pos.page_ordinal JOIN "
            "script s ON s.page_id=p.id AND s.mode=?2 WHERE b.id=?1"));
    stmt.bind_int(1, book_id).bind_text(2, key);
    auto row = TRY(stmt.read_optional<detail::ScriptRow>(detail::read_script_row));
    if (!row || is_refusal_text(row->text)) return std::optional<SyncScript>();
    // The stored key as it is, so the reads below do not qualify it for another language.
    const std::string stored = keys::requalifiable(row->mode);
    SyncScript script;
    // An outdated teaching script reads as no sentences and is removed by this read.
    script.sentences = TRY(get_script_sentences(db, row->page_id, stored));
    if (script.sentences.empty()) return std::optional<SyncScript>();
    script.language_preference = TRY(get_book_output_language(db, book_id));
    script.teaching_revision = TRY(get_teaching_revision(db, row->page_id, stored));
    script.source_end = TRY(detail::read_source_end(db, row->page_id, row->mode));
    script.page_ordinal = row->ordinal;
    script.mode = std::move(row->mode);
    script.text = std::move(row->text);
    script.updated_at = std::move(row->updated_at);
    return std::optional<SyncScript>(std::move(script));
}

Result<void> apply_resume_script(LibraryDb& db, std::int64_t book_id, const SyncScript& script) {
    if (is_teaching_mode(script.mode) && script.teaching_revision != current_teaching_revision(script.mode))
        return Error("This explanation needs refreshing for the current teaching mode.");
    if (script.sentences.empty() || is_refusal_text(script.text)) return Error("Invalid resume script");

    // One transaction: a failure part-way never leaves the page without its old script.
    auto transaction = TRY(Transaction::begin(db, Transaction::Mode::Immediate));
    const std::int64_t page_id = TRY(find_page_id(db, book_id, script.page_ordinal));
    const std::string key = keys::requalifiable(script.mode);
    TRY(delete_page_audio(db, page_id, key));
    TRY(save_page_script(db, page_id, key, script.text, script.sentences));
    TRY(set_book_mode(db, book_id, script.mode));
    if (script.language_preference && detail::is_output_language(*script.language_preference))
        TRY(set_book_output_language(db, book_id, *script.language_preference));
    if (script.source_end)
        TRY(put_setting(db, keys::with_page_and_mode(keys::teaching_source_end, page_id, source_end_mode(script.mode)),
                        std::to_string(*script.source_end)));
    const std::string mark = script.mode == "brief_page_v3"
                                 ? keys::with_id(keys::brief_content_prompt, page_id)
                                 : keys::with_page_and_mode(keys::study_content_prompt, page_id, script.mode);
    TRY(put_setting(db, mark, "1"));
    return transaction.commit();
}

}  // namespace store
