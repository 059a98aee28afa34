// The runtime slot with its failed-holder mark, and the recording event sink.
#include <cassert>
#include <cstdio>

#include "app/dispatch/dispatch.h"

namespace app {
namespace {

std::unique_lock<std::mutex> lock_slot(std::mutex& mutex) {
    // The lock order of the whole program: the runtime slot first, then the library.
    assert(detail::library_locks_held == 0 && "the runtime slot is requested while the library is held");
    return std::unique_lock(mutex);
}

}  // namespace

AppState::Hold::Hold(AppState& state)
    : m_state(state), m_lock(lock_slot(state.m_mutex)), m_exceptions_at_entry(std::uncaught_exceptions()) {
    if (m_state.m_failed) {
        // The runtime stays usable in whatever state the failed body left it.
        std::fputs("Recovering the study runtime after a command panic\n", stderr);
        m_state.m_failed = false;
    }
}

AppState::Hold::~Hold() {
    if (std::uncaught_exceptions() > m_exceptions_at_entry) m_state.m_failed = true;
}

std::unique_ptr<StudyRuntimePort> AppState::Hold::replace(std::unique_ptr<StudyRuntimePort> runtime) {
    std::swap(m_state.m_runtime, runtime);
    // A runtime starts as if the page were shown.
    if (m_state.m_runtime && !m_state.m_page_shown) m_state.m_runtime->set_page_shown(false);
    return runtime;
}

void AppState::Hold::set_page_shown(bool shown) {
    m_state.m_page_shown = shown;
    if (m_state.m_runtime) m_state.m_runtime->set_page_shown(shown);
}

std::unique_ptr<StudyRuntimePort> AppState::replace(std::unique_ptr<StudyRuntimePort> runtime) {
    Hold hold(*this);
    return hold.replace(std::move(runtime));
}

base::Error rendered(const base::Error& error) { return base::Error(error.render()); }

}  // namespace app
