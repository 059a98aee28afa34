/*
 * Starts the program as a child process and checks it from outside, by exit code, standard error
 * text and answers over loopback HTTP. The tests that talk to it pass --test-loopback-info, wait
 * for that file, and read from it the port and the token that their requests carry in a header.
 * Each test keeps its children in a ProgramHome of its own, where standard error is looked up by
 * start number, counted from 1. Near the end, the tests that expect a child to survive poll it
 * with a zero wait.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/shell/loopback_transport.h"
#include "app/shell/tests/program_run.h"

namespace app::shell {
namespace {

using testing::ProgramHome;
using testing::wait_for_loopback;

TEST(Program, ASecondLaunchWithADeepLinkExitsZeroAndTheFirstInstanceTellsThePage) {
    // Both launches use this one home, which is how the second finds the first.
    ProgramHome home;
    auto info_file = home.dir / "loopback.json";
    auto first = home.start({"--test-loopback-info=" + info_file.string()});
    auto info = wait_for_loopback(info_file);
    ASSERT_TRUE(info) << home.stderr_of(1);

    // Guards received and connected, which the reader thread writes and the test thread reads.
    std::mutex mutex;
    std::condition_variable changed;
    std::string received;
    bool connected = false;
    httplib::Client events("127.0.0.1", info->port);
    events.set_read_timeout(60, 0);
    std::thread reader([&] {
        // Get blocks for as long as the stream is open, hence the separate thread. Returning false
        // from the receiver ends the request.
        events.Get("/events", {{loopback_token_header, info->token}}, [&](const char* data, size_t size) {
            std::lock_guard lock(mutex);
            received.append(data, size);
            connected = true;
            changed.notify_all();
            // The search covers all text so far, not just this chunk, because the event name may
            // be split between two chunks.
            return received.find("deep-link://new-url") == std::string::npos;
        });
    });
    {
        std::unique_lock lock(mutex);
        // The second launch has to wait until the stream has delivered something, or its event
        // could be sent before anyone listens.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return connected; }));
    }
    auto second = home.start({"quillstead://auth-callback?code=1"});
    EXPECT_EQ(second->wait(std::chrono::seconds(60)), 0) << home.stderr_of(2);
    {
        std::unique_lock lock(mutex);
        // The second process may exit before the event reaches this stream, so its exit code alone
        // is no signal to look.
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30),
                                     [&] { return received.find("deep-link://new-url") != std::string::npos; }));
        EXPECT_NE(received.find(R"(data: {"event":"deep-link://new-url","payload":["quillstead://auth-callback?code=1"]})"),
                  std::string::npos)
            << received;
    }
    // If the event never came, the reader is still blocked in Get; stopping the client lets join
    // return.
    events.stop();
    reader.join();
    EXPECT_FALSE(first->wait(std::chrono::milliseconds(0)));  // the first instance still runs
}

// Shell commands read their arguments as deeply as the command dispatcher does, and no deeper: a
// value nested 100,000 levels is refused with its text, and the program answers the next call.
TEST(Program, DeeplyNestedArgumentsAreRefusedAndTheProgramGoesOn) {
    ProgramHome home;
    auto info_file = home.dir / "loopback.json";
    auto run = home.start({"--test-loopback-info=" + info_file.string()});
    auto info = wait_for_loopback(info_file);
    ASSERT_TRUE(info) << home.stderr_of(1);
    httplib::Client client("127.0.0.1", info->port);
    client.set_read_timeout(60, 0);
    const httplib::Headers headers{{loopback_token_header, info->token}};

    std::string deep;
    // With two levels the finished text would be {"a":{"a":1}}. The full one is 600,001 bytes of
    // well-formed JSON, so depth is the one reason to refuse it.
    for (int i = 0; i < 100'000; ++i) deep += "{\"a\":";
    deep += "1";
    deep += std::string(100'000, '}');
    struct Row {
        std::string key;
        std::string body;
        std::string error;
    };
    const std::string refused = " could not read its arguments: recursion limit exceeded";
    // Some rows send the deep value as the whole body, others place it in one field of otherwise
    // ordinary arguments.
    const Row rows[] = {
        {"plugin:event|listen", deep, "The shell command plugin:event|listen" + refused},
        {"plugin:event|unlisten", deep, "The shell command plugin:event|unlisten" + refused},
        {"plugin:updater|check", deep, "The shell command plugin:updater|check" + refused},
        {"plugin:opener|open_url", R"({"url":"https://example.org","options":)" + deep + "}",
         "The shell command plugin:opener|open_url" + refused},
        // The test build's own controls follow the same rule.
        {"test:emit", R"({"event":"x","payload":)" + deep + "}", "test:emit" + refused},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        auto answer = client.Post("/invoke/" + row.key, headers, row.body, "application/json");
        // An empty result means no HTTP answer came at all, as when the program has died, so its
        // standard error is printed.
        ASSERT_TRUE(answer) << httplib::to_string(answer.error()) << "\n" << home.stderr_of(1);
        EXPECT_EQ(answer->status, 400);
        // The error arrives as a JSON string. Parsing without exceptions turns a malformed body
        // into a discarded value, which fails the comparison instead of throwing.
        EXPECT_EQ(nlohmann::json::parse(answer->body, nullptr, false), row.error);
    }
    // A program command refuses such arguments itself, and the test build's record of the call stays writable.
    auto command = client.Post("/invoke/device_info", headers, R"({"candidateId":"deep-json-test","x":)" + deep + "}",
                               "application/json");
    ASSERT_TRUE(command) << httplib::to_string(command.error()) << "\n" << home.stderr_of(1);
    // The message names candidateId although the depth sits in x: the arguments are parsed as a
    // whole before the field can be read.
    EXPECT_EQ(nlohmann::json::parse(command->body, nullptr, false),
              "invalid args `candidateId` for command `device_info`: recursion limit exceeded");
    auto calls = client.Post("/invoke/test:calls", headers, R"({"arguments":true})", "application/json");
    ASSERT_TRUE(calls) << httplib::to_string(calls.error()) << "\n" << home.stderr_of(1);
    EXPECT_EQ(calls->status, 200);
    // The record holds null where the refused arguments would stand, so it can still be written
    // out as JSON.
    EXPECT_NE(calls->body.find(R"("args":null)"), std::string::npos) << calls->body;

    // The same command with the same candidateId but no deep field succeeds, which ties the
    // refusal to the depth.
    auto identity = client.Post("/invoke/device_info", headers, R"({"candidateId":"deep-json-test"})", "application/json");
    ASSERT_TRUE(identity) << httplib::to_string(identity.error()) << "\n" << home.stderr_of(1);
    EXPECT_EQ(identity->status, 200);
    EXPECT_EQ(nlohmann::json::parse(identity->body, nullptr, false).value("app_version", ""), "0.1.77") << identity->body;
    EXPECT_FALSE(run->wait(std::chrono::milliseconds(0)));  // still running
}

// The updater key given in the environment is refused during set-up, so the program must end by
// itself with code 101.
TEST(Program, AFailingUpdaterRegistrationEndsStartUpWithTheSetupText) {
    ProgramHome home;
    auto run = home.start({}, {"BRINDLEMOOR_TEST_UPDATE_PUBKEY=bm90IGEga2V5"});
    EXPECT_EQ(run->wait(std::chrono::seconds(60)), 101);
    EXPECT_NE(home.stderr_of(1).find("Failed to setup app: error encountered during setup hook: The updater's public key "
                                     "is not valid."),
              std::string::npos)
        << home.stderr_of(1);
}

}  // namespace
}  // namespace app::shell
