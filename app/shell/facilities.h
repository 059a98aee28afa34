// facilities.h: the shell facilities that the hooks and the plugin router call, each behind an
// interface so that tests can record the calls. The real ones are made by the make_* functions.
// Thread contract: MainWindow and Tray belong to the main thread; the others may be called from any
// thread unless noted.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/context.h"
#include "base/result.h"

namespace app::shell {

class MainWindow {
public:
    virtual ~MainWindow() = default;
    virtual void show() = 0;
    virtual void unminimize() = 0;
    virtual void set_focus() = 0;
    virtual void hide() = 0;
    virtual void evaluate_script(const std::string& script) = 0;
};

class DeepLinks {
public:
    virtual ~DeepLinks() = default;
    // The program's URLs of the latest launch (first launch or a forwarded one); empty when none.
    virtual std::vector<std::string> current() = 0;
    // A launch's arguments: its URLs of our schemes become current and go to the page as
    // "deep-link://new-url" with the list of URLs.
    virtual void handle_arguments(const std::vector<std::string>& args) = 0;
    // Registers the program as the desktop's handler of its schemes.
    virtual base::Result<void> register_schemes() = 0;
};

class Opener {
public:
    virtual ~Opener() = default;
    // Opens an http, https, mailto or tel URL in the system's handler; refuses every other scheme.
    virtual base::Result<void> open_url(const std::string& url) = 0;
};

class ProcessControl {
public:
    virtual ~ProcessControl() = default;
    // Replaces this process with a fresh run of the program, same arguments. Returns only on failure.
    virtual base::Result<void> restart() = 0;
    // Ends the process at once: flushes stderr and calls _exit, so worker threads are not waited for.
    [[noreturn]] virtual void exit(int code) = 0;
};

struct UpdateOffer {
    std::string version;
    std::string date;
    std::string notes;
    std::string url;
    std::string signature;  // base64 of the minisign signature file
};

// Download progress: "Started" (with the content length when known), "Progress" (a chunk's
// length), "Finished".
struct UpdateProgress {
    std::string event;
    std::optional<std::uint64_t> content_length;
    std::uint64_t chunk_length = 0;
};

class Updater {
public:
    virtual ~Updater() = default;
    // No offer when the endpoint offers nothing newer than the running version.
    virtual base::Result<std::optional<UpdateOffer>> check(int timeout_ms) = 0;
    // Downloads the offer, verifies its signature, and only then installs it. Blocking.
    virtual base::Result<void> download_and_install(const UpdateOffer& offer,
                                                    const std::function<void(const UpdateProgress&)>& progress) = 0;
};

enum class TrayButton { Left, Right, Middle };
enum class TrayButtonState { Up, Down };
enum class TrayEventKind { Click, DoubleClick, Enter, Leave, Move };

struct TrayEvent {
    TrayEventKind kind = TrayEventKind::Click;
    TrayButton button = TrayButton::Left;
    TrayButtonState state = TrayButtonState::Up;
};

struct TrayMenuItem {
    std::string id;
    std::string text;
};

struct TraySpec {
    std::string tooltip;
    std::vector<TrayMenuItem> items;
    std::function<void(std::string_view id)> on_menu_event;
    std::function<void(const TrayEvent&)> on_icon_event;
};

class Tray {
public:
    virtual ~Tray() = default;
    virtual base::Result<void> build(TraySpec spec) = 0;
};

// Real facilities.
std::unique_ptr<DeepLinks> make_desktop_deep_links(const AppConfig& config, EventChannel& events,
                                                   const std::vector<std::string>& launch_args);
std::unique_ptr<Opener> make_system_opener();
std::unique_ptr<ProcessControl> make_process_control(std::vector<std::string> argv);
base::Result<std::unique_ptr<Updater>> make_updater(const AppConfig& config);
std::unique_ptr<Tray> make_indicator_tray(const AppConfig& config);

// The schemes the opener hands to the system; anything else stays refused.
bool is_openable_url(std::string_view url);

}  // namespace app::shell
