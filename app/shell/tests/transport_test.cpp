/*
 * Exercises the path between a page and the shell without opening a window: events going out
 * through the channel, answers being encoded, calls being routed by name, links being filtered and
 * deep links being taken from the command line. Recording fakes stand in for the page's transport
 * and for the plugin router, so the tests can compare the exact strings that arrived. The final
 * test changes environment variables and therefore depends on running before anything else in its
 * process uses GLib.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "app/shell/facilities.h"
#include "app/shell/tests/fakes.h"
#include "base/files.h"
#include "testsupport/testsupport.h"

namespace app::shell {
namespace {

// The channel parses and re-encodes each payload, so whitespace between tokens disappears while
// the line break inside a string stays an escape. Text that does not parse still produces an
// event, with `null` as its payload.
TEST(EventChannel, SendsCompactJsonToEveryTransportAndNullForInvalidPayloads) {
    EventChannel channel;
    testing::RecordingTransport a, b;
    channel.attach(&a);
    channel.attach(&b);
    channel.emit("models:progress", "{\n  \"done\": 1,\n  \"label\": \"a\\nb\"\n}");
    channel.emit("broken", "{not json");
    // From here on only `a` is sent to, which leaves `b` with two events.
    channel.detach(&b);
    channel.emit("after", "[1, 2]");
    EXPECT_EQ(a.events, (std::vector<std::string>{R"(models:progress {"done":1,"label":"a\nb"})", "broken null",
                                                  "after [1,2]"}));
    EXPECT_EQ(b.events.size(), 2u);
}

// A successful body is already JSON and passes unchanged. An error is plain text, so it is wrapped
// as a JSON string with its quotes and line break escaped.
TEST(WireAnswer, ResultsPassAsTheirJsonAndErrorsAsAJsonString) {
    EXPECT_EQ(encode_answer({true, R"({"a":1})"}).body, R"({"a":1})");
    auto error = encode_answer({false, "invalid args `speed` for command `set_speed`: \"x\"\n"});
    EXPECT_FALSE(error.ok);
    EXPECT_EQ(error.body, R"("invalid args `speed` for command `set_speed`: \"x\"\n")");
}

// Replies inside `route`, so the bridge tests need no waiting.
struct RecordingRouter final : PluginRouter {
    void route(Call call, Responder reply) override {
        keys.push_back(call.name + " from " + call.origin.window_label);
        reply(Answer{true, "null"});
    }
    std::vector<std::string> keys;
};

// The colon belongs to the prefix: `pluginx` goes to the dispatcher, while `plugin:app|version`
// goes to the router.
TEST(Bridge, PluginKeysGoToTheRouterAndEverythingElseToTheDispatcher) {
    std::vector<std::string> dispatched;
    RecordingRouter router;
    Bridge bridge([&](Invocation inv) { dispatched.push_back(inv.name + " " + inv.body); inv.respond({true, "1"}); },
                  &router);
    std::vector<std::string> answers;
    auto collect = [&](Answer a) { answers.push_back(a.body); };
    bridge.deliver(Call{"plugin:app|version", PayloadKind::Json, "{}", {"main", true}}, collect);
    bridge.deliver(Call{"app_channel", PayloadKind::Json, "{}", {"main", true}}, collect);
    bridge.deliver(Call{"pluginx", PayloadKind::Json, "{}", {"main", true}}, collect);
    EXPECT_EQ(router.keys, std::vector<std::string>{"plugin:app|version from main"});
    EXPECT_EQ(dispatched, (std::vector<std::string>{"app_channel {}", "pluginx {}"}));
    EXPECT_EQ(answers.size(), 3u);

    // With no router a plugin call is answered with an error at once. It must not fall through to
    // the dispatcher, which would fail the test here.
    Bridge without_router([](Invocation) { FAIL(); }, nullptr);
    Answer refused;
    without_router.deliver(Call{"plugin:process|exit", PayloadKind::Json, "{}", {}}, [&](Answer a) { refused = a; });
    EXPECT_FALSE(refused.ok);
}

TEST(Opener, OnlyWebMailAndTelephoneLinksReachTheSystem) {
    struct Case {
        const char* url;
        bool openable;
    };
    for (const Case& c : std::vector<Case>{{"https://example.org/a", true},
                                           {"http://example.org", true},
                                           {"mailto:learner@example.org", true},
                                           {"tel:+441234", true},
                                           {"file:///etc/passwd", false},
                                           {"javascript:alert(1)", false},
                                           {"quillstead://auth-callback", false},
                                           {"HTTPS://example.org", false},
                                           {"http:example.org", false},
                                           {"", false}}) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(is_openable_url(c.url), c.openable);
    }
    auto opener = make_system_opener();
    auto refused = opener->open_url("file:///etc/passwd");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Only web, mail and telephone links can be opened.");
}

AppConfig config_with_scheme() {
    AppConfig config;
    config.product_name = "Brindlemoor";
    config.identifier = "com.quillstead.app";
    config.deep_link_schemes = {"quillstead"};
    return config;
}

TEST(DeepLinks, ALaunchWithOurUrlMakesItCurrentAndTellsThePage) {
    EventChannel channel;
    testing::RecordingTransport page;
    channel.attach(&page);
    auto links = make_desktop_deep_links(config_with_scheme(), channel, {"/bin/app", "quillstead://start"});
    EXPECT_EQ(links->current(), std::vector<std::string>{"quillstead://start"});
    EXPECT_TRUE(page.events.empty());  // the first launch's URL is asked for, not sent

    links->handle_arguments({"/bin/app", "--flag", "https://example.org"});
    EXPECT_TRUE(page.events.empty());
    // The first argument is the program's path. Both URLs travel in one event, in order and as
    // spelled, and the scheme matches whatever its case.
    links->handle_arguments({"/bin/app", "quillstead://auth-callback?code=1", "Quillstead://second"});
    EXPECT_EQ(page.events,
              std::vector<std::string>{R"(deep-link://new-url ["quillstead://auth-callback?code=1","Quillstead://second"])"});
    EXPECT_EQ(links->current(), (std::vector<std::string>{"quillstead://auth-callback?code=1", "Quillstead://second"}));
}

TEST(DeepLinks, RegistrationWritesADesktopEntryAndMakesItTheSchemeHandler) {
    testsupport::TempDir home;
    // GLib reads these once, on first use; this test is the first use in its process.
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    // The entry is written below the data folder and the default handler below the config folder;
    // both must point into `home`, or the test would change the user's own settings.
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    EventChannel channel;
    auto links = make_desktop_deep_links(config_with_scheme(), channel, {});
    ASSERT_TRUE(links->register_schemes());
    auto entry = base::read_file(home / "data/applications/com.quillstead.app-handler.desktop");
    ASSERT_TRUE(entry);
    EXPECT_NE(entry->find("MimeType=x-scheme-handler/quillstead;\n"), std::string::npos);
    // `%u` is the desktop entry field that the launcher replaces with the opened URL.
    EXPECT_NE(entry->find(" %u\n"), std::string::npos);
    auto defaults = base::read_file(home / "config/mimeapps.list");
    ASSERT_TRUE(defaults);
    EXPECT_NE(defaults->find("x-scheme-handler/quillstead=com.quillstead.app-handler.desktop"), std::string::npos);
}

}  // namespace
}  // namespace app::shell
