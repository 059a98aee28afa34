// run_app: builds the context, settles which instance runs, and starts the GTK application.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "app/shell/detail/main_thread.h"
#include "app/shell/detail/web_window.h"
#include "app/shell/shell.h"
#include "app/shell/single_instance.h"

namespace app::shell {
namespace {

constexpr size_t context_stack_bytes = 8 * 1024 * 1024;

// Carries the builder in and the outcome back, on the starting thread's stack. It needs no lock:
// the starting thread reads the outcome only after pthread_join.
struct ContextJob {
    const ContextBuilder* build = nullptr;
    std::optional<base::Result<AppContext>> built;
    std::string panic;
};

// An exception leaving this function would end the process through noexcept, without the start-up
// message, so it is kept as text for the starting thread to report.
void* build_context_thread(void* data) noexcept {
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->built = (*job->build)();
    } catch (const std::exception& e) {
        job->panic = e.what();
    } catch (...) {
        job->panic = "unknown failure";
    }
    return nullptr;
}

// The context is built on a thread of its own with an 8 MiB stack; a failure ends start-up.
AppContext build_context_on_own_thread(const ContextBuilder& build) {
    ContextJob job{&build};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, context_stack_bytes);
    pthread_t thread;
    int created = pthread_create(&thread, &attributes, build_context_thread, &job);
    pthread_attr_destroy(&attributes);
    if (created != 0) fatal_start_up("unable to create thread with 8MiB stack");
    pthread_join(thread, nullptr);
    if (!job.panic.empty()) fatal_start_up("the generated application context panicked during creation: " + job.panic);
    // This also catches an exception whose what() is empty: `panic` then stays empty, but `built`
    // was never set.
    if (!job.built || !*job.built)
        fatal_start_up("the generated application context panicked during creation: " +
                       (job.built ? job.built->error().render() : std::string("no context")));
    return std::move(**job.built);
}

// Empty when the folder cannot be read, for example because it was removed; the launch goes on
// without it.
std::string current_folder() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::string() : cwd.string();
}

// Follows the kernel's link to the running executable, so the result depends on neither argv[0]
// nor the current folder.
base::Result<std::filesystem::path> program_folder() {
    std::error_code ec;
    auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return base::fail("The program's folder could not be resolved.", base::Error(ec.message()));
    return program.parent_path();
}

}  // namespace

int run_app(int argc, char** argv, ShellServices services, ContextBuilder build_context) {
    // Copied before gtk_init_check, which may remove GTK's own options from argv.
    std::vector<std::string> args(argv, argv + argc);
    AppContext context = build_context_on_own_thread(build_context);

    // Comes after the context, whose identifier names the folder, and before GTK, so a launch that
    // is handed over needs no display and returns 0. `instance` stays in scope until run_app
    // returns and so keeps the lock for the whole run.
    auto instance = SingleInstance::acquire(instance_folder(context.config.identifier), {args, current_folder()});
    if (!instance) fatal_start_up("failed to run Quillstead: " + instance.error().render());
    if (std::holds_alternative<SingleInstance::Forwarded>(*instance)) return 0;
    auto& single = std::get<std::unique_ptr<SingleInstance>>(*instance);

    // Set before GTK starts, because GLib keeps a name that is already set instead of taking one
    // from argv[0].
    g_set_prgname(context.config.identifier.c_str());
    if (!gtk_init_check(&argc, &argv)) fatal_start_up("failed to run Quillstead: cannot open the display");

    EventChannel events;
    if (services.attach_events) services.attach_events(events);
    auto deep_links = make_desktop_deep_links(context.config, events, args);
    auto opener = services.make_opener ? services.make_opener() : make_system_opener();
    auto process = services.make_process_control ? services.make_process_control(args) : make_process_control(args);
    auto tray = make_indicator_tray(context.config);

    // Holds plain pointers to the objects above; being declared after them, it is destroyed before
    // them.
    App app;
    app.config = context.config;
    app.args = args;
    app.services = services;
    app.events = &events;
    app.deep_links = deep_links.get();
    app.opener = opener.get();
    app.process = process.get();
    app.tray = tray.get();
    app.resource_dir = program_folder;
    app.make_updater = make_updater;
    app.schedule = [](int delay_ms, std::function<void()> task) { detail::post_to_main_after(delay_ms, std::move(task)); };

    Bridge bridge(services.dispatch, nullptr);
    // The updater is looked up at each call because setup_app registers it only later; until then
    // the lookup gives null.
    Facilities facilities{&events, deep_links.get(), opener.get(), process.get(),
                          [&app] { return app.updater.get(); }};
    auto router = context.make_router ? context.make_router(context.config, facilities) : nullptr;
    bridge.set_router(router.get());

    single->listen([&app](LaunchMessage launch) {
        // This runs on the listener's thread, so the hook is posted to the main thread. The
        // acknowledgement a later launch gets therefore means queued, not handled.
        detail::post_to_main([&app, launch = std::move(launch)] { on_second_instance(app, launch.args, launch.cwd); });
    });

    detail::WebWindow window({&context, &bridge, opener.get(), [&app] { return on_main_window_close_requested(app); },
                              [&app](bool shown) {
                                  if (app.services.set_page_shown) app.services.set_page_shown(shown);
                              },
                              [&app] {
                                  if (app.services.end_unseen_hold) app.services.end_unseen_hold();
                              }});
    events.attach(&window);
    app.main_window = &window;

    auto setup = setup_app(app);
    if (!setup)
        fatal_start_up("Failed to setup app: error encountered during setup hook: " + setup.error().render());

    // After the setup, so that no call through it meets the updater half assigned.
    std::shared_ptr<void> test_transport;
    if (services.start_test_transport) {
        auto started = services.start_test_transport(TestTransportParts{context, bridge, events, app});
        if (!started) fatal_start_up("failed to run Quillstead: " + started.error().render());
        // `test_transport` is declared last, so it is destroyed first, while the bridge, the
        // events and the app it was given references to still exist.
        test_transport = std::move(*started);
    }
    gtk_main();
    return 0;
}

}  // namespace app::shell
