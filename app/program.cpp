#include "app/program.h"

#include <atomic>
#include <span>

#include "app/context/context.h"
#include "app/dispatch/dispatch.h"
#include "ingest/bundled_ocr.h"
#include "ingest/ingest.h"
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
    void attach(shell::EventChannel& channel) { m_channel.store(&channel); }
    void emit(std::string_view event, std::string payload) override {
        if (shell::EventChannel* channel = m_channel.load()) channel->emit(std::string(event), payload);
    }

private:
    std::atomic<shell::EventChannel*> m_channel{nullptr};
};

// The library detects languages with ingest's detector; the store sits below ingest and cannot call it.
void install_language_detection() {
    store::set_language_detection({
        .guess_text_language = [](std::string_view text) { return ingest::guess_text_language(text); },
        .detect_document_language = [](const std::vector<std::string>& pages) {
            return ingest::detect_document_language(pages);
        },
    });
}

}  // namespace

int run_program(int argc, char** argv, ProgramOptions options) {
    install_language_detection();
    ModelsState models;
    AppState app_state;
    ShellEventSink events;
    auto credentials = make_libsecret_store();
    auto environment = ProcessEnvironment::capture();
    AppHandle handle{app_state, models, events, *credentials, environment, resolve_data_folder(environment)};
    handle.runtime_start.hosted_backend_origin = options.hosted_backend_origin.value_or(BRINDLEMOOR_HOSTED_BACKEND_ORIGIN);
    handle.runtime_start.public_api_base = std::string("https://") + BRINDLEMOOR_PUBLIC_API_HOST + "/v1";
    Dispatcher dispatcher(handle);
    install_dispatcher(&dispatcher);

    shell::ShellServices services;
    services.dispatch = options.wrap_dispatch ? options.wrap_dispatch(dispatch_command) : dispatch_command;
    // The close hook takes the slot the way the runtime guard does; a failed pause changes nothing.
    services.pause_study_runtime = [&app_state] {
        auto hold = app_state.hold();
        if (StudyRuntimePort* runtime = hold.runtime()) (void)runtime->pause();
    };
    services.set_ocr_resource_dir = [](const std::filesystem::path& folder) { ingest::set_ocr_resource_dir(folder); };
    services.attach_events = [&events](shell::EventChannel& channel) { events.attach(channel); };
    services.start_test_transport = options.start_test_transport;
    services.make_opener = options.make_opener;
    services.make_process_control = options.make_process_control;

    const std::vector<std::string> args(argv, argv + argc);
    // The self-tests report to their logger on the loopback address; only then may the page reach it.
    const bool self_test = shell::has_test_auto_update_flag(args) || shell::has_test_report_version_flag(args);
    auto build = [self_test, overrides = options.updater_overrides, window_url = options.window_url,
                  origin = options.hosted_backend_origin,
                  page_scripts = options.page_scripts]() -> base::Result<shell::AppContext> {
        auto context = TRY(context::make_shell_context(
            {.context = {.hosted_backend_origin = origin}, .self_test_logger = self_test}));
        if (window_url) context.config.window.url = *window_url;
        context.bridge_scripts.insert(context.bridge_scripts.end(), page_scripts.begin(), page_scripts.end());
        if (!overrides.endpoint.empty()) context.config.updater.endpoint = overrides.endpoint;
        if (!overrides.pubkey.empty()) context.config.updater.pubkey = overrides.pubkey;
        if (!overrides.install_path.empty()) context.config.updater.install_path = overrides.install_path;
        return context;
    };
    int code = shell::run_app(argc, argv, std::move(services), build);
    install_dispatcher(nullptr);
    return code;
}

}  // namespace app
