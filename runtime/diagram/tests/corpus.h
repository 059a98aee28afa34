// corpus.h: marker objects of all 21 kinds, as a language model writes them, for the thread test,
// the benchmark and the fuzzer's seeds.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace diagram::testing {

// `count` object texts, cycling through the kinds; the n-th text differs from the others by its numbers
// and words, and is the same on every call.
std::vector<std::string> sample_marker_objects(std::size_t count);

}  // namespace diagram::testing
