// Installation of a verified download (a plain file, the runtime package, another zip, a tar.bz2),
// its hash, and the file-system error texts that the download shares.
#include "app/models/models.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <vector>

#include "app/models/detail/archive_path.h"
#include "app/models/detail/files.h"
#include "base/files.h"

namespace app::models {
namespace detail {

namespace {

class ModelsErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "models"; }
    std::string message(int) const override { return "Not a regular file"; }
};

}  // namespace

std::error_code last_os_error() { return {errno, std::system_category()}; }

std::error_code not_a_regular_file() {
    static const ModelsErrorCategory category;
    return {1, category};
}

FileDescriptor::~FileDescriptor() {
    if (m_fd >= 0) ::close(m_fd);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

std::error_code FileDescriptor::close() {
    const int fd = std::exchange(m_fd, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return last_os_error();
    return {};
}

std::error_code open_regular_file(const std::filesystem::path& path, FileDescriptor& out) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file) return last_os_error();
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return last_os_error();
    if (!S_ISREG(info.st_mode)) return not_a_regular_file();
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return last_os_error();
    out = std::move(file);
    return {};
}

std::error_code write_all(int fd, const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_os_error();
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

std::error_code write_all_at(int fd, const void* data, std::size_t size, std::uint64_t offset) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, bytes, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_os_error();
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

std::optional<std::filesystem::path> safe_relative_path(std::string_view name) {
    if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
    if (name.front() == '/' || name.front() == '\\') return std::nullopt;
    const auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (name.size() >= 2 && is_letter(name[0]) && name[1] == ':') return std::nullopt;
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view part = name.substr(start, end - start);
        if (part == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::filesystem::path path;
    for (std::string_view part : parts) path /= std::string(part);
    return path;
}

base::Result<std::filesystem::path> asset_target(const Asset& asset) {
    const bool plain_id = !asset.id.empty() && asset.id != "." && asset.id != ".." &&
                          asset.id.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
    if (!plain_id) return base::fail("Invalid model id '" + asset.id + "' in models.manifest.json");
    auto relative = safe_relative_path(asset.dest);
    if (!relative || relative->empty())
        return base::fail("Invalid dest '" + asset.dest + "' for " + asset.id +
                          " in models.manifest.json: it must name a place inside the models folder");
    return std::move(*relative);
}

}  // namespace detail

namespace {

using detail::FileDescriptor;

constexpr std::size_t block_size = 1 << 20;
// An archive may unpack to this many times its own size, and small ones to the allowance besides.
// Model files hardly compress, so anything near the bound is a bomb, not a model.
constexpr std::uint64_t unpack_ratio = 16;
constexpr std::uint64_t unpack_allowance = 16u << 20;
// The disk gives every file and folder whole blocks, however little it holds: an archive of many tiny
// entries or deeply nested folders fills far more of the disk than its bytes say.
constexpr std::uint64_t disk_block = 4096;

// What `size` bytes of a file or folder take on the disk: whole blocks, at least one.
std::uint64_t disk_bytes(std::uint64_t size) {
    const std::uint64_t blocks = std::max<std::uint64_t>(1, size / disk_block + (size % disk_block != 0 ? 1 : 0));
    return blocks > std::numeric_limits<std::uint64_t>::max() / disk_block ? std::numeric_limits<std::uint64_t>::max()
                                                                          : blocks * disk_block;
}

base::Result<void> check_installed(const Asset& asset, const std::filesystem::path& models_folder) {
    std::error_code error;
    if (std::filesystem::exists(models_folder / asset.check, error)) return base::ok();
    return base::fail(asset.id + " installed but " + asset.check +
                      " is missing; check 'dest'/'check' in models.manifest.json");
}

// Copies the part file beside the target and renames the copy over it: the target is either the old
// file or the whole new one, never a truncated copy that the installed test would accept.
base::Result<void> install_file(const Asset& asset, const std::filesystem::path& models_folder,
                                const std::filesystem::path& relative_target, const std::filesystem::path& part_file) {
    const std::filesystem::path target = models_folder / relative_target;
    std::error_code error;
    if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), error);
    if (error) return base::fail(describe_io_error(error));
    FileDescriptor source;
    if (auto failed = detail::open_regular_file(part_file, source)) return base::fail(describe_io_error(failed));

    const std::filesystem::path temporary = base::atomic_temporary_path(target);
    FileDescriptor out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!out) return base::fail(describe_io_error(detail::last_os_error()));
    const auto give_up = [&](std::error_code failed) {
        out.close();
        ::unlink(temporary.c_str());
        return base::fail(describe_io_error(failed));
    };
    std::vector<char> buffer(block_size);
    for (;;) {
        const ssize_t n = ::read(source.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return give_up(detail::last_os_error());
        }
        if (n == 0) break;
        if (auto failed = detail::write_all(out.get(), buffer.data(), static_cast<std::size_t>(n))) return give_up(failed);
    }
    if (::fsync(out.get()) != 0) return give_up(detail::last_os_error());
    if (auto failed = out.close()) return give_up(failed);
    if (::rename(temporary.c_str(), target.c_str()) != 0) return give_up(detail::last_os_error());
    return check_installed(asset, models_folder);
}

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};

// One archive being unpacked into the staging folder, with the error texts of its kind. The sizes
// its headers declare are never believed: only the data it holds is written, and all of it together
// may not take more than `limit` bytes of the disk, holes of sparse entries included and every file
// and folder counted by whole blocks.
class Unpacker {
public:
    Unpacker(const Asset& asset, std::filesystem::path staging, std::uint64_t limit)
        : m_asset(asset),
          m_staging(std::move(staging)),
          m_limit(limit),
          m_runtime_package(asset.kind == "zip" && asset.id == "tts-runtime"),
          m_reader(archive_read_new()) {}

    // Whether the archive was refused for unpacking to more than its bound.
    bool exceeded() const { return m_exceeded; }

    base::Result<void> run(int fd) {
        archive* a = m_reader.get();
        if (a == nullptr) return base::fail("Could not unpack " + m_asset.id + ": out of memory");
        if (m_asset.kind == "zip") {
            // The central directory names every entry, even where a local header leaves sizes out.
            archive_read_support_format_zip_seekable(a);
        } else {
            archive_read_support_filter_bzip2(a);
            archive_read_support_format_tar(a);
        }
        if (archive_read_open_fd(a, fd, m_asset.kind == "zip" ? 64 * 1024 : 8 * 1024) != ARCHIVE_OK)
            return archive_failure("Could not open");
        for (;;) {
            archive_entry* entry = nullptr;
            const int status = archive_read_next_header(a, &entry);
            if (status == ARCHIVE_EOF) return base::ok();
            if (status < ARCHIVE_WARN) return archive_failure("Could not read");
            TRY(unpack_entry(entry));
        }
    }

private:
    static std::string_view entry_name(archive_entry* entry) {
        const char* name = archive_entry_pathname_utf8(entry);
        if (name == nullptr) name = archive_entry_pathname(entry);
        return name == nullptr ? std::string_view() : std::string_view(name);
    }

    base::Error archive_failure(std::string_view runtime_words) const {
        const char* text = archive_error_string(m_reader.get());
        const std::string reason = text != nullptr ? text : "the archive could not be read";
        if (m_runtime_package) return base::fail(std::string(runtime_words) + " " + m_asset.id + ": " + reason);
        return base::fail("Could not unpack " + m_asset.id + ": " + reason);
    }

    base::Error io_failure(std::error_code error) const {
        return base::fail(m_runtime_package ? describe_io_error(error) : unpack_io_error(m_asset.id, error));
    }

    base::Result<void> unpack_entry(archive_entry* entry) {
        const std::string_view name = entry_name(entry);
        // The runtime package holds every platform; only ours is taken, and its folder entries skipped.
        if (m_runtime_package &&
            (!name.starts_with(runtime_prefix) || name.ends_with('/') || name.ends_with('\\')))
            return base::ok();
        const auto type = archive_entry_filetype(entry);
        const auto relative = detail::safe_relative_path(name);
        if (!relative || (relative->empty() && type != AE_IFDIR)) {
            if (m_runtime_package) return base::fail("Invalid runtime archive path.");
            if (m_asset.kind == "zip")
                return base::fail("Could not unpack " + m_asset.id + ": the entry '" + std::string(name) +
                                  "' would be written outside its folder");
            return base::ok();  // tar.bz2: such an entry is never written
        }
        // Links could point anywhere and devices are no model files: only files and folders are written.
        if (archive_entry_hardlink(entry) != nullptr) return base::ok();
        if (type == AE_IFDIR) {
            if (m_runtime_package) return base::ok();
            return make_folders(*relative);
        }
        if (type != AE_IFREG) return base::ok();
        return write_file(entry, *relative);
    }

    // Creates the folders of `relative` under the staging folder that are not there yet, each taking
    // its block of the bound.
    base::Result<void> make_folders(const std::filesystem::path& relative) {
        std::filesystem::path folder = m_staging;
        for (const std::filesystem::path& part : relative) {
            folder /= part;
            if (m_limit - m_written < disk_block) return too_large();
            if (::mkdir(folder.c_str(), 0777) == 0) {
                m_written += disk_block;
                continue;
            }
            if (errno != EEXIST) return io_failure(detail::last_os_error());
            struct stat info {};
            if (::lstat(folder.c_str(), &info) != 0) return io_failure(detail::last_os_error());
            if (!S_ISDIR(info.st_mode)) return io_failure(std::make_error_code(std::errc::not_a_directory));
        }
        return base::ok();
    }

    base::Result<void> write_file(archive_entry* entry, const std::filesystem::path& relative) {
        TRY(make_folders(relative.parent_path()));
        // Room left for this entry: the bound less what earlier entries and folders took.
        const std::uint64_t room = m_limit - m_written;
        if (room < disk_block) return too_large();
        const std::filesystem::path out_path = m_staging / relative;
        // setuid, setgid and sticky bits are dropped; the owner may always read and replace the file.
        const mode_t mode = (archive_entry_perm(entry) & 0777) | S_IRUSR | S_IWUSR;
        FileDescriptor out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
        if (!out) return io_failure(detail::last_os_error());
        std::uint64_t end = 0;
        for (;;) {
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            const int status = archive_read_data_block(m_reader.get(), &block, &size, &offset);
            if (status == ARCHIVE_EOF) break;
            if (status < ARCHIVE_WARN) return archive_failure("Could not read");
            if (offset < 0) return archive_failure("Could not read");
            const auto at = static_cast<std::uint64_t>(offset);
            if (at > room || size > room - at || disk_bytes(std::max(end, at + size)) > room) return too_large();
            if (auto failed = detail::write_all_at(out.get(), block, size, at)) return io_failure(failed);
            end = std::max(end, at + size);
        }
        if (auto failed = out.close()) return io_failure(failed);
        m_written += disk_bytes(end);
        return base::ok();
    }

    base::Error too_large() {
        m_exceeded = true;
        return base::fail("Could not unpack " + m_asset.id + ": it unpacks to more than " + std::to_string(m_limit) +
                          " bytes, far more than an archive of its size holds");
    }

    const Asset& m_asset;
    const std::filesystem::path m_staging;
    const std::uint64_t m_limit;
    std::uint64_t m_written = 0;  // what the finished entries and folders take, holes included
    bool m_exceeded = false;
    const bool m_runtime_package;
    std::unique_ptr<archive, ArchiveFree> m_reader;
};

// The most an archive of `archive_bytes` may unpack to.
std::uint64_t unpack_limit(std::uint64_t archive_bytes) {
    const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    if (archive_bytes > (most - unpack_allowance) / unpack_ratio) return most;
    return archive_bytes * unpack_ratio + unpack_allowance;
}

base::Result<void> install_archive(const Asset& asset, const std::filesystem::path& models_folder,
                                   const std::filesystem::path& relative_target,
                                   const std::filesystem::path& part_file) {
    const std::filesystem::path staging = models_folder / (".staging-" + asset.id);
    const std::filesystem::path target = models_folder / relative_target;
    std::error_code ignored;
    std::filesystem::remove_all(staging, ignored);
    std::error_code error;
    std::filesystem::create_directories(staging, error);
    if (error) return base::fail(describe_io_error(error));
    FileDescriptor source;
    if (auto failed = detail::open_regular_file(part_file, source)) return base::fail(describe_io_error(failed));
    struct stat info {};
    if (::fstat(source.get(), &info) != 0) return base::fail(describe_io_error(detail::last_os_error()));
    const std::uint64_t archive_bytes = std::max<std::uint64_t>(asset.bytes, static_cast<std::uint64_t>(info.st_size));
    Unpacker unpacker(asset, staging, unpack_limit(archive_bytes));
    if (auto unpacked = unpacker.run(source.get()); !unpacked) {
        // What an archive refused for its size left could be large, and is of no use.
        if (unpacker.exceeded()) std::filesystem::remove_all(staging, ignored);
        return unpacked.error();
    }

    // An archive whose top folder carries the dest name becomes the target; otherwise the whole staging folder.
    std::filesystem::path from = staging / relative_target;
    if (!std::filesystem::exists(std::filesystem::symlink_status(from, ignored))) from = staging;
    std::filesystem::remove_all(target, ignored);
    if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ignored);
    std::filesystem::rename(from, target, error);
    if (error) return base::fail(describe_io_error(error));
    std::filesystem::remove_all(staging, ignored);
    return check_installed(asset, models_folder);
}

}  // namespace

std::string describe_io_error(const std::error_code& error) {
    std::string text = error.message();
    const bool os_code = error.category() == std::system_category() || error.category() == std::generic_category();
    if (os_code && (error.value() == ENOSPC || error.value() == EDQUOT)) return "DISK: " + text;
    return text;
}

std::string unpack_io_error(std::string_view asset_id, const std::error_code& error) {
    std::string text = describe_io_error(error);
    if (text.starts_with("DISK:")) return text;
    return "Could not unpack " + std::string(asset_id) + ": " + text;
}

base::Result<std::string> file_sha256_hex(const std::filesystem::path& path) {
    FileDescriptor file;
    if (auto failed = detail::open_regular_file(path, file)) return base::fail(describe_io_error(failed));
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return base::fail("SHA-256 is not available.");
    std::vector<unsigned char> buffer(block_size);
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::fail(describe_io_error(detail::last_os_error()));
        }
        if (n == 0) break;
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xF];
    }
    return out;
}

base::Result<void> install_model_asset(const Asset& asset, const std::filesystem::path& models_folder,
                                       const std::filesystem::path& part_file) {
    const bool archive = asset.kind == "zip" || asset.kind == "tar.bz2";
    if (asset.kind != "file" && !archive)
        return base::fail("Unknown model kind '" + asset.kind + "' in models.manifest.json");
    // Checked before the disk is touched: an empty dest would remove the whole models folder.
    const std::filesystem::path relative_target = TRY(detail::asset_target(asset));
    if (archive) return install_archive(asset, models_folder, relative_target, part_file);
    return install_file(asset, models_folder, relative_target, part_file);
}

}  // namespace app::models
