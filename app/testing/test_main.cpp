// The test build of the program: the shipped program plus the loopback test transport and its test
// controls, started by "--test-loopback-info=FILE". FILE receives {"port", "token", "init_script"},
// readable by this user only. The controls are commands of their own, answered here and never by
// the dispatcher:
//   "test:emit" {event, payload}   emits a named event; "study:window-closing" goes through the
//                                  real close hook (pause, event, hide)
//   "test:delay_reply" {command, ms}  the next answer of that command waits ms milliseconds
//   "test:fail_reply" {command, error}  the next call of that command answers the error text
//                                  instead of running (one per control, in order)
//   "test:calls" {arguments}       the names of the program commands called so far, in order; with
//                                  arguments true, each as {name, args, called, answered}: args null
//                                  for bytes or past the dispatcher's nesting limit; called and answered number the moments of the call and
//                                  of its answer on one counter (answered 0: not yet), called_ms and
//                                  answered_ms give them on the steady clock (answered_ms null: not yet)
//   "test:queue_event" {event}     a runtime event for the next tick: a valid UiEvent goes into the
//                                  running runtime's outbox; any other value is appended as given
//                                  to the next successful runtime_tick answer
//   "test:hear" {text}             what the scripted transcriber hears next
//   "test:key" {vk, down}          a press (down true) or release of a key on the runtime's
//                                  synthetic keyboard, as the keyboard hook sees a physical key;
//                                  answers {at_ms}, the moment of the press on the steady clock
//   "test:audio"                   what the null output played: {now_ms, changes: [[at_ms, level]]}
//                                  (app/testing/null_audio_host.h)
//   "test:voice"                   the runs of the installed voice model: {runs: [[started_ms, ended_ms]]}
//   "test:window_eval" {script}    evaluates a script in the main window's page
//   "test:quit"                    quits as the tray's "Quit Brindlemoor" does
//   "test:open"                    shows the window as the tray's "Open Brindlemoor" does
//   "test:shell_record"            what the page asked of the desktop: {opened: [addresses], restarts}
//   "test:refuse_open" {error}     the next open of an address fails with this reason
//   "test:file_dialog" {path} or {cancel: true}  the answer of the next `choose_document`, which
//                                  otherwise answers that the dialog closed (no system dialog opens)
// test:queue_event of a runtime event, test:hear and test:key need the study runtime's test
// configuration (app/testing/runtime_test_hooks.h), selected by BRINDLEMOOR_TEST_RUNTIME=1.
// BRINDLEMOOR_TEST_BLANK_WINDOW=1 leaves the main window blank, so that only the test's own browser
// page drives the back end; test:key needs it, since with the window shown the runtime watches the X
// keyboard as the program does. The update endpoint, key and install place can be pointed elsewhere
// through BRINDLEMOOR_TEST_UPDATE_ENDPOINT, _PUBKEY and _INSTALL_PATH.
// The opener and the process restart only record their calls (test:shell_record).
// BRINDLEMOOR_TEST_HOSTED_BACKEND_ORIGIN replaces the hosted backend's origin for the page's policy,
// its configuration and the runtime's tutor connection; BRINDLEMOOR_TEST_HOSTED_BACKEND_ANON_KEY gives
// the page the stand-in's public key. The origin's host is also the one the signed storage URLs must
// name; the book transfers then trust the certificate file
// BRINDLEMOOR_TEST_STORAGE_CA_FILE and reach hosts through BRINDLEMOOR_TEST_STORAGE_RESOLVE,
// comma-separated "host:port:address" entries.
// BRINDLEMOOR_TEST_OCR_DIR names the folder of the recognition tools (tesseract, tessdata), which
// the installed program finds in its resources; BRINDLEMOOR_TEST_PAGE_RENDERER names the page
// renderer program, which it finds beside itself.
// BRINDLEMOOR_TEST_MODEL_MANIFEST names a file whose manifest replaces the embedded one (its
// assets on a loopback model host).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <nlohmann/json.hpp>
#include <string_view>
#include <thread>

#include "app/dispatch/dispatch.h"
#include "app/models/models.h"
#include "app/program.h"
#include "app/shell/ipc_scripts.h"
#include "app/shell/loopback_transport.h"
#include "app/testing/null_audio_host.h"
#include "app/testing/recording_shell.h"
#include "app/testing/runtime_test_hooks.h"
#include "app/testing/ui_event_reader.h"
#include "base/files.h"
#include "base/json.h"
#include "ingest/bundled_ocr.h"

namespace {

namespace shell = app::shell;
using nlohmann::json;

constexpr std::string_view loopback_flag = "--test-loopback-info=";

struct CalledCommand {
    std::string name;
    json args;  // null for a byte payload or one nested past the dispatcher's limit
    std::uint64_t called = 0;
    std::uint64_t answered = 0;  // 0 until answered
    double called_ms = 0;        // app::testing::steady_now_ms()
    std::optional<double> answered_ms;
};

struct Controls {
    std::mutex mutex;  // guards everything below
    std::vector<CalledCommand> calls;
    std::uint64_t moments = 0;  // counts calls and answers, for their order
    std::map<std::string, int> delays;                       // command to milliseconds, for its next answer
    std::map<std::string, std::deque<std::string>> failures;  // command to the error texts of its next calls
    std::vector<std::string> raw_events;                      // JSON texts for the next successful tick
    std::shared_ptr<app::testing::RuntimeTestHooks> runtime;  // null without the runtime's test configuration
    std::shared_ptr<app::testing::ShellRecord> shell = std::make_shared<app::testing::ShellRecord>();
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

constexpr const char* needs_test_runtime = " needs the study runtime's test configuration (BRINDLEMOOR_TEST_RUNTIME=1).";

// The tick's answer with the raw values appended, spliced as text so the tick's own bytes stay.
std::string with_raw_events(std::string body, const std::vector<std::string>& raw) {
    if (raw.empty() || body.size() < 2 || body.back() != ']') return body;
    body.pop_back();
    bool empty = body == "[";
    for (const auto& value : raw) {
        if (!empty) body += ',';
        body += value;
        empty = false;
    }
    return body + "]";
}

void answer(app::Invocation& inv, bool ok, std::string body) { inv.respond(app::Answer{ok, std::move(body)}); }

void control(Controls& c, app::Invocation inv) {
    json args = json::parse(inv.body, nullptr, false);
    if (!args.is_object()) args = json::object();
    // Copying and writing a value recurse; the command dispatcher's nesting limit keeps both shallow.
    if (auto nested = base::json::from_value(args); !nested)
        return answer(inv, false, inv.name + " could not read its arguments: " + nested.error().render());
    auto text_arg = [&](const char* key) -> std::optional<std::string> {
        if (!args.contains(key) || !args[key].is_string()) return std::nullopt;
        return args[key].get<std::string>();
    };
    std::unique_lock lock(c.mutex);
    if (inv.name == "test:calls") {
        json out = json::array();
        const bool with_args = args.value("arguments", false) == true;
        for (const auto& call : c.calls) {
            out.push_back(with_args ? json{{"name", call.name}, {"args", call.args}, {"called", call.called}, {"answered", call.answered},
                                           {"called_ms", call.called_ms},
                                           {"answered_ms", call.answered_ms ? json(*call.answered_ms) : json()}}
                                    : json(call.name));
        }
        return answer(inv, true, out.dump());
    }
    if (inv.name == "test:delay_reply") {
        if (!args.contains("command") || !args["command"].is_string() || !args.contains("ms") || !args["ms"].is_number_integer())
            return answer(inv, false, "test:delay_reply needs a command and ms.");
        c.delays[args["command"].get<std::string>()] = args["ms"].get<int>();
        return answer(inv, true, "null");
    }
    if (inv.name == "test:file_dialog") {
        if (auto path = text_arg("path"))
            c.next_dialog_answer = app::FileDialogAnswer{app::FileDialogAnswer::Kind::Chosen, *path, {}};
        else if (args.contains("cancel") && args["cancel"] == true)
            c.next_dialog_answer = app::FileDialogAnswer{app::FileDialogAnswer::Kind::Dismissed, {}, {}};
        else
            return answer(inv, false, "test:file_dialog needs a path or cancel: true.");
        return answer(inv, true, "null");
    }
    if (inv.name == "test:fail_reply") {
        auto command = text_arg("command");
        auto error = text_arg("error");
        if (!command || !error) return answer(inv, false, "test:fail_reply needs a command and an error.");
        c.failures[*command].push_back(*error);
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
    if (inv.name == "test:queue_event") {
        if (!args.contains("event")) return answer(inv, false, "test:queue_event needs an event.");
        auto event = app::testing::read_ui_event(args["event"]);
        if (!event) {
            c.raw_events.push_back(args["event"].dump());
            return answer(inv, true, "null");
        }
        auto runtime = c.runtime;
        lock.unlock();
        if (!runtime) return answer(inv, false, std::string("test:queue_event of a runtime event") + needs_test_runtime);
        auto queued = runtime->queue_event(std::move(*event));
        return answer(inv, queued.has_value(), queued ? "null" : queued.error().render());
    }
    if (inv.name == "test:audio") {
        json changes = json::array();
        for (const auto& change : app::testing::output_level_changes()) changes.push_back({change.at_ms, change.level});
        return answer(inv, true, json{{"now_ms", app::testing::steady_now_ms()}, {"changes", std::move(changes)}}.dump());
    }
    if (inv.name == "test:voice") {
        json runs = json::array();
        for (const auto& run : app::testing::installed_voice_runs()) runs.push_back({run.started_ms, run.ended_ms});
        return answer(inv, true, json{{"runs", std::move(runs)}}.dump());
    }
    if (inv.name == "test:hear") {
        auto text = text_arg("text");
        if (!text) return answer(inv, false, "test:hear needs a text.");
        if (!c.runtime) return answer(inv, false, std::string("test:hear") + needs_test_runtime);
        c.runtime->hear_next(*text);
        return answer(inv, true, "null");
    }
    if (inv.name == "test:key") {
        const bool valid = args.contains("vk") && args["vk"].is_number_unsigned() && args["vk"].get<std::uint64_t>() < 256 &&
                           args.contains("down") && args["down"].is_boolean();
        if (!valid) return answer(inv, false, "test:key needs a vk below 256 and down.");
        auto runtime = c.runtime;
        lock.unlock();
        if (!runtime) return answer(inv, false, std::string("test:key") + needs_test_runtime);
        const double at_ms = app::testing::steady_now_ms();
        auto typed = runtime->press_key(args["vk"].get<std::uint32_t>(), args["down"].get<bool>());
        return answer(inv, typed.has_value(), typed ? json{{"at_ms", at_ms}}.dump() : typed.error().render());
    }
    if (inv.name == "test:window_eval") {
        auto script = text_arg("script");
        if (!script) return answer(inv, false, "test:window_eval needs a script.");
        shell::App* app = c.app;
        app->schedule(0, [app, script = *script] {
            if (app->main_window) app->main_window->evaluate_script(script);
        });
        return answer(inv, true, "null");
    }
    if (inv.name == "test:quit") {
        shell::App* app = c.app;
        answer(inv, true, "null");
        app->schedule(0, [app] { shell::on_tray_menu_event(*app, "quit"); });
        return;
    }
    if (inv.name == "test:open") {
        shell::App* app = c.app;
        app->schedule(0, [app] { shell::on_tray_menu_event(*app, "open"); });
        return answer(inv, true, "null");
    }
    if (inv.name == "test:shell_record")
        return answer(inv, true, json{{"opened", c.shell->opened()}, {"restarts", c.shell->restarts()}}.dump());
    if (inv.name == "test:refuse_open") {
        auto error = text_arg("error");
        if (!error) return answer(inv, false, "test:refuse_open needs an error.");
        c.shell->refuse_next_open(*error);
        return answer(inv, true, "null");
    }
    answer(inv, false, "Command " + inv.name + " not found");
}

shell::Bridge::Dispatch wrap_dispatch(std::shared_ptr<Controls> controls, shell::Bridge::Dispatch inner) {
    return [controls, inner](app::Invocation inv) {
        if (inv.name.starts_with("test:")) return control(*controls, std::move(inv));
        int delay = 0;
        std::optional<std::string> failure;
        std::size_t entry = 0;
        {
            std::lock_guard lock(controls->mutex);
            json args = inv.kind == app::PayloadKind::Json ? json::parse(inv.body, nullptr, false) : json();
            // Arguments nested deeper than the dispatcher reads are not kept: writing them would recurse.
            if (args.is_discarded() || !base::json::from_value(args)) args = json();
            entry = controls->calls.size();
            controls->calls.push_back({inv.name, std::move(args), ++controls->moments, 0, app::testing::steady_now_ms(), std::nullopt});
            if (auto it = controls->delays.find(inv.name); it != controls->delays.end()) {
                delay = it->second;
                controls->delays.erase(it);
            }
            if (auto it = controls->failures.find(inv.name); it != controls->failures.end() && !it->second.empty()) {
                failure = std::move(it->second.front());
                it->second.pop_front();
            }
        }
        inv.respond = [controls, entry, respond = std::move(inv.respond)](app::Answer a) {
            {
                std::lock_guard lock(controls->mutex);
                controls->calls[entry].answered = ++controls->moments;
                controls->calls[entry].answered_ms = app::testing::steady_now_ms();
            }
            respond(std::move(a));
        };
        if (inv.name == "runtime_tick") {
            inv.respond = [controls, respond = std::move(inv.respond)](app::Answer a) {
                if (a.ok) {
                    std::vector<std::string> raw;
                    {
                        std::lock_guard lock(controls->mutex);
                        raw.swap(controls->raw_events);
                    }
                    a.body = with_raw_events(std::move(a.body), raw);
                }
                respond(std::move(a));
            };
        }
        if (delay > 0) {
            inv.respond = [respond = std::move(inv.respond), delay](app::Answer a) {
                std::thread([respond, a = std::move(a), delay] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                    respond(a);
                }).detach();
            };
        }
        if (failure) return inv.respond(app::Answer{false, std::move(*failure)});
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

// The page's configuration for the hosted backend's stand-in. Keys the page already holds still win,
// as they do over config.js's defaults.
std::string page_configuration(const std::string& origin, const std::string& anon_key) {
    const json config{{"SUPABASE_URL", origin}, {"SUPABASE_ANON_KEY", anon_key}};
    return "(() => { const given = window.QUILLSTEAD_CONFIG; window.QUILLSTEAD_CONFIG = Object.assign(" + config.dump() +
           ", given !== null && typeof given === 'object' ? given : {}); })();";
}

// Detaches the transport from the channel before it goes.
struct RunningTransport {
    shell::EventChannel& events;
    std::unique_ptr<shell::LoopbackTransport> transport;
    ~RunningTransport() { events.detach(transport.get()); }
};

}  // namespace

int main(int argc, char** argv) {
    // Before any thread or child process exists, as the shipped program does.
    app::ProgramOptions options;
    options.environment_api_key = app::take_environment_api_key();
    auto controls = std::make_shared<Controls>();
    if (const char* v = std::getenv("BRINDLEMOOR_TEST_UPDATE_ENDPOINT")) options.updater_overrides.endpoint = v;
    if (const char* v = std::getenv("BRINDLEMOOR_TEST_UPDATE_PUBKEY")) options.updater_overrides.pubkey = v;
    if (const char* v = std::getenv("BRINDLEMOOR_TEST_UPDATE_INSTALL_PATH")) options.updater_overrides.install_path = v;
    if (const char* v = std::getenv("BRINDLEMOOR_TEST_BLANK_WINDOW"); v && std::string(v) == "1") options.window_url = "";
    controls->runtime = app::testing::install_test_runtime(options, app::testing::TestRuntimeSettings::from_environment());
    options.make_opener = [record = controls->shell] { return app::testing::make_recording_opener(record); };
    options.make_process_control = [record = controls->shell](std::vector<std::string> argv) {
        return app::testing::make_recording_process(record, shell::make_process_control(std::move(argv)));
    };
    if (const char* origin = std::getenv("BRINDLEMOOR_TEST_HOSTED_BACKEND_ORIGIN")) {
        const char* key = std::getenv("BRINDLEMOOR_TEST_HOSTED_BACKEND_ANON_KEY");
        options.page_scripts.push_back(page_configuration(origin, key ? key : ""));
    }
    if (const char* file = std::getenv("BRINDLEMOOR_TEST_MODEL_MANIFEST")) {
        auto text = base::read_file(file);
        auto used = text ? app::models::use_test_manifest(*text) : base::Result<void>(text.error());
        if (!used) {
            std::fprintf(stderr, "The test manifest %s could not be used: %s\n", file, used.error().render().c_str());
            return 2;
        }
    }

    if (const char* v = std::getenv("BRINDLEMOOR_TEST_HOSTED_BACKEND_ORIGIN")) options.hosted_backend_origin = v;
    if (const char* v = std::getenv("BRINDLEMOOR_TEST_STORAGE_CA_FILE")) options.transfer_ca_file = v;
    if (const char* v = std::getenv("BRINDLEMOOR_TEST_STORAGE_RESOLVE")) {
        std::string_view entries = v;
        while (!entries.empty()) {
            const std::size_t comma = std::min(entries.find(','), entries.size());
            if (comma > 0) options.transfer_resolve.emplace_back(entries.substr(0, comma));
            entries.remove_prefix(std::min(comma + 1, entries.size()));
        }
    }

    // Recognition's tools (tesseract and its language data) in place of those the installed program
    // carries; the first folder set is the one kept.
    if (const char* v = std::getenv("BRINDLEMOOR_TEST_OCR_DIR")) ingest::set_ocr_resource_dir(v);
    if (const char* v = std::getenv("BRINDLEMOOR_TEST_PAGE_RENDERER")) ingest::set_page_renderer_program(v);

    if (const char* v = std::getenv("BRINDLEMOOR_TEST_FIGURE_COMMONS")) options.web_figure_commons_base = v;
    if (const char* v = std::getenv("BRINDLEMOOR_TEST_FIGURE_OPENVERSE")) options.web_figure_openverse_base = v;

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
