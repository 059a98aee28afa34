// The sign-in session's three commands: only the client library's own key names reach the
// credential store, each as its own entry of service "quillstead"; the API key's entry stays out of
// reach; store failures answer a text that never holds the secret.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/dispatch/tests/harness.h"

namespace app::testing {
namespace {

using nlohmann::json;

// Sends the three session commands through the dispatch harness and checks their effect in its
// credentials store. The write, read and remove helpers build the arguments with the JSON library,
// so quotes, line breaks and NUL bytes in keys and values arrive intact. The stored helper asks
// the store directly, past the commands, to show what was really kept and under which name.
class SessionSecretTest : public DispatchTest {
protected:
    std::string write(const std::string& key, const std::string& value) {
        return reply("write_session_secret", json{{"key", key}, {"value", value}}.dump());
    }
    std::string read(const std::string& key) { return reply("read_session_secret", json{{"key", key}}.dump()); }
    std::string remove(const std::string& key) { return reply("remove_session_secret", json{{"key", key}}.dump()); }
    std::optional<std::string> stored(const std::string& user) { return credentials.get_secret("quillstead", user).value(); }
};

TEST_F(SessionSecretTest, TheClientsKeysRoundTripThroughTheStoreEachUnderItsOwnName) {
    // A session as the client library writes it: JSON text with quotes, a line break and non-ASCII.
    const std::string session = R"({"access_token":"eyJ.a.b","refresh_token":"r-1","user":{"name":"Zoë \"Z\"\nL"}})";
    // The fixed names and the per-flow names, whose middle part is an id. Ids of 32 and of 8
    // characters pass, and letters, digits, underscore and hyphen may appear in them.
    for (const std::string key : {"quillstead.auth", "quillstead.auth-user", "quillstead.auth-code-verifier",
                                  "quillstead.auth-flows-code-verifier",
                                  "quillstead.auth-flow-0123456789abcdef0123456789abcdef-code-verifier",
                                  "quillstead.auth-flow-Ab_-1234-code-verifier"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(read(key), "null");
        EXPECT_EQ(write(key, session), "null");
        EXPECT_EQ(stored(key), session);
        EXPECT_EQ(json::parse(read(key)), session);
        // A second write under the same key replaces the first value.
        EXPECT_EQ(write(key, "second"), "null");
        EXPECT_EQ(json::parse(read(key)), "second");
        EXPECT_EQ(remove(key), "null");
        EXPECT_EQ(read(key), "null");
        EXPECT_EQ(stored(key), std::nullopt);
        // Removing what is not there is no failure.
        EXPECT_EQ(remove(key), "null");
    }
}

TEST_F(SessionSecretTest, AnyOtherNameIsRefusedAndTheApiKeyStaysOutOfReach) {
    // Saved under the same service, so only the check of the key name keeps the commands away from
    // it.
    ASSERT_TRUE(credentials.set_secret("quillstead", "openai", "sk-saved"));
    const std::string refused = "error: Only the sign-in session is kept this way.";
    // Near misses of the permitted names: other case, a trailing blank, an added letter, and flow
    // ids that are missing, empty, 5 or 65 characters long, or hold dots and slashes. The last key
    // passes its length of 17 so that the NUL and the x stay in it. Without the length it would
    // end at the NUL and be the permitted quillstead.auth.
    const std::vector<std::string> keys = {"openai", "", "quillstead", "quillstead.auth ", "QUILLSTEAD.AUTH", "quillstead.authx",
                                  "quillstead.auth-users", "quillstead.auth-flow-short-code-verifier",
                                  "quillstead.auth-flow--code-verifier", "quillstead.auth-flow-code-verifier",
                                  "quillstead.auth-flow-../../openai/x-code-verifier",
                                  "quillstead.auth-flow-" + std::string(65, 'a') + "-code-verifier",
                                  std::string("quillstead.auth\0x", 17)};
    for (const std::string& key : keys) {
        // Dumped as JSON so that a NUL or a trailing blank shows in the trace.
        SCOPED_TRACE(json(key).dump());
        EXPECT_EQ(read(key), refused);
        EXPECT_EQ(write(key, "taken over"), refused);
        EXPECT_EQ(remove(key), refused);
    }
    EXPECT_EQ(stored("openai"), "sk-saved");
    EXPECT_EQ(stored("quillstead.auth-flow-short-code-verifier"), std::nullopt);
}

TEST_F(SessionSecretTest, AStoreThatFailsAnswersItsReasonWithoutTheSecret) {
    credentials.fail_set = "the keyring is locked";
    // Comparing the whole text also proves that the value sent is not in it.
    EXPECT_EQ(write("quillstead.auth", "refresh-token-secret"),
              "error: Could not keep the sign-in session in the secure credential store: the keyring is locked");
    credentials.fail_set.reset();
    credentials.fail_get = "no session bus";
    EXPECT_EQ(read("quillstead.auth"),
              "error: Could not read the sign-in session from the secure credential store: no session bus");
}

TEST_F(SessionSecretTest, AnOversizedValueIsRefusedAndNothingIsStored) {
    // 1 << 20 is 1048576 bytes, and a value of exactly that size is still kept. One byte more is
    // refused, and the earlier value stays in place, neither cut nor cleared.
    const std::string at_limit(1 << 20, 's');
    EXPECT_EQ(write("quillstead.auth", at_limit), "null");
    EXPECT_EQ(write("quillstead.auth", at_limit + "s"), "error: The sign-in session is too large to keep.");
    EXPECT_EQ(stored("quillstead.auth"), at_limit);
}

}  // namespace
}  // namespace app::testing
