/*
 * Decides whether a page may run a shell command; whatever is not granted is refused.
 * check_shell_command looks the command up in a fixed table, then needs a grant that fits the
 * caller's origin and window. For opening links it also reads the URL out of the arguments and
 * holds it to a short list of schemes. The table is built from the key list on first use and
 * handed out as const. Passing this check does not mean that a command is carried out: the router
 * can still answer that it is not available.
 */
#include "app/context/context.h"

#include <nlohmann/json.hpp>

namespace app::context {
namespace {

// The shell commands the page may call, resolved once from the granted permission sets: the core
// defaults, deep-link get_current, the dialog defaults, the opener defaults, process restart (and
// not exit) and the updater defaults. Window commands that move, resize, hide, close or retitle a
// window are not among them.
constexpr std::string_view granted_keys[] = {
    "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name",
    "plugin:app|register_listener", "plugin:app|remove_listener", "plugin:app|supports_multiple_windows",
    "plugin:app|shell_version", "plugin:app|version",
    "plugin:deep-link|get_current",
    "plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save",
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba", "plugin:image|size",
    "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
    "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new", "plugin:menu|popup",
    "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at", "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked", "plugin:menu|set_enabled",
    "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
    "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir",
    "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
    "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
    "plugin:process|restart",
    "plugin:resources|close",
    "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template", "plugin:tray|set_icon_with_as_template", "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click", "plugin:tray|set_temp_dir_path", "plugin:tray|set_title",
    "plugin:tray|set_tooltip", "plugin:tray|set_visible",
    "plugin:updater|check", "plugin:updater|download", "plugin:updater|download_and_install",
    "plugin:updater|install",
    "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools", "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name", "plugin:window|available_monitors", "plugin:window|current_monitor",
    "plugin:window|cursor_position", "plugin:window|get_all_windows", "plugin:window|inner_position",
    "plugin:window|inner_size", "plugin:window|internal_toggle_maximize", "plugin:window|is_always_on_top",
    "plugin:window|is_closable", "plugin:window|is_decorated", "plugin:window|is_enabled", "plugin:window|is_focused",
    "plugin:window|is_fullscreen", "plugin:window|is_maximizable", "plugin:window|is_maximized",
    "plugin:window|is_minimizable", "plugin:window|is_minimized", "plugin:window|is_resizable",
    "plugin:window|is_visible", "plugin:window|monitor_from_point", "plugin:window|outer_position",
    "plugin:window|outer_size", "plugin:window|primary_monitor", "plugin:window|scale_factor",
    "plugin:window|scene_identifier", "plugin:window|theme", "plugin:window|title",
};

// Schemes must be written in lower case here, because opener_url_in_scope lowers the URL's scheme
// before matching; a pattern with a capital in its scheme would never match.
constexpr std::string_view opener_scope[] = {"mailto:*", "tel:*", "http://*", "https://*"};

// "*" is any run of characters, "?" one character; everything else matches itself.
bool glob_match(std::string_view pattern, std::string_view text) {
    // star is the position of the last "*" passed, or npos while there is none to go back to;
    // resume is where in the text its run currently ends.
    size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (star != std::string_view::npos) {
            // On a mismatch the last "*" takes one more character and matching restarts behind it.
            // With "a*bc" and "abbc", the first "b" matches but "c" fails on the second "b", so
            // the star takes the first "b" and "bc" then fits the rest.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Pattern left over means that the text ended too early: "mai" against "main" stops with p = 3
    // of 4 and fails.
    return p == pattern.size();
}

base::Error refused(std::string_view key) {
    return base::fail("The shell command " + std::string(key) + " is not allowed.");
}

}  // namespace

// The function-local static is initialised once, even when several threads make the first call
// together, and callers share that one map. Its std::less<> lets check_shell_command search with a
// string_view without building a string. Each key gets a single grant, for local callers in the
// window labelled "main".
const std::map<std::string, std::vector<GrantEntry>, std::less<>>& allowed_commands() {
    static const auto table = [] {
        std::map<std::string, std::vector<GrantEntry>, std::less<>> t;
        for (std::string_view key : granted_keys) t[std::string(key)] = {GrantEntry{.local = true, .windows = {"main"}}};
        return t;
    }();
    return table;
}

// The span points at a constant array that lasts as long as the program, so callers may keep it.
std::span<const std::string_view> opener_allowed_urls() { return opener_scope; }

bool opener_url_in_scope(std::string_view url) {
    // Browsers treat the scheme case-insensitively, so the scope does too; the rest matches as written.
    std::string normalised(url);
    // Without a colon there is no scheme to judge, so "example.org/page" is out of scope.
    size_t colon = normalised.find(':');
    if (colon == std::string::npos) return false;
    for (size_t i = 0; i < colon; ++i)
        if (normalised[i] >= 'A' && normalised[i] <= 'Z') normalised[i] = static_cast<char>(normalised[i] - 'A' + 'a');
    for (std::string_view pattern : opener_scope)
        if (glob_match(pattern, normalised)) return true;
    return false;
}

base::Result<void> check_shell_command(std::string_view key, const shell::CallOrigin& origin, std::string_view args_json) {
    const auto& table = allowed_commands();
    auto it = table.find(key);
    if (it == table.end()) return refused(key);
    bool granted = false;
    for (const GrantEntry& grant : it->second) {
        // A grant marked local does not count for a call from elsewhere, whatever its window
        // label.
        if (grant.local && !origin.local) continue;
        // One fitting pattern is enough. "main" holds no wildcard, so it fits that exact label and
        // not "main-2".
        for (const std::string& pattern : grant.windows)
            if (glob_match(pattern, origin.window_label)) granted = true;
    }
    if (!granted) return refused(key);
    if (key == "plugin:opener|open_url") {
        // With exceptions turned off, malformed JSON yields a discarded value. That is not an
        // object, so it ends in the same error as a missing URL.
        auto args = nlohmann::json::parse(args_json, nullptr, false);
        const nlohmann::json* url = args.is_object() && args.contains("url") ? &args["url"] : nullptr;
        if (!url || !url->is_string()) return base::fail("Opening a link needs its URL.");
        if (!opener_url_in_scope(url->get_ref<const std::string&>()))
            return base::fail("This link cannot be opened: only web, mail and phone links are allowed.");
    }
    return base::ok();
}

}  // namespace app::context
