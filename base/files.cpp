/*
 * Hashes bytes, files and streams with OpenSSL's SHA-256, and writes files so that the final name
 * appears only once the contents are complete. A write goes through create_locked, the data loop,
 * fsync and close_keeping_lock, and then a rename. The flock taken at creation passes to a
 * WriterLock and marks the temporary name as in use. claim_abandoned_file tries for the same lock
 * from the other side, to tell a leftover file from one still being written.
 */
#include "base/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

namespace base {
namespace {

struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The high four bits come first: the byte 0x3a becomes "3a", and 0x05 keeps its leading zero.
std::string to_hex(const unsigned char* digest, unsigned len) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(digits[digest[i] >> 4]);
        out.push_back(digits[digest[i] & 0x0f]);
    }
    return out;
}

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    // The buffer has room for OpenSSL's largest digest; len receives the size really used, 32
    // bytes for SHA-256.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    return to_hex(digest, len);
}

std::string sha256_hex(std::string_view bytes) {
    return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::string> sha256_hex_file(const std::filesystem::path& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return Error("Could not read " + path.string() + ".", {errno_text(errno)});
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<char> buffer(1 << 16);
    while (true) {
        std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
        if (n > 0) EVP_DigestUpdate(ctx.get(), buffer.data(), n);
        // A short read means either the end or an error, and only ferror tells them apart. A file
        // of exactly 65536 bytes fills the first read and ends on a second one that returns 0.
        if (n < buffer.size()) {
            if (std::ferror(file.get())) return Error("Could not read " + path.string() + ".", {errno_text(errno)});
            break;
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    return to_hex(digest, len);
}

// Defined here so that the header needs no OpenSSL types. start also resets a used context, so one
// context serves hash after hash.
struct Sha256Stream::State {
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> context{EVP_MD_CTX_new()};
    void start() { EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr); }
};

Sha256Stream::Sha256Stream() : m_state(std::make_unique<State>()) { m_state->start(); }

// Defaulted here rather than in the header, because the unique_ptr can delete State only where the
// type is complete.
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::string_view bytes) {
    if (!bytes.empty()) EVP_DigestUpdate(m_state->context.get(), bytes.data(), bytes.size());
}

std::string Sha256Stream::finish_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(m_state->context.get(), digest, &len);
    // A finalised context takes no more data until it is initialised again.
    m_state->start();
    return to_hex(digest, len);
}

namespace {

// Writes every byte, retrying after an interruption; answers errno on failure, else 0.
int write_all(int fd, const char* data, std::size_t size) {
    std::size_t written = 0;
    while (written < size) {
        ssize_t n = ::write(fd, data + written, size - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // write may take fewer bytes than asked, so the loop goes on from where it stopped.
        written += static_cast<std::size_t>(n);
    }
    return 0;
}

// Creates `temporary` exclusively and locks it. A start that took the name over (claim_abandoned_file)
// between the creation and the lock has removed it: the write then fails rather than write a file
// nobody will find. A file system without locks gets the file unlocked.
Result<int> create_locked(const std::filesystem::path& temporary) {
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return Error("Could not create " + temporary.string() + ".", {errno_text(errno)});
    int locked = 0;
    // Waits while a claimer holds the file. Once the claimer lets go, the name may be gone, which
    // the check below finds out.
    do locked = ::flock(fd, LOCK_EX);
    while (locked != 0 && errno == EINTR);
    if (locked != 0) return fd;
    struct stat opened {}, named {};
    // The descriptor stays usable after its name is removed, so writing would still succeed.
    // Comparing device and inode shows whether the name still leads to this very file.
    if (::fstat(fd, &opened) != 0 || ::stat(temporary.c_str(), &named) != 0 || opened.st_dev != named.st_dev ||
        opened.st_ino != named.st_ino) {
        ::close(fd);
        return Error("Could not create " + temporary.string() + ".", {"it was removed while it was being created"});
    }
    return fd;
}

// Closes the written file, reporting the close's failure, while a second descriptor keeps the lock.
Result<WriterLock> close_keeping_lock(int fd, const std::filesystem::path& temporary) {
    // A flock belongs to the open file, which both descriptors share, so closing the first one
    // keeps the lock. The duplicate must therefore be made before the close.
    WriterLock lock(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (::close(fd) != 0) return Error("Could not close " + temporary.string() + ".", {errno_text(errno)});
    return lock;
}

}  // namespace

WriterLock& WriterLock::operator=(WriterLock&& other) noexcept {
    if (this != &other) {
        // Gives up the lock held so far before taking the other's, and empties the other so that
        // the descriptor is closed once.
        release();
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

void WriterLock::release() noexcept {
    // Closing the last descriptor of the open file is what ends the flock; no explicit unlock is
    // needed.
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

// The steps depend on their order: the data is synced before the close, and the check sees a
// closed file that is still locked. If the check fails, the lock ends with this function and the
// file stays under its temporary name.
Result<WriterLock> write_new_file_from(const std::filesystem::path& temporary, const ByteSource& source,
                                       const WrittenFileCheck& check) {
    const int fd = TRY(create_locked(temporary));
    std::vector<char> buffer(1 << 16);
    while (true) {
        Result<std::size_t> filled = source(std::span(buffer));
        if (!filled) {
            ::close(fd);
            return std::move(filled).error();
        }
        if (*filled == 0) break;
        // The count comes from the source, so it is capped at the buffer's size to keep write_all
        // from reading past the end.
        if (int err = write_all(fd, buffer.data(), std::min(*filled, buffer.size())); err != 0) {
            ::close(fd);
            return Error("Could not write " + temporary.string() + ".", {errno_text(err)});
        }
    }
    if (::fsync(fd) != 0) {
        // Saved first, because close may overwrite errno.
        int err = errno;
        ::close(fd);
        return Error("Could not flush " + temporary.string() + ".", {errno_text(err)});
    }
    WriterLock lock = TRY(close_keeping_lock(fd, temporary));
    if (check) TRY(check(temporary));
    return lock;
}

Result<void> write_file_atomically_from(const std::filesystem::path& temporary, const ByteSource& source,
                                        const std::filesystem::path& final_path, const WrittenFileCheck& check) {
    // Held in a named variable so that the lock lasts past the rename. It follows the file and not
    // the name, so renaming does not disturb it.
    const WriterLock lock = TRY(write_new_file_from(temporary, source, check));
    if (std::rename(temporary.c_str(), final_path.c_str()) != 0)
        return Error("Could not move " + temporary.string() + " to " + final_path.string() + ".", {errno_text(errno)});
    return ok();
}

Result<void> write_file_atomically(const std::filesystem::path& temporary, std::string_view bytes,
                                   const std::filesystem::path& final_path) {
    const int fd = TRY(create_locked(temporary));
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return Error("Could not write " + temporary.string() + ".", {errno_text(err)});
        }
        written += static_cast<std::size_t>(n);
    }
    // Syncing before the rename keeps the final name from pointing at contents that have not
    // reached the disk.
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        return Error("Could not flush " + temporary.string() + ".", {errno_text(err)});
    }
    const WriterLock lock = TRY(close_keeping_lock(fd, temporary));
    if (std::rename(temporary.c_str(), final_path.c_str()) != 0)
        return Error("Could not move " + temporary.string() + " to " + final_path.string() + ".", {errno_text(errno)});
    return ok();
}

std::filesystem::path atomic_temporary_path(const std::filesystem::path& final_path) {
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on "." + string.
    std::string name(1, '.');
    // The stem drops the last extension: for "/a/b.json" and process 42 the result is
    // "/a/.b.42.<nanoseconds>.tmp". Staying in the final file's directory matters because rename
    // cannot cross file systems.
    name += final_path.stem().string();
    name += '.';
    name += std::to_string(::getpid());
    name += '.';
    name += std::to_string(nanos);
    name += ".tmp";
    return final_path.parent_path() / name;
}

bool writer_may_be_running(pid_t writer) {
    // Zero and negative numbers would make kill address process groups, so they count as running
    // without being asked about.
    if (writer <= 0 || writer == ::getpid()) return true;
    // Signal 0 delivers nothing and only tests for the process. A failure such as EPERM still
    // means that it exists; only ESRCH says it is gone.
    return ::kill(writer, 0) == 0 || errno != ESRCH;
}

std::optional<WriterLock> claim_abandoned_file(const std::filesystem::path& temporary, pid_t named_writer) {
    // Not blocking: a FIFO put in the file's place cannot hold the start.
    const int fd = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    // Owns the descriptor from here on, so every return below that does not hand it out closes it.
    WriterLock claim(fd);
    struct stat info {};
    // Asks the open descriptor, not the path, so the answer holds for the file being locked even
    // if the name changes meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    int locked = 0;
    do locked = ::flock(fd, LOCK_EX | LOCK_NB);
    while (locked != 0 && errno == EINTR);
    if (locked == 0) return claim;
    // EWOULDBLOCK means that a writer holds the lock. Other errors mean that locking did not work,
    // and only then does the process number decide.
    if (errno == EWOULDBLOCK || writer_may_be_running(named_writer)) return std::nullopt;
    return WriterLock();
}

Result<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error("Could not open " + path.string() + ".", {errno_text(errno)});
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return Error("Could not read " + path.string() + ".");
    return data;
}

Result<void> require_regular_file(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return Error(std::strerror(errno));
    if (!S_ISREG(info.st_mode)) return Error("Not a regular file");
    return ok();
}

}  // namespace base
