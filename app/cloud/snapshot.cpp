// A book's snapshot and digest, the merge of study data from another device, the resume script and
// the last reading position.
#include <algorithm>
#include <system_error>

#include "app/cloud/cloud.h"
#include "base/files.h"

namespace app::cloud {

namespace fs = std::filesystem;
using base::Result;

std::optional<fs::path> library_folder(const fs::path& db_path) {
    fs::path folder = db_path.parent_path();
    if (folder.empty()) return std::nullopt;
    return folder;
}

Result<std::string> build_cloud_snapshot(const fs::path& db_path, std::int64_t book_id) {
    store::LibraryDb db = TRY(store::open_library_db(db_path));
    return store::serialize_sync_book(TRY(store::export_book_snapshot(db, book_id)));
}

Result<BookDigest> compute_book_digest(const fs::path& db_path, std::int64_t book_id) {
    store::LibraryDb db = TRY(store::open_library_db(db_path));
    const auto summary = TRY(store::get_book_summary(db, book_id));
    bool source_available = false;
    if (summary) {
        // A missing path, a folder or unreadable metadata all mean the file is not at hand.
        std::error_code ec;
        source_available = fs::is_regular_file(summary->source_path, ec) && !ec;
    }
    const store::SyncBook book = TRY(store::export_book_snapshot(db, book_id));
    BookDigest digest;
    digest.digest = base::sha256_hex(store::serialize_sync_book(book));
    digest.source_sha256 = book.source_sha256;
    digest.title = book.title;
    digest.category = book.category;
    digest.format = book.format;
    digest.mode = book.mode;
    digest.page_count = book.pages.size();
    digest.section_count = book.sections.size();
    digest.lesson_count = static_cast<std::uint64_t>(std::count_if(
        book.sections.begin(), book.sections.end(), [](const store::SyncSection& s) { return s.kind == "lesson"; }));
    digest.source_available = source_available;
    return digest;
}

Result<std::int64_t> merge_cloud_book(const fs::path& db_path, std::int64_t book_id, const store::SyncBook& snapshot) {
    store::LibraryDb db = TRY(store::open_library_db(db_path));
    const auto summary = TRY(store::get_book_summary(db, book_id));
    if (!summary) return base::fail("Book not found.");
    // Exact bytes: a fingerprint in other letter case names another book.
    const auto fingerprint = TRY(store::get_book_source_hash(db, book_id));
    if (!fingerprint || *fingerprint != snapshot.source_sha256)
        return base::fail("Downloaded study data belongs to a different book.");
    // Only a regular file is read: a pipe or a device left at the path would hold the task forever.
    std::error_code ec;
    if (!fs::is_regular_file(summary->source_path, ec))
        return base::Error("reading downloaded source", {summary->source_path + " is not a readable file"});
    return store::merge_book_snapshot_with_source(db, snapshot, summary->source_path);
}

Result<std::optional<std::string>> read_resume_script(const fs::path& db_path, std::int64_t book_id) {
    store::LibraryDb db = TRY(store::open_library_db(db_path));
    const auto script = TRY(store::get_resume_script(db, book_id));
    if (!script) return std::optional<std::string>();
    return std::optional<std::string>(store::serialize_sync_script(*script));
}

Result<void> apply_last_active(store::LibraryDb& db, std::int64_t book_id, std::int64_t page,
                               std::int64_t sentence_index) {
    TRY(store::save_position(db, book_id, std::max<std::int64_t>(page, 1), std::max<std::int64_t>(sentence_index, 0)));
    return store::touch_book_last_studied(db, book_id);
}

}  // namespace app::cloud
