// The API key entry over an in-memory store, and the device identity over a real data folder.
#include "app/dispatch/tests/harness.h"
#include "base/files.h"

namespace app::testing {
namespace {

// Reads the store directly, without load_api_key, so its fallback to the environment cannot hide a
// save that did not happen. An empty optional means that nothing is stored.
std::optional<std::string> stored_key(MemoryCredentialStore& store) {
    return store.get_secret("quillstead", "openai").value();
}

TEST(ApiKey, SavedTrimmedAndReadBack) {
    MemoryCredentialStore store;
    ASSERT_TRUE(save_api_key_to_store(store, "  sk-test \t\n"));
    EXPECT_EQ(stored_key(store), "sk-test");
    EXPECT_EQ(load_api_key(store, std::nullopt), "sk-test");

    // U+3000 is a space outside ASCII, so the blank check has to know Unicode white space. The
    // check after it shows that a refused save leaves the earlier key in place.
    auto blank = save_api_key_to_store(store, " \u3000\t ");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().render(), "Enter an API key first.");
    EXPECT_EQ(stored_key(store), "sk-test");
}

TEST(ApiKey, StoreFailuresAnswerTheirFramedTexts) {
    struct Row {
        const char* name;
        // Each value switches on one fault in the in-memory store; an empty one leaves that step
        // working.
        std::optional<std::string> fail_set, fail_get, read_back;
        const char* error;
    };
    // A save writes the key, reads it back and compares the two, and each row breaks one of these
    // steps. The texts differ so that the user can tell a refused write from one that was accepted
    // but could not be confirmed.
    const Row rows[] = {
        {"no keyring", "no Secret Service on the bus", {}, {},
         "Could not save the API key to the secure credential store: no Secret Service on the bus"},
        {"read fails", {}, "locked", {},
         "The secure credential store accepted the save but could not read the key back: locked"},
        {"another key", {}, {}, "sk-other",
         "The secure credential store returned a different saved key. Enter it again and retry."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MemoryCredentialStore store;
        store.fail_set = row.fail_set;
        store.fail_get = row.fail_get;
        store.read_back_instead = row.read_back;
        auto saved = save_api_key_to_store(store, "sk-new");
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().render(), row.error);
    }
}

TEST(ApiKey, LoadPrefersTheStoreThenTheEnvironment) {
    struct Row {
        const char* name;
        std::optional<std::string> stored;
        std::optional<std::string> environment;
        bool store_fails;
        const char* key;
    };
    // A stored key wins only if it can be read and is not blank. Otherwise the environment is
    // tried, and its value must be valid UTF-8, which the byte 0xFF never is. When nothing usable
    // is left the result is an empty string, not an error.
    const Row rows[] = {
        {"store wins", "sk-store", "sk-env", false, "sk-store"},
        {"environment trimmed", {}, "  sk-env  ", false, "sk-env"},
        {"blank stored secret falls back", "   ", "sk-env", false, "sk-env"},
        {"blank environment", {}, "   ", false, ""},
        {"environment not UTF-8", {}, "sk-\xff", false, ""},
        {"nothing anywhere", {}, {}, false, ""},
        {"store unreadable", "sk-store", "sk-env", true, "sk-env"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MemoryCredentialStore store;
        if (row.stored) {
            // Writes straight to the store, because save_api_key_to_store would refuse the blank
            // secret that one row needs.
            ASSERT_TRUE(store.set_secret("quillstead", "openai", *row.stored));
        }
        if (row.store_fails) store.fail_get = "locked";
        EXPECT_EQ(load_api_key(store, row.environment), row.key);
    }
}

TEST_F(DispatchTest, AForgottenEnvironmentKeyNoLongerCounts) {
    // The key is kept with its spaces and trimmed only on loading. Nothing is stored in this test,
    // so after forget() there is no other source and the result is empty.
    handle.environment_key.keep(" sk-env ");
    EXPECT_EQ(load_api_key(credentials, handle.environment_api_key()), "sk-env");
    handle.environment_key.forget();
    EXPECT_EQ(load_api_key(credentials, handle.environment_api_key()), "");
}

TEST_F(DispatchTest, SaveApiKeyCommandUsesTheStore) {
    // Success answers a JSON null and does not send the key back.
    EXPECT_EQ(reply("save_api_key", R"({"apiKey":" sk-1 "})"), "null");
    EXPECT_EQ(stored_key(credentials), "sk-1");
    EXPECT_EQ(reply("save_api_key", R"({"apiKey":"  "})"), "error: Enter an API key first.");
}

// Each test gets its own folder path below a temporary directory. The folder itself is not created
// here, so a test that writes no file first also covers a first start.
class IdentityTest : public ::testing::Test {
protected:
    base::Result<DeviceIdentity> load(std::string_view candidate) {
        return load_device_identity(folder, candidate, environment);
    }
    std::filesystem::path id_file() const { return folder / "device-id.txt"; }
    // Puts an id on disk before the code under test runs. A failed ASSERT_TRUE in a helper only
    // leaves the helper, so the calling test carries on.
    void write_id_file(std::string_view text) {
        std::filesystem::create_directories(folder);
        ASSERT_TRUE(base::write_file_atomically(folder / "id.tmp", text, id_file()));
    }

    // Must stay above folder, whose initializer uses it: members are initialized in the order they
    // are declared.
    testsupport::TempDir temp;
    std::filesystem::path folder = temp.path() / "share" / "com.quillstead.app";
    ProcessEnvironment environment;
};

TEST_F(IdentityTest, CandidatesAreCheckedFirst) {
    // With a good id already on disk, a valid candidate answers the kept one, while an invalid
    // candidate still fails. The check therefore does not depend on whether the candidate would be
    // used.
    write_id_file("kept-id-123");
    struct Row {
        std::string candidate;
        bool valid;
    };
    // Lengths from 8 to 128 are valid, with ASCII letters, digits, "-" and "_" accepted. The
    // literal with the accented letter is split because "e" and "f" are hex digits and would
    // otherwise be read as part of the \xA9 escape.
    const Row rows[] = {
        {std::string(7, 'a'), false},       {std::string(8, 'a'), true},   {std::string(128, 'Z'), true},
        {std::string(129, 'Z'), false},     {"abcd.efgh", false},          {"abcd efgh", false},
        {"abcd\xC3\xA9" "efgh", false},     {"Ab-_09zz", true},            {"", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.candidate);
        auto identity = load(row.candidate);
        if (row.valid) {
            ASSERT_TRUE(identity) << identity.error().render();
            EXPECT_EQ(identity->device_id, "kept-id-123");
        } else {
            ASSERT_FALSE(identity);
            EXPECT_EQ(identity.error().render(), "Invalid device identity");
        }
    }
}

TEST_F(IdentityTest, TheFirstCandidateIsKeptAcrossCalls) {
    auto first = load("first-candidate");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->device_id, "first-candidate");
    EXPECT_EQ(base::read_file(id_file()).value(), "first-candidate");
    EXPECT_EQ(load("second-candidate")->device_id, "first-candidate");
    EXPECT_EQ(first->os, "Linux");
    EXPECT_EQ(first->app_version, "0.1.77");
    // Nothing but the id file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
}

TEST_F(IdentityTest, AValidFileIsKeptAsItIsAndAnInvalidOneReplaced) {
    write_id_file("stored-id-42\n");
    EXPECT_EQ(load("new-candidate")->device_id, "stored-id-42");
    // The newline is ignored when the id is read, but the file is not rewritten to remove it.
    EXPECT_EQ(base::read_file(id_file()).value(), "stored-id-42\n");

    // Three characters are below the minimum of 8, so the stored text is treated as no id and the
    // candidate takes its place.
    write_id_file("abc");
    EXPECT_EQ(load("new-candidate")->device_id, "new-candidate");
    EXPECT_EQ(base::read_file(id_file()).value(), "new-candidate");
}

TEST_F(IdentityTest, FolderErrorsAnswerTheirText) {
    // A file where the folder should be.
    std::filesystem::create_directories(temp.path() / "share");
    // An ordinary file now occupies the folder's path, so no id file can be created below it.
    ASSERT_TRUE(base::write_file_atomically(temp.path() / "x.tmp", "", folder));
    auto identity = load("valid-candidate");
    ASSERT_FALSE(identity);
    EXPECT_FALSE(identity.error().render().empty());
    // Passes an already failed folder lookup; its text must come through unchanged.
    auto unresolved = load_device_identity(base::fail("Could not find the application data folder"),
                                           "valid-candidate", environment);
    ASSERT_FALSE(unresolved);
    EXPECT_EQ(unresolved.error().render(), "Could not find the application data folder");
}

TEST(DeviceName, FollowsTheLookupOrder) {
    std::string cyrillic;
    // The letter takes two bytes, so 150 of them make 300 bytes. The limit of 100 characters keeps
    // 200 bytes, which is why the expected value is substr(0, 200).
    for (int i = 0; i < 150; ++i) cyrillic += "\xD0\x96";  // Ж
    struct Row {
        const char* name;
        std::optional<std::string> computer, host;
        std::string expected;
    };
    // The computer name comes first, then the host name, then a fixed text. Blank or badly encoded
    // names are passed over, but spaces around a usable name are kept.
    const Row rows[] = {
        {"computer name", "desk", "host", "desk"},
        {"host name", {}, "host", "host"},
        {"blank computer name", "  ", {}, "Linux computer"},
        {"blank computer name, host set", " \t", "host", "host"},
        {"not UTF-8", "desk\xff", "host", "host"},
        {"kept as set", " desk ", {}, " desk "},
        {"first 100 scalars", cyrillic, {}, cyrillic.substr(0, 200)},
        {"nothing", {}, {}, "Linux computer"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ProcessEnvironment environment;
        environment.computer_name = row.computer;
        environment.host_name = row.host;
        EXPECT_EQ(device_name(environment), row.expected);
    }
}

TEST(DataFolder, ComesFromXdgDataHomeOrHome) {
    ProcessEnvironment environment;
    environment.home = "/home/learner";
    EXPECT_EQ(resolve_data_folder(environment).value(), "/home/learner/.local/share/com.quillstead.app");
    // A relative path in this variable is ignored, so the folder below home is still the answer.
    environment.xdg_data_home = "relative/data";
    EXPECT_EQ(resolve_data_folder(environment).value(), "/home/learner/.local/share/com.quillstead.app");
    environment.xdg_data_home = "/data";
    EXPECT_EQ(resolve_data_folder(environment).value(), "/data/com.quillstead.app");
    // With neither variable set there is no base to build on, and the result is an error, not a
    // relative path.
    EXPECT_FALSE(resolve_data_folder(ProcessEnvironment{}));
}

TEST_F(DispatchTest, DeviceInfoAnswersTheIdentityRecord) {
    // The quotes in the name check that the answer is properly escaped JSON.
    handle.environment.computer_name = "Study \"desk\"";
    const std::string answer = reply("device_info", R"({"candidateId":"abcdefgh"})");
    EXPECT_EQ(answer, R"({"device_id":"abcdefgh","name":"Study \"desk\"","os":"Linux","app_version":"0.1.77"})");
    EXPECT_EQ(reply("device_info", R"({"candidateId":"short"})"), "error: Invalid device identity");
}

}  // namespace
}  // namespace app::testing
