// files.h: hashing and never-half-written files. Thread-safe: no shared state.
#pragma once

#include <cstdint>
#include <filesystem>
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

// Creates `temporary` (failing, and writing nothing, if it already exists), writes and syncs the
// bytes, then renames it onto `final_path`. A failure leaves the final file untouched and leaves the
// temporary file for the caller to delete.
Result<void> write_file_atomically(const std::filesystem::path& temporary, std::string_view bytes,
                                   const std::filesystem::path& final_path);

// The temporary name the callers use: ".{stem}.{pid}.{nanoseconds since epoch}.tmp" beside the final file.
std::filesystem::path atomic_temporary_path(const std::filesystem::path& final_path);

// Whole file as bytes; the error names the file.
Result<std::string> read_file(const std::filesystem::path& path);

// Fails with "Not a regular file" when the path (links followed) names anything else: a FIFO would
// block a reader for good, a device such as /dev/zero would keep it reading. Otherwise the error is
// the system's text ("No such file or directory").
Result<void> require_regular_file(const std::filesystem::path& path);

}  // namespace base
