/*
 * Runs JavaScript in a WebKitGTK view and makes its asynchronous answer synchronous. run_in_page
 * hands WebKit a Pending on its own stack and iterates the main loop until on_done has filled it;
 * wait_for_bridge repeats a short script that way.
 */
#include "app/shell/tests/page_driver.h"

#include <webkit2/webkit2.h>

#include <optional>

#include "app/shell/tests/processes.h"

namespace app::shell::testing {
namespace {

struct Pending {
    std::optional<std::string> result;
};

void on_done(GObject* source, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    GError* error = nullptr;
    // Null means the call failed or the script threw. JSON never starts with "!", so callers can
    // tell the two apart.
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!value) {
        pending->result = std::string("!") + (error ? error->message : "no value");
        if (error) g_error_free(error);
        return;
    }
    // undefined has no JSON form, so it gets a word of its own.
    char* json = jsc_value_is_undefined(value) ? g_strdup("undefined") : jsc_value_to_json(value, 0);
    pending->result = json ? json : "undefined";
    g_free(json);
    g_object_unref(value);
}

}  // namespace

std::string run_in_page(WebKitWebView* view, const std::string& body) {
    Pending pending;
    webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr, on_done,
                                                   &pending);
    if (!wait_until([&] { return pending.result.has_value(); }, std::chrono::seconds(60), true)) {
        // The callback still refers to `pending`; keep iterating until it has run.
        wait_until([&] { return pending.result.has_value(); }, std::chrono::hours(1), true);
        return "!timeout";
    }
    return *pending.result;
}

bool wait_for_bridge(WebKitWebView* view) {
    return wait_until(
        [&] {
            // The result is JSON text, hence the comparison with "true"; an error text is unequal
            // and leads to another try.
            return run_in_page(view, "return document.readyState === 'complete' && !!window.__BRINDLEMOOR__;") == "true";
        },
        std::chrono::seconds(60), true);
}

}  // namespace app::shell::testing
