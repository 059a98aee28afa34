/*
 * Pins which shell commands the page may call, from which window, and with which URLs. The first
 * test compares the whole grant table with a literal copy, so granting or removing a command means
 * editing both. The others send single calls through check_shell_command, varying the command and
 * its arguments from the main window, then the origin for every granted command.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/context/context.h"

using namespace app::context;

namespace {

// The one origin that the grants accept: the window labelled main with local content.
const app::shell::CallOrigin main_window{"main", true};

// Builds the arguments through the JSON library, so quotes or backslashes in a URL are escaped
// properly.
std::string url_args(const std::string& url) { return nlohmann::json{{"url", url}}.dump(); }

}  // namespace

TEST(Permissions, AllowedTableIsExactlyTheGrantedKeys) {
    // Written out by hand instead of being derived from the program's table, so that an accidental
    // grant shows up as a difference.
    const std::map<std::string, std::vector<std::string>> granted = {
        {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version",
                 "supports_multiple_windows", "version"}},
        {"deep-link", {"get_current"}},
        {"dialog", {"message", "open", "save"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                  "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                  "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                  "set_text", "text"}},
        {"opener", {"open_url", "reveal_item_in_dir"}},
        {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
        {"process", {"restart"}},
        {"resources", {"close"}},
        {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                  "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                  "set_visible"}},
        {"updater", {"check", "download", "download_and_install", "install"}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window", {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                    "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
                    "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                    "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                    "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme",
                    "title"}},
    };
    std::vector<std::string> expected;
    // Joins each pair into the form that the checker takes: process and restart become
    // plugin:process|restart.
    for (const auto& [plugin, commands] : granted)
        for (const auto& command : commands) expected.push_back("plugin:" + plugin + "|" + command);
    // Sorted by the complete key, since grouping by plugin need not give that order. The actual
    // list is not sorted, so allowed_commands must already iterate in key order.
    std::sort(expected.begin(), expected.end());

    std::vector<std::string> actual;
    for (const auto& [key, grants] : allowed_commands()) {
        actual.push_back(key);
        SCOPED_TRACE(key);
        // Stops the test here if there is no grant, because the next lines read the first one. A
        // second grant would also fail, as it could widen access unseen.
        ASSERT_EQ(grants.size(), 1u);
        EXPECT_TRUE(grants[0].local);
        EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
    }
    EXPECT_EQ(actual, expected);
    // Compared as a list, so the order of the patterns matters as well as their text.
    EXPECT_EQ(std::vector<std::string_view>(opener_allowed_urls().begin(), opener_allowed_urls().end()),
              (std::vector<std::string_view>{"mailto:*", "tel:*", "http://*", "https://*"}));
}

TEST(Permissions, CheckFromTheMainWindow) {
    struct Case {
        const char* key;
        std::string args;
        bool allowed;
    } cases[] = {
        {"plugin:process|exit", "{}", false},
        {"plugin:process|restart", "{}", true},
        {"plugin:opener|open_url", url_args("https://example.org/sign-in?x=1"), true},
        {"plugin:opener|open_url", url_args("http://example.org"), true},
        {"plugin:opener|open_url", url_args("mailto:someone@example.org"), true},
        {"plugin:opener|open_url", url_args("tel:+441234567"), true},
        {"plugin:opener|open_url", url_args("HTTPS://example.org"), true},
        {"plugin:opener|open_url", url_args("file:///etc/passwd"), false},
        {"plugin:opener|open_url", url_args("javascript:alert(1)"), false},
        {"plugin:opener|open_url", url_args("ftp://example.org"), false},
        {"plugin:opener|open_url", url_args("https:example.org"), false},
        {"plugin:opener|open_url", url_args("quillstead://auth-callback"), false},
        {"plugin:opener|open_url", url_args(""), false},
        {"plugin:opener|open_url", "{}", false},
        {"plugin:opener|open_url", R"({"url": 5})", false},
        {"plugin:opener|open_url", "not json", false},
        {"plugin:opener|open_path", R"({"path": "/tmp"})", false},
        {"plugin:deep-link|register", R"({"protocol": "quillstead"})", false},
        {"plugin:deep-link|unregister", R"({"protocol": "quillstead"})", false},
        {"plugin:deep-link|get_current", "{}", true},
        {"plugin:window|set_title", R"({"title": "x"})", false},
        {"plugin:window|minimize", "{}", false},
        {"plugin:window|close", "{}", false},
        {"plugin:window|title", "{}", true},
        {"plugin:dialog|message", "{}", true},
        {"plugin:dialog|open", "{}", true},
        {"plugin:dialog|save", "{}", true},
        {"plugin:webview|internal_toggle_devtools", "{}", true},
        {"plugin:nothing|here", "{}", false},
        {"", "{}", false},
    };
    for (const Case& c : cases) {
        // The arguments are part of the trace because many rows share the open_url key.
        SCOPED_TRACE(std::string(c.key) + " " + c.args);
        EXPECT_EQ(check_shell_command(c.key, main_window, c.args).has_value(), c.allowed);
    }
    // Repeats one refused row to fix the wording of the error, which names the full command key.
    auto refused = check_shell_command("plugin:process|exit", main_window, "{}");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().render(), "The shell command plugin:process|exit is not allowed.");
}

TEST(Permissions, EveryKeyRefusedFromAnotherWindowOrARemoteOrigin) {
    // Each origin differs from the accepted one in a single respect. {"main", false} has the right
    // label but remote content, while main2, Main and the empty label rule out matching by prefix,
    // without regard to case, or by default.
    const app::shell::CallOrigin others[] = {{"other", true}, {"main", false}, {"", true}, {"main2", true}, {"Main", true}};
    // Keys come from the live table, so a newly granted command is covered here without any edit.
    for (const auto& [key, grants] : allowed_commands()) {
        for (const app::shell::CallOrigin& origin : others) {
            SCOPED_TRACE(key + " from " + origin.window_label + (origin.local ? " local" : " remote"));
            // The URL is one that open_url accepts from the main window, so a refusal can only
            // come from the origin.
            EXPECT_FALSE(check_shell_command(key, origin, url_args("https://example.org")));
        }
    }
}
