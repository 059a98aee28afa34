// page_driver.h: runs an async function body in a web view and waits, iterating the main loop,
// for its result as JSON text ("!" and the message when it throws or times out).
#pragma once

#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace app::shell::testing {

std::string run_in_page(WebKitWebView* view, const std::string& body);
// Waits until the page has loaded and its bridge exists.
bool wait_for_bridge(WebKitWebView* view);

}  // namespace app::shell::testing
