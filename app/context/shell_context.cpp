/*
 * Turns the embedded files and configuration into the application context the shell runs on. The
 * configuration is copied over field by field, while file serving and router creation are
 * closures. Both closures share ownership of the built context, so it outlives this function for
 * as long as either is kept.
 */
#include <glib.h>

#include "app/context/context.h"

namespace app::context {

base::Result<shell::AppContext> make_shell_context(ShellContextOptions options) {
    auto built = TRY(build_context(embedded_ui_table(), embedded_bridge_scripts(), options.context));
    auto context = std::make_shared<const Context>(std::move(built));
    const Config& c = context->config;
    // Needs at least one window in the configuration; only the first is passed on.
    const WindowConfig& w = c.windows.front();

    shell::AppContext out;
    out.config.product_name = c.product_name;
    out.config.version = c.version.text();
    out.config.identifier = c.identifier;
    out.config.deep_link_schemes = c.deep_link_schemes;
    out.config.window = shell::WindowConfig{w.label, w.url, w.title, w.width, w.height, w.min_width, w.min_height};
    // Icons keep the configured order, and a path with no embedded icon adds nothing.
    for (const std::string& path : c.icons)
        for (const EmbeddedIcon& icon : embedded_icons())
            if (icon.path == path) out.config.window_icons.emplace_back(icon.png);
    out.config.updater.endpoint = c.updater.endpoints.front();
    out.config.updater.pubkey = c.updater.pubkey;

    const std::string policy =
        content_security_policy({.hosted_backend_origin = c.hosted_backend_origin, .self_test_logger = options.self_test_logger});
    out.resolve = [context, policy](std::string_view request_path) -> base::Result<shell::ServedFile> {
        auto file = TRY(resolve(*context->files, request_path, [](const std::string& line) {
            // The line contains text from the request, so it is passed as an argument and not as
            // the format.
            g_log("brindlemoor", G_LOG_LEVEL_DEBUG, "%s", line.c_str());
        }));
        return shell::ServedFile{std::move(file.bytes), std::move(file.content_type), {{"Content-Security-Policy", policy}}};
    };
    out.bridge_scripts = context->bridge_scripts;
    out.make_router = [context](const shell::AppConfig&, shell::Facilities facilities) -> std::unique_ptr<shell::PluginRouter> {
        return std::make_unique<Router>(context->config, std::move(facilities));
    };
    return out;
}

}  // namespace app::context
