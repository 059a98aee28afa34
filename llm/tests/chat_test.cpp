/*
 * Runs the chat-completions client against a loopback HTTP server and compares what the server
 * received and what the caller got back with fixed expectations. The usual path is to script the
 * server's replies, build a client, run one call into a collecting sink, and then check the
 * pieces, the figures or the rendered error. Many tables also queue a successful reply that should
 * stay unused, so a wrongful resend or fallback turns an expected error into a success. The tests
 * go from the request body through stream parsing, cancellation, resend and fallback to the error
 * texts and the blocking form.
 */
#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "base/files.h"
#include "llm/tests/helpers.h"

using namespace llm_test;
using testsupport::LoopbackServer;

namespace {

// Finds the model by plain text search, which works because the body is written with exactly one
// space after each colon. A message's own text cannot match, since quotes inside a JSON string are
// escaped. Without the key the answer is empty, which then shows up as a mismatch in the caller's
// list.
std::string model_of(const HttpRequest& r) {
    auto at = r.body.find("\"model\": \"");
    if (at == std::string::npos) return {};
    // Skips the 10 characters of the search text itself, so `at` stands on the first character of
    // the value and the next quote ends it.
    at += 10;
    return r.body.substr(at, r.body.find('"', at) - at);
}

}  // namespace

// Compares the whole body as one string, so key order, indentation, escapes and number format are
// all fixed by this test. Any change to the serializer that is still valid JSON but spaced or
// ordered differently fails here.
TEST(ChatRequest, BodyAndHeadersMatchByteForByte) {
    const std::string messages = R"({
  "max_completion_tokens": 1200,
  "messages": [
    {
      "content": "You teach.\n\"Quote\" \\ tab\t bell\u0007 é",
      "role": "system"
    },
    {
      "content": "Explain the page.",
      "role": "user"
    }
  ],
)";
    struct Case {
        const char* name;
        const char* model;
        std::string body;
    };
    // Keys are sorted, so the reasoning effort falls between "model" and "stream", while the
    // temperature comes last. The float 0.3f widened to double is 0.30000001192092896, and that is
    // the text expected, not "0.3".
    const Case cases[] = {
        {"temperature model", "gpt-4.1", messages + R"(  "model": "gpt-4.1",
  "stream": true,
  "stream_options": {
    "include_usage": true
  },
  "temperature": 0.30000001192092896
})"},
        {"reasoning model", "gpt-6-mini", messages + R"(  "model": "gpt-6-mini",
  "reasoning_effort": "none",
  "stream": true,
  "stream_options": {
    "include_usage": true
  }
})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        // Ends the stream without a piece, since only the request matters here.
        script(server, {HttpReply::sse({"[DONE]"})});
        auto client = make_client(server, c.model, std::string("gw-key"));
        // Here the escapes are real characters: a line feed, a quote, a backslash, a tab and a
        // bell. The serializer has to turn them back into the escape sequences spelled out in the
        // raw string above.
        std::vector<llm::ChatMessage> messages = {llm::system_message("You teach.\n\"Quote\" \\ tab\t bell\a é"),
                                                  llm::user_message_from_str("Explain the page.")};
        Collected out;
        auto stats = llm::stream_chat_completion(*client, messages, 0.3f, 1200, nullptr, out.sink());
        ASSERT_TRUE(stats) << stats.error().render();
        auto seen = server.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, "POST");
        EXPECT_EQ(seen[0].path, "/v1/chat/completions");
        EXPECT_EQ(seen[0].body, c.body);
        EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-test");
        EXPECT_EQ(seen[0].header("Accept"), "text/event-stream");
        EXPECT_EQ(seen[0].header("apikey"), "gw-key");
        EXPECT_EQ(seen[0].header("Content-Type"), "application/json; charset=utf-8");
    }
}

// The bytes after "[DONE]" are invalid UTF-8, which fails a stream that is still being read, as
// ReadErrorsFailUnlessCancelled shows. Success therefore proves that nothing past "[DONE]" was
// examined. The leading keep-alive comment and the usage chunk add nothing to the chunk count, so
// two pieces give 2.
TEST(ChatStream, DeliversPiecesInOrderWithFiguresAndReadsNothingAfterDone) {
    LoopbackServer server;
    script(server, {raw_stream({": keep-alive\n\n",
                                "data: " + delta("Hello") + "\n\n",
                                "data: " + delta(", world") + "\n\n",
                                "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":42,"
                                "\"prompt_tokens_details\":{\"cached_tokens\":7}}}\n\n",
                                "data: [DONE]\n\n",
                                "data: \xff\xfe broken\n\n"},
                               20ms)});
    auto client = make_client(server);
    Collected out;
    auto stats = stream(*client, out);
    ASSERT_TRUE(stats) << stats.error().render();
    EXPECT_EQ(out.pieces, (std::vector<std::string>{"Hello", ", world"}));
    EXPECT_EQ(stats->chunk_count, 2u);
    EXPECT_FALSE(stats->cancelled);
    EXPECT_EQ(stats->prompt_tokens, 42u);
    EXPECT_EQ(stats->cached_tokens, 7u);
    EXPECT_GT(stats->first_token_ms, 0.0);
    EXPECT_GE(stats->total_ms, stats->first_token_ms);
}

// Fixes how bytes become lines and lines become pieces. Each case must end in success, so
// malformed or foreign lines are dropped without failing the stream.
TEST(ChatStream, LineEdgesOfTheEventStream) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<std::string> expected;
    };
    // Makes 19,944 characters: 20,000 less 6 for "data: " and 50 set aside for the JSON around the
    // text.
    std::string long_text(20'000 - 6 - 50, 'x');
    // A line counts only if it starts with lower-case "data:" in its first column; the space after
    // the colon is optional. A chunk is taken whole or not at all: in the null-delta case the "x"
    // of the first choice is dropped because the second choice is null, so pieces may be handed on
    // only after the entire payload has been read. A last line without a newline still counts once
    // the body ends.
    const Case cases[] = {
        {"CRLF line ends", {"data: " + delta("a") + "\r\n\r\ndata: " + delta("b") + "\r\n"}, {"a", "b"}},
        {"line split across reads", {"da", "ta: " + delta("ab").substr(0, 10), delta("ab").substr(10) + "\n"}, {"ab"}},
        {"DONE with spaces around it", {"data: " + delta("a") + "\n", "data:   [DONE]  \n", "data: " + delta("b") + "\n"}, {"a"}},
        {"no space after the colon", {"data:" + delta("a") + "\n"}, {"a"}},
        {"lines that are not data lines",
         {"DATA: " + delta("x") + "\n", " data: " + delta("y") + "\n", "dat\n", "event: delta\n", "id: 3\n",
          "data:\n", "data: " + delta("z") + "\n"},
         {"z"}},
        {"a 20 000-byte data line is read whole", {"data: " + delta(long_text) + "\n"}, {long_text}},
        {"last line without its newline", {"data: " + delta("a") + "\n", "data: " + delta("end")}, {"a", "end"}},
        {"empty and null contents are neither delivered nor counted",
         {"data: " + delta("") + "\n", "data: {\"choices\":[{\"delta\":{\"content\":null}},{\"delta\":{}}]}\n",
          "data: " + delta("a") + "\n"},
         {"a"}},
        {"several choices in one chunk",
         {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}},{\"delta\":{\"content\":\"b\"}}]}\n"}, {"a", "b"}},
        {"null choices or a null delta skip the chunk whole",
         {"data: {\"choices\":null}\n", "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}},{\"delta\":null}]}\n",
          "data: " + delta("a") + "\n"},
         {"a"}},
        {"unparseable payloads are skipped",
         {"data: {not json}\n", "data: " + delta("x") + " trailing\n", "data: [1,2]\n", "data: " + delta("a") + "\n"},
         {"a"}},
        {"pieces are handed over exactly, spaces kept", {"data: " + delta("  two  ") + "\n"}, {"  two  "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        script(server, {raw_stream(c.pieces)});
        auto client = make_client(server);
        Collected out;
        auto stats = stream(*client, out);
        ASSERT_TRUE(stats) << stats.error().render();
        EXPECT_EQ(out.pieces, c.expected);
        // The count is of delivered pieces, not of data lines: the case with two choices in one
        // payload expects 2, and empty or null contents add nothing.
        EXPECT_EQ(stats->chunk_count, c.expected.size());
        EXPECT_FALSE(stats->cancelled);
    }
}

// The last usage object replaces the earlier figures as a whole instead of being merged with them.
// The first chunk gives 10 and 4, but the third has a usage object with neither field, so both
// must end up absent, not left at 10 and 4 or set to 0.
TEST(ChatStream, UsageFiguresFollowTheLastUsageObject) {
    LoopbackServer server;
    script(server, {raw_stream({"data: {\"choices\":[],\"usage\":{\"prompt_tokens\":10,"
                                "\"prompt_tokens_details\":{\"cached_tokens\":4}}}\n",
                                "data: {\"usage\":null}\n",
                                "data: {\"usage\":{\"completion_tokens\":3}}\n"})});
    auto client = make_client(server);
    Collected out;
    auto stats = stream(*client, out);
    ASSERT_TRUE(stats) << stats.error().render();
    EXPECT_TRUE(out.pieces.empty());
    EXPECT_EQ(stats->chunk_count, 0u);
    // With no piece delivered, the time to the first token keeps its initial zero.
    EXPECT_EQ(stats->first_token_ms, 0.0);
    EXPECT_FALSE(stats->prompt_tokens.has_value());
    EXPECT_FALSE(stats->cached_tokens.has_value());
}

// Stopping from the sink is a success marked as cancelled, not an error. The piece that was
// answered with Stop has already been delivered and counted, hence 3, and "four" must not follow.
TEST(ChatStream, SinkStopOnTheThirdPieceEndsAsCancelledSuccess) {
    LoopbackServer server;
    script(server, {HttpReply::sse({delta("one"), delta("two"), delta("three"), delta("four"), "[DONE]"})});
    auto client = make_client(server);
    Collected out;
    out.on_piece = [](std::size_t n) { return n == 3 ? llm::DeltaFlow::Stop : llm::DeltaFlow::Continue; };
    auto stats = stream(*client, out);
    ASSERT_TRUE(stats) << stats.error().render();
    EXPECT_EQ(stats->chunk_count, 3u);
    EXPECT_TRUE(stats->cancelled);
    EXPECT_EQ(out.pieces.size(), 3u);
}

// The flag rises while the second piece is being handled, so both cases deliver two pieces. What
// differs is whether another line is read afterwards, because that is when the flag is noticed.
TEST(ChatStream, CancelFlagIsTestedAfterEachLineRead) {
    struct Case {
        const char* name;
        HttpReply reply;
        bool cancelled;
    };
    // In the first case the line carrying "three" is read with the flag already up, so the stream
    // ends as cancelled and that piece is neither delivered nor counted.
    const Case cases[] = {
        {"a later line ends the stream as cancelled",
         HttpReply::sse({delta("one"), delta("two"), delta("three"), "[DONE]"}, 10ms), true},
        // The flag rises while the last line is handled; no line follows, so the end is normal. The
        // body's length is declared, so it ends with that line: a chunked body's end comes in a write
        // of its own, which a flag raised meanwhile rightly cuts off as cancelled.
        {"the body ending after the last line is a normal end", with_declared_length(raw_stream({
             "data: " + delta("one") + "\n", "data: " + delta("two") + "\n"})), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        script(server, {c.reply});
        auto client = make_client(server);
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        Collected out;
        out.raise_at(cancel, 2);
        auto stats = stream(*client, out, cancel);
        ASSERT_TRUE(stats) << stats.error().render();
        EXPECT_EQ(stats->cancelled, c.cancelled);
        EXPECT_EQ(stats->chunk_count, 2u);
        EXPECT_EQ(out.pieces, (std::vector<std::string>{"one", "two"}));
    }
}

// Runs each broken stream twice: once untouched, where it must fail, and once with the flag raised
// at the second piece, where the same breakage must come back as a cancelled success. Both runs
// deliver "one" and "two", so pieces that arrived before the fault are not withdrawn.
TEST(ChatStream, ReadErrorsFailUnlessCancelled) {
    struct Case {
        const char* name;
        HttpReply reply;
        // Only the start of the cause is compared. An empty text matches any cause, for the
        // dropped connection whose wording this test leaves open.
        const char* cause_start;
    };
    HttpReply dropped = HttpReply::sse({delta("one"), delta("two")});
    dropped.drop_after_chunks = true;
    // The late piece is held back for 3 s, well past the 1 s body limit named in the expected
    // cause.
    HttpReply stalled = raw_stream({"data: " + delta("one") + "\n", "data: " + delta("two") + "\n"});
    stalled.chunks.push_back({"data: " + delta("late") + "\n", 3000ms});
    // The bad byte sits in a comment line, so UTF-8 is checked on lines that carry no data too.
    // The long line comes in two halves of 6 MiB: neither alone passes the 10 MiB limit, but
    // together they make about 12 MiB, so the limit has to cover the line as it accumulates.
    const Case cases[] = {
        {"invalid UTF-8", raw_stream({"data: " + delta("one") + "\n", "data: " + delta("two") + "\n",
                                      ": caf\xe9\n", "data: " + delta("three") + "\n"}),
         "stream did not contain valid UTF-8"},
        {"dropped connection", dropped, ""},
        {"body over its time limit", stalled, "the reply did not end within 1 s"},
        {"absurdly long line",
         raw_stream({"data: " + delta("one") + "\n", "data: " + delta("two") + "\n",
                     "data: " + std::string(6 << 20, 'x'), std::string(6 << 20, 'x') + "\n"}),
         "a line of the stream is longer than 10 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool cancel_after_second : {false, true}) {
            SCOPED_TRACE(cancel_after_second ? "cancel raised" : "no cancel");
            LoopbackServer server;
            script(server, {c.reply});
            auto client = make_client(server);
            auto cancel = std::make_shared<std::atomic<bool>>(false);
            Collected out;
            if (cancel_after_second) out.raise_at(cancel, 2);
            auto stats = stream(*client, out, cancel);
            EXPECT_EQ(out.pieces, (std::vector<std::string>{"one", "two"}));
            if (cancel_after_second) {
                ASSERT_TRUE(stats) << stats.error().render();
                EXPECT_TRUE(stats->cancelled);
                // A cancelled run has no error to look at, so the checks below are for the failing
                // run only.
                continue;
            }
            ASSERT_FALSE(stats);
            EXPECT_EQ(stats.error().message, "reading LLM stream");
            ASSERT_EQ(stats.error().causes.size(), 1u);
            EXPECT_TRUE(stats.error().causes[0].starts_with(c.cause_start)) << stats.error().causes[0];
        }
    }
}

// Only 500, 502 and 503 earn one resend. Their neighbours 501 and 504, and 429, are given a
// successful second reply that must stay unused, so a wrongful resend shows both in the request
// count and as an unexpected success.
TEST(ChatResend, ServerErrorsAreResentOnce) {
    struct Case {
        const char* name;
        std::vector<HttpReply> replies;
        std::size_t requests;
        const char* error;  // "" for success
    };
    // When both tries fail, the second status decides which body is quoted: a second 503 leaves
    // the first answer standing ("first busy"), while a 500 after a 503 is reported itself
    // ("broken").
    const Case cases[] = {
        {"503 then 503 quotes the first body",
         {HttpReply::text(503, "first busy"), HttpReply::text(503, "second busy")}, 2, "LLM HTTP 503: first busy"},
        {"503 then 500 quotes the second", {HttpReply::text(503, "busy"), HttpReply::text(500, "broken")}, 2,
         "LLM HTTP 500: broken"},
        {"502 then 200 streams", {HttpReply::text(502, "gateway"), HttpReply::sse({delta("hi"), "[DONE]"})}, 2, ""},
        {"503 then 200 streams", {HttpReply::text(503, "busy"), HttpReply::sse({delta("hi"), "[DONE]"})}, 2, ""},
        {"501 is not resent", {HttpReply::text(501, "nope"), HttpReply::sse({delta("hi")})}, 1, "LLM HTTP 501: nope"},
        {"504 is not resent", {HttpReply::text(504, "slow"), HttpReply::sse({delta("hi")})}, 1, "LLM HTTP 504: slow"},
        {"429 is not resent", {HttpReply::json(429, R"({"error":"rate"})"), HttpReply::sse({delta("hi")})}, 1,
         R"(LLM HTTP 429: {"error":"rate"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        script(server, c.replies);
        auto client = make_client(server);
        Collected out;
        auto stats = stream(*client, out);
        auto seen = server.requests();
        EXPECT_EQ(seen.size(), c.requests);
        if (seen.size() == 2) {
            // The resend must repeat the request byte for byte, with the same model and settings.
            EXPECT_EQ(seen[1].body, seen[0].body);
        }
        if (std::string_view(c.error).empty()) {
            ASSERT_TRUE(stats) << stats.error().render();
            EXPECT_EQ(out.pieces, std::vector<std::string>{"hi"});
        } else {
            ASSERT_FALSE(stats);
            EXPECT_EQ(stats.error().render(), c.error);
            // Takes the status out of the expected text: "LLM HTTP " is 9 characters long, so the
            // 3 characters from there are "503" in "LLM HTTP 503: first busy". The error's code
            // must carry the same number as its message.
            EXPECT_EQ(stats.error().code, std::stol(std::string(c.error).substr(9, 3)));
        }
    }
}

// The flag ends the call in every phase, as a cancellation and not a failure, and nothing is resent.
// The client keeps the product's time limits (30 s for the head, 60 s for the body), so a call that
// waits for the server instead of its flag misses the 10 s deadline.
TEST(ChatCancel, ARaisedFlagEndsTheCallInEveryPhase) {
    struct Case {
        const char* name;
        bool raised_before;
        std::function<HttpReply(const testsupport::Gate&)> reply;
        std::size_t requests;
        std::vector<std::string> pieces;  // the flag is raised once these have arrived
    };
    // The cases cover the time before sending, the wait for the head and a stalled body. The 503
    // would normally be resent, so a count of 1 also shows that a raised flag rules out the
    // resend.
    const Case cases[] = {
        {"raised before the call: nothing is sent", true,
         [](const testsupport::Gate&) { return HttpReply::sse({delta("hi")}); }, 0, {}},
        {"raised while the server holds back a 503's head: no resend", false,
         [](const testsupport::Gate& gate) {
             gate.wait();
             return HttpReply::text(503, "busy");
         },
         1, {}},
        {"raised while the body stalls after its head and first piece", false,
         [](const testsupport::Gate& gate) {
             HttpReply reply = raw_stream({"data: " + delta("Part") + "\n"});
             // The gate is captured by value because this function runs when the chunk is about to
             // be sent, after the handler has returned and its reference parameter is gone.
             reply.chunks.push_back({.data = "data: " + delta("rest") + "\n", .before_send = [gate] { gate.wait(); }});
             return reply;
         },
         1, {"Part"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        // Declared after the server and therefore destroyed before it.
        testsupport::OpenOnExit stall;
        auto cancel = std::make_shared<std::atomic<bool>>(c.raised_before);
        server.route("POST", "/v1/chat/completions", [&c, gate = stall.gate](const HttpRequest&) { return c.reply(gate); });
        auto client = llm::new_llm_client(
            {.base_url = server.base_url() + "/v1", .access_token = "sk-test", .model = "gpt-4.1"});
        Collected out;
        // The sink runs on the thread of the async call while this thread polls, so the count is
        // atomic. The collected pieces themselves are read only after `call.get()`, when that
        // thread has finished with them.
        std::atomic<std::size_t> arrived{0};
        out.on_piece = [&](std::size_t count) {
            arrived = count;
            return llm::DeltaFlow::Continue;
        };
        auto call = std::async(std::launch::async, [&] { return stream(*client, out, cancel); });
        if (!c.raised_before) {
            // Waits until the request has reached the server, so the flag rises in the intended
            // phase and not while still connecting. A case without pieces passes the poll below at
            // once.
            ASSERT_TRUE(wait_for_requests(server, 1));
            testsupport::poll_until([&] { return arrived.load() >= c.pieces.size(); });
            cancel->store(true);
        }
        const bool returned = call.wait_for(10s) == std::future_status::ready;
        // Opens the gate before the assertion can leave the loop body. The future comes from
        // std::async, so its destructor waits for the call to finish, and a call still stuck on
        // the server would hold up the test.
        stall.gate.open();
        ASSERT_TRUE(returned) << "the call waited for the server, not for its flag";
        auto stats = call.get();
        ASSERT_TRUE(stats) << stats.error().render();
        EXPECT_TRUE(stats->cancelled);
        EXPECT_EQ(out.pieces, c.pieces);
        EXPECT_EQ(server.requests().size(), c.requests);
    }
}

// A 404 counts as a rejected model whatever its body says; a 400 counts only when its text points
// at the model or says that something does not exist. The fallback goes out once, is not resent on
// a 503, and is skipped when a gateway key is set or the configured model is already
// "gpt-4o-mini".
TEST(ChatFallback, RejectedModelFallsBackOnce) {
    struct Case {
        const char* name;
        std::string model;
        std::optional<std::string> gateway;
        std::vector<HttpReply> replies;
        std::vector<std::string> models_sent;
        const char* error;  // "" for success
    };
    auto ok = HttpReply::sse({delta("hi"), "[DONE]"});
    // Resend and fallback can add up: a 500 leads to a resend with the same model, the 404 on that
    // resend leads to the fallback, and three requests go out. After a failed fallback, the error
    // quotes the fallback's answer and not the first one.
    const Case cases[] = {
        {"400 naming the model", "gpt-6", {}, {HttpReply::json(400, R"({"error":"unknown model"})"), ok},
         {"gpt-6", "gpt-4o-mini"}, ""},
        {"400 saying it does not exist", "gpt-4.1", {}, {HttpReply::text(400, "that does not exist"), ok},
         {"gpt-4.1", "gpt-4o-mini"}, ""},
        {"404 with any body", "gpt-4.1", {}, {HttpReply::text(404, "nothing here"), ok}, {"gpt-4.1", "gpt-4o-mini"}, ""},
        {"500 then 404 on the resend", "gpt-4.1", {}, {HttpReply::text(500, "x"), HttpReply::text(404, "y"), ok},
         {"gpt-4.1", "gpt-4.1", "gpt-4o-mini"}, ""},
        {"400 about something else", "gpt-4.1", {}, {HttpReply::text(400, "bad temperature"), ok}, {"gpt-4.1"},
         "LLM HTTP 400: bad temperature"},
        {"configured model is the fallback", "gpt-4o-mini", {}, {HttpReply::text(404, "no"), ok}, {"gpt-4o-mini"},
         "LLM HTTP 404: no"},
        {"gateway key never falls back", "gpt-4.1", std::string("gw"), {HttpReply::text(400, "model gone"), ok},
         {"gpt-4.1"}, "LLM HTTP 400: model gone"},
        {"fallback answered 401 quotes its body", "gpt-4.1", {},
         {HttpReply::text(404, "first"), HttpReply::text(401, "bad key")}, {"gpt-4.1", "gpt-4o-mini"},
         "LLM HTTP 401: bad key"},
        {"fallback answered 503 is not resent", "gpt-4.1", {},
         {HttpReply::text(404, "first"), HttpReply::text(503, "busy"), ok}, {"gpt-4.1", "gpt-4o-mini"},
         "LLM HTTP 503: busy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        script(server, c.replies);
        auto client = make_client(server, c.model, c.gateway);
        Collected out;
        auto stats = stream(*client, out);
        auto seen = server.requests();
        std::vector<std::string> models;
        for (const auto& r : seen) models.push_back(model_of(r));
        // Comparing the whole list checks the number of requests, their order and the model of
        // each in one step.
        EXPECT_EQ(models, c.models_sent);
        if (std::string_view(c.error).empty()) {
            ASSERT_TRUE(stats) << stats.error().render();
            EXPECT_EQ(out.pieces, std::vector<std::string>{"hi"});
            // The fallback always sends a temperature, never a reasoning effort.
            EXPECT_NE(seen.back().body.find("\"temperature\": 0.30000001192092896"), std::string::npos);
            // This matters most for the "gpt-6" case, whose first request takes a reasoning
            // effort: the body has to be rebuilt for the fallback model, not just given another
            // name.
            EXPECT_EQ(seen.back().body.find("reasoning_effort"), std::string::npos);
            EXPECT_EQ(seen.back().header("Authorization"), "Bearer sk-test");
        } else {
            ASSERT_FALSE(stats);
            EXPECT_EQ(stats.error().render(), c.error);
        }
    }
}

// The two kinds of second request differ when no answer comes. A lost resend falls back on the 503
// already in hand, while a lost fallback reports its own failure, with the timeout as the cause
// after the colon.
TEST(ChatFallback, UnansweredSecondRequest) {
    struct Case {
        const char* name;
        HttpReply first;
        const char* expected;
    };
    const Case cases[] = {
        {"a resend without answer leaves the first answer", HttpReply::text(503, "busy"), "LLM HTTP 503: busy"},
        {"a fallback without answer is its own error", HttpReply::text(404, "no such model"),
         "LLM fallback request failed: no response head within 1 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        script(server, {c.first, hung_reply()});
        auto client = make_client(server);
        Collected out;
        auto stats = stream(*client, out);
        ASSERT_FALSE(stats);
        EXPECT_EQ(stats.error().render(), c.expected);
        EXPECT_EQ(server.requests().size(), 2u);
    }
}

TEST(ChatErrors, ErrorBodyExcerpts) {
    struct Case {
        const char* name;
        HttpReply reply;
        std::string expected;
    };
    // Each "é" takes two bytes, so the body is 800 bytes and the expected excerpt 600. A limit
    // counted in bytes would stop after 150 characters and fail here.
    std::string two_byte;
    for (int i = 0; i < 400; ++i) two_byte += "é";
    std::string first_300;
    for (int i = 0; i < 300; ++i) first_300 += "é";
    // A body that cannot be quoted leaves the status and an empty excerpt; the call still fails
    // with its HTTP error. The oversized body is 10,485,761 bytes, one more than 10 MiB.
    const Case cases[] = {
        {"400 two-byte characters are cut at 300 characters", HttpReply::text(422, two_byte),
         "LLM HTTP 422: " + first_300},
        {"a body that is not UTF-8 is not quoted", HttpReply::text(500, "caf\xe9 down"), "LLM HTTP 500: "},
        {"a body over 10 MiB is not quoted", HttpReply::text(403, std::string((10 << 20) + 1, 'x')),
         "LLM HTTP 403: "},
        {"a redirect is not followed", [] {
             HttpReply r = HttpReply::text(302, "moved");
             r.headers.push_back({"Location", "/v1/elsewhere"});
             return r;
         }(),
         "LLM HTTP 302: moved"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        script(server, {c.reply});
        // Gives the redirect's target a successful answer, so following it would turn the expected
        // 302 error into a success.
        script(server, {HttpReply::sse({delta("wrong host")})}, "/v1/elsewhere");
        // Uses the fallback model itself, so that no fallback request can add to the count checked
        // below.
        auto client = make_client(server, "gpt-4o-mini");
        Collected out;
        auto stats = stream(*client, out);
        ASSERT_FALSE(stats);
        EXPECT_EQ(stats.error().render(), c.expected);
        // The 500 is the one status in this table that is resent, which makes two requests; the
        // others stop after one.
        EXPECT_EQ(server.requests().size(), c.reply.status >= 500 ? 2u : 1u);
    }
}

// Credentials are checked before anything is sent. A blank token gets the message meant for the
// user, while a control character in either credential is reported as a failed request with its
// own cause.
TEST(ChatErrors, NothingIsSentWithoutAUsableToken) {
    struct Case {
        const char* name;
        std::string token;
        std::optional<std::string> gateway;
        std::string expected;
    };
    // U+3000 is a space outside ASCII, so the blank test has to know Unicode white space. The
    // gateway key is built with an explicit length of 4, because a plain literal would end at the
    // NUL and leave the acceptable key "gw".
    const Case cases[] = {
        {"empty token", "", {}, "A tutor connection is needed to generate new explanations. Saved summaries can still play."},
        {"blank token", " \t\n\u3000", {},
         "A tutor connection is needed to generate new explanations. Saved summaries can still play."},
        {"token with a line break", "sk-1\r\nX-Evil: 1", {},
         "LLM request failed (network?): the access token holds a control character"},
        {"token with DEL", "sk-1\x7f", {}, "LLM request failed (network?): the access token holds a control character"},
        {"gateway key with a NUL", "sk-1", std::string("gw\0x", 4),
         "LLM request failed (network?): the gateway key holds a control character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        script(server, {HttpReply::sse({delta("hi")})});
        auto client = make_client(server, "gpt-4.1", c.gateway, c.token);
        Collected out;
        auto stats = stream(*client, out);
        ASSERT_FALSE(stats);
        EXPECT_EQ(stats.error().render(), c.expected);
        EXPECT_TRUE(server.requests().empty());
    }
}

// The tab is the control character that is let through, and the token is not trimmed. "Bearer "
// followed by the token's own two leading spaces gives the three spaces expected below.
TEST(ChatErrors, TabInTokenIsSentAsStored) {
    LoopbackServer server;
    script(server, {HttpReply::sse({"[DONE]"})});
    auto client = make_client(server, "gpt-4.1", std::nullopt, "  sk\tx ");
    Collected out;
    auto stats = stream(*client, out);
    ASSERT_TRUE(stats) << stats.error().render();
    ASSERT_EQ(server.requests().size(), 1u);
    // The server's parser drops the spaces at the ends of a header value; the inner tab is kept.
    EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer   sk\tx");
}

// Whatever keeps a response from arriving, the message is the same and the reason is its single
// cause. An empty `cause_start` accepts any wording.
TEST(ChatErrors, NoResponseIsANetworkError) {
    struct Case {
        const char* name;
        std::function<std::string(LoopbackServer&)> base_url;
        const char* cause_start;
    };
    const Case cases[] = {
        {"closed port", [](LoopbackServer& s) {
             // Reads the address while the server is up and then stops it, which leaves a port
             // where nothing is expected to listen.
             std::string url = s.base_url();
             s.stop();
             return url;
         }, ""},
        {"hung response head", [](LoopbackServer& s) {
             script(s, {hung_reply()});
             return s.base_url() + "/v1";
         }, "no response head within 1 s"},
        {"not a web address", [](LoopbackServer&) { return std::string("file:///etc"); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        std::string url = c.base_url(server);
        auto client = llm::new_llm_client(
            {.base_url = url, .access_token = "sk", .model = "gpt-4.1", .timeouts = short_timeouts()});
        Collected out;
        auto stats = stream(*client, out);
        ASSERT_FALSE(stats);
        EXPECT_EQ(stats.error().message, "LLM request failed (network?)");
        ASSERT_EQ(stats.error().causes.size(), 1u);
        EXPECT_TRUE(stats.error().causes[0].starts_with(c.cause_start)) << stats.error().causes[0];
    }
}

// The scripted reply would succeed, so a client that accepted the certificate would fail this
// test. The empty request list shows that the refusal comes before the request, and with it the
// access token, is sent.
TEST(ChatErrors, UntrustedCertificateIsRefused) {
    LoopbackServer server(LoopbackServer::Tls::Yes);
    script(server, {HttpReply::sse({delta("hi")})});
    auto client = make_client(server);
    Collected out;
    auto stats = stream(*client, out);
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error().message, "LLM request failed (network?)");
    EXPECT_TRUE(server.requests().empty());
}

// Trimming applies to the joined reply, not to each piece: the space that opens the second piece
// must survive, or the text would read "The cellis small."
TEST(CompleteChat, AnswersTheTrimmedReply) {
    LoopbackServer server;
    script(server, {HttpReply::sse({delta("\n  The cell"), delta(" is small. \n"), "[DONE]"})});
    auto client = make_client(server);
    auto reply = llm::complete_chat(*client, two_messages(), 0.0f, 1200, nullptr);
    ASSERT_TRUE(reply) << reply.error().render();
    EXPECT_EQ(reply->text, "The cell is small.");
    EXPECT_FALSE(reply->cancelled);
    // A whole number keeps its decimal point, so zero is written as "0.0" and not "0".
    EXPECT_NE(server.requests()[0].body.find("\"temperature\": 0.0"), std::string::npos);
}

// The largest socket buffer the kernel grants, from one of its "min default max" settings.
std::size_t largest_buffer(const char* setting) {
    // An unreadable file gives an empty text, the reads fail and `high` stays 0, so 64 MiB is
    // assumed instead. A setting such as "4096 131072 6291456" answers its third number, 6291456.
    std::istringstream values(base::read_file(setting).value_or(""));
    std::size_t low = 0, usual = 0, high = 0;
    values >> low >> usual >> high;
    return high > 0 ? high : std::size_t{64} << 20;
}

TEST(CompleteChat, CancelledReplyIsPartialAndSaysSo) {
    LoopbackServer server;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // The first piece, then comment lines, more than the two sockets' buffers can hold: the server's
    // write of them ends only once the client has read past the first piece. Then the flag rises,
    // before the next piece is sent, as a barge-in would.
    const std::size_t buffered = largest_buffer("/proc/sys/net/ipv4/tcp_rmem") + largest_buffer("/proc/sys/net/ipv4/tcp_wmem");
    std::string padding;
    // One comment line is exactly 1024 bytes: 2 for ": ", 1021 dashes and the newline. The loop
    // below adds such lines until the padding is at least 1 MiB larger than both buffers together.
    // Comment lines yield no piece, so they leave the reply's text alone.
    const std::string comment = ": " + std::string(1021, '-') + "\n";
    while (padding.size() < buffered + (std::size_t{1} << 20)) padding += comment;
    HttpReply reply = raw_stream({"data: " + delta(" Partial ") + "\n", padding});
    // The flag is raised from the server's side just before "rest" goes out, so the client cannot
    // receive that piece with the flag still down. The shared pointer is captured by value, which
    // keeps the flag alive for as long as the reply holds this function.
    reply.chunks.push_back({.data = "data: " + delta("rest") + "\n", .before_send = [cancel] { cancel->store(true); }});
    script(server, {reply});
    // The padding takes a while under the sanitizers; the whole-body limit must not end the call first.
    auto client = llm::new_llm_client({.base_url = server.base_url() + "/v1/",
                                       .access_token = "sk-test",
                                       .model = "gpt-4.1",
                                       .timeouts = {.connect = 2000ms, .response_head = 1000ms, .body = 60000ms}});
    auto answer = llm::complete_chat(*client, two_messages(), 0.2f, 50, cancel);
    ASSERT_TRUE(answer) << answer.error().render();
    EXPECT_TRUE(answer->cancelled);
    // The partial text is trimmed like a whole one, so only `cancelled` tells the two apart.
    EXPECT_EQ(answer->text, "Partial");
}

// The blocking form adds no wrapping of its own: both the rendered text and the numeric code must
// come through as the streaming call reports them.
TEST(CompleteChat, FailuresPassUnchanged) {
    LoopbackServer server;
    script(server, {HttpReply::text(401, "Incorrect API key")});
    auto client = make_client(server);
    auto reply = llm::complete_chat(*client, two_messages(), 0.0f, 1200, nullptr);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().render(), "LLM HTTP 401: Incorrect API key");
    EXPECT_EQ(reply.error().code, 401);
}
