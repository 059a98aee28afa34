/*
 * Drives the shell's hooks for setup, closing, a second launch, the tray and start-up against
 * recording fakes, then compares the log, window state and scheduled tasks. Hooks are called
 * directly and tasks are run by hand, so no main loop or waiting is involved. Tests that really
 * end a process do so in a child process.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/shell/shell.h"
#include "app/shell/stubs/stubs.h"
#include "app/shell/tests/fakes.h"

namespace app::shell {
namespace {

using testing::ExitCalled;
using testing::FakeApp;
using testing::Log;

// The OCR folder is the fake resource folder, /opt/brindlemoor, with resources/ocr added. The log
// holds a single entry, which also shows that setup leaves the window alone.
TEST(SetupApp, BuildsTheTrayRegistersTheUpdaterAndTheSchemesAndHandsOverTheOcrFolder) {
    FakeApp f;
    std::filesystem::path ocr;
    f.app.services.set_ocr_resource_dir = [&](const std::filesystem::path& p) { ocr = p; };
    ASSERT_TRUE(setup_app(f.app));
    EXPECT_EQ(ocr, "/opt/brindlemoor/resources/ocr");
    EXPECT_EQ(f.tray.spec.tooltip, "Brindlemoor \u00b7 running in background");
    ASSERT_EQ(f.tray.spec.items.size(), 2u);
    EXPECT_EQ(f.tray.spec.items[0].id, "open");
    EXPECT_EQ(f.tray.spec.items[0].text, "Open Brindlemoor");
    EXPECT_EQ(f.tray.spec.items[1].id, "quit");
    EXPECT_EQ(f.tray.spec.items[1].text, "Quit Brindlemoor");
    EXPECT_NE(f.app.updater, nullptr);
    EXPECT_EQ(f.log, Log{"register-schemes"});
    // The default arguments hold no self-test flag, so nothing may be scheduled.
    EXPECT_TRUE(f.scheduled.empty());
}

TEST(SetupApp, FailuresEndSetupWithTheirCauseButASchemeRegistrationFailureIsIgnored) {
    struct Case {
        const char* name;
        std::function<void(FakeApp&)> arrange;
        std::string error;  // empty: setup succeeds
    };
    const std::vector<Case> cases = {
        {"resource folder", [](FakeApp& f) { f.app.resource_dir = [] { return base::Result<std::filesystem::path>(base::fail("no resource folder")); }; }, "no resource folder"},
        {"tray", [](FakeApp& f) { f.tray.fail = true; }, "Could not create the tray icon."},
        {"updater", [](FakeApp& f) { f.app.make_updater = [](const AppConfig&) { return base::Result<std::unique_ptr<Updater>>(base::fail("The updater's public key is not valid.")); }; }, "The updater's public key is not valid."},
        {"deep-link registration", [](FakeApp& f) { f.deep_links.fail_register = true; }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeApp f;
        // Runs after the fakes are wired and before setup, so each case breaks one part of an
        // otherwise working app.
        c.arrange(f);
        auto result = setup_app(f.app);
        if (c.error.empty()) {
            EXPECT_TRUE(result);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().render(), c.error);
        }
    }
}

// A suffix, other letter case, a trailing space or missing dashes must all keep a task from
// starting. With both flags the expected delays are 2500 and then 2000, so they are listed in the
// order of scheduling, not of running.
TEST(SelfTestFlags, OnlyTheExactWholeArgumentStartsATask) {
    struct Case {
        std::vector<std::string> args;
        std::vector<int> delays;  // what setup schedules
    };
    const std::vector<Case> cases = {
        {{"app", "--test-report-version"}, {2000}},
        {{"app", "--test-auto-update"}, {2500}},
        {{"app", "--test-auto-update", "--test-report-version"}, {2500, 2000}},
        {{"--test-report-version"}, {2000}},  // the program path is searched too
        {{"app", "--test-report-version=1"}, {}},
        {{"app", "--TEST-REPORT-VERSION"}, {}},
        {{"app", "--test-auto-update "}, {}},
        {{"app", "test-auto-update"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        FakeApp f(c.args);
        ASSERT_TRUE(setup_app(f.app));
        std::vector<int> delays;
        for (auto& [delay, task] : f.scheduled) delays.push_back(delay);
        EXPECT_EQ(delays, c.delays);
    }
}

TEST(SelfTests, EvaluateTheirScriptInWindowMainOnlyWhileItExists) {
    FakeApp f({"app", "--test-auto-update", "--test-report-version"});
    ASSERT_TRUE(setup_app(f.app));
    ASSERT_EQ(f.scheduled.size(), 2u);
    // Called by hand in place of the timer. The first task is the one for the auto update, which
    // fixes which script is expected at which index.
    f.scheduled[0].second();
    f.scheduled[1].second();
    ASSERT_EQ(f.window.scripts.size(), 2u);
    EXPECT_EQ(f.window.scripts[0], auto_update_self_test_script());
    EXPECT_EQ(f.window.scripts[1], report_version_self_test_script());
    EXPECT_NE(f.window.scripts[1].find("'http://127.0.0.1:4567/test-log?msg=REPORTED_VERSION:' + version"),
              std::string::npos);

    // The same task runs again with the window gone. The count staying at 2 shows that the window
    // is looked up when the task runs, not when it is scheduled.
    f.app.main_window = nullptr;
    f.scheduled[0].second();
    EXPECT_EQ(f.window.scripts.size(), 2u);
}

// The window is shown again between the requests to prove that the hook works more than once. The
// runtime is paused before the window is hidden, and the page gets its event each time.
TEST(CloseHook, EachCloseRequestPausesTellsThePageAndHides) {
    FakeApp f;
    EXPECT_TRUE(on_main_window_close_requested(f.app));
    f.window.show();
    EXPECT_TRUE(on_main_window_close_requested(f.app));
    EXPECT_EQ(f.pauses, 2);
    EXPECT_EQ(f.page.events, (std::vector<std::string>{"study:window-closing null", "study:window-closing null"}));
    EXPECT_EQ(f.log, (Log{"pause", "hide", "show", "pause", "hide"}));
    EXPECT_FALSE(f.window.visible);
}

// The order matters here: the link is handed over before any window call, and the window is
// unminimised before it is shown. The program path stays in the arguments that are passed on.
TEST(SecondInstance, HandsTheArgumentsToDeepLinksFirstThenBringsTheWindowForward) {
    FakeApp f;
    on_second_instance(f.app, {"/usr/bin/quillstead_app", "quillstead://auth-callback?code=1"}, "/home/learner");
    EXPECT_EQ(f.log, (Log{"deep-link /usr/bin/quillstead_app quillstead://auth-callback?code=1", "unminimize", "show",
                          "focus"}));
}

// With a null window the log ends after the deep link, so the hook must test the pointer only
// after handing over the arguments.
TEST(SecondInstance, WithoutAWindowTheUrlStillReachesDeepLinks) {
    FakeApp f;
    f.app.main_window = nullptr;
    on_second_instance(f.app, {"app", "quillstead://auth-callback?code=1"}, "/");
    EXPECT_EQ(f.log, Log{"deep-link app quillstead://auth-callback?code=1"});
}

// Here show comes before unminimize, the reverse of the second launch, so the two sequences cannot
// be swapped for each other.
TEST(Tray, OpenRestoresAHiddenMinimisedWindow) {
    FakeApp f;
    f.window.hide();
    f.window.minimized = true;
    // Drops the "hide" entry made while arranging the test, so that only the hook's own calls are
    // compared.
    f.log.clear();
    on_tray_menu_event(f.app, "open");
    EXPECT_EQ(f.log, (Log{"show", "unminimize", "focus"}));
    EXPECT_TRUE(f.window.visible);
    EXPECT_FALSE(f.window.minimized);
}

// Kind, button and state must all match. The last two rows use the left button in the up state and
// differ only in kind, so testing the button alone would not do.
TEST(Tray, OnlyAReleasedLeftClickOnTheIconOpens) {
    struct Case {
        const char* name;
        TrayEvent event;
        bool opens;
    };
    const std::vector<Case> cases = {
        {"left up", {TrayEventKind::Click, TrayButton::Left, TrayButtonState::Up}, true},
        {"left down", {TrayEventKind::Click, TrayButton::Left, TrayButtonState::Down}, false},
        {"right up", {TrayEventKind::Click, TrayButton::Right, TrayButtonState::Up}, false},
        {"middle up", {TrayEventKind::Click, TrayButton::Middle, TrayButtonState::Up}, false},
        {"double click", {TrayEventKind::DoubleClick, TrayButton::Left, TrayButtonState::Up}, false},
        {"enter", {TrayEventKind::Enter, TrayButton::Left, TrayButtonState::Up}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeApp f;
        f.window.hide();
        f.log.clear();
        on_tray_icon_event(f.app, c.event);
        EXPECT_EQ(f.window.visible, c.opens);
        // An event that does not open must make no logged window call at all, not merely leave the
        // window hidden.
        EXPECT_EQ(f.log.empty(), !c.opens);
    }
}

TEST(Tray, QuitEndsWithCodeZeroAndOtherIdsDoNothing) {
    FakeApp f;
    on_tray_menu_event(f.app, "settings");
    EXPECT_TRUE(f.log.empty());
    try {
        on_tray_menu_event(f.app, "quit");
        // Reached only if quit comes back, because the fake exit leaves by throwing.
        FAIL() << "quit returned";
    } catch (const ExitCalled& e) {
        EXPECT_EQ(e.code, 0);
    }
}

TEST(TrayQuit, EndsTheProcessWithCodeZeroWhileACommandTaskRuns) {
    // The statement runs in a child process, so the real process control can end it without ending
    // the test. The command sleeps for 60 seconds on a detached thread, and quitting must not wait
    // for it. The empty pattern accepts any error output.
    EXPECT_EXIT(
        {
            stubs::dispatch_stub_command(Invocation{"test_sleep", PayloadKind::Json, R"({"ms":60000})", [](Answer) {}});
            auto process = make_process_control({"app"});
            App app;
            app.process = process.get();
            on_tray_menu_event(app, "quit");
        },
        ::testing::ExitedWithCode(0), "");
}

// The context builder can fail by throwing or by returning an error, and both must end with the
// same code and carry their cause. The pattern is matched against what the child process writes to
// standard error.
TEST(RunApp, AContextThatCannotBeBuiltEndsStartUpWithCode101) {
    char arg0[] = "quillstead_app";
    // Built like a real argument vector: the strings are writable and a null pointer ends the
    // list, which is not counted in the 1 passed below.
    char* argv[] = {arg0, nullptr};
    EXPECT_EXIT(run_app(1, argv, {}, []() -> base::Result<AppContext> { throw std::runtime_error("bad version"); }),
                ::testing::ExitedWithCode(101), "the generated application context panicked during creation: bad version");
    EXPECT_EXIT(run_app(1, argv, {}, []() -> base::Result<AppContext> { return base::fail("not a semantic version"); }),
                ::testing::ExitedWithCode(101), "panicked during creation: not a semantic version");
}

}  // namespace
}  // namespace app::shell
