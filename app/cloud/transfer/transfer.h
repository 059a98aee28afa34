// transfer.h: moving a book's source file to and from the hosted backend's file storage through
// signed URLs. A signed URL is accepted only for the project's own storage bucket; one client per
// command runs every part of the command at once on one libcurl multi handle, reports progress as
// "cloud:progress" payloads, and ends at the first failure, abandoning the other parts.
//
// A signed URL carries its token in its query. No text this module makes (an error, a progress
// payload) ever holds a URL's query.
//
// Threads: a TransferClient belongs to the thread that runs its parts; the progress callback is
// called on that thread. Everything else is a plain value or a pure function.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace app::cloud {

// ---- Constants ------------------------------------------------------------------------------------

inline constexpr std::string_view signed_upload_prefix = "/storage/v1/object/upload/sign/study-sources/";
inline constexpr std::string_view signed_download_prefix = "/storage/v1/object/sign/study-sources/";
inline constexpr std::chrono::seconds transfer_timeout{300};
inline constexpr std::size_t transfer_chunk_bytes = 262'144;
inline constexpr std::uint64_t progress_step_bytes = 262'144;
inline constexpr std::size_t download_reserve_bytes = 1'048'576;
// A buffer reserved from a length the server or the front end claims never starts larger than
// this; it grows as the data arrive.
inline constexpr std::size_t max_reserve_bytes = 64u << 20;
// The largest slice the upload plan ever makes: a book of up to this size goes as one part, a larger
// one in parts of 38 MiB. The plan has no largest book.
inline constexpr std::uint64_t largest_part_bytes = 47'185'920;  // 45 MiB
// What a failed upload keeps of the storage's error text.
inline constexpr std::size_t max_error_body_bytes = 64u << 10;
// With more parts than this, results are taken in list order.
inline constexpr std::size_t ordered_results_above = 30;
// Requests in flight at once; later parts start as earlier ones end. Every plan fits.
inline constexpr std::size_t max_parts_at_once = 64;

enum class TransferDirection : std::uint8_t { Upload, Download };

// ---- Settings and URLs ----------------------------------------------------------------------------

struct TransferSettings {
    // The hosted backend project's host, lower case. Empty: no storage URL is accepted.
    std::string storage_host;
    // Test builds only: a certificate file to trust, and "host:port:address" entries that send a
    // test host to a loopback server. The shipped program leaves both empty.
    std::string ca_file;
    std::vector<std::string> resolve;
    std::chrono::milliseconds timeout = transfer_timeout;
    // What one part may bring when the command announces no larger total. A download may receive
    // the larger of its expected total and this much per part, so every book the upload plan sent
    // comes back, and an endless body still ends.
    std::uint64_t part_limit = largest_part_bytes;
};

// The bytes a download of `parts` parts may receive over all of them.
std::uint64_t download_limit(const TransferSettings& settings, std::uint64_t expected_total, std::size_t parts);

// The lower-cased host of an origin such as "https://project.example.co:8443"; "" when the text is
// no URL with a host.
std::string origin_host(std::string_view origin);

struct StorageUrl {
    std::string url;    // as the parser wrote it back: what the request goes to
    std::string query;  // "" or the text after "?", kept only to be cut out of messages
};

// "Invalid storage URL." when the text does not parse; "Storage URL is not for this Brindlemoor
// project." unless it is https, its host is `storage_host` and its path starts with the
// direction's prefix. Port, user, query and fragment are not examined.
base::Result<StorageUrl> check_storage_url(std::string_view url, std::string_view storage_host,
                                           TransferDirection direction);

// The text with every "?{query}" of the URL taken out.
std::string without_query(std::string text, const StorageUrl& url);

// ---- Progress ---------------------------------------------------------------------------------------

// The payload of "cloud:progress".
struct CloudProgress {
    TransferDirection direction = TransferDirection::Upload;
    std::string hash;
    std::uint64_t total = 0;
    std::uint64_t transferred = 0;
};

// {"direction","hash","total","transferred"}: the keys in ascending order.
std::string write_cloud_progress(const CloudProgress& progress);

using ProgressEmitter = std::function<void(const CloudProgress&)>;

// Shared by every part of one command.
struct TransferTally {
    std::atomic<std::uint64_t> transferred{0};
    // Read and written with plain loads and stores: two parts crossing a step at once may both
    // report, which the events allow.
    std::atomic<std::uint64_t> last_reported{0};
};

// What the parts of one command report through.
struct TransferProgress {
    std::string hash;  // the book's fingerprint
    ProgressEmitter emit;
    TransferTally tally;

    // Sends one event; a failure to send is ignored, as the events are advisory.
    void report(const CloudProgress& progress) const noexcept;
};

// The body of one upload part: chunks of at most transfer_chunk_bytes, viewed in the slice. Each
// chunk counts as transferred when it is handed out.
class UploadBodyStream {
public:
    UploadBodyStream(std::span<const std::uint8_t> slice, std::uint64_t file_size, TransferProgress& progress)
        : m_slice(slice), m_file_size(file_size), m_progress(progress) {}
    // The next chunk; empty once the slice is done.
    std::span<const std::uint8_t> next_chunk();

private:
    std::span<const std::uint8_t> m_slice;
    std::size_t m_position = 0;
    std::uint64_t m_file_size;
    TransferProgress& m_progress;
};

// ---- Bytes in memory -------------------------------------------------------------------------------

// A book's bytes in one anonymous mapping. Growing remaps the pages instead of copying them, so a
// buffer never needs its old and new room at once, and the memory goes back to the system when
// the buffer goes. Reserved room costs address space only.
class ByteBuffer {
public:
    ByteBuffer() = default;
    ~ByteBuffer();
    ByteBuffer(ByteBuffer&& other) noexcept;
    ByteBuffer& operator=(ByteBuffer&& other) noexcept;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    // Throws std::bad_alloc when the system refuses the room.
    void reserve(std::size_t capacity);
    void append(std::span<const std::uint8_t> bytes);
    // Sets the size; bytes beyond the old size are whatever was there (zero in fresh room).
    void resize(std::size_t size);

    std::uint8_t* data() { return m_data; }
    const std::uint8_t* data() const { return m_data; }
    std::size_t size() const { return m_size; }
    std::size_t capacity() const { return m_capacity; }
    bool empty() const { return m_size == 0; }
    std::span<const std::uint8_t> bytes() const { return {m_data, m_size}; }
    std::string_view view() const { return {reinterpret_cast<const char*>(m_data), m_size}; }

private:
    void release() noexcept;
    std::uint8_t* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

// The parts in order as one buffer: the first part grows in place to hold the others, each freed
// once it is copied. One part is handed over as it is.
ByteBuffer join_parts(std::vector<ByteBuffer>& parts);

// ---- The client -------------------------------------------------------------------------------------

struct UploadPart {
    StorageUrl url;
    std::span<const std::uint8_t> slice;  // a view into the file's one buffer
};

// Bytes [i × S, min((i + 1) × S, size)) with S = ceil(size / parts), clamped to the file: a small
// file over many parts gives empty trailing slices.
std::span<const std::uint8_t> upload_slice(std::span<const std::uint8_t> file, std::size_t parts, std::size_t index);

class TransferClient {
public:
    // Fails when libcurl cannot make a multi handle; callers answer with their own text.
    static base::Result<TransferClient> create(TransferSettings settings);
    TransferClient(TransferClient&&) noexcept;
    TransferClient& operator=(TransferClient&&) noexcept;
    ~TransferClient();

    // PUTs every slice; the first failure's text ("Book upload failed …") answers.
    base::Result<void> upload(std::span<const UploadPart> parts, std::uint64_t file_size, TransferProgress& progress);
    // GETs every URL; the parts come back in URL order, or the first failure's text answers.
    // `expected_total` is 0 when the front end gave none; the parts together may bring
    // download_limit bytes.
    base::Result<std::vector<ByteBuffer>> download(std::span<const StorageUrl> urls, std::uint64_t expected_total,
                                                   TransferProgress& progress);

private:
    struct Impl;
    explicit TransferClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace app::cloud
