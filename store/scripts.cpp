#include <array>
#include <charconv>
#include <limits>

#include "base/text.h"
#include "store/detail/keys.h"
#include "store/detail/sqlite.h"
#include "store/store.h"

namespace store {
namespace {

using detail::Statement;
using detail::Transaction;
namespace keys = detail::keys;

// Not the narration mode list: the live tutor teaches, story retelling does not.
constexpr std::array<std::string_view, 12> teaching_mode_ids = {
    "exam",        "deep",          "quiz",          "plain",         "casual",           "example",
    "key_points",  "revision_v1",   "live_tutor_v1", "brief_page_v3", "detailed_page_v1", "analogy_breakdown_v1"};

constexpr std::array<std::string_view, 10> refusal_phrases = {
    "no readable text",       "no information on this", "don't have any information", "do not have any information",
    "cannot be summarized",   "can't be summarized",    "clearer copy",               "clear copy",
    "please share the page text", "share a clearer copy"};

std::string_view base_mode(std::string_view mode_key) { return mode_key.substr(0, mode_key.find('@')); }

bool contains(std::string_view text, std::string_view phrase) { return text.find(phrase) != std::string_view::npos; }

// An optional "+" and decimal digits only; anything else (a sign, a space, an overflow) is 0.
std::uint32_t parse_revision(const std::optional<std::string>& value) {
    if (!value) return 0;
    std::string_view digits = *value;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return 0;
    std::uint32_t number = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc() || end != digits.data() + digits.size()) return 0;
    return number;
}

Result<std::uint32_t> read_revision(LibraryDb& db, std::int64_t page_id, std::string_view key) {
    return parse_revision(TRY(get_setting(db, keys::with_page_and_mode(keys::teaching_revision, page_id, key))));
}

Result<void> delete_rows(LibraryDb& db, const char* sql, std::int64_t page_id, std::string_view key) {
    auto stmt = TRY(Statement::prepare(db, sql));
    stmt.bind_int(1, page_id).bind_text(2, key);
    return stmt.run();
}

}  // namespace

bool is_refusal_text(std::string_view text) {
    const std::string lower = base::text::to_lower(text);
    for (auto phrase : refusal_phrases)
        if (contains(lower, phrase)) return true;
    if (contains(lower, "provided excerpt") &&
        (contains(lower, "no text") || contains(lower, "cannot") || contains(lower, "please")))
        return true;
    return contains(lower, "as an ai") && (contains(lower, "cannot") || contains(lower, "unable"));
}

bool is_teaching_mode(std::string_view mode_key) {
    const auto mode = base_mode(mode_key);
    for (auto id : teaching_mode_ids)
        if (id == mode) return true;
    return false;
}

std::uint32_t current_teaching_revision(std::string_view mode_key) {
    return base_mode(mode_key) == "live_tutor_v1" ? 8 : 10;
}

Result<std::optional<std::string>> get_page_script(LibraryDb& db, std::int64_t page_id, std::string_view mode) {
    const std::string key = TRY(qualify_key_for_page(db, page_id, mode));
    auto stmt = TRY(Statement::prepare(db, "SELECT text FROM script WHERE page_id=?1 AND mode=?2"));
    stmt.bind_int(1, page_id).bind_text(2, key);
    auto text = TRY(stmt.read_optional<std::string>(detail::read_text_column0));
    if (!text) return text;
    if (!is_refusal_text(*text)) {
        if (!is_teaching_mode(key)) return text;
        if (TRY(read_revision(db, page_id, key)) == current_teaching_revision(key)) return text;
    }
    // Unusable: the caller generates a new script, so a failed clearing changes nothing for it.
    (void)clear_page_script(db, page_id, keys::requalifiable(key));
    return std::optional<std::string>();
}

Result<std::vector<std::string>> get_script_sentences(LibraryDb& db, std::int64_t page_id, std::string_view mode) {
    if (!TRY(get_page_script(db, page_id, mode))) return std::vector<std::string>();
    const std::string key = TRY(qualify_key_for_page(db, page_id, mode));
    auto stmt = TRY(Statement::prepare(
        db, "SELECT text FROM script_sentence WHERE page_id=?1 AND mode=?2 ORDER BY sentence_index"));
    stmt.bind_int(1, page_id).bind_text(2, key);
    return stmt.read_all<std::string>(detail::read_text_column0);
}

Result<void> save_page_script(LibraryDb& db, std::int64_t page_id, std::string_view mode, std::string_view text,
                              const std::vector<std::string>& sentences) {
    const std::string key = TRY(qualify_key_for_page(db, page_id, mode));
    if (is_refusal_text(text)) return base::ok();

    // Reads the old sentences before it writes, so it starts as a writer.
    auto transaction = TRY(Transaction::begin(db, Transaction::Mode::Immediate));
    auto old = TRY(Statement::prepare(db, "SELECT sentence_index,text FROM script_sentence WHERE page_id=?1 AND mode=?2"));
    old.bind_int(1, page_id).bind_text(2, key);
    struct Sentence {
        std::int64_t index;
        std::string text;
    };
    auto stored = TRY(old.read_all<Sentence>(
        [](Statement& s) -> Result<Sentence> { return Sentence{TRY(s.int64(0)), TRY(s.text(1))}; }));

    // Audio stays valid only while the same text stays at the same index.
    auto drop_audio = TRY(Statement::prepare(
        db, "DELETE FROM audio_cache WHERE page_id=?1 AND mode=?2 AND sentence_index=?3"));
    for (const auto& sentence : stored) {
        const bool kept = sentence.index >= 0 && static_cast<std::uint64_t>(sentence.index) < sentences.size() &&
                          sentences[static_cast<std::size_t>(sentence.index)] == sentence.text;
        if (kept) continue;
        drop_audio.reset();
        drop_audio.bind_int(1, page_id).bind_text(2, key).bind_int(3, sentence.index);
        TRY(drop_audio.run());
    }

    TRY(put_setting(db, keys::with_page_and_mode(keys::teaching_revision, page_id, key),
                    std::to_string(current_teaching_revision(key))));
    auto script = TRY(Statement::prepare(
        db, "INSERT INTO script(page_id,mode,text,updated_at) VALUES (?1,?2,?3,strftime('%Y-%m-%d %H:%M:%f','now')) "
            "ON CONFLICT(page_id,mode) DO UPDATE SET text=excluded.text,"
            "updated_at=strftime('%Y-%m-%d %H:%M:%f','now')"));
    script.bind_int(1, page_id).bind_text(2, key).bind_text(3, text);
    TRY(script.run());
    TRY(delete_rows(db, "DELETE FROM script_sentence WHERE page_id=?1 AND mode=?2", page_id, key));
    auto insert = TRY(Statement::prepare(
        db, "INSERT INTO script_sentence(page_id,mode,sentence_index,text) VALUES (?1,?2,?3,?4)"));
    std::int64_t index = 0;
    for (const auto& sentence : sentences) {
        insert.reset();
        insert.bind_int(1, page_id).bind_text(2, key).bind_int(3, index++).bind_text(4, sentence);
        TRY(insert.run());
    }
    return transaction.commit();
}

Result<void> clear_page_script(LibraryDb& db, std::int64_t page_id, std::string_view mode) {
    const std::string key = TRY(qualify_key_for_page(db, page_id, mode));
    // Local diagrams have no mode and stay; the revision setting stays too.
    static constexpr const char* statements[] = {
        "DELETE FROM audio_cache WHERE page_id=?1 AND mode=?2",
        "DELETE FROM teaching_notes WHERE page_id=?1 AND mode=?2",
        "DELETE FROM page_diagram WHERE mode=?2 AND (book_id,page) IN (SELECT book_id,ordinal FROM page WHERE id=?1)",
        "DELETE FROM script WHERE page_id=?1 AND mode=?2",
        "DELETE FROM script_sentence WHERE page_id=?1 AND mode=?2",
    };
    auto transaction = TRY(Transaction::begin(db, Transaction::Mode::Deferred));
    for (const char* sql : statements) TRY(delete_rows(db, sql, page_id, key));
    return transaction.commit();
}

Result<void> delete_page_audio(LibraryDb& db, std::int64_t page_id, std::string_view mode) {
    TRY(clear_page_script(db, page_id, mode));
    const std::string key = TRY(qualify_key_for_page(db, page_id, mode));
    return delete_rows(db, "DELETE FROM audio_cache WHERE page_id=?1 AND mode=?2", page_id, key);
}

Result<bool> invalidate_outdated_scripts(LibraryDb& db, std::int64_t book_id, std::string_view mode) {
    const std::string key = TRY(qualify_key_for_book(db, book_id, mode));
    if (!is_teaching_mode(key)) return false;
    auto stmt = TRY(Statement::prepare(
        db, "SELECT p.id FROM page p JOIN script s ON s.page_id=p.id LEFT JOIN setting v ON "
            "v.key='teaching_revision_' || p.id || '_' || s.mode WHERE p.book_id=?1 AND s.mode=?2 AND "
            "COALESCE(v.value,'0')<>?3"));
    stmt.bind_int(1, book_id).bind_text(2, key).bind_text(3, std::to_string(current_teaching_revision(key)));
    auto pages = TRY(stmt.read_all<std::int64_t>(detail::read_int64_column0));
    // The outdated row is the one under the book's key; a page narrated in another language must
    // not lose its own (current) script instead.
    const std::string stored_key = keys::requalifiable(key);
    for (auto page_id : pages) TRY(delete_page_audio(db, page_id, stored_key));
    return !pages.empty();
}

Result<void> clear_teaching_content(LibraryDb& db, std::int64_t book_id) {
    // Story retellings are not teaching content and survive a change of study foundation.
    static constexpr const char* statements[] = {
        "DELETE FROM audio_cache WHERE page_id IN (SELECT id FROM page WHERE book_id=?1) AND mode NOT LIKE 'story%'",
        "DELETE FROM script_sentence WHERE page_id IN (SELECT id FROM page WHERE book_id=?1) AND mode NOT LIKE "
        "'story%'",
        "DELETE FROM script WHERE page_id IN (SELECT id FROM page WHERE book_id=?1) AND mode NOT LIKE 'story%'",
        "DELETE FROM teaching_notes WHERE page_id IN (SELECT id FROM page WHERE book_id=?1) AND mode NOT LIKE "
        "'story%'",
    };
    auto transaction = TRY(Transaction::begin(db, Transaction::Mode::Deferred));
    for (const char* sql : statements) {
        auto stmt = TRY(Statement::prepare(db, sql));
        stmt.bind_int(1, book_id);
        TRY(stmt.run());
    }
    return transaction.commit();
}

Result<std::optional<std::string>> get_teaching_notes(LibraryDb& db, std::int64_t page_id, std::string_view mode) {
    const std::string key = TRY(qualify_key_for_page(db, page_id, mode));
    auto stmt = TRY(Statement::prepare(db, "SELECT text FROM teaching_notes WHERE page_id=?1 AND mode=?2"));
    stmt.bind_int(1, page_id).bind_text(2, key);
    return stmt.read_optional<std::string>(detail::read_text_column0);
}

Result<void> put_teaching_notes(LibraryDb& db, std::int64_t page_id, std::string_view mode, std::string_view text) {
    const std::string key = TRY(qualify_key_for_page(db, page_id, mode));
    auto stmt = TRY(Statement::prepare(
        db, "INSERT INTO teaching_notes(page_id,mode,text) VALUES (?1,?2,?3) ON CONFLICT(page_id,mode) DO UPDATE SET "
            "text=excluded.text"));
    stmt.bind_int(1, page_id).bind_text(2, key).bind_text(3, text);
    return stmt.run();
}

Result<std::uint32_t> get_teaching_revision(LibraryDb& db, std::int64_t page_id, std::string_view mode) {
    const std::string key = TRY(qualify_key_for_page(db, page_id, mode));
    return read_revision(db, page_id, key);
}

}  // namespace store
