#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <future>

#include "app/context/context.h"

using namespace app::context;
using nlohmann::json;

namespace {

struct RecordingEvents : EventSink {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> emitted;
    void emit(const std::string& name, const std::string& payload) override {
        std::lock_guard lock(mutex);
        emitted.emplace_back(name, payload);
    }
};

struct FakeDeepLinks : DeepLinks {
    std::vector<std::string> urls;
    std::vector<std::string> current() override { return urls; }
};

struct FakeOpener : Opener {
    std::vector<std::string> opened;
    base::Result<void> open_url(const std::string& url) override {
        opened.push_back(url);
        return base::ok();
    }
};

struct FakeProcess : ProcessControl {
    int restarts = 0;
    base::Result<void> restart() override {
        ++restarts;
        return base::fail("Could not restart the program.");
    }
};

struct FakeUpdater : Updater {
    std::optional<UpdateOffer> offer;
    std::vector<std::string> installed;
    base::Result<std::optional<UpdateOffer>> check(int) override { return offer; }
    base::Result<void> download_and_install(const UpdateOffer& o,
                                            const std::function<void(const UpdateProgress&)>& progress) override {
        progress({"Started", 10, 0});
        progress({"Progress", std::nullopt, 10});
        progress({"Finished", std::nullopt, 0});
        installed.push_back(o.version);
        return base::ok();
    }
};

class RouterTest : public ::testing::Test {
protected:
    RouterTest() : context(*build_context(embedded_ui_table(), embedded_bridge_scripts())) {}

    Router make_router(bool with_updater = true) {
        Facilities f{&events, &deep_links, &opener, &process, nullptr};
        if (with_updater) f.updater = [this] { return &updater; };
        return Router(context.config, f);
    }

    // Routes from window "main" and waits for the one answer.
    static Answer call(Router& router, const std::string& key, const std::string& body = "{}",
                       CallOrigin origin = {"main", true}) {
        std::promise<Answer> answer;
        router.route(ShellCall{key, body, origin}, [&](Answer a) { answer.set_value(std::move(a)); });
        return answer.get_future().get();
    }

    Context context;
    RecordingEvents events;
    FakeDeepLinks deep_links;
    FakeOpener opener;
    FakeProcess process;
    FakeUpdater updater;
};

}  // namespace

TEST_F(RouterTest, AnswersNameAndVersionFromTheConfiguration) {
    Router router = make_router();
    Answer version = call(router, "plugin:app|version");
    EXPECT_TRUE(version.ok);
    EXPECT_EQ(version.body, "\"0.1.77\"");
    EXPECT_EQ(call(router, "plugin:app|name").body, "\"Brindlemoor\"");
}

TEST_F(RouterTest, RefusedKeysReachNoFacility) {
    Router router = make_router();
    struct Case {
        const char* key;
        std::string body;
        CallOrigin origin;
    } cases[] = {
        {"plugin:process|exit", "{}", {"main", true}},
        {"plugin:opener|open_url", R"({"url":"file:///etc/passwd"})", {"main", true}},
        {"plugin:opener|open_url", R"({"url":"https://example.org"})", {"other", true}},
        {"plugin:opener|open_url", R"({"url":"https://example.org"})", {"main", false}},
        {"plugin:process|restart", "{}", {"other", true}},
        {"plugin:opener|open_path", R"({"path":"/"})", {"main", true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_FALSE(call(router, c.key, c.body, c.origin).ok);
    }
    EXPECT_TRUE(opener.opened.empty());
    EXPECT_EQ(process.restarts, 0);
}

TEST_F(RouterTest, OpensAllowedLinksAndRestarts) {
    Router router = make_router();
    EXPECT_TRUE(call(router, "plugin:opener|open_url", R"({"url":"https://example.org/a","with":null})").ok);
    Answer with_program = call(router, "plugin:opener|open_url", R"({"url":"https://example.org/b","with":"firefox"})");
    EXPECT_FALSE(with_program.ok);
    EXPECT_EQ(opener.opened, std::vector<std::string>{"https://example.org/a"});

    Answer restart = call(router, "plugin:process|restart");
    EXPECT_EQ(process.restarts, 1);
    EXPECT_FALSE(restart.ok);
    EXPECT_EQ(restart.body, "Could not restart the program.");
}

TEST_F(RouterTest, GrantedKeysThePageNeverCallsAreNotAvailable) {
    Router router = make_router();
    for (const char* key : {"plugin:window|title", "plugin:dialog|open", "plugin:webview|internal_toggle_devtools",
                            "plugin:event|emit", "plugin:opener|reveal_item_in_dir"}) {
        SCOPED_TRACE(key);
        Answer a = call(router, key);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.body, std::string("The shell command ") + key + " is not available on this system.");
    }
}

TEST_F(RouterTest, DeepLinkCurrentIsNullOrTheLaunchUrls) {
    Router router = make_router();
    EXPECT_EQ(call(router, "plugin:deep-link|get_current").body, "null");
    deep_links.urls = {"quillstead://auth-callback?code=1"};
    EXPECT_EQ(call(router, "plugin:deep-link|get_current").body, R"(["quillstead://auth-callback?code=1"])");
}

TEST_F(RouterTest, ListenGivesDistinctIdsAndChecksTheEventName) {
    Router router = make_router();
    Answer first = call(router, "plugin:event|listen", R"({"event":"study:window-closing","target":{"kind":"Any"}})");
    Answer second = call(router, "plugin:event|listen", R"({"event":"deep-link://new-url"})");
    ASSERT_TRUE(first.ok);
    ASSERT_TRUE(second.ok);
    EXPECT_NE(first.body, second.body);
    for (const char* bad : {R"({"event":""})", R"({"event":"a b"})", R"({"event":5})", "{}", R"({"event":"<x>"})"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(call(router, "plugin:event|listen", bad).ok);
    }
    EXPECT_EQ(call(router, "plugin:event|unlisten", R"({"event":"study:window-closing","eventId":)" + first.body + "}").body,
              "null");
    // Twice, or an id never given, is harmless.
    EXPECT_TRUE(call(router, "plugin:event|unlisten", R"({"event":"study:window-closing","eventId":)" + first.body + "}").ok);
    EXPECT_TRUE(call(router, "plugin:event|unlisten", R"({"eventId":"nope"})").ok);
}

TEST_F(RouterTest, UpdaterCheckAndInstallWithProgressEvents) {
    Router router = make_router();
    EXPECT_EQ(call(router, "plugin:updater|check", R"({"timeout":30000})").body, "null");

    updater.offer = UpdateOffer{.version = "0.1.78", .date = "2026-12-01T00:00:00Z", .notes = "Fixes"};
    Answer offer = call(router, "plugin:updater|check", "{}");
    ASSERT_TRUE(offer.ok) << offer.body;
    json o = json::parse(offer.body);
    EXPECT_EQ(o["version"], "0.1.78");
    EXPECT_EQ(o["currentVersion"], "0.1.77");
    EXPECT_EQ(o["body"], "Fixes");

    Answer unknown = call(router, "plugin:updater|download_and_install", R"({"rid":999,"onEvent":"updater://progress/1"})");
    EXPECT_FALSE(unknown.ok);
    EXPECT_TRUE(updater.installed.empty());

    json args{{"rid", o["rid"]}, {"onEvent", "updater://progress/1"}};
    Answer installed = call(router, "plugin:updater|download_and_install", args.dump());
    ASSERT_TRUE(installed.ok) << installed.body;
    EXPECT_EQ(updater.installed, std::vector<std::string>{"0.1.78"});
    std::lock_guard lock(events.mutex);
    ASSERT_EQ(events.emitted.size(), 3u);
    EXPECT_EQ(events.emitted[0].first, "updater://progress/1");
    EXPECT_EQ(events.emitted[0].second, R"({"data":{"contentLength":10},"event":"Started"})");
    EXPECT_EQ(events.emitted[1].second, R"({"data":{"chunkLength":10},"event":"Progress"})");
    EXPECT_EQ(events.emitted[2].second, R"({"data":{},"event":"Finished"})");
}

TEST_F(RouterTest, UpdaterNotYetMadeAnswersAnError) {
    Router router = make_router(false);
    Answer a = call(router, "plugin:updater|check");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body, "Updates are not available on this system.");
}
