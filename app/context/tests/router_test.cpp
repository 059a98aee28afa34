/*
 * Sends shell commands through a Router and compares the exact JSON or error text it answers,
 * while fakes record what got past it. The fixture builds a context from the embedded tables,
 * attaches a recording page to the event channel and lends its own fakes to the router that a test
 * makes. Requests go through call, which blocks until the answer arrives, so a test can read the
 * fakes straight afterwards. Some tests change a fake between two calls and expect the next answer
 * to follow it.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <future>

#include "app/context/context.h"

using namespace app::context;
namespace shell = app::shell;
using nlohmann::json;

namespace {

// Keeps events in arrival order for the updater test. Code that reads emitted takes the same
// mutex, because an event may be sent from another thread.
struct RecordingPage : shell::Transport {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> emitted;
    void send_event(const std::string& name, const std::string& payload) override {
        std::lock_guard lock(mutex);
        emitted.emplace_back(name, payload);
    }
};

struct FakeDeepLinks : shell::DeepLinks {
    std::vector<std::string> urls;
    std::vector<std::string> current() override { return urls; }
    void handle_arguments(const std::vector<std::string>&) override {}
    base::Result<void> register_schemes() override { return base::ok(); }
};

struct FakeOpener : shell::Opener {
    std::vector<std::string> opened;
    base::Result<void> open_url(const std::string& url) override {
        // Recorded before success is returned, so a URL in opened shows that the router let it
        // through.
        opened.push_back(url);
        return base::ok();
    }
};

struct FakeProcess : shell::ProcessControl {
    int restarts = 0;
    base::Result<void> restart() override {
        // Counted first and then failed, so one call proves both that the request arrived and that
        // its error text reaches the page.
        ++restarts;
        return base::fail("Could not restart the program.");
    }
    // A [[noreturn]] function may not return, so a router that let exit through would end the
    // whole test program.
    [[noreturn]] void exit(int) override { std::abort(); }
};

struct FakeUpdater : shell::Updater {
    // Empty means that no update exists, which the router answers as null.
    std::optional<shell::UpdateOffer> offer;
    std::vector<std::string> installed;
    base::Result<std::optional<shell::UpdateOffer>> check(int) override { return offer; }
    base::Result<void> download_and_install(const shell::UpdateOffer& o,
                                            const std::function<void(const shell::UpdateProgress&)>& progress) override {
        // The three reports cover the optional length both set and empty. Only the first has it,
        // and only the second counts 10 bytes; the updater test checks which of these numbers
        // reach the page.
        progress({"Started", 10, 0});
        progress({"Progress", std::nullopt, 10});
        progress({"Finished", std::nullopt, 0});
        installed.push_back(o.version);
        return base::ok();
    }
};

class RouterTest : public ::testing::Test {
protected:
    RouterTest() : context(*build_context(embedded_ui_table(), embedded_bridge_scripts())) { events.attach(&page); }
    // Runs before the members are destroyed, so page and events are both still alive when they are
    // parted.
    ~RouterTest() override { events.detach(&page); }

    // The router gets pointers to the fixture's members and must not outlive it. The updater is
    // handed over as a function, which stays empty when with_updater is false.
    Router make_router(bool with_updater = true) {
        shell::Facilities f{&events, &deep_links, &opener, &process, nullptr};
        if (with_updater) f.updater = [this]() -> shell::Updater* { return &updater; };
        return Router(context.config, f);
    }

    // Routes from window "main" and waits for the one answer.
    static app::Answer call(Router& router, const std::string& key, const std::string& body = "{}",
                       shell::CallOrigin origin = {"main", true}) {
        std::promise<app::Answer> answer;
        router.route(shell::Call{key, app::PayloadKind::Json, body, origin},
                     [&](app::Answer a) { answer.set_value(std::move(a)); });
        // Blocks until the callback has set the value, on whichever thread it runs, so the promise
        // captured by reference is still there. A route that never answered would hang the test.
        return answer.get_future().get();
    }

    Context context;
    RecordingPage page;
    shell::EventChannel events;
    FakeDeepLinks deep_links;
    FakeOpener opener;
    FakeProcess process;
    FakeUpdater updater;
};

}  // namespace

TEST_F(RouterTest, AnswersNameAndVersionFromTheConfiguration) {
    Router router = make_router();
    app::Answer version = call(router, "plugin:app|version");
    EXPECT_TRUE(version.ok);
    // The body is JSON text, so a string answer carries its own quotes.
    EXPECT_EQ(version.body, "\"0.1.77\"");
    EXPECT_EQ(call(router, "plugin:app|name").body, "\"Brindlemoor\"");
}

TEST_F(RouterTest, RefusedKeysReachNoFacility) {
    Router router = make_router();
    const std::string link_outside = "This link cannot be opened: only web, mail and phone links are allowed.";
    // The rows differ in one cause each: the key, the link's scheme, the argument's type, the
    // window's label, or the origin's second value. The same open_url key gives three different
    // texts, depending on which check refuses it.
    struct Case {
        const char* key;
        std::string body;
        shell::CallOrigin origin;
        std::string error;
    } cases[] = {
        {"plugin:process|exit", "{}", {"main", true}, "The shell command plugin:process|exit is not allowed."},
        {"plugin:opener|open_url", R"({"url":"file:///etc/passwd"})", {"main", true}, link_outside},
        {"plugin:opener|open_url", R"({"url":5})", {"main", true}, "Opening a link needs its URL."},
        {"plugin:opener|open_url", R"({"url":"https://example.org"})", {"other", true},
         "The shell command plugin:opener|open_url is not allowed."},
        {"plugin:opener|open_url", R"({"url":"https://example.org"})", {"main", false},
         "The shell command plugin:opener|open_url is not allowed."},
        {"plugin:process|restart", "{}", {"other", true}, "The shell command plugin:process|restart is not allowed."},
        {"plugin:opener|open_path", R"({"path":"/"})", {"main", true},
         "The shell command plugin:opener|open_path is not allowed."},
    };
    for (const Case& c : cases) {
        // The parentheses make " " + c.body a std::string first; c.key is a plain pointer and
        // could not be added to a literal.
        SCOPED_TRACE(c.key + (" " + c.body) + " from " + c.origin.window_label);
        app::Answer answer = call(router, c.key, c.body, c.origin);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.body, c.error);
    }
    // The error texts alone would not show this: a refused command must also leave the fakes
    // untouched.
    EXPECT_TRUE(opener.opened.empty());
    EXPECT_EQ(process.restarts, 0);
}

TEST_F(RouterTest, OpensAllowedLinksAndRestarts) {
    Router router = make_router();
    EXPECT_TRUE(call(router, "plugin:opener|open_url", R"({"url":"https://example.org/a","with":null})").ok);
    app::Answer with_program = call(router, "plugin:opener|open_url", R"({"url":"https://example.org/b","with":"firefox"})");
    EXPECT_FALSE(with_program.ok);
    EXPECT_EQ(with_program.body, "Opening a link with a chosen program is not available on this system.");
    // A null "with" counts as not given, while a named program is refused before the opener is
    // reached, so only the first link is here.
    EXPECT_EQ(opener.opened, std::vector<std::string>{"https://example.org/a"});

    app::Answer restart = call(router, "plugin:process|restart");
    EXPECT_EQ(process.restarts, 1);
    EXPECT_FALSE(restart.ok);
    EXPECT_EQ(restart.body, "Could not restart the program.");
}

// These keys get "not available", not the "not allowed" of the refused keys above; the two texts
// keep the cases apart.
TEST_F(RouterTest, GrantedKeysThePageNeverCallsAreNotAvailable) {
    Router router = make_router();
    for (const char* key : {"plugin:window|title", "plugin:dialog|open", "plugin:webview|internal_toggle_devtools",
                            "plugin:event|emit", "plugin:opener|reveal_item_in_dir"}) {
        SCOPED_TRACE(key);
        app::Answer a = call(router, key);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.body, std::string("The shell command ") + key + " is not available on this system.");
    }
}

TEST_F(RouterTest, DeepLinkCurrentIsNullOrTheLaunchUrls) {
    Router router = make_router();
    EXPECT_EQ(call(router, "plugin:deep-link|get_current").body, "null");
    // Set after the router was made, so the second answer shows that the links are read at each
    // call.
    deep_links.urls = {"quillstead://auth-callback?code=1"};
    EXPECT_EQ(call(router, "plugin:deep-link|get_current").body, R"(["quillstead://auth-callback?code=1"])");
}

TEST_F(RouterTest, ListenGivesDistinctIdsAndChecksTheEventName) {
    Router router = make_router();
    app::Answer first = call(router, "plugin:event|listen", R"({"event":"study:window-closing","target":{"kind":"Any"}})");
    app::Answer second = call(router, "plugin:event|listen", R"({"event":"deep-link://new-url"})");
    ASSERT_TRUE(first.ok);
    ASSERT_TRUE(second.ok);
    EXPECT_NE(first.body, second.body);
    // Empty, containing a space, not a string, absent, or with angle brackets: all five get the
    // same text.
    for (const char* bad : {R"({"event":""})", R"({"event":"a b"})", R"({"event":5})", "{}", R"({"event":"<x>"})"}) {
        SCOPED_TRACE(bad);
        app::Answer refused = call(router, "plugin:event|listen", bad);
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.body, "An event name may hold only letters, digits, \"-\", \"/\", \":\" and \"_\".");
    }
    EXPECT_EQ(call(router, "plugin:event|unlisten", R"({"event":"study:window-closing","eventId":)" + first.body + "}").body,
              "null");
    // Twice, or an id never given, is harmless.
    EXPECT_TRUE(call(router, "plugin:event|unlisten", R"({"event":"study:window-closing","eventId":)" + first.body + "}").ok);
    // Succeeds although the id is a string and the event name is absent.
    EXPECT_TRUE(call(router, "plugin:event|unlisten", R"({"eventId":"nope"})").ok);
}

TEST_F(RouterTest, UpdaterCheckAndInstallWithProgressEvents) {
    Router router = make_router();
    EXPECT_EQ(call(router, "plugin:updater|check", R"({"timeout":30000})").body, "null");

    updater.offer = shell::UpdateOffer{.version = "0.1.78", .date = "2026-12-01T00:00:00Z", .notes = "Fixes"};
    app::Answer offer = call(router, "plugin:updater|check", "{}");
    ASSERT_TRUE(offer.ok) << offer.body;
    json o = json::parse(offer.body);
    EXPECT_EQ(o["version"], "0.1.78");
    // Comes from the configuration, like the version command's answer, not from the offer.
    EXPECT_EQ(o["currentVersion"], "0.1.77");
    EXPECT_EQ(o["body"], "Fixes");

    app::Answer unknown = call(router, "plugin:updater|download_and_install", R"({"rid":999,"onEvent":"updater://progress/1"})");
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.body, "This update is no longer offered; check again.");
    EXPECT_TRUE(updater.installed.empty());

    // The rid must be the one that check answered; 999 above was never given out and installed
    // nothing.
    json args{{"rid", o["rid"]}, {"onEvent", "updater://progress/1"}};
    app::Answer installed = call(router, "plugin:updater|download_and_install", args.dump());
    ASSERT_TRUE(installed.ok) << installed.body;
    EXPECT_EQ(updater.installed, std::vector<std::string>{"0.1.78"});
    std::lock_guard lock(page.mutex);
    ASSERT_EQ(page.emitted.size(), 3u);
    EXPECT_EQ(page.emitted[0].first, "updater://progress/1");
    // Payloads are compared as text, so key order matters: "data" stands before "event".
    EXPECT_EQ(page.emitted[0].second, R"({"data":{"contentLength":10},"event":"Started"})");
    EXPECT_EQ(page.emitted[1].second, R"({"data":{"chunkLength":10},"event":"Progress"})");
    EXPECT_EQ(page.emitted[2].second, R"({"data":{},"event":"Finished"})");
}

// With no updater, check fails, which a page can tell from the null that means no update.
TEST_F(RouterTest, UpdaterNotYetMadeAnswersAnError) {
    Router router = make_router(false);
    app::Answer a = call(router, "plugin:updater|check");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body, "Updates are not available on this system.");
}
