// ByteBuffer on mmap and mremap.
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "app/cloud/transfer/transfer.h"

namespace app::cloud {

namespace {

// Keeps the bytes in one private anonymous mapping that grows through mremap, so growth need not
// copy them. Both append and resize get their room from reserve, and m_capacity is the mapping's
// exact length, which munmap and mremap need.
constexpr std::size_t page_bytes = 4096;

std::size_t whole_pages(std::size_t bytes) {
    // Rounding up would wrap to a tiny length near SIZE_MAX. Otherwise 5000 becomes 8192.
    if (bytes > SIZE_MAX - (page_bytes - 1)) throw std::bad_alloc();
    return (bytes + page_bytes - 1) / page_bytes * page_bytes;
}

}  // namespace

ByteBuffer::~ByteBuffer() { release(); }

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)),
      m_size(std::exchange(other.m_size, 0)),
      m_capacity(std::exchange(other.m_capacity, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
        release();
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_capacity = std::exchange(other.m_capacity, 0);
    }
    return *this;
}

void ByteBuffer::release() noexcept {
    if (m_data != nullptr) ::munmap(m_data, m_capacity);
    m_data = nullptr;
    m_size = 0;
    m_capacity = 0;
}

void ByteBuffer::reserve(std::size_t capacity) {
    if (capacity <= m_capacity) return;
    const std::size_t length = whole_pages(capacity);
    void* mapped = m_data == nullptr
                       ? ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                       : ::mremap(m_data, m_capacity, length, MREMAP_MAYMOVE);
    // A failed mremap leaves the old mapping in place, so the buffer is unchanged when this
    // throws.
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    m_data = static_cast<std::uint8_t*>(mapped);
    m_capacity = length;
}

void ByteBuffer::append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    if (bytes.size() > m_capacity - m_size) {
        // Doubling costs address space only: the pages move, the bytes are not copied.
        const std::size_t needed = m_size + bytes.size();
        reserve(std::max({needed, m_capacity > SIZE_MAX / 2 ? needed : m_capacity * 2, download_reserve_bytes}));
    }
    std::memcpy(m_data + m_size, bytes.data(), bytes.size());
    m_size += bytes.size();
}

void ByteBuffer::resize(std::size_t size) {
    // Reserving first keeps the old size if it throws. Shrinking keeps the mapping, so growing
    // again shows the earlier bytes, while pages never written read as zero.
    reserve(size);
    m_size = size;
}

}  // namespace app::cloud
