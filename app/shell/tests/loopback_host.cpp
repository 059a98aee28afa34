// A back end for browser tests: the stand-in command table and context behind the loopback
// transport, without a window. Writes {"port", "token", "init_script"} to the file it is given,
// readable by this user only, and runs until SIGTERM or SIGINT.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "app/shell/facilities.h"
#include "app/shell/ipc_scripts.h"
#include "app/shell/loopback_transport.h"
#include "app/shell/stubs/stubs.h"

int main(int argc, char** argv) {
    namespace shell = app::shell;
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s INFO_FILE\n", argv[0]);
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts, so all inherit it

    shell::AppContext context = shell::stubs::make_stub_context();
    shell::EventChannel events;
    shell::stubs::set_stub_event_channel(&events);
    auto deep_links = shell::make_desktop_deep_links(context.config, events, {});
    auto opener = shell::make_system_opener();
    auto process = shell::make_process_control({argv[0]});
    auto router = context.make_router(context.config, {&events, deep_links.get(), opener.get(), process.get(),
                                                       [] { return static_cast<shell::Updater*>(nullptr); }});
    shell::Bridge bridge(shell::stubs::dispatch_stub_command, router.get());
    auto transport = shell::LoopbackTransport::start(context, bridge, {});
    if (!transport) {
        std::fprintf(stderr, "%s\n", transport.error().render().c_str());
        return 1;
    }
    events.attach(transport->get());

    std::string init = shell::loopback_ipc_script();
    for (const auto& script : context.bridge_scripts) init += "\n" + script;
    std::string text =
        nlohmann::json{{"port", (*transport)->port()}, {"token", (*transport)->token()}, {"init_script", init}}.dump();
    std::string part = std::string(argv[1]) + ".part";
    int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || close(fd) != 0 ||
        rename(part.c_str(), argv[1]) != 0) {
        std::fprintf(stderr, "could not write %s\n", argv[1]);
        return 1;
    }
    int signal = 0;
    sigwait(&stop, &signal);
    events.detach(transport->get());
    shell::stubs::set_stub_event_channel(nullptr);
    return 0;
}
