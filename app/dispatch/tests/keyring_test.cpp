// The API key through the real desktop keyring. Runs only inside with_private_keyring.sh, which
// gives it a private session bus and a throwaway keyring.
#include <cstdlib>

#include <gtest/gtest.h>

#include "app/dispatch/dispatch.h"

namespace app {
namespace {

class KeyringTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("BRINDLEMOOR_PRIVATE_KEYRING") == nullptr || std::getenv("BRINDLEMOOR_NO_KEYRING") != nullptr)
            GTEST_SKIP() << "needs the private keyring of with_private_keyring.sh";
    }
};

TEST_F(KeyringTest, AKeyRoundTripsThroughLibsecret) {
    auto store = make_libsecret_store();
    ASSERT_TRUE(store->delete_secret("quillstead", "openai"));  // nothing there counts as removed
    EXPECT_EQ(load_api_key(*store, std::string("sk-env")), "sk-env");

    auto saved = save_api_key_to_store(*store, "  sk-keyring-1  ");
    ASSERT_TRUE(saved) << saved.error().render();
    EXPECT_EQ(store->get_secret("quillstead", "openai").value(), "sk-keyring-1");
    EXPECT_EQ(load_api_key(*store, std::string("sk-env")), "sk-keyring-1");

    // A second save replaces the first.
    ASSERT_TRUE(save_api_key_to_store(*store, "sk-keyring-2"));
    EXPECT_EQ(load_api_key(*store, std::nullopt), "sk-keyring-2");

    ASSERT_TRUE(store->delete_secret("quillstead", "openai"));
    EXPECT_EQ(store->get_secret("quillstead", "openai").value(), std::nullopt);
    EXPECT_EQ(load_api_key(*store, std::nullopt), "");
}

// Run by its own ctest entry with a session bus address that leads nowhere.
TEST(NoKeyring, SavingAnswersTheStoreTextWithTheReason) {
    if (std::getenv("BRINDLEMOOR_NO_KEYRING") == nullptr) GTEST_SKIP() << "needs a bus address that leads nowhere";
    auto store = make_libsecret_store();
    auto saved = save_api_key_to_store(*store, "sk-nowhere");
    ASSERT_FALSE(saved);
    const std::string text = saved.error().render();
    const std::string frame = "Could not save the API key to the secure credential store: ";
    EXPECT_EQ(text.rfind(frame, 0), 0u) << text;
    EXPECT_GT(text.size(), frame.size());
    EXPECT_EQ(text.find("sk-nowhere"), std::string::npos);
    EXPECT_EQ(load_api_key(*store, std::string(" sk-env ")), "sk-env");
}

}  // namespace
}  // namespace app
