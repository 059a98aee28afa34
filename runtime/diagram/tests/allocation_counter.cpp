/*
 * Replaces the global operator new and delete with malloc and free, and counts the calls of new
 * between a start and a stop; frees never lower the count.
 */
#include "runtime/diagram/tests/allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> counting{false};
std::atomic<std::size_t> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like a failure here.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace diagram::testing {

void start_counting_allocations() {
    // Cleared before counting is switched on, so no counted call is wiped.
    allocations = 0;
    counting = true;
}

std::size_t stop_counting_allocations() {
    counting = false;
    return allocations.load();
}

}  // namespace diagram::testing
