/*
 * Repeats a check, with an optional step after it, until it holds or a steady-clock deadline
 * passes.
 */
#include <thread>

#include "testsupport/testsupport.h"

namespace testsupport {

bool poll_until(const std::function<bool()>& done, const std::function<void()>& step, std::chrono::milliseconds pause) {
    const auto limit = std::chrono::steady_clock::now() + wait_limit;
    for (;;) {
        if (done()) return true;
        if (step) {
            step();
            if (done()) return true;
        }
        // The deadline is tested only after a failed check, so `done` runs at least once.
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(pause);
    }
}

}  // namespace testsupport
