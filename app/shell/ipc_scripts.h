// ipc_scripts.h: the page side of each transport. Each defines `window.__BRINDLEMOOR_IPC__` with
// `call(name, args)` (a promise of the JSON answer, rejected with the error text; an ArrayBuffer
// or typed array is sent as a bytes payload), `onEvent(fn)` and `ready` (a promise settled once
// events can arrive). The bridge scripts of the context are built on it and run after it.
#pragma once

#include <string>

namespace app::shell {

std::string webkit_ipc_script();
std::string loopback_ipc_script();

}  // namespace app::shell
