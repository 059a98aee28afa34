/*
 * Replaces the global operator new and delete so that tests can count heap traffic. The operators
 * go through allocate() and release(), which raise the calling thread's counters while a
 * CountAllocations object has counting switched on. The counters belong to the thread, not to the
 * object, so use one object at a time and read it on the thread that made it.
 */
#include "alloc_counter.h"

#include <cstdlib>
#include <new>

namespace {
thread_local bool t_counting = false;
thread_local std::size_t t_count = 0;
thread_local std::size_t t_frees = 0;

void* allocate(std::size_t size, std::size_t alignment = 0) {
    if (t_counting) ++t_count;
    // malloc(0) may return null, which would look like a failure, while operator new must return a
    // real pointer.
    if (size == 0) size = 1;
    // aligned_alloc wants a size that is a multiple of the alignment: 100 bytes at alignment 64
    // become 128. Either branch's memory can go to free().
    void* p = alignment > alignof(std::max_align_t)
                  ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                  : std::malloc(size);
    if (!p) throw std::bad_alloc();
    return p;
}

void release(void* p) noexcept {
    // Deleting null releases nothing, so it is not counted.
    if (t_counting && p) ++t_frees;
    std::free(p);
}
}  // namespace

namespace audio_test {
// Clears the totals before switching counting on, so each object starts from zero.
CountAllocations::CountAllocations() {
    t_count = 0;
    t_frees = 0;
    t_counting = true;
}
CountAllocations::~CountAllocations() { t_counting = false; }
std::size_t CountAllocations::count() const { return t_count; }
std::size_t CountAllocations::frees() const { return t_frees; }
}  // namespace audio_test

// GCC takes the replaced pair for a mismatch; both ends are malloc and free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a)); }
// The nothrow forms must report failure as null, so the bad_alloc from allocate() is caught here.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
