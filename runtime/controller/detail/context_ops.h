// detail/context_ops.h: the narration context's pause and pending-page operations, until the
// narration layer offers them itself. Called qualified (context_ops::…), so the narration layer's own
// functions of the same names can arrive beside these without a clash; then these go.
#pragma once

#include <mutex>

#include "runtime/narration/context.h"

namespace controller::detail::context_ops {

using narration::NarrationContext;

inline void clear_pending_preparation(NarrationContext& context) {
    {
        std::lock_guard lock(context.playback_mutex);
        context.playback.clear();
    }
    std::lock_guard lock(context.pending_mutex);
    context.pending_page.reset();
}

inline void set_requests_paused(NarrationContext& context, bool paused) {
    std::lock_guard lock(context.in_flight_mutex);
    context.paused.store(paused);
    if (!paused) return;
    for (const llm::CancelFlag& flag : context.in_flight)
        if (flag) flag->store(true);
}

inline void mark_pending_started(NarrationContext& context) {
    std::lock_guard lock(context.pending_mutex);
    if (context.pending_page) context.pending_page->queued_at = narration::monotonic_now(context);
}

inline bool has_pending_page(NarrationContext& context) {
    std::lock_guard lock(context.pending_mutex);
    return context.pending_page.has_value();
}

}  // namespace controller::detail::context_ops
