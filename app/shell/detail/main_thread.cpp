/*
 * Each posted task is moved to the heap and handed to GLib, which runs it once through `run_task`
 * and then frees it through `delete_task`. Exceptions stop in `run_task`, since they must not
 * unwind through GLib's C code.
 */
#include "app/shell/detail/main_thread.h"

#include <glib.h>

#include <cstdio>

namespace app::shell::detail {
namespace {

gboolean run_task(gpointer data) noexcept {
    auto* task = static_cast<std::function<void()>*>(data);
    try {
        (*task)();
    } catch (...) {
        std::fputs("A main-loop task failed unexpectedly.\n", stderr);
    }
    // Removing the source triggers `delete_task`.
    return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) noexcept { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void post_to_main(std::function<void()> task) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)), delete_task);
}

void post_to_main_after(int delay_ms, std::function<void()> task) {
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay_ms), run_task,
                       new std::function<void()>(std::move(task)), delete_task);
}

}  // namespace app::shell::detail
