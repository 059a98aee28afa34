/*
 * These tests drive the LLM client against an in-process loopback server and then look at what
 * arrived there. A server test registers a route first, points a client at the server, makes the
 * call, and checks both the returned result and the recorded requests, so a wrong header or an
 * extra send shows up even when the call succeeds. Handlers and test bodies share counters, gates
 * and flags, so these are atomics or gates and not plain variables. The URL and role tests need no
 * server.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "llm/tests/helpers.h"

using namespace llm_test;
using testsupport::LoopbackServer;

TEST(LlmClient, EndpointUrlJoinsWithExactlyOneSlash) {
    struct Case {
        const char* base;
        const char* path;
        const char* expected;
    };
    // All trailing slashes of the base are dropped before one is added, so "/v1///" and "models"
    // give "/v1/models". The last base ends in a space, so there is no slash to drop; nothing is
    // trimmed and the space stays inside the URL.
    const Case cases[] = {
        {"https://api.example.com/v1", "chat/completions", "https://api.example.com/v1/chat/completions"},
        {"https://api.example.com/v1///", "models", "https://api.example.com/v1/models"},
        {"https://x.example/functions/v1/tutor/", "models", "https://x.example/functions/v1/tutor/models"},
        {" https://x.example/v1 ", "models", " https://x.example/v1 /models"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        auto client = llm::new_llm_client({.base_url = c.base});
        EXPECT_EQ(client->endpoint_url(c.path), c.expected);
    }
}

TEST(LlmClient, MessageConstructorsSetTheRole) {
    EXPECT_EQ(llm::system_message("a").role, "system");
    EXPECT_EQ(llm::user_message("b").role, "user");
    std::string text = "c";
    auto m = llm::user_message_from_str(text);
    EXPECT_EQ(m.role, "user");
    EXPECT_EQ(m.content, "c");
}

TEST(LlmClient, ReplacedTokenReachesLaterRequestsOnly) {
    LoopbackServer server;
    // Declared ahead of the route because the handler captures it by reference. It is filled in
    // after registration, which is early enough since no request goes out before the first stream
    // call.
    std::shared_ptr<llm::LlmClient> client;
    auto calls = std::make_shared<std::atomic<int>>(0);
    // The token is replaced while the first request waits on its resend: that request keeps its copy.
    server.route("POST", "/v1/chat/completions", [&client, calls](const HttpRequest&) {
        // Only the very first request is turned away. The client resends it, so the first stream
        // call accounts for requests 0 and 1 and the second call for request 2.
        if (calls->fetch_add(1) == 0) {
            client->set_access_token("sk-new");
            return HttpReply::text(503, "busy");
        }
        return HttpReply::sse({delta("ok"), "[DONE]"});
    });
    client = make_client(server, "gpt-4.1", std::nullopt, "sk-old");
    Collected out;
    ASSERT_TRUE(stream(*client, out));
    ASSERT_TRUE(stream(*client, out));
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-old");
    EXPECT_EQ(seen[1].header("Authorization"), "Bearer sk-old");
    EXPECT_EQ(seen[2].header("Authorization"), "Bearer sk-new");

    client->set_access_token("");
    auto blank = stream(*client, out);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message,
              "A tutor connection is needed to generate new explanations. Saved summaries can still play.");
}

TEST(LlmClient, ManyThreadsShareOneClient) {
    LoopbackServer server;
    // The single scripted reply repeats, so it serves all 40 requests of this test.
    script(server, {HttpReply::sse({delta("a"), delta("b"), delta("c"), "[DONE]"}, 5ms)});
    auto client = make_client(server);
    constexpr int threads = 8, calls = 5;
    std::atomic<int> whole_replies{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // The thread number is captured by value because the loop variable moves on while the
        // thread runs. The rest is captured by reference, so the threads must be joined before
        // these locals go away.
        pool.emplace_back([&, t] {
            for (int i = 0; i < calls; ++i) {
                // Threads 0, 2, 4 and 6 replace the token while requests of the other threads may
                // be under way.
                if (t % 2 == 0) client->set_access_token("sk-" + std::to_string(i));
                auto reply = llm::complete_chat(*client, two_messages(), 0.5f, 10, nullptr);
                if (reply && reply->text == "abc") ++whole_replies;
            }
        });
    }
    for (auto& t : pool) t.join();
    // 8 threads with 5 calls each must give 40 whole replies; a failed call, or a piece lost or
    // mixed in from another reply, lowers the count.
    EXPECT_EQ(whole_replies.load(), threads * calls);
}

TEST(WarmUp, AnyStatusButUnauthorisedIsWarm) {
    for (int status : {200, 403, 404, 500, 302}) {
        SCOPED_TRACE(status);
        // A fresh server for each status keeps the request count of one about this status alone.
        LoopbackServer server;
        server.route("GET", "/v1/models", [status](const HttpRequest&) {
            return HttpReply::json(status, R"({"data":[]})");
        });
        auto client = make_client(server, "gpt-4.1", std::string("gw"), " sk-spaced");
        auto elapsed = llm::warm_up_connection(*client, nullptr);
        ASSERT_TRUE(elapsed) << elapsed.error().render();
        EXPECT_GE(*elapsed, 0.0);
        auto seen = server.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, "GET");
        // The token's leading space is kept, so two spaces follow "Bearer": one from the scheme
        // and one from the token.
        EXPECT_EQ(seen[0].header("Authorization"), "Bearer  sk-spaced");
        EXPECT_EQ(seen[0].header("apikey"), "gw");
        EXPECT_TRUE(seen[0].body.empty());
    }
}

TEST(WarmUp, Failures) {
    struct Case {
        const char* name;
        std::string token;
        bool server_up;
        int status;
        std::string expected;
        // Whether the server should have recorded a request; it is consulted only in cases where
        // the server is up.
        bool sends;
    };
    const Case cases[] = {
        {"401 is a rejected key", "sk", true, 401, "API key rejected (401)", true},
        {"blank token sends nothing", "   ", true, 200, "A tutor connection is needed to generate new explanations.",
         false},
        {"token with a line break sends nothing", "sk\nX: y", true, 200,
         "warming LLM connection: the access token holds a control character", false},
        {"no server", "sk", false, 200, "warming LLM connection", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        int status = c.status;
        server.route("GET", "/v1/models", [status](const HttpRequest&) { return HttpReply::text(status, "x"); });
        auto client = make_client(server, "gpt-4.1", std::nullopt, c.token);
        // The server's address is read while the client is made, so the server is stopped only
        // afterwards.
        if (!c.server_up) server.stop();
        auto elapsed = llm::warm_up_connection(*client, nullptr);
        ASSERT_FALSE(elapsed);
        if (c.server_up) {
            EXPECT_EQ(elapsed.error().render(), c.expected);
            EXPECT_EQ(server.requests().size(), c.sends ? 1u : 0u);
        } else {
            // With no server, only the outer message and the number of causes are compared, not
            // the wording of the cause.
            EXPECT_EQ(elapsed.error().message, c.expected);
            EXPECT_EQ(elapsed.error().causes.size(), 1u);
        }
    }
}

// The start-up probe waits on nothing but its flag once that is raised: the client keeps the
// product's 30 s head limit, so a probe that waits for the server misses the 10 s deadline.
TEST(WarmUp, ARaisedFlagEndsAProbeTheServerHoldsBack) {
    LoopbackServer server;
    // Declared after the server, so it is destroyed before it. The handler keeps its own copy of
    // the gate.
    testsupport::OpenOnExit stall;
    server.route("GET", "/v1/models", [gate = stall.gate](const HttpRequest&) {
        gate.wait();
        return HttpReply::json(200, R"({"data":[]})");
    });
    // Built directly because make_client sets a head limit of one second, and a probe ended by
    // that limit would also return within 10 s.
    auto client = llm::new_llm_client({.base_url = server.base_url() + "/v1", .access_token = "sk", .model = "gpt-4.1"});
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto probe = std::async(std::launch::async, [&] { return llm::warm_up_connection(*client, cancel); });
    // The flag is raised only after the request has arrived, so the test covers a probe that is
    // already waiting for its reply.
    ASSERT_TRUE(wait_for_requests(server, 1));
    cancel->store(true);
    // The outcome is stored and the gate opened before anything is asserted: the future's
    // destructor waits for the probe, which might otherwise hang on the held reply.
    const bool returned = probe.wait_for(10s) == std::future_status::ready;
    stall.gate.open();
    ASSERT_TRUE(returned) << "the probe waited for the server, not for its flag";
    auto elapsed = probe.get();
    ASSERT_FALSE(elapsed);
    EXPECT_EQ(elapsed.error().render(), "warming LLM connection: the request was cancelled");
}
