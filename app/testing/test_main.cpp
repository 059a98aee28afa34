// The test build of the program: the shipped program plus the loopback test transport and its test
// controls, started by "--test-loopback-info=FILE". FILE receives {"port", "token", "init_script"},
// readable by this user only. The controls are commands of their own, answered here and never by
// the dispatcher:
//   "test:emit" {event, payload}   emits a named event; "study:window-closing" goes through the
//                                  real close hook (pause, event, hide)
//   "test:delay_reply" {command, ms}  the next answer of that command waits ms milliseconds
//   "test:calls"                   the names of the program commands called so far, in order
//   "test:file_dialog" {path} or {cancel: true}  the answer of the next `choose_document`, which
//                                  otherwise answers that the dialog closed (no system dialog opens)
// The update endpoint, key and install place can be pointed elsewhere through
// BRINDLEMOOR_TEST_UPDATE_ENDPOINT, _PUBKEY and _INSTALL_PATH.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/dispatch/dispatch.h"
#include "app/program.h"
#include "app/shell/ipc_scripts.h"
#include "app/shell/loopback_transport.h"

namespace {

namespace shell = app::shell;
using nlohmann::json;

constexpr std::string_view loopback_flag = "--test-loopback-info=";

struct Controls {
    std::mutex mutex;  // guards everything below
    std::vector<std::string> calls;
    std::map<std::string, int> delays;  // command to milliseconds, for its next answer
    shell::EventChannel* events = nullptr;
    shell::App* app = nullptr;
    std::optional<app::FileDialogAnswer> next_dialog_answer;
};

// Answers `choose_document` with what "test:file_dialog" queued, once.
class TestFileDialog final : public app::FileDialog {
public:
    explicit TestFileDialog(std::shared_ptr<Controls> controls) : m_controls(std::move(controls)) {}
    app::FileDialogAnswer choose_file(const std::vector<app::FileFilter>&) override {
        std::lock_guard lock(m_controls->mutex);
        if (!m_controls->next_dialog_answer)
            return {app::FileDialogAnswer::Kind::Closed, {}, "no answer was queued with test:file_dialog"};
        return *std::exchange(m_controls->next_dialog_answer, std::nullopt);
    }

private:
    std::shared_ptr<Controls> m_controls;
};

void answer(app::Invocation& inv, bool ok, std::string body) { inv.respond(app::Answer{ok, std::move(body)}); }

void control(Controls& c, app::Invocation inv) {
    json args = json::parse(inv.body, nullptr, false);
    if (!args.is_object()) args = json::object();
    std::lock_guard lock(c.mutex);
    if (inv.name == "test:calls") return answer(inv, true, json(c.calls).dump());
    if (inv.name == "test:delay_reply") {
        if (!args.contains("command") || !args["command"].is_string() || !args.contains("ms") || !args["ms"].is_number_integer())
            return answer(inv, false, "test:delay_reply needs a command and ms.");
        c.delays[args["command"].get<std::string>()] = args["ms"].get<int>();
        return answer(inv, true, "null");
    }
    if (inv.name == "test:file_dialog") {
        if (args.contains("path") && args["path"].is_string())
            c.next_dialog_answer = app::FileDialogAnswer{app::FileDialogAnswer::Kind::Chosen, args["path"], {}};
        else if (args.contains("cancel") && args["cancel"] == true)
            c.next_dialog_answer = app::FileDialogAnswer{app::FileDialogAnswer::Kind::Dismissed, {}, {}};
        else
            return answer(inv, false, "test:file_dialog needs a path or cancel: true.");
        return answer(inv, true, "null");
    }
    if (inv.name == "test:emit") {
        if (!args.contains("event") || !args["event"].is_string()) return answer(inv, false, "test:emit needs an event.");
        const std::string event = args["event"];
        if (event == "study:window-closing") {
            shell::App* app = c.app;
            app->schedule(0, [app] { shell::on_main_window_close_requested(*app); });
        } else {
            c.events->emit(event, args.value("payload", json()).dump());
        }
        return answer(inv, true, "null");
    }
    answer(inv, false, "Command " + inv.name + " not found");
}

shell::Bridge::Dispatch wrap_dispatch(std::shared_ptr<Controls> controls, shell::Bridge::Dispatch inner) {
    return [controls, inner](app::Invocation inv) {
        if (inv.name.starts_with("test:")) return control(*controls, std::move(inv));
        int delay = 0;
        {
            std::lock_guard lock(controls->mutex);
            controls->calls.push_back(inv.name);
            if (auto it = controls->delays.find(inv.name); it != controls->delays.end()) {
                delay = it->second;
                controls->delays.erase(it);
            }
        }
        if (delay > 0) {
            inv.respond = [respond = std::move(inv.respond), delay](app::Answer a) {
                std::thread([respond, a = std::move(a), delay] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                    respond(a);
                }).detach();
            };
        }
        inner(std::move(inv));
    };
}

base::Result<void> write_info(const std::string& path, const shell::LoopbackTransport& transport,
                              const shell::AppContext& context) {
    std::string init = shell::loopback_ipc_script();
    for (const auto& script : context.bridge_scripts) init += "\n" + script;
    std::string text = json{{"port", transport.port()}, {"token", transport.token()}, {"init_script", init}}.dump();
    std::string part = path + ".part";
    int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return base::fail("Could not write " + path + ".");
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    written = close(fd) == 0 && written;
    if (!written || rename(part.c_str(), path.c_str()) != 0) return base::fail("Could not write " + path + ".");
    return base::ok();
}

// Detaches the transport from the channel before it goes.
struct RunningTransport {
    shell::EventChannel& events;
    std::unique_ptr<shell::LoopbackTransport> transport;
    ~RunningTransport() { events.detach(transport.get()); }
};

}  // namespace

int main(int argc, char** argv) {
    auto controls = std::make_shared<Controls>();
    app::ProgramOptions options;
    if (const char* v = std::getenv("BRINDLEMOOR_TEST_UPDATE_ENDPOINT")) options.updater_overrides.endpoint = v;
    if (const char* v = std::getenv("BRINDLEMOOR_TEST_UPDATE_PUBKEY")) options.updater_overrides.pubkey = v;
    if (const char* v = std::getenv("BRINDLEMOOR_TEST_UPDATE_INSTALL_PATH")) options.updater_overrides.install_path = v;

    std::string info_file;
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]).starts_with(loopback_flag)) info_file = argv[i] + loopback_flag.size();
    TestFileDialog file_dialog(controls);
    if (!info_file.empty()) {
        options.file_dialog = &file_dialog;
        options.wrap_dispatch = [controls](shell::Bridge::Dispatch inner) { return wrap_dispatch(controls, std::move(inner)); };
        options.start_test_transport = [controls, info_file](shell::TestTransportParts parts)
            -> base::Result<std::shared_ptr<void>> {
            {
                std::lock_guard lock(controls->mutex);
                controls->events = &parts.events;
                controls->app = &parts.app;
            }
            auto transport = TRY(shell::LoopbackTransport::start(parts.context, parts.bridge, {}));
            parts.events.attach(transport.get());
            auto running = std::make_shared<RunningTransport>(parts.events, std::move(transport));
            TRY(write_info(info_file, *running->transport, parts.context));
            return std::shared_ptr<void>(running);
        };
    }
    return app::run_program(argc, argv, std::move(options));
}
