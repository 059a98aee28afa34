// files.h: hashing and never-half-written files. Thread-safe: no shared state.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// Lower-case hexadecimal SHA-256: 64 characters, high digit of each byte first.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);
// Streams the file, so a large source is never read whole into memory.
Result<std::string> sha256_hex_file(const std::filesystem::path& path);

// SHA-256 over bytes given piece by piece, for data that is hashed while it streams elsewhere.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    void update(std::string_view bytes);
    // The hash text of everything given so far; the stream then starts again, empty.
    std::string finish_hex();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// A lock on a file that this process is writing under a temporary name, held from the file's
// creation until it is renamed into place or handed back. It ends with its holder and with the
// process, however that ends, so a later start tells a file whose writer is gone from one being
// written by more than a process number (which by then may name another process, or a thread).
class WriterLock {
public:
    WriterLock() = default;
    explicit WriterLock(int fd) : m_fd(fd) {}
    WriterLock(WriterLock&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    WriterLock& operator=(WriterLock&& other) noexcept;
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;
    ~WriterLock() { release(); }
    void release() noexcept;

private:
    int m_fd = -1;
};

// Creates `temporary` (failing, and writing nothing, if it already exists), writes and syncs the
// bytes, then renames it onto `final_path`. The temporary file is locked while it has its name. A failure leaves the final file untouched and leaves the
// temporary file for the caller to delete.
Result<void> write_file_atomically(const std::filesystem::path& temporary, std::string_view bytes,
                                   const std::filesystem::path& final_path);

// Fills the start of `buffer` and answers how many bytes it put there; 0 at the end of the data.
using ByteSource = std::function<Result<std::size_t>(std::span<char> buffer)>;
// Checks the written temporary file before it is renamed into place.
using WrittenFileCheck = std::function<Result<void>(const std::filesystem::path& temporary)>;

// write_file_atomically for data read piece by piece from `source`, so a large file is never held
// whole. The same contract: `temporary` is created exclusively, written, synced and closed, then
// renamed onto `final_path`. A `check`, when given, runs after the close and its failure stops the
// rename. A failure of the source, the writes or the check leaves the temporary file for the
// caller to delete.
Result<void> write_file_atomically_from(const std::filesystem::path& temporary, const ByteSource& source,
                                        const std::filesystem::path& final_path, const WrittenFileCheck& check = {});
// The first half of write_file_atomically_from: `temporary` created exclusively, written, synced,
// closed and checked, and left under its name for the caller to move into place (or delete) later.
// The answer keeps it locked until the caller has done so and releases it.
Result<WriterLock> write_new_file_from(const std::filesystem::path& temporary, const ByteSource& source,
                                       const WrittenFileCheck& check = {});

// The temporary name the callers use: ".{stem}.{pid}.{nanoseconds since epoch}.tmp" beside the final file.
std::filesystem::path atomic_temporary_path(const std::filesystem::path& final_path);
// Whether the process that named a temporary file (its pid) may still be writing it: this process, one
// that runs, or one that cannot be asked (another user's). Only an ended writer's file is left over.
bool writer_may_be_running(pid_t writer);
// Takes over a temporary file of the writes above whose writer is gone, so it can be removed or put
// in place without a new writer of that name starting meanwhile; release the answer afterwards.
// None while a writer holds its lock, or when the file cannot be opened or is no regular file. On a
// file system without locks only `named_writer`, the process number in its name, is left to go by
// (writer_may_be_running), and the answer then holds nothing.
std::optional<WriterLock> claim_abandoned_file(const std::filesystem::path& temporary, pid_t named_writer);

// Whole file as bytes; the error names the file.
Result<std::string> read_file(const std::filesystem::path& path);

// Fails with "Not a regular file" when the path (links followed) names anything else: a FIFO would
// block a reader for good, a device such as /dev/zero would keep it reading. Otherwise the error is
// the system's text ("No such file or directory").
Result<void> require_regular_file(const std::filesystem::path& path);

}  // namespace base
