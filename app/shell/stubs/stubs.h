// stubs.h: stand-ins for the command dispatcher and the application context, for tests and the
// interim program until the real ones are linked in. A handful of commands with the dispatcher's
// texts, a configuration with the product's values, a small page table with its resolver, a
// router for the few "plugin:" keys the page and the self-tests use, and a minimal bridge.
#pragma once

#include <atomic>
#include <map>
#include <string>

#include "app/invocation.h"
#include "app/shell/context.h"
#include "app/shell/transport.h"

namespace app::shell::stubs {

// Commands: "app_channel" (inline, "direct"), "debug_log" (inline, key msg), "runtime_tick" (task,
// counts ticks, answers []), "set_speed" (task, key speed: number), "backup_local_library" (task on a
// pool thread, null), "test_emit" (emits {event, payload} through the channel), "test_sleep" (task,
// key ms). Any other name answers "Command {name} not found".
void dispatch_stub_command(Invocation invocation);
// Where "test_emit" sends its events; null drops them.
void set_stub_event_channel(EventChannel* channel);
extern std::atomic<int> stub_ticks;

struct StubContextOptions {
    std::map<std::string, std::string> files;  // key ("/index.html") to bytes; empty: a plain test page
    UpdaterConfig updater;                     // empty fields: the built-in values
};

AppConfig stub_config();
AppContext make_stub_context(StubContextOptions options = {});
// The page's bridge global `window.__BRINDLEMOOR__`: core.invoke, event.listen, app.getVersion,
// updater.check, deepLink.getCurrent, opener.openUrl, process.relaunch.
std::string stub_bridge_script();

}  // namespace app::shell::stubs
