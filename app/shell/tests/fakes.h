// fakes.h: recording stand-ins for the shell's facilities. Every call lands in one shared log, so
// a test can check the order across facilities.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/shell/shell.h"

namespace app::shell::testing {

using Log = std::vector<std::string>;

// The flags give the window's final state and the log gives the order of calls. It starts out
// visible, so a test about showing it has to hide it first and then clear the log.
struct FakeWindow final : MainWindow {
    explicit FakeWindow(Log& log) : log(log) {}
    void show() override { log.push_back("show"), visible = true; }
    void unminimize() override { log.push_back("unminimize"), minimized = false; }
    void set_focus() override { log.push_back("focus"); }
    void hide() override { log.push_back("hide"), visible = false; }
    // Kept apart from the log, so tests can compare whole scripts without disturbing the order of
    // window calls.
    void evaluate_script(const std::string& script) override { scripts.push_back(script); }
    Log& log;
    bool visible = true;
    bool minimized = false;
    std::vector<std::string> scripts;
};

struct FakeDeepLinks final : DeepLinks {
    explicit FakeDeepLinks(Log& log) : log(log) {}
    // Returns what the test put into urls; handle_arguments does not add to it.
    std::vector<std::string> current() override { return urls; }
    void handle_arguments(const std::vector<std::string>& args) override {
        // Joins the arguments with spaces into one entry: {"app", "x"} is logged as "deep-link app
        // x".
        std::string line = "deep-link";
        for (const auto& a : args) line += " " + a;
        log.push_back(line);
    }
    base::Result<void> register_schemes() override {
        // Logged before the failure is decided, so an attempt shows up even when it fails.
        log.push_back("register-schemes");
        if (fail_register) return base::fail("no handler database");
        return base::ok();
    }
    Log& log;
    std::vector<std::string> urls;
    bool fail_register = false;
};

struct FakeTray final : Tray {
    base::Result<void> build(TraySpec s) override {
        // A failed build leaves spec as it was.
        if (fail) return base::fail("Could not create the tray icon.");
        spec = std::move(s);
        return base::ok();
    }
    TraySpec spec;
    bool fail = false;
};

struct ExitCalled {
    int code;
};

struct FakeProcess final : ProcessControl {
    base::Result<void> restart() override { return base::fail("restart is faked"); }
    // Throws instead of ending the test process. That still keeps the noreturn promise, and code
    // after the exit call is skipped as it would be in a real exit.
    [[noreturn]] void exit(int code) override { throw ExitCalled{code}; }
};

struct NoUpdater final : Updater {
    // Success with an empty optional, meaning that the check worked and found no update.
    base::Result<std::optional<UpdateOffer>> check(int) override { return std::optional<UpdateOffer>(); }
    base::Result<void> download_and_install(const UpdateOffer&, const std::function<void(const UpdateProgress&)>&) override {
        return base::ok();
    }
};

// Records the events it is sent.
struct RecordingTransport final : Transport {
    void send_event(const std::string& name, const std::string& payload) override {
        // Name and payload are joined by a space, as in "study:window-closing null".
        events.push_back(name + " " + payload);
    }
    std::vector<std::string> events;
};

// An App wired to fakes, as the tests of the hooks use it.
struct FakeApp {
    // Must stay above window and deep_links, which are initialised in order of declaration and
    // hold references to it.
    Log log;
    FakeWindow window{log};
    FakeDeepLinks deep_links{log};
    FakeTray tray;
    FakeProcess process;
    EventChannel events;
    RecordingTransport page;
    int pauses = 0;
    // Delay and task, in the order they were scheduled. Nothing runs by itself; a test calls the
    // task when it wants it to happen.
    std::vector<std::pair<int, std::function<void()>>> scheduled;
    App app;

    // App receives pointers to the members and closures that capture this, so the object has to
    // stay where it was built. Tests can still replace a part of app before they call a hook.
    explicit FakeApp(std::vector<std::string> args = {"/usr/bin/quillstead_app"}) {
        events.attach(&page);
        app.args = std::move(args);
        app.events = &events;
        app.main_window = &window;
        app.deep_links = &deep_links;
        app.process = &process;
        app.tray = &tray;
        app.services.pause_study_runtime = [this] {
            ++pauses;
            log.push_back("pause");
        };
        app.resource_dir = [] { return base::Result<std::filesystem::path>("/opt/brindlemoor"); };
        app.make_updater = [](const AppConfig&) { return base::Result<std::unique_ptr<Updater>>(std::make_unique<NoUpdater>()); };
        app.schedule = [this](int delay, std::function<void()> task) { scheduled.emplace_back(delay, std::move(task)); };
    }
    // page is destroyed before events, so it is detached first to leave no pointer to it in the
    // channel.
    ~FakeApp() { events.detach(&page); }
};

}  // namespace app::shell::testing
