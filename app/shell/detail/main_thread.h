// main_thread.h: the one way other threads reach GTK and WebKit: queue a task on the default GLib
// main context. Tasks run in the order posted.
#pragma once

#include <functional>

namespace app::shell::detail {

// Any thread. The task runs later on the main loop; it must not throw (it is caught and dropped).
void post_to_main(std::function<void()> task);
// Any thread. Runs `task` on the main loop after `delay_ms`.
void post_to_main_after(int delay_ms, std::function<void()> task);

}  // namespace app::shell::detail
