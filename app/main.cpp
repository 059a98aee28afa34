// The program entry: the command dispatcher behind the desktop shell. The shell's context is the
// stand-in one until the application context is linked in.
#include <atomic>
#include <cstdlib>

#include "app/dispatch/dispatch.h"
#include "app/shell/shell.h"
#include "app/shell/stubs/stubs.h"
#include "ingest/bundled_ocr.h"
#include "ingest/ingest.h"
#include "store/store.h"

namespace {

namespace shell = app::shell;

// Command bodies emit through this; the shell's event channel exists once run_app has made it.
class ShellEventSink final : public app::EventSink {
public:
    void attach(shell::EventChannel& channel) { m_channel.store(&channel); }
    void emit(std::string_view event, std::string payload) override {
        if (shell::EventChannel* channel = m_channel.load()) channel->emit(std::string(event), payload);
    }

private:
    std::atomic<shell::EventChannel*> m_channel{nullptr};
};

// Test builds only: the update endpoint, key and install place can be pointed at the tests' own. A
// shipped program never lets its environment replace the key that signs its updates.
shell::UpdaterConfig updater_overrides() {
    shell::UpdaterConfig config;
#ifdef BRINDLEMOOR_TEST_HOOKS
    if (const char* v = std::getenv("BRINDLEMOOR_TEST_UPDATE_ENDPOINT")) config.endpoint = v;
    if (const char* v = std::getenv("BRINDLEMOOR_TEST_UPDATE_PUBKEY")) config.pubkey = v;
    if (const char* v = std::getenv("BRINDLEMOOR_TEST_UPDATE_INSTALL_PATH")) config.install_path = v;
#endif
    return config;
}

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

int main(int argc, char** argv) {
    install_language_detection();
    app::ModelsState models;
    app::AppState app_state;
    ShellEventSink events;
    auto credentials = app::make_libsecret_store();
    auto environment = app::ProcessEnvironment::capture();
    app::AppHandle handle{app_state, models, events, *credentials, environment, app::resolve_data_folder(environment)};
    app::Dispatcher dispatcher(handle);
    app::install_dispatcher(&dispatcher);

    shell::ShellServices services;
    services.dispatch = app::dispatch_command;
    // The close hook takes the slot the way the runtime guard does; a failed pause changes nothing.
    services.pause_study_runtime = [&app_state] {
        auto hold = app_state.hold();
        if (app::StudyRuntimePort* runtime = hold.runtime()) (void)runtime->pause();
    };
    services.set_ocr_resource_dir = [](const std::filesystem::path& folder) { ingest::set_ocr_resource_dir(folder); };
    services.attach_events = [&events](shell::EventChannel& channel) { events.attach(channel); };
    auto overrides = updater_overrides();
    int code = shell::run_app(argc, argv, std::move(services), [overrides]() -> base::Result<shell::AppContext> {
        return shell::stubs::make_stub_context({.updater = overrides});
    });
    app::install_dispatcher(nullptr);
    return code;
}
