// The program entry: the desktop shell, for now with the stand-in command table and context.
#include <cstdlib>

#include "app/shell/shell.h"
#include "app/shell/stubs/stubs.h"

namespace {

// The update endpoint, key and install place can be pointed elsewhere for tests.
app::shell::UpdaterConfig updater_overrides() {
    app::shell::UpdaterConfig config;
    if (const char* v = std::getenv("BRINDLEMOOR_TEST_UPDATE_ENDPOINT")) config.endpoint = v;
    if (const char* v = std::getenv("BRINDLEMOOR_TEST_UPDATE_PUBKEY")) config.pubkey = v;
    if (const char* v = std::getenv("BRINDLEMOOR_TEST_UPDATE_INSTALL_PATH")) config.install_path = v;
    return config;
}

}  // namespace

int main(int argc, char** argv) {
    namespace shell = app::shell;
    shell::ShellServices services;
    services.dispatch = shell::stubs::dispatch_stub_command;
    services.pause_study_runtime = [] {};
    services.attach_events = [](shell::EventChannel& channel) { shell::stubs::set_stub_event_channel(&channel); };
    auto overrides = updater_overrides();
    return shell::run_app(argc, argv, std::move(services), [overrides]() -> base::Result<shell::AppContext> {
        return shell::stubs::make_stub_context({.updater = overrides});
    });
}
