// Cached narration clips: listed with the hashes of their sentence and bytes, handed out after a
// second check, and restored from another device into the book's "cloud" audio folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "app/cloud/cloud.h"
#include "base/files.h"

namespace app::cloud {

namespace fs = std::filesystem;
using base::Result;

namespace {

enum class ClipState : std::uint8_t { Read, Unreadable, TooLarge };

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

// Reads a clip into `bytes`. The size is looked at before anything is read, so an oversized file
// never reaches memory, and reading stops one byte past the limit should the file grow meanwhile.
// Only regular files are read: opening without blocking keeps a pipe at the path from holding us.
ClipState read_clip(const fs::path& path, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) return ClipState::Unreadable;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return ClipState::Unreadable;
    if (static_cast<std::uint64_t>(info.st_size) > max_clip_bytes) return ClipState::TooLarge;
    std::size_t capacity = static_cast<std::size_t>(info.st_size) + 1;  // the extra byte sees the end
    std::size_t length = 0;
    bytes.resize(capacity);
    for (;;) {
        const ssize_t n = ::read(file.get(), bytes.data() + length, capacity - length);
        if (n < 0) {
            if (errno == EINTR) continue;
            bytes.clear();
            return ClipState::Unreadable;
        }
        if (n == 0) break;
        length += static_cast<std::size_t>(n);
        if (length > max_clip_bytes) {
            bytes.clear();
            return ClipState::TooLarge;
        }
        if (length == capacity) {
            capacity = std::min<std::size_t>(capacity * 2, max_clip_bytes + 1);
            bytes.resize(capacity);
        }
    }
    bytes.resize(length);
    return ClipState::Read;
}

bool is_wave(std::span<const std::uint8_t> clip) {
    return clip.size() >= 12 && std::memcmp(clip.data(), "RIFF", 4) == 0 &&
           std::memcmp(clip.data() + 8, "WAVE", 4) == 0;
}

bool is_existing_file(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Unique within the process by the counter and across processes by the id, so two restores of the
// same clip at once never write into one temporary file.
fs::path temporary_clip_path(const fs::path& final_path) {
    static std::atomic<std::uint64_t> counter{0};
    std::string name(1, '.');
    name += final_path.stem().string();
    name += '.';
    name += std::to_string(::getpid());
    name += '.';
    name += std::to_string(counter.fetch_add(1));
    name += ".tmp";
    return final_path.parent_path() / name;
}

}  // namespace

Result<std::vector<CloudAudioEntry>> list_cloud_audio(const fs::path& db_path, std::int64_t book_id) {
    store::LibraryDb db = TRY(store::open_library_db(db_path));
    const auto rows = TRY(store::list_book_audio(db, book_id));
    std::vector<CloudAudioEntry> entries;
    std::vector<std::uint8_t> bytes;  // one buffer for every clip
    for (const store::CachedAudioEntry& row : rows) {
        if (read_clip(row.path, bytes) != ClipState::Read) continue;
        entries.push_back({row.page_ordinal, row.mode, row.sentence_index, row.voice,
                           base::sha256_hex(row.sentence_text), base::sha256_hex(bytes)});
    }
    return entries;
}

Result<std::vector<std::uint8_t>> read_cloud_audio(const fs::path& db_path, const CloudAudioEntry& entry,
                                                   std::int64_t book_id) {
    store::LibraryDb db = TRY(store::open_library_db(db_path));
    const auto rows = TRY(store::list_book_audio(db, book_id));
    const store::CachedAudioEntry* match = nullptr;
    for (const store::CachedAudioEntry& row : rows) {
        if (row.page_ordinal == entry.page && row.mode == entry.mode && row.sentence_index == entry.sentence_index &&
            row.voice == entry.voice && base::sha256_hex(row.sentence_text) == entry.sentence_hash) {
            match = &row;
            break;
        }
    }
    if (match == nullptr) return base::fail("Cached sentence changed.");
    std::vector<std::uint8_t> bytes;
    switch (read_clip(match->path, bytes)) {
        case ClipState::Unreadable: return base::fail("Cached audio is unavailable.");
        case ClipState::TooLarge: return base::fail("Cached audio changed.");
        case ClipState::Read: break;
    }
    if (base::sha256_hex(bytes) != entry.audio_hash) return base::fail("Cached audio changed.");
    return bytes;
}

Result<bool> restore_cloud_audio(const fs::path& db_path, std::int64_t book_id, const CloudAudioEntry& entry,
                                 std::span<const std::uint8_t> clip) {
    if (clip.size() > max_clip_bytes || !is_wave(clip)) return base::fail("Invalid synced audio.");
    // Checked before anything is written, so the file name below is always 64 hexadecimal digits.
    if (base::sha256_hex(clip) != entry.audio_hash) return base::fail("Invalid synced audio.");
    if (entry.voice.size() > max_clip_voice_bytes || entry.mode.size() > max_clip_mode_bytes ||
        entry.sentence_index < 0)
        return base::fail("Invalid audio metadata.");

    store::LibraryDb db = TRY(store::open_library_db(db_path));
    const auto pages = TRY(store::list_book_pages_in_range(db, book_id, entry.page, entry.page));
    if (pages.empty()) return false;
    const std::int64_t page_id = pages.front().id;
    const auto sentences = TRY(store::get_script_sentences(db, page_id, entry.mode));
    if (static_cast<std::uint64_t>(entry.sentence_index) >= sentences.size()) return false;
    if (base::sha256_hex(sentences[static_cast<std::size_t>(entry.sentence_index)]) != entry.sentence_hash)
        return false;
    // A clip already in place stays, even with other bytes: narration made it here.
    const auto cached = TRY(store::get_cached_audio_path(db, page_id, entry.mode, entry.sentence_index, entry.voice));
    if (cached && is_existing_file(*cached)) return true;

    const auto folder = library_folder(db_path);
    if (!folder) return base::fail("Library directory unavailable.");
    const fs::path clips = *folder / "audio" / std::to_string(book_id) / "cloud";
    std::error_code ec;
    fs::create_directories(clips, ec);
    if (ec) return base::fail(ec.message());
    // Written aside and renamed, so a reader of the cache or a second restore never sees half a clip.
    const fs::path final_path = clips / (entry.audio_hash + ".wav");
    const fs::path temporary = temporary_clip_path(final_path);
    const std::string_view bytes(reinterpret_cast<const char*>(clip.data()), clip.size());
    if (auto written = base::write_file_atomically(temporary, bytes, final_path); !written) {
        fs::remove(temporary, ec);
        const base::Error& error = written.error();
        return base::fail(error.causes.empty() ? error.message : error.causes.back());
    }
    TRY(store::put_cached_audio_path(db, page_id, entry.mode, entry.sentence_index, entry.voice, final_path.string()));
    return true;
}

void write_byte_array(std::string& out, std::span<const std::uint8_t> bytes) {
    // Each value's digits and a comma, four characters at most, looked up instead of formatted.
    static constexpr auto table = [] {
        std::array<std::array<char, 4>, 256> t{};
        for (int v = 0; v < 256; ++v) {
            std::array<char, 4> cell{};
            int n = 0;
            if (v >= 100) cell[n++] = static_cast<char>('0' + v / 100);
            if (v >= 10) cell[n++] = static_cast<char>('0' + v / 10 % 10);
            cell[n++] = static_cast<char>('0' + v % 10);
            cell[3] = static_cast<char>(n);
            t[static_cast<std::size_t>(v)] = cell;
        }
        return t;
    }();
    const std::size_t start = out.size();
    out.resize(start + 2 + bytes.size() * 4);
    char* at = out.data() + start;
    *at++ = '[';
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) *at++ = ',';
        const auto& cell = table[bytes[i]];
        for (int k = 0; k < cell[3]; ++k) *at++ = cell[static_cast<std::size_t>(k)];
    }
    *at++ = ']';
    out.resize(static_cast<std::size_t>(at - out.data()));
}

}  // namespace app::cloud
