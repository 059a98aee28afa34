// context.h: what the shell needs of the application context: the configuration, the embedded
// front-end files through their resolver, the bridge scripts put into the page, and the router of
// "plugin:" keys built over the shell's facilities. Built once, before the event loop runs;
// read-only afterwards, so any thread may read it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/transport.h"
#include "base/result.h"

namespace app::shell {

struct WindowConfig {
    std::string label = "main";
    std::string url = "index.html";
    std::string title;
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
};

struct UpdaterConfig {
    std::string endpoint;  // https, or http on the loopback address (tests)
    std::string pubkey;    // base64 of a minisign public-key file
    // Where an update is installed; empty means the program's own file.
    std::filesystem::path install_path;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<std::string> deep_link_schemes;
    WindowConfig window;
    UpdaterConfig updater;
    // The program's icon as PNG images, smallest first: the main window's icon, the largest the tray's.
    std::vector<std::string> window_icons;
};

// One embedded file as the page receives it.
struct ServedFile {
    std::string bytes;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;  // extra response headers
};

class DeepLinks;
class Opener;
class ProcessControl;
class Updater;

// What the router may call. Owned by the shell; outlives the router.
struct Facilities {
    EventChannel* events = nullptr;
    DeepLinks* deep_links = nullptr;
    Opener* opener = nullptr;
    ProcessControl* process = nullptr;
    std::function<Updater*()> updater;  // null until setup has registered it
};

struct AppContext {
    AppConfig config;
    // Answers a request path of the page's own origin (still percent-encoded, with its leading "/").
    std::function<base::Result<ServedFile>(std::string_view request_path)> resolve;
    // Put into every page before its own scripts, in this order.
    std::vector<std::string> bridge_scripts;
    std::function<std::unique_ptr<PluginRouter>(const AppConfig&, Facilities)> make_router;
};

}  // namespace app::shell
