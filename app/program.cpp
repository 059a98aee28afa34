/*
 * Assembles the program around the desktop shell and runs it until the shell returns. run_program
 * keeps the application state, credential store, environment snapshot and event sink as locals,
 * ties them into an AppHandle and builds the Dispatcher on that handle. Commands come in from the
 * shell through the ShellServices callbacks, and events go back through ShellEventSink once the
 * shell has attached its channel. Some callbacks capture those locals by reference, so they work
 * only while run_program is on the stack. The window's context is made by a separate callback
 * handed to run_app.
 */
#include "app/program.h"

#include <string.h>

#include <atomic>
#include <cstdlib>
#include <span>

#include "app/context/context.h"
#include "app/dispatch/dispatch.h"
#include "app/shell/file_dialog.h"
#include "ingest/bundled_ocr.h"
#include "ingest/ingest.h"
#include "runtime/controller/controller.h"
#include "runtime/narration/narration.h"
#include "store/store.h"

#ifndef BRINDLEMOOR_HOSTED_BACKEND_ORIGIN
#error "the hosted backend origin is a build setting"
#endif
#ifndef BRINDLEMOOR_PUBLIC_API_HOST
#error "the public chat-completions API host is a build setting"
#endif

namespace app {
namespace {

// Command bodies emit through this; the shell's event channel exists once run_app has made it.
class ShellEventSink final : public EventSink {
public:
    // The sink does not own the channel, so the channel must live as long as anything may still
    // emit. The pointer is atomic because attach and emit may run on different threads.
    void attach(shell::EventChannel& channel) { m_channel.store(&channel); }
    void emit(std::string_view event, std::string payload) override {
        // An event emitted before attach is dropped, not queued. The pointer is loaded once, so
        // the null test and the call use the same value.
        if (shell::EventChannel* channel = m_channel.load()) channel->emit(std::string(event), payload);
    }

private:
    std::atomic<shell::EventChannel*> m_channel{nullptr};
};

// The dispatcher's open-file dialog: the shell's native one.
class ShellFileDialog final : public FileDialog {
public:
    FileDialogAnswer choose_file(const std::vector<FileFilter>& filters) override {
        std::vector<shell::OpenFileFilter> shown;
        for (const FileFilter& filter : filters) shown.push_back({filter.label, filter.extensions});
        const shell::OpenFileAnswer answer = m_native->choose_file("Open", std::move(shown));
        switch (answer.kind) {
            case shell::OpenFileAnswer::Kind::Dismissed: return {FileDialogAnswer::Kind::Dismissed, {}, {}};
            case shell::OpenFileAnswer::Kind::Chosen: return {FileDialogAnswer::Kind::Chosen, answer.path, {}};
            case shell::OpenFileAnswer::Kind::NoPath: return {FileDialogAnswer::Kind::NoPath, {}, answer.error};
            // Leaves the switch for the return below, which also covers a kind value outside the
            // four listed.
            case shell::OpenFileAnswer::Kind::Closed: break;
        }
        return {FileDialogAnswer::Kind::Closed, {}, answer.error};
    }

private:
    // Made once with the wrapper and used again for each choose_file call.
    std::unique_ptr<shell::OpenFileDialog> m_native = shell::make_native_file_dialog();
};

// The library detects languages with ingest's detector; the store sits below ingest and cannot call it.
// A page's guess is remembered with what the lesson units learn of it, so a page is guessed once.
void install_language_detection() {
    store::set_language_detection({
        .guess_text_language = [](std::string_view text) { return narration::guess_page_language(text); },
        .detect_document_language = [](const std::vector<std::string>& pages) {
            return ingest::detect_document_language(pages);
        },
    });
}

// Signed storage URLs must name the hosted backend project's host.
cloud::TransferSettings transfer_settings(const ProgramOptions& options) {
    cloud::TransferSettings settings;
    std::string origin = options.hosted_backend_origin;
    if (origin.empty()) {
        // Reached only without an override. A context that fails to build is not reported here:
        // origin stays empty and goes to origin_host as it is.
        if (auto built = context::build_context(context::embedded_ui_table(), context::embedded_bridge_scripts()))
            origin = built->config.hosted_backend_origin;
    }
    settings.storage_host = cloud::origin_host(origin);
    settings.ca_file = options.transfer_ca_file;
    settings.resolve = options.transfer_resolve;
    return settings;
}

}  // namespace

std::optional<std::string> take_environment_api_key() {
    char* value = std::getenv("OPENAI_API_KEY");
    // An unset variable gives nullopt. One that is set but empty gives an empty key, and is still
    // removed below.
    if (value == nullptr) return std::nullopt;
    // The copy must come first: getenv points into the environment block itself, and the next call
    // zeroes those bytes. The wipe in turn comes before unsetenv, while the pointer still belongs
    // to the entry. explicit_bzero is used because a plain memset on bytes that are not read again
    // may be optimised away.
    std::string key(value);
    ::explicit_bzero(value, key.size());
    ::unsetenv("OPENAI_API_KEY");
    return key;
}

int run_program(int argc, char** argv, ProgramOptions options) {
    // Runs before any other part is built, so no library work can start without the detectors.
    install_language_detection();
    ModelsState models;
    AppState app_state;
    ShellEventSink events;
    auto credentials = make_libsecret_store();
    auto environment = ProcessEnvironment::capture();
    AppHandle handle{app_state, models, events, *credentials, environment, resolve_data_folder(environment)};
    // Moves the key out of options, so later code must take it from the handle.
    handle.environment_key.keep(std::move(options.environment_api_key));
    handle.runtime_start.hosted_backend_origin =
        options.hosted_backend_origin.empty() ? std::string(BRINDLEMOOR_HOSTED_BACKEND_ORIGIN) : options.hosted_backend_origin;
    // The build setting is a bare host: the scheme and the path are added here and must not be
    // part of it.
    handle.runtime_start.public_api_base = std::string("https://") + BRINDLEMOOR_PUBLIC_API_HOST + "/v1";
    handle.start_study_runtime =
        options.start_study_runtime ? std::move(options.start_study_runtime) : controller::program_runtime_factory();

    handle.cloud_transfer = transfer_settings(options);
    // An empty base leaves the default that web_figures already holds; the two services are
    // replaced independently.
    if (!options.web_figure_commons_base.empty()) handle.web_figures.commons_base = options.web_figure_commons_base;
    if (!options.web_figure_openverse_base.empty()) handle.web_figures.openverse_base = options.web_figure_openverse_base;

    ShellFileDialog file_dialog;
    // The handle gets a plain pointer, so the native dialog is a local of this function and stays
    // alive through run_app. It is built even when options supplies another.
    handle.file_dialog = options.file_dialog != nullptr ? options.file_dialog : &file_dialog;
    Dispatcher dispatcher(handle);
    // dispatch_command goes to the shell with nothing bound to it, so the dispatcher must be
    // installed before run_app can deliver a command.
    install_dispatcher(&dispatcher);

    shell::ShellServices services;
    services.dispatch = options.wrap_dispatch ? options.wrap_dispatch(dispatch_command) : dispatch_command;
    // The close hook takes the slot the way the runtime guard does; a failed pause changes nothing.
    services.pause_study_runtime = [&app_state] {
        // The named hold lasts to the end of the callback, so the slot stays taken while pause
        // runs. With no runtime in the slot there is nothing to do.
        auto hold = app_state.hold();
        if (StudyRuntimePort* runtime = hold.runtime()) (void)runtime->pause();
    };
    // The flag is set through the hold itself, not through the runtime, so it needs no null test.
    services.set_page_shown = [&app_state](bool shown) { app_state.hold().set_page_shown(shown); };
    services.end_unseen_hold = [&app_state] {
        auto hold = app_state.hold();
        if (StudyRuntimePort* runtime = hold.runtime()) (void)runtime->end_unseen_hold();
    };
    services.set_ocr_resource_dir = [](const std::filesystem::path& folder) { ingest::set_ocr_resource_dir(folder); };
    services.attach_events = [&events](shell::EventChannel& channel) { events.attach(channel); };
    services.start_test_transport = options.start_test_transport;
    services.make_opener = options.make_opener;
    services.make_process_control = options.make_process_control;

    const std::vector<std::string> args(argv, argv + argc);
    // The self-tests report to their logger on the loopback address; only then may the page reach it.
    const bool self_test = shell::has_test_auto_update_flag(args) || shell::has_test_report_version_flag(args);
    // The callback captures copies of the options it needs, so it does not depend on the options
    // object when run_app calls it.
    auto build = [self_test, overrides = options.updater_overrides, window_url = options.window_url,
                  origin = options.hosted_backend_origin,
                  page_scripts = options.page_scripts]() -> base::Result<shell::AppContext> {
        std::optional<std::string> test_origin;
        // An empty origin is passed on as nullopt, so the context sees no override instead of an
        // empty one.
        if (!origin.empty()) test_origin = origin;
        auto context = TRY(context::make_shell_context(
            {.context = {.hosted_backend_origin = test_origin}, .self_test_logger = self_test}));
        // Tests for presence, not for text: an empty URL is a real value that asks for a blank
        // window.
        if (window_url) context.config.window.url = *window_url;
        context.bridge_scripts.insert(context.bridge_scripts.end(), page_scripts.begin(), page_scripts.end());
        // Each updater value is replaced on its own; a changed endpoint alone keeps the built key
        // and install path.
        if (!overrides.endpoint.empty()) context.config.updater.endpoint = overrides.endpoint;
        if (!overrides.pubkey.empty()) context.config.updater.pubkey = overrides.pubkey;
        if (!overrides.install_path.empty()) context.config.updater.install_path = overrides.install_path;
        return context;
    };
    int code = shell::run_app(argc, argv, std::move(services), build);
    // The dispatcher is destroyed when this function returns, so the installed pointer is cleared
    // first.
    install_dispatcher(nullptr);
    return code;
}

}  // namespace app
