// alloc_counter.h: counts the allocations and frees a thread makes while counting is on. The test
// binary replaces the global operator new and delete (alloc_counter.cpp) so that nothing slips past.
#pragma once

#include <cstddef>

namespace audio_test {

class CountAllocations {
public:
    CountAllocations();
    ~CountAllocations();
    std::size_t count() const;  // allocations
    std::size_t frees() const;
};

}  // namespace audio_test
