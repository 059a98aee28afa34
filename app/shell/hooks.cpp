// The shell's hooks: setup, the main window's close request, second launch, the tray handlers and
// the two self-tests. They reach the platform only through the facilities in `App`.
#include "app/shell/shell.h"

#include <algorithm>
#include <cstdio>

namespace app::shell {
namespace {

constexpr std::string_view auto_update_flag = "--test-auto-update";
constexpr std::string_view report_version_flag = "--test-report-version";

bool has_flag(std::span<const std::string> args, std::string_view flag) {
    return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return a == flag; });
}

// Does nothing without a main window. Both the tray menu's "open" entry and a left click on the
// icon end here.
void bring_forward_from_tray(App& app) {
    if (!app.main_window) return;
    app.main_window->show();
    app.main_window->unminimize();
    app.main_window->set_focus();
}

// The page's bridge is found under this global. The version comes through it, or is "unknown".
constexpr const char* read_version_js = R"js(
  const bridge = window.__BRINDLEMOOR__ || {};
  let version = 'unknown';
  try {
    if (bridge.app && typeof bridge.app.getVersion === 'function') version = await bridge.app.getVersion();
  } catch (e) {}
)js";

}  // namespace

// Runs the steps in order and returns at the first failure, so a missing resource folder means
// that no tray is built. The tray and the updater are required, while the OCR service and deep
// links are skipped when absent.
base::Result<void> setup_app(App& app) {
    // An unset resource_dir function is turned into a failed result, so the single check below
    // covers both that case and a failed lookup.
    auto resources = app.resource_dir ? app.resource_dir() : base::Result<std::filesystem::path>(base::fail(
                                                                 "The resource folder is not known."));
    if (!resources) return resources.error();
    if (app.services.set_ocr_resource_dir) app.services.set_ocr_resource_dir(*resources / "resources/ocr");

    TraySpec tray;
    tray.tooltip = "Brindlemoor \u00b7 running in background";
    tray.items = {{"open", "Open Brindlemoor"}, {"quit", "Quit Brindlemoor"}};
    // Both handlers hold app by reference, so app must outlive the tray.
    tray.on_menu_event = [&app](std::string_view id) { on_tray_menu_event(app, id); };
    tray.on_icon_event = [&app](const TrayEvent& event) { on_tray_icon_event(app, event); };
    if (!app.tray) return base::fail("The tray is not available.");
    TRY(app.tray->build(std::move(tray)));

    if (!app.make_updater) return base::fail("The updater is not available.");
    app.updater = TRY(app.make_updater(app.config));

    if (app.deep_links) {
        auto registered = app.deep_links->register_schemes();
        (void)registered;  // a desktop without a handler database still runs the program
    }

    // Comes last, so a self-test is scheduled only once the tray and updater are in place.
    if (has_test_auto_update_flag(app.args)) auto_update_self_test(app);
    if (has_test_report_version_flag(app.args)) report_version_self_test(app);
    return base::ok();
}

// The window is hidden, not destroyed, so the tray or a second launch can show it again. The study
// runtime is paused before the event is emitted, and the event goes out before the window
// disappears.
bool on_main_window_close_requested(App& app) {
    if (app.services.pause_study_runtime) app.services.pause_study_runtime();
    if (app.events) app.events->emit("study:window-closing", "null");
    if (app.main_window) app.main_window->hide();
    return true;
}

// The arguments are handled before the window check, so forwarded URLs are still taken when there
// is no window to bring forward.
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd) {
    (void)cwd;  // the forwarded working folder is not used
    if (app.deep_links) app.deep_links->handle_arguments(args);
    if (!app.main_window) return;
    app.main_window->unminimize();
    app.main_window->show();
    app.main_window->set_focus();
}

// The ids must match those given to the tray items in setup_app; an unknown id is ignored.
void on_tray_menu_event(App& app, std::string_view id) {
    if (id == "open") {
        bring_forward_from_tray(app);
    } else if (id == "quit") {
        app.process->exit(0);
    }
}

// Reacts only to the release of the left button. Accepting the Down state too could bring the
// window forward twice for one click.
void on_tray_icon_event(App& app, const TrayEvent& event) {
    if (event.kind == TrayEventKind::Click && event.button == TrayButton::Left && event.state == TrayButtonState::Up)
        bring_forward_from_tray(app);
}

bool has_test_auto_update_flag(std::span<const std::string> args) { return has_flag(args, auto_update_flag); }
bool has_test_report_version_flag(std::span<const std::string> args) { return has_flag(args, report_version_flag); }

// The version fragment is spliced inside the async function because it uses await and leaves
// bridge and version in scope for the lines after it. With no update, the log reads APP_READY with
// the version, CHECKING_UPDATE, NO_UPDATE_AVAILABLE. If the bridge is missing, the empty fallback
// object makes the check throw, which ends in UPDATE_FAILED.
std::string auto_update_self_test_script() {
    // Log requests are chained so the logger receives them in the order they were written.
    return std::string(R"js((async () => {
  let sent = Promise.resolve();
  const log = (msg) => {
    console.log('[AUTO_TEST] ' + msg);
    const url = 'http://127.0.0.1:4567/test-log?msg=' + encodeURIComponent(msg);
    sent = sent.then(() => fetch(url, { mode: 'no-cors', cache: 'no-store' }).catch(() => {}));
  };)js") + read_version_js + R"js(
  log('APP_READY:' + version);
  try {
    log('CHECKING_UPDATE');
    const update = await bridge.updater.check({ timeout: 15000 });
    if (!update) { log('NO_UPDATE_AVAILABLE'); return; }
    log('UPDATE_AVAILABLE:' + update.version);
    window.__brindlemoorSelfTestUpdate = update;
    log('STARTING_INSTALL');
    await update.downloadAndInstall((event) => { if (event && event.event) log('EVENT:' + event.event); });
    log('INSTALL_FINISHED');
  } catch (e) {
    log('UPDATE_FAILED:' + (e && e.message ? e.message : e));
  }
})();)js";
}

// Sends one request and ignores its failure, so nothing is reported when no logger listens.
std::string report_version_self_test_script() {
    return std::string("(async () => {") + read_version_js + R"js(
  fetch('http://127.0.0.1:4567/test-log?msg=REPORTED_VERSION:' + version, { mode: 'no-cors', cache: 'no-store' })
    .catch(() => {});
})();)js";
}

// The window is looked up when the task runs, not when it is scheduled, and app must still exist
// then. With both flags given, the version report is due first, at 2000 ms against 2500 ms here.
void auto_update_self_test(App& app) {
    app.schedule(2500, [&app] {
        if (app.main_window) app.main_window->evaluate_script(auto_update_self_test_script());
    });
}

void report_version_self_test(App& app) {
    app.schedule(2000, [&app] {
        if (app.main_window) app.main_window->evaluate_script(report_version_self_test_script());
    });
}

// _Exit runs no destructors or atexit handlers and may leave streams unflushed, so the message is
// flushed explicitly first.
[[noreturn]] void fatal_start_up(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

}  // namespace app::shell
