// context.h: the application context the desktop shell is built from: the build-time configuration
// (identity, the one window, icons, plugin settings), the permission table of the shell's own
// "plugin:" commands with its check, the router that answers those commands through the shell's
// facilities, the embedded front-end files with their resolver, the content security policy, and
// the bridge scripts put into every page.
// Thread contract: a built Context is read-only and may be read from any thread; a Router may be
// called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <condition_variable>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/shell/context.h"
#include "app/shell/facilities.h"
#include "app/shell/transport.h"
#include "base/result.h"

namespace app::context {

// ---- Configuration -------------------------------------------------------------------------------

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;  // without its "-"
    std::string build;        // without its "+"
    std::string text() const;
};
base::Result<SemanticVersion> parse_semantic_version(std::string_view text);

struct WindowConfig {
    std::string label;
    std::string url;
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    // Off: files dropped on the window reach the page as its own drop events.
    bool drag_drop_enabled = true;
};

struct PackageInfo {
    std::string product_name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;  // base64 of a minisign public-key file
    std::string windows_install_mode;
};

struct Config {
    std::string product_name;
    SemanticVersion version;
    std::string identifier;
    PackageInfo package;
    std::vector<WindowConfig> windows;  // exactly one, "main"
    std::string frontend_dist;          // relative to app/
    std::vector<std::string> icons;
    std::vector<std::string> deep_link_schemes;
    UpdaterSettings updater;
    // The hosted backend's origin the page may connect to; empty in offline developer builds.
    std::string hosted_backend_origin;
};

// The plugin settings as one JSON object, plugins in their fixed order: "deep-link", then "updater".
std::string plugin_settings_json(const Config& config);

// One image of the icon set, compiled into the program: its path as the configuration names it, and
// its PNG bytes.
struct EmbeddedIcon {
    std::string_view path;
    std::string_view png;
};
// The PNG images of the icon set, in the configuration's order (the other platforms' files aside).
std::span<const EmbeddedIcon> embedded_icons();

// ---- Embedded front-end files --------------------------------------------------------------------

struct Displacement {
    std::uint32_t d1 = 0;
    std::uint32_t d2 = 0;
};

// One file: its key ("/index.html") and its bytes as a brotli stream. An empty key marks an unused slot.
struct EmbeddedEntry {
    std::string_view key;
    const unsigned char* brotli = nullptr;
    std::size_t brotli_size = 0;
    std::size_t size = 0;  // bytes after decompression
};

// Built with the program: entries sit at their perfect-hash slots, so a lookup hashes once.
struct EmbeddedTable {
    std::uint64_t hash_key = 0;
    std::span<const Displacement> displacements;
    std::span<const EmbeddedEntry> entries;
    std::span<const std::string_view> script_hashes;  // CSP sources of the bridge scripts
};

// The file under `key`, decompressed anew; nothing when the table has no such key.
std::optional<std::string> lookup(const EmbeddedTable& table, std::string_view key);
// Every key of the table, sorted.
std::vector<std::string> keys(const EmbeddedTable& table);

// The table the build made from ui/ and the bridge scripts, in their order (app_ui_table).
const EmbeddedTable& embedded_ui_table();
std::span<const std::string_view> embedded_bridge_scripts();

struct ResolvedFile {
    std::string key;
    std::string bytes;
    std::string content_type;
};

using DebugLog = std::function<void(const std::string& line)>;

// Resolves a request path of the page's own origin, still percent-encoded: one trailing "/" off,
// escapes decoded, then the path, path + ".html", path + "/index.html", and "index.html" in turn.
// Each miss before the last goes to `debug`. Fails with "asset not found".
base::Result<ResolvedFile> resolve(const EmbeddedTable& table, std::string_view request_path, const DebugLog& debug = {});

// The content type the page receives for a file name.
std::string content_type_for(std::string_view path);

// ---- Content security policy ----------------------------------------------------------------------

struct CspOptions {
    std::string hosted_backend_origin;
    bool self_test_logger = false;  // the shell's self-test logger on 127.0.0.1:4567
};
// Sent with every response of the page's own origin, by the window and the test transport alike.
std::string content_security_policy(const CspOptions& options);

// ---- Permissions -----------------------------------------------------------------------------------

struct GrantEntry {
    bool local = true;
    std::vector<std::string> windows;  // glob patterns over window labels
};

// The allowed-command table: key to its grant entries, sorted by key.
const std::map<std::string, std::vector<GrantEntry>, std::less<>>& allowed_commands();
// The opener's URL scope: allow patterns, "*" for any run of characters.
std::span<const std::string_view> opener_allowed_urls();
bool opener_url_in_scope(std::string_view url);

// Refuses a "plugin:" key not granted to the calling window and origin, which come from the
// transport; for "plugin:opener|open_url" also a URL, read from `args_json`, outside the opener's scope.
base::Result<void> check_shell_command(std::string_view key, const shell::CallOrigin& origin, std::string_view args_json);

// ---- Router of "plugin:" keys ----------------------------------------------------------------------

// Checks every call against the permission table, then answers it from the configuration or the
// shell's facilities, which outlive the router. Blocking work (the updater) runs on threads of its
// own, which the destructor waits for.
class Router final : public shell::PluginRouter {
public:
    Router(const Config& config, shell::Facilities facilities);
    ~Router() override;
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    void route(shell::Call call, shell::Responder reply) override;

private:
    void listen(const nlohmann::json& args, shell::Responder& reply);
    void unlisten(const nlohmann::json& args, shell::Responder& reply);
    void check_update(const nlohmann::json& args, shell::Responder reply);
    void install_update(const nlohmann::json& args, shell::Responder reply);
    void run_detached(std::function<void()> work);

    const Config m_config;
    shell::Facilities m_facilities;
    std::mutex m_mutex;  // guards everything below
    std::uint64_t m_next_listener = 0;
    std::map<std::uint64_t, std::string> m_listeners;  // id to event name
    std::uint64_t m_next_offer = 0;
    std::map<std::uint64_t, shell::UpdateOffer> m_offers;
    int m_active_workers = 0;
    std::condition_variable m_workers_done;
};

// ---- The context -----------------------------------------------------------------------------------

// The global under which every page finds the bridge.
inline constexpr const char* bridge_global = "__BRINDLEMOOR__";

struct ContextOptions {
    std::string version;  // empty: the program's own
    // Test builds only: the hosted backend's origin in place of the build setting (a loopback
    // stand-in's http origin).
    std::optional<std::string> hosted_backend_origin;
};

struct Context {
    Config config;
    const EmbeddedTable* files = nullptr;
    std::vector<std::string> bridge_scripts;  // in the order the page receives them
};

// Fails when the version is not a semantic version.
base::Result<Context> build_context(const EmbeddedTable& files, std::span<const std::string_view> bridge_scripts,
                                    ContextOptions options = {});

struct ShellContextOptions {
    ContextOptions context;
    bool self_test_logger = false;  // a self-test flag is on: the page may reach its logger
};
// The context as the shell takes it, over the embedded table: every response carries the content
// security policy, resolver misses go to GLib's debug log, and the router is this one.
base::Result<shell::AppContext> make_shell_context(ShellContextOptions options = {});

}  // namespace app::context
