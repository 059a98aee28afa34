// fuzz_check.h: the one way a fuzz target reports a broken property. Aborting is what libFuzzer and
// the seed runner both catch and report with the input. Header only.
#pragma once

#include <cstdlib>

namespace testsupport {

inline void check(bool holds) {
    if (!holds) std::abort();
}

}  // namespace testsupport
