// alloc_counter.h: counts the allocations a thread makes while counting is on. The test binary
// replaces the global operator new (alloc_counter.cpp) so that nothing slips past.
#pragma once

#include <cstddef>

namespace audio_test {

class CountAllocations {
public:
    CountAllocations();
    ~CountAllocations();
    std::size_t count() const;
};

}  // namespace audio_test
