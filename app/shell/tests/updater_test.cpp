/*
 * Checks signature verification by itself and then the updater built on it, using freshly made
 * keys and a loopback HTTP server. The base fixture makes two key pairs and a package file; the
 * derived one serves a manifest and the same package bytes, and points the updater's configuration
 * at that server. Control runs from `make_updater`, which validates the configuration, through
 * `check`, which asks for a newer version, to `download_and_install`, which verifies before
 * anything reaches the install path.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <nlohmann/json.hpp>

#include "app/shell/facilities.h"
#include "app/shell/minisign.h"
#include "app/shell/tests/minisign_keys.h"
#include "testsupport/testsupport.h"

namespace app::shell {
namespace {

using testing::base64;
using testing::MinisignKeys;


class Minisign : public ::testing::Test {
protected:
    void SetUp() override {
        // `sodium_init` returns 1 when the library is already initialised, so any value from zero
        // up is a success and the fixture can be set up repeatedly in one process.
        ASSERT_GE(sodium_init(), 0);
        keys = MinisignKeys::make(dir / "keys");
        other = MinisignKeys::make(dir / "other");
        // Stops the test early if no key pair could be made, since everything after it needs one.
        ASSERT_FALSE(keys.public_file.empty());
        testsupport::write_text_file(package, "the new program\n");
    }
    // Must stay declared before `package`, and before the derived fixture's `install_path`:
    // members are initialised in order and both paths are built from it.
    testsupport::TempDir dir;
    MinisignKeys keys, other;
    std::filesystem::path package = dir / "package.bin";
};

TEST_F(Minisign, VerifiesPrehashedAndLegacySignaturesAndRefusesEveryTamperedPart) {
    auto key = parse_minisign_public_key(keys.public_text());
    ASSERT_TRUE(key) << key.error().render();
    std::string sig = keys.sign(package);
    std::string legacy = keys.sign(package, true);
    EXPECT_TRUE(verify_minisign(*key, "the new program\n", sig));
    EXPECT_TRUE(verify_minisign(*key, "the new program\n", legacy));

    std::string trusted_changed = sig;
    // The search text is 18 characters long with its newline, so the replacement starts at the
    // comment's own text. The newline matters because the file's first line, `untrusted comment:
    // `, also contains `trusted comment: `. The signature over the file stays intact, so only the
    // check of the comment can fail.
    trusted_changed.replace(trusted_changed.find("\ntrusted comment: ") + 18, 9, "TIMESTAMP");
    struct Case {
        const char* name;
        std::string message;
        std::string signature;
        std::string error;
    };
    // Each case has its own error text, so a refusal for the wrong reason is caught as well.
    const std::vector<Case> cases = {
        {"changed file", "the new program!\n", sig, "The signature does not match the file."},
        {"changed trusted comment", "the new program\n", trusted_changed,
         "The signature's trusted comment does not match."},
        {"another key", "the new program\n", other.sign(package), "The signature was made with another key."},
        {"not a signature", "the new program\n", "hello", "The signature is not a minisign signature."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto verified = verify_minisign(*key, c.message, c.signature);
        ASSERT_FALSE(verified);
        EXPECT_EQ(verified.error().message, c.error);
    }
}

TEST_F(Minisign, PublicKeysParseFromTheFileOrTheKeyLineOnly) {
    std::string text = keys.public_text();
    EXPECT_TRUE(parse_minisign_public_key(text));
    // Cutting after the first newline drops the comment line and leaves the key line alone.
    EXPECT_TRUE(parse_minisign_public_key(text.substr(text.find('\n') + 1)));
    // `AAAA` is valid base64 but decodes to three bytes, too few for a key.
    EXPECT_FALSE(parse_minisign_public_key("untrusted comment: x\nAAAA\n"));
    EXPECT_FALSE(parse_minisign_public_key(""));
}

class UpdaterTest : public Minisign {
protected:
    AppConfig config(const std::string& pubkey_file_text) {
        AppConfig c;
        c.version = "0.1.77";
        c.updater.endpoint = server.base_url() + "/api/updates";
        // The configuration carries the whole key file, comment line included, in base64.
        // `config("not a key")` therefore decodes well and fails only as a key.
        c.updater.pubkey = base64(pubkey_file_text);
        c.updater.install_path = install_path;
        return c;
    }
    // The manifest is built now and captured by value, so the handler does not depend on the
    // arguments' lifetime. The package body matches the file the base fixture signs, whatever
    // version is offered.
    void offer(const std::string& version, const std::string& signature_file) {
        server.route("GET", "/api/updates", [m = testing::update_manifest(version, server.base_url() + "/pkg", signature_file)](
                                                const testsupport::HttpRequest&) {
            return testsupport::HttpReply::json(200, m);
        });
        server.route("GET", "/pkg", [](const testsupport::HttpRequest&) {
            return testsupport::HttpReply::text(200, "the new program\n", "application/octet-stream");
        });
    }
    testsupport::LoopbackServer server;
    // Not created here, so its existence after a test shows that something was installed.
    std::filesystem::path install_path = dir / "installed" ;
};

// Having no update is a success holding an empty optional, not an error, hence the two checks on
// each answer.
TEST_F(UpdaterTest, NoContentOrNoNewerVersionMeansNoUpdate) {
    auto updater = make_updater(config(keys.public_text()));
    ASSERT_TRUE(updater) << updater.error().render();
    server.route("GET", "/api/updates", [](const testsupport::HttpRequest&) { return testsupport::HttpReply::text(204, ""); });
    auto none = (*updater)->check(15000);
    ASSERT_TRUE(none) << none.error().render();
    EXPECT_FALSE(*none);
    // Properly signed, but equal to the running 0.1.77 and so not newer.
    offer("0.1.77", keys.sign(package));
    none = (*updater)->check(15000);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    // Every request names the running version.
    for (const auto& request : server.requests()) EXPECT_EQ(request.header("User-Agent"), "Brindlemoor/0.1.77");
}

TEST_F(UpdaterTest, ASignedUpdateIsDownloadedWithProgressAndInstalled) {
    auto updater = make_updater(config(keys.public_text()));
    ASSERT_TRUE(updater);
    offer("0.1.78", keys.sign(package));
    auto found = (*updater)->check(15000);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->version, "0.1.78");
    EXPECT_EQ((*found)->notes, "Fixes");
    std::vector<std::string> events;
    std::optional<std::uint64_t> length;
    ASSERT_TRUE((*updater)->download_and_install(**found, [&](const UpdateProgress& p) {
        events.push_back(p.event);
        if (p.event == "Started") length = p.content_length;
    }));
    // The number of `Progress` events may vary with how the body arrives, so only the first two
    // events and the last are fixed.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), "Started");
    EXPECT_EQ(events[1], "Progress");
    EXPECT_EQ(events.back(), "Finished");
    // `the new program` is 15 characters, and its newline makes 16.
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(base::read_file(install_path).value_or(""), "the new program\n");
}

// `check` still reports this update; the wrong key comes to light only in `download_and_install`,
// which must leave the install path untouched.
TEST_F(UpdaterTest, AnUpdateSignedWithAnotherKeyInstallsNothing) {
    auto updater = make_updater(config(keys.public_text()));
    ASSERT_TRUE(updater);
    offer("0.1.78", other.sign(package));
    auto found = (*updater)->check(15000);
    ASSERT_TRUE(found && *found);
    auto installed = (*updater)->download_and_install(**found, [](const UpdateProgress&) {});
    ASSERT_FALSE(installed);
    // `render` joins the message and its cause with a colon, which follows the message's own full
    // stop.
    EXPECT_EQ(installed.error().render(), "The update's signature is not valid.: The signature was made with another key.");
    EXPECT_FALSE(std::filesystem::exists(install_path));
}

TEST_F(UpdaterTest, RegistrationRefusesAPlainHttpEndpointElsewhereAndABrokenKey) {
    auto c = config(keys.public_text());
    c.updater.endpoint = "http://updates.example.org/api/updates";
    auto refused = make_updater(c);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "The update endpoint http://updates.example.org/api/updates is not an https address.");
    // Starts from a fresh configuration so that the endpoint is acceptable again and the key is
    // the only thing wrong.
    c = config("not a key");
    refused = make_updater(c);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "The updater's public key is not valid.");
}

}  // namespace
}  // namespace app::shell
