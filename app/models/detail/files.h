// files.h: the descriptor-level file work shared by the download and the installer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <utility>

namespace app::models::detail {

// errno as an error code.
std::error_code last_os_error();
// The code for a path that is there but is not a regular file; such a file is never read.
std::error_code not_a_regular_file();

// Owns one open file descriptor.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : m_fd(fd) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    // Closes now, with the error a late write may only report here.
    std::error_code close();

private:
    int m_fd;
};

// Opens an existing regular file for reading, links followed. Anything else is refused before a read,
// and a FIFO never blocks the open.
std::error_code open_regular_file(const std::filesystem::path& path, FileDescriptor& out);

// Writes every byte, at the file position or, with an offset, at that offset.
std::error_code write_all(int fd, const void* data, std::size_t size);
std::error_code write_all_at(int fd, const void* data, std::size_t size, std::uint64_t offset);

}  // namespace app::models::detail
