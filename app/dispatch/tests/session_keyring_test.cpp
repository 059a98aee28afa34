// The sign-in session through the real desktop keyring, beside the API key. Runs only inside
// with_private_keyring.sh (a private session bus and a throwaway keyring), or with a bus address that
// leads nowhere for the refusing keyring.
#include <cstdlib>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/dispatch/dispatch.h"
#include "app/dispatch/testing.h"
#include "testsupport/testsupport.h"

namespace app {
namespace {

using nlohmann::json;

// Sends the session commands through a Dispatcher whose credential store comes from
// make_libsecret_store, so the desktop keyring itself answers. The environment decides which test
// does its work: the round trip needs BRINDLEMOOR_PRIVATE_KEYRING set and BRINDLEMOOR_NO_KEYRING
// unset, and the refusal test needs the latter set. With neither variable both tests skip.
class SessionKeyring : public ::testing::Test {
protected:
    std::string reply(std::string name, const json& args) {
        // The callback shares ownership of the promise, so it stays valid wherever the answer is
        // given. get() below blocks until then, which makes the call synchronous.
        auto promise = std::make_shared<std::promise<Answer>>();
        auto answered = promise->get_future();
        dispatcher.dispatch(Invocation{std::move(name), PayloadKind::Json, args.dump(),
                                       [promise](Answer answer) { promise->set_value(std::move(answer)); }});
        Answer answer = answered.get();
        return answer.ok ? answer.body : "error: " + answer.body;
    }

    testsupport::TempDir temp;
    AppState state;
    ModelsState models;
    RecordingEventSink events;
    std::unique_ptr<CredentialStore> keyring = make_libsecret_store();
    // Members are initialised in declaration order, so everything the handle is built from must
    // stand above it, and the dispatcher below it.
    AppHandle handle{state, models, events, *keyring, {}, temp.path() / "data"};
    Dispatcher dispatcher{handle};
};

TEST_F(SessionKeyring, TheSessionRoundTripsBesideTheApiKey) {
    if (std::getenv("BRINDLEMOOR_PRIVATE_KEYRING") == nullptr || std::getenv("BRINDLEMOOR_NO_KEYRING") != nullptr)
        GTEST_SKIP() << "needs the private keyring of with_private_keyring.sh";
    ASSERT_TRUE(save_api_key_to_store(*keyring, "sk-beside"));
    const std::string session = R"({"access_token":"a.b.c","refresh_token":"r"})";
    EXPECT_EQ(reply("write_session_secret", {{"key", "quillstead.auth"}, {"value", session}}), "null");
    // The value comes back as a JSON string with its quotes escaped. One parse restores the
    // session text itself.
    EXPECT_EQ(json::parse(reply("read_session_secret", {{"key", "quillstead.auth"}})), session);
    EXPECT_EQ(reply("read_session_secret", {{"key", "quillstead.auth-code-verifier"}}), "null");
    EXPECT_EQ(load_api_key(*keyring, std::nullopt), "sk-beside");

    EXPECT_EQ(reply("remove_session_secret", {{"key", "quillstead.auth"}}), "null");
    EXPECT_EQ(reply("read_session_secret", {{"key", "quillstead.auth"}}), "null");
    // The key saved at the start has outlived both the write and the removal of the session.
    EXPECT_EQ(load_api_key(*keyring, std::nullopt), "sk-beside");
}

TEST_F(SessionKeyring, WithoutAKeyringEachCommandAnswersWhyAndNeverTheSecret) {
    if (std::getenv("BRINDLEMOOR_NO_KEYRING") == nullptr) GTEST_SKIP() << "needs a bus address that leads nowhere";
    const std::string written = reply("write_session_secret", {{"key", "quillstead.auth"}, {"value", "refresh-secret"}});
    // rfind with position 0 tests for a prefix. The keyring's own reason follows the colon and is
    // not compared.
    EXPECT_EQ(written.rfind("error: Could not keep the sign-in session in the secure credential store: ", 0), 0u) << written;
    EXPECT_EQ(written.find("refresh-secret"), std::string::npos);
    const std::string read = reply("read_session_secret", {{"key", "quillstead.auth"}});
    EXPECT_EQ(read.rfind("error: Could not read the sign-in session from the secure credential store: ", 0), 0u) << read;
}

}  // namespace
}  // namespace app
