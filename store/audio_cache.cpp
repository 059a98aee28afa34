/*
 * Keeps the disk path of the audio for a script sentence, one path per page, qualified mode,
 * sentence and voice. Lookup and store both pass the mode through qualify_key_for_page, so a clip
 * is found under the key it was saved with. The book listing joins clips to their sentence text.
 * The folder check uses no database and works on resolved paths alone.
 */
#include <system_error>

#include "store/detail/sqlite.h"
#include "store/store.h"

namespace store {

using detail::Statement;

Result<std::optional<std::string>> get_cached_audio_path(LibraryDb& db, std::int64_t page_id, std::string_view mode,
                                                         std::int64_t sentence_index, std::string_view voice) {
    const std::string key = TRY(qualify_key_for_page(db, page_id, mode));
    auto stmt = TRY(Statement::prepare(
        db, "SELECT path FROM audio_cache WHERE page_id=?1 AND mode=?2 AND sentence_index=?3 AND voice=?4"));
    stmt.bind_int(1, page_id).bind_text(2, key).bind_int(3, sentence_index).bind_text(4, voice);
    return stmt.read_optional<std::string>(detail::read_text_column0);
}

// A second put for the same page, qualified mode, sentence and voice replaces the path. SQLite
// accepts this ON CONFLICT clause when a unique index or primary key covers exactly those four
// columns, so the schema and this list must change together.
Result<void> put_cached_audio_path(LibraryDb& db, std::int64_t page_id, std::string_view mode,
                                   std::int64_t sentence_index, std::string_view voice, std::string_view path) {
    const std::string key = TRY(qualify_key_for_page(db, page_id, mode));
    auto stmt = TRY(Statement::prepare(db,
                                       "INSERT INTO audio_cache(page_id,mode,sentence_index,voice,path) VALUES "
                                       "(?1,?2,?3,?4,?5)\n"
                                       "ON CONFLICT(page_id,mode,sentence_index,voice) DO UPDATE SET path=excluded.path"));
    stmt.bind_int(1, page_id).bind_text(2, key).bind_int(3, sentence_index).bind_text(4, voice).bind_text(5, path);
    return stmt.run();
}

Result<std::vector<CachedAudioEntry>> list_book_audio(LibraryDb& db, std::int64_t book_id) {
    // The inner join leaves out clips whose sentence no longer exists.
    auto stmt = TRY(Statement::prepare(
        db, "SELECT p.ordinal,a.mode,a.sentence_index,a.voice,a.path,s.text FROM audio_cache a JOIN page p ON "
            "p.id=a.page_id JOIN script_sentence s ON s.page_id=a.page_id AND s.mode=a.mode AND "
            "s.sentence_index=a.sentence_index WHERE p.book_id=?1 ORDER BY p.ordinal,a.sentence_index"));
    stmt.bind_int(1, book_id);
    // Columns are read by position, so the SELECT order and these indexes must stay in step. The
    // mode handed back is the stored, qualified key, not the plain mode given to
    // put_cached_audio_path.
    return stmt.read_all<CachedAudioEntry>([](Statement& s) -> Result<CachedAudioEntry> {
        CachedAudioEntry e;
        e.page_ordinal = TRY(s.int64(0));
        e.mode = TRY(s.text(1));
        e.sentence_index = TRY(s.int64(2));
        e.voice = TRY(s.text(3));
        e.path = TRY(s.text(4));
        e.sentence_text = TRY(s.text(5));
        return e;
    });
}

// True when path lies strictly below folder; an empty or unresolvable argument gives false. With
// "/a/audio" and "/a/audio/p1/x.mp3" the walk uses up "/", "a" and "audio", and the leftover "p1"
// gives true.
bool is_inside_folder(const std::filesystem::path& folder, const std::filesystem::path& path) {
    if (folder.empty() || path.empty()) return false;
    // weakly_canonical resolves links of the parts that exist and folds "." and "..", so
    // "audio/../secret" and a link out of the folder are both seen for what they are.
    auto resolve = [](const std::filesystem::path& p) -> std::optional<std::filesystem::path> {
        std::error_code ec;
        auto absolute = std::filesystem::absolute(p, ec);
        if (ec) return std::nullopt;
        auto resolved = std::filesystem::weakly_canonical(absolute, ec);
        if (ec) return std::nullopt;
        return resolved;
    };
    const auto root = resolve(folder);
    const auto target = resolve(path);
    if (!root || !target) return false;
    // Component by component, so "audio-old/x" is not inside "audio".
    auto inner = target->begin();
    for (const auto& part : *root) {
        if (part.empty()) continue;  // the empty last part of a folder written with a trailing "/"
        if (inner == target->end() || *inner != part) return false;
        ++inner;
    }
    // The folder itself leaves nothing here, or just an empty part after a trailing "/", and so
    // does not count as inside.
    for (; inner != target->end(); ++inner)
        if (!inner->empty()) return true;
    return false;
}

}  // namespace store
