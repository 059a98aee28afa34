// allocation_counter.h: counts calls of the global operator new, which allocation_counter.cpp
// replaces. Link that file only into binaries that are meant to count.
#pragma once

#include <cstddef>

namespace diagram::testing {

void start_counting_allocations();
// The allocations since the start.
std::size_t stop_counting_allocations();

}  // namespace diagram::testing
