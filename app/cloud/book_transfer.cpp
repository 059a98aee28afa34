// The device side of a book's upload and download: the source file read and proven before it is
// sent, and a downloaded file checked, kept under "downloaded_sources" and merged with its snapshot.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "app/cloud/cloud.h"
#include "base/files.h"
#include "ingest/ingest.h"

namespace app::cloud {

namespace fs = std::filesystem;
using base::Result;

namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// The whole file, or none. Only a regular file is read: opening without blocking keeps a pipe at
// the path from holding the pool thread.
std::optional<ByteBuffer> read_regular_file(const fs::path& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    // One byte more than the size sees the end at once; a file that grows meanwhile is read whole.
    ByteBuffer bytes;
    bytes.resize(static_cast<std::size_t>(info.st_size) + 1);
    std::size_t length = 0;
    for (;;) {
        const ssize_t n = ::read(file.get(), bytes.data() + length, bytes.size() - length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        length += static_cast<std::size_t>(n);
        if (length == bytes.size()) bytes.resize(bytes.size() * 2);
    }
    bytes.resize(length);
    return bytes;
}

bool something_at(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

bool is_regular(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Ordinals 1, 2, 3, … in list order.
bool numbered_in_order(const std::vector<store::SyncPage>& pages) {
    for (std::size_t i = 0; i < pages.size(); ++i)
        if (pages[i].ordinal != static_cast<std::int64_t>(i) + 1) return false;
    return true;
}

// Pages the snapshot lacks, or holds out of order, and missing sections, from the kept file. A
// document that does not load leaves the snapshot as it is; the merge then decides.
void complete_from_document(store::SyncBook& snapshot, const fs::path& source,
                            std::optional<std::uint64_t> expected_page_count) {
    const bool in_order = numbered_in_order(snapshot.pages);
    const bool needed = snapshot.pages.empty() || !in_order ||
                        (expected_page_count && *expected_page_count != snapshot.pages.size());
    if (!needed) return;
    auto document = ingest::load_document(source);
    if (!document) return;
    const std::size_t held = snapshot.pages.size();
    const std::size_t loaded = document->pages.size();
    if (held < loaded || (held == loaded && !in_order)) {
        std::vector<store::SyncPage> pages;
        pages.reserve(loaded);
        for (std::size_t i = 0; i < loaded; ++i)
            pages.push_back({static_cast<std::int64_t>(i) + 1, std::move(document->pages[i].text)});
        snapshot.pages = std::move(pages);
    }
    if (snapshot.sections.empty()) snapshot.sections = rows_to_result_items(document->sections);
}

}  // namespace

Result<ByteBuffer> load_upload_source(const fs::path& path, std::string_view fingerprint) {
    auto bytes = read_regular_file(path);
    if (!bytes) return base::fail("The original book file is unavailable on this device.");
    if (base::sha256_hex(bytes->bytes()) != fingerprint)
        return base::fail("The original book file has changed since import.");
    return std::move(*bytes);
}

std::vector<store::SyncSection> rows_to_result_items(const std::vector<store::BookSection>& rows) {
    std::vector<store::SyncSection> items;
    items.reserve(rows.size());
    for (const store::BookSection& row : rows) items.push_back({row.kind, row.title, row.start_page, row.end_page});
    return items;
}

Result<std::int64_t> save_downloaded_book(store::SyncBook snapshot, std::string_view bytes, const fs::path& db_path,
                                          std::optional<std::uint64_t> expected_page_count) {
    // Compared byte for byte: an upper-case fingerprint never matches.
    const std::string sha = base::sha256_hex(bytes);
    if (sha != snapshot.source_sha256) return base::fail("Downloaded book failed its integrity check.");
    if (snapshot.format != "pdf" && snapshot.format != "txt") return base::fail("Unsupported document format.");
    const auto folder = library_folder(db_path);
    if (!folder) return base::fail("Library path is unavailable.");
    std::error_code ec;
    fs::create_directories(*folder / downloaded_sources_folder, ec);
    if (ec) return base::fail(ec.message());
    // Named only from the hash computed here and a fixed extension: nothing of the snapshot's text
    // reaches the path.
    const fs::path stored = downloaded_source_path(*folder, sha, snapshot.format);

    // A file already kept is used as it is; the merge compares it with the fingerprint.
    if (!something_at(stored)) {
        if (std::chrono::system_clock::now().time_since_epoch().count() < 0)
            return base::fail("The system clock is set before 1970.");
        const fs::path temporary = base::atomic_temporary_path(stored);
        if (auto written = base::write_file_atomically(temporary, bytes, stored); !written) {
            ::unlink(temporary.c_str());
            // A restore of the same book beside this one may have kept the file meanwhile.
            if (!something_at(stored)) {
                const base::Error& error = written.error();
                return base::fail("Could not save downloaded book: " +
                                  (error.causes.empty() ? error.message : error.causes.front()));
            }
        }
    }
    // Anything but a regular file would hold the merge's read (a pipe) or fail it later.
    if (!is_regular(stored)) return base::fail("reading downloaded source");

    complete_from_document(snapshot, stored, expected_page_count);
    auto db = store::open_library_db(db_path);
    if (!db) return base::fail(db.error().message);
    auto merged = store::merge_book_snapshot_with_source(*db, snapshot, stored);
    if (!merged) return base::fail(merged.error().message);
    return *merged;
}

}  // namespace app::cloud
