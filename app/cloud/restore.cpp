// The restore marker, the library backup on demand, and the restore of a book from its synced pages
// alone.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "app/cloud/cloud.h"

namespace app::cloud {

namespace fs = std::filesystem;
using base::Result;

namespace {

// Decides whether a book can be rebuilt from its synced pages alone, fills the gaps in its page
// list and merges the result into the library; the restore marker and the backup work
// independently of that path. The count answered by check_pages_only_snapshot is meant for
// rebuild_snapshot_pages, which sets no limit of its own and allocates a page for each ordinal up
// to it. No state is kept between calls, so the caller carries the snapshot from step to step.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool restore_marker_present(const fs::path& folder) {
    struct stat info {};
    // Any failure of stat reads as no marker, not just a missing file.
    return ::stat((folder / restore_marker_name).c_str(), &info) == 0;
}

Result<void> remove_restore_marker(const fs::path& folder) {
    const fs::path marker = folder / restore_marker_name;
    struct stat info {};
    if (::stat(marker.c_str(), &info) != 0) return base::ok();
    if (::unlink(marker.c_str()) != 0) return base::fail(std::error_code(errno, std::generic_category()).message());
    return base::ok();
}

Result<void> run_library_backup(const fs::path& db_path) {
    store::LibraryDb db = TRY(store::open_library_db(db_path));
    if (auto backed_up = store::backup_library_db(db, db_path); !backed_up)
        return base::fail("Could not back up local library: " + backed_up.error().render());
    return base::ok();
}

Result<std::uint64_t> check_pages_only_snapshot(const store::SyncBook& snapshot,
                                                std::optional<std::uint64_t> expected_page_count) {
    if (snapshot.pages.empty()) return base::fail("No synced pages are available yet.");
    // Either letter case on purpose: the store's merge accepts both, and the name keeps the case.
    const std::string& fingerprint = snapshot.source_sha256;
    // With nothing but hexadecimal digits let through, the fingerprint can't bring a slash or a
    // dot into a file name.
    if (fingerprint.size() != 64 || !std::all_of(fingerprint.begin(), fingerprint.end(), is_hex_digit))
        return base::fail("Invalid cloud book fingerprint.");
    std::uint64_t count = 0;
    // The highest ordinal counts, not the number of pages: ordinals 2 and 7 give 7. Skipping those
    // below 1 keeps the cast from turning -1 into a huge count.
    for (const store::SyncPage& page : snapshot.pages)
        if (page.ordinal > 0) count = std::max(count, static_cast<std::uint64_t>(page.ordinal));
    // The expected count can only raise the result: against 7, 10 gives 10 and 5 leaves 7, so no
    // synced page is cut off.
    if (expected_page_count) count = std::max(count, *expected_page_count);
    if (count == 0 || count > max_restore_pages) return base::fail("Invalid cloud page count.");
    return count;
}

std::vector<store::SyncPage> lookup_range_pages(std::unordered_map<std::int64_t, std::string> pages,
                                                std::int64_t first, std::int64_t last) {
    std::vector<store::SyncPage> out;
    if (first > last) return out;
    // One is added after the cast, so a range from 0 to the largest value doesn't overflow the
    // signed type.
    out.reserve(static_cast<std::size_t>(last - first) + 1);
    for (std::int64_t ordinal = first;; ++ordinal) {
        store::SyncPage page{ordinal, {}};
        if (auto found = pages.find(ordinal); found != pages.end()) {
            page.text = std::move(found->second);
            pages.erase(found);
        }
        out.push_back(std::move(page));
        if (ordinal == last) break;  // before the increment, so last may be the largest value
    }
    return out;
}

void rebuild_snapshot_pages(store::SyncBook& snapshot, std::uint64_t page_count) {
    std::unordered_map<std::int64_t, std::string> by_ordinal;
    by_ordinal.reserve(snapshot.pages.size());
    for (store::SyncPage& page : snapshot.pages) by_ordinal[page.ordinal] = std::move(page.text);
    // Ordinals outside the range are dropped here: with a count of 4, pages 0 and 9 vanish.
    snapshot.pages = lookup_range_pages(std::move(by_ordinal), 1, static_cast<std::int64_t>(page_count));
}

fs::path downloaded_source_path(const fs::path& folder, std::string_view source_sha256, std::string_view format) {
    std::string name(source_sha256);
    // Only the exact text "txt" selects .txt; "TXT" or an empty format gives .pdf.
    name += format == "txt" ? ".txt" : ".pdf";
    return folder / downloaded_sources_folder / name;
}

Result<std::int64_t> restore_pages_only(const fs::path& db_path, const store::SyncBook& snapshot,
                                        const fs::path& source_path) {
    store::LibraryDb db = TRY(store::open_library_db(db_path));
    return store::merge_book_snapshot(db, snapshot, source_path);
}

}  // namespace app::cloud
