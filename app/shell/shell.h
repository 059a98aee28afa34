// shell.h: the desktop shell. `run_app` builds the application context on its own thread, makes
// sure only one instance runs, opens window "main" (GTK + WebKitGTK) with the command bridge, the
// tray and the updater, and runs the GTK event loop. The hooks below are what it calls; they only
// touch the facilities behind `App`, so tests drive them with fakes.
// Thread contract: everything here runs on the main (GTK) thread unless noted.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/context.h"
#include "app/shell/facilities.h"
#include "app/shell/transport.h"
#include "base/result.h"

namespace app::shell {

struct App;
struct TestTransportParts {
    const AppContext& context;
    const Bridge& bridge;
    EventChannel& events;
    App& app;
};

// What the program brings to the shell besides the context.
struct ShellServices {
    Bridge::Dispatch dispatch;
    // The close hook's pause: takes the runtime slot as the runtime guard does and pauses a
    // running study session; nothing when none runs. Called on the main thread.
    std::function<void()> pause_study_runtime;
    // Whether the page is on screen (window "main" shown and its page's process running), at each
    // change; the talk key is left to other programs while it is not. Called on the main thread.
    std::function<void(bool shown)> set_page_shown;
    // Window "main" went off screen (hidden, unmapped or minimised): a hold under way ends unheard,
    // the session paused as by the close hook. Called on the main thread.
    std::function<void()> end_unseen_hold;
    // Given the OCR folder at setup.
    std::function<void(const std::filesystem::path&)> set_ocr_resource_dir;
    // Given the event channel once it exists, so that command bodies can emit events.
    std::function<void(EventChannel&)> attach_events;
    // Test builds of the program only: starts the loopback test transport once the bridge and the
    // window exist. What it returns lives until the event loop ends.
    std::function<base::Result<std::shared_ptr<void>>(TestTransportParts)> start_test_transport;
    // Test builds of the program only: an opener and a process control that record their calls
    // instead of reaching the desktop; empty means the real ones.
    std::function<std::unique_ptr<Opener>()> make_opener;
    std::function<std::unique_ptr<ProcessControl>(std::vector<std::string> argv)> make_process_control;
};

using ContextBuilder = std::function<base::Result<AppContext>()>;

// The application handle the hooks receive.
struct App {
    AppConfig config;
    std::vector<std::string> args;  // the process's arguments, program path first
    ShellServices services;
    EventChannel* events = nullptr;
    MainWindow* main_window = nullptr;  // null when window "main" does not exist
    DeepLinks* deep_links = nullptr;
    Opener* opener = nullptr;
    ProcessControl* process = nullptr;
    Tray* tray = nullptr;
    std::function<base::Result<std::filesystem::path>()> resource_dir;
    std::function<base::Result<std::unique_ptr<Updater>>(const AppConfig&)> make_updater;
    std::unique_ptr<Updater> updater;  // registered by setup_app
    // Runs `task` on the main loop after `delay_ms`.
    std::function<void(int delay_ms, std::function<void()> task)> schedule;
};

// Builds and runs the application; returns the exit code when the event loop ends. A start-up
// failure ends the process with code 101 and its fatal message on stderr.
int run_app(int argc, char** argv, ShellServices services, ContextBuilder build_context);

base::Result<void> setup_app(App& app);
// Window "main" asked to close: pause, tell the page, hide. Returns true: the close is prevented.
bool on_main_window_close_requested(App& app);
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd);
void on_tray_menu_event(App& app, std::string_view id);
void on_tray_icon_event(App& app, const TrayEvent& event);

bool has_test_auto_update_flag(std::span<const std::string> args);
bool has_test_report_version_flag(std::span<const std::string> args);
void auto_update_self_test(App& app);
void report_version_self_test(App& app);
// The scripts the self-tests evaluate in window "main".
std::string auto_update_self_test_script();
std::string report_version_self_test_script();

// Writes "failed to run Quillstead: <what>" (or another fatal text) and exits with code 101.
[[noreturn]] void fatal_start_up(const std::string& message);

}  // namespace app::shell
