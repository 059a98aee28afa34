// testing.h: hooks for tests and benchmarks of the narration code: making detached thread starts
// fail, counting them, looking into the claim set, and forgetting what lesson units learnt of page
// texts. Test code only.
#pragma once

#include <cstddef>

#include "runtime/narration/context.h"

namespace narration::testing {

// While one exists, every detached worker thread of the narration code, and every helper thread of
// work it spreads over threads, fails to start, as when the system has no threads left.
class ScopedThreadStartFailure {
public:
    ScopedThreadStartFailure();
    ~ScopedThreadStartFailure();
    ScopedThreadStartFailure(const ScopedThreadStartFailure&) = delete;
    ScopedThreadStartFailure& operator=(const ScopedThreadStartFailure&) = delete;
};

// Detached worker threads started since the program began.
std::size_t detached_threads_started();

// Claimers blocked on a key another claim holds.
std::size_t claim_waiters(NarrationContext& context);
bool is_claimed(NarrationContext& context, const ClaimKey& key);

// The next lesson-unit call works out every page's facts afresh, as the first call of a program does.
void forget_page_facts();

}  // namespace narration::testing
