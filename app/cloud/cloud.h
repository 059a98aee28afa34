// cloud.h: the device side of cloud sync: a book's snapshot and digest, the merge of study data
// from another device, the resume script, the upload plan of a book's source file, the restore
// marker, the library backup, the pages-only restore and the sync of cached narration clips.
// Nothing here talks to the network.
//
// Functions taking a library database path open a connection of their own and close it before
// they return; the library runs in WAL mode, so they work beside the runtime's connection. Those
// taking a `store::LibraryDb&` run on the caller's connection, under the caller's lock. Every
// error carries the text the front end is shown as its message; callers answer the message alone.
//
// Threads: no shared state; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/cloud/transfer/transfer.h"
#include "app/records/records.h"
#include "base/result.h"
#include "store/snapshot.h"
#include "store/store.h"

namespace app::cloud {

// ---- Limits and names ---------------------------------------------------------------------------

// A source file of at most this size is stored as one part; a larger one in parts of upload_part_bytes.
inline constexpr std::uint64_t upload_single_part_max_bytes = largest_part_bytes;  // 45 MiB
inline constexpr std::uint64_t upload_part_bytes = 39'845'888;             // 38 MiB
// A pages-only restore rebuilds at most this many pages.
inline constexpr std::uint64_t max_restore_pages = 100'000;
// Every clip these commands hash, hand out or accept.
inline constexpr std::uint64_t max_clip_bytes = 33'554'432;  // 32 MiB
inline constexpr std::size_t max_clip_voice_bytes = 256;
inline constexpr std::size_t max_clip_mode_bytes = 128;

inline constexpr std::string_view restore_marker_name = "cloud-restore-required";
inline constexpr std::string_view downloaded_sources_folder = "downloaded_sources";

// The folder that holds the library database file; none when the path has no parent folder.
std::optional<std::filesystem::path> library_folder(const std::filesystem::path& db_path);

// ---- Snapshot and digest --------------------------------------------------------------------------

// The book's `SyncBook` as its compact JSON text: the bytes the digest hashes.
base::Result<std::string> build_cloud_snapshot(const std::filesystem::path& db_path, std::int64_t book_id);
base::Result<BookDigest> compute_book_digest(const std::filesystem::path& db_path, std::int64_t book_id);

// ---- Merge and resume ---------------------------------------------------------------------------

// Merges a snapshot into the local book with the same fingerprint, proving first that the book's
// own source file is the snapshot's source. Answers the book id.
base::Result<std::int64_t> merge_cloud_book(const std::filesystem::path& db_path, std::int64_t book_id,
                                            const store::SyncBook& snapshot);
// The resume script as its JSON text, or none.
base::Result<std::optional<std::string>> read_resume_script(const std::filesystem::path& db_path,
                                                            std::int64_t book_id);
// Stores the position (page raised to 1, sentence index to 0), whatever the stored row's time, and
// marks the book studied now.
base::Result<void> apply_last_active(store::LibraryDb& db, std::int64_t book_id, std::int64_t page,
                                     std::int64_t sentence_index);

// ---- Upload plan ----------------------------------------------------------------------------------

// What the plan needs of the library, read under the library lock.
struct UploadSource {
    std::string fingerprint;  // source_sha256 as stored
    std::string extension;    // of the stored source path, letter case kept; "pdf" when it has none
    std::filesystem::path path;
};

base::Result<UploadSource> read_upload_source(store::LibraryDb& db, std::int64_t book_id);
// The text after the last dot of the path's final component, unless that dot opens it; none for
// a component without such a dot, "..", or text that is not UTF-8.
std::optional<std::string> source_extension(std::string_view path);
// "{fingerprint}.{extension}.part{i}" for i from first up to, not including, end.
std::vector<std::string> upload_part_names(std::string_view fingerprint, std::string_view extension,
                                           std::uint64_t first, std::uint64_t end);
// Reads only the file's metadata. Call with no lock held: a slow disk must not hold the runtime.
base::Result<UploadPlan> plan_upload(const UploadSource& source);

// ---- Restore marker, backup and pages-only restore ----------------------------------------------

bool restore_marker_present(const std::filesystem::path& library_folder);
// A missing marker is no failure.
base::Result<void> remove_restore_marker(const std::filesystem::path& library_folder);
// "Could not back up local library: " with the store's error and its causes.
base::Result<void> run_library_backup(const std::filesystem::path& db_path);

// The three checks of a pages-only restore, in order, before anything is touched; answers the
// number of pages to rebuild.
base::Result<std::uint64_t> check_pages_only_snapshot(const store::SyncBook& snapshot,
                                                      std::optional<std::uint64_t> expected_page_count);
// One page per ordinal from first to last; an ordinal the map lacks gets an empty text. The map
// is consumed.
std::vector<store::SyncPage> lookup_range_pages(std::unordered_map<std::int64_t, std::string> pages,
                                                std::int64_t first, std::int64_t last);
// Replaces the snapshot's pages with pages 1 to page_count, the later of two same-ordinal pages winning.
void rebuild_snapshot_pages(store::SyncBook& snapshot, std::uint64_t page_count);
// "{library folder}/downloaded_sources/{source_sha256}.{txt|pdf}", where a downloaded source is kept.
std::filesystem::path downloaded_source_path(const std::filesystem::path& library_folder,
                                             std::string_view source_sha256, std::string_view format);
// Merges the rebuilt snapshot with the given source path; the file there is neither read nor written.
base::Result<std::int64_t> restore_pages_only(const std::filesystem::path& db_path, const store::SyncBook& snapshot,
                                              const std::filesystem::path& source_path);

// ---- Cached clips -------------------------------------------------------------------------------

base::Result<std::vector<CloudAudioEntry>> list_cloud_audio(const std::filesystem::path& db_path,
                                                            std::int64_t book_id);
base::Result<std::vector<std::uint8_t>> read_cloud_audio(const std::filesystem::path& db_path,
                                                         const CloudAudioEntry& entry, std::int64_t book_id);
// True when the clip is in the library's audio cache, false when the entry no longer fits the book.
base::Result<bool> restore_cloud_audio(const std::filesystem::path& db_path, std::int64_t book_id,
                                       const CloudAudioEntry& entry, std::span<const std::uint8_t> clip);

// Appends the bytes as a JSON array of numbers, straight into the text.
void write_byte_array(std::string& out, std::span<const std::uint8_t> bytes);

// ---- Book upload and download -------------------------------------------------------------------

// The book's source file, read whole and proven to be the imported file: "The original book file
// is unavailable on this device." when it cannot be read or is not a regular file, "The original
// book file has changed since import." when its SHA-256 is not the fingerprint.
base::Result<ByteBuffer> load_upload_source(const std::filesystem::path& path, std::string_view fingerprint);

// A loaded document's outline entries as snapshot sections, field for field, in order.
std::vector<store::SyncSection> rows_to_result_items(const std::vector<store::BookSection>& rows);

// Restores a downloaded book: checks the bytes against the snapshot's fingerprint, keeps them as
// "downloaded_sources/{sha256}.{pdf|txt}" in the library folder (a file already there is used as
// it is), fills missing or disordered pages and missing sections from the document, and merges
// the snapshot with the kept file on a connection of its own. Answers the book id; errors carry
// their message alone.
base::Result<std::int64_t> save_downloaded_book(store::SyncBook snapshot, std::string_view bytes,
                                                const std::filesystem::path& db_path,
                                                std::optional<std::uint64_t> expected_page_count);

}  // namespace app::cloud
