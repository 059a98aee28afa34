/*
 * Pins the configuration values that the program ships with and the context handed to the shell.
 * Most Configuration tests take a new Context from built() and compare its fields with literals,
 * so a deliberate change of a setting needs the same change here. The ShellContext tests go one
 * level further: they resolve paths, read the policy header and send a command through the router.
 */
#include <openssl/evp.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/context/context.h"
#include "base/files.h"

using namespace app::context;

namespace {

// Builds a new Context from the embedded table and scripts with default options on each call, so a
// test may take parts out of it without affecting another.
Context built() {
    auto context = build_context(embedded_ui_table(), embedded_bridge_scripts());
    EXPECT_TRUE(context) << context.error().render();
    return std::move(*context);
}

// Decodes padded base64 and returns an empty string on malformed input, which the callers notice
// through their size checks.
std::string base64_decode(const std::string& text) {
    std::string out(text.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return "";
    // EVP_DecodeBlock yields three bytes per four characters and counts padding as zero bytes. For
    // "TWE=" it returns 3, and taking off one for the padding leaves the two bytes "Ma".
    size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    out.resize(static_cast<size_t>(n) - padding);
    return out;
}

}  // namespace

TEST(Configuration, IdentityAndPackage) {
    Config c = built().config;
    EXPECT_EQ(c.product_name, "Brindlemoor");
    EXPECT_EQ(c.version.text(), "0.1.77");
    EXPECT_EQ(c.version.major, 0u);
    EXPECT_EQ(c.version.minor, 1u);
    EXPECT_EQ(c.version.patch, 77u);
    EXPECT_EQ(c.identifier, "com.quillstead.app");
    EXPECT_EQ(c.package.product_name, "Brindlemoor");
    EXPECT_EQ(c.package.version.text(), "0.1.77");
    EXPECT_EQ(c.package.authors, "");
    EXPECT_EQ(c.package.description, "");
    EXPECT_EQ(c.package.package_name, "quillstead-app");
    EXPECT_EQ(c.frontend_dist, "../ui");
    EXPECT_EQ(c.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                 "icons/icon.icns", "icons/icon.ico"}));
}

TEST(Configuration, OneMainWindowWithItsSizesAndNoShellDragAndDrop) {
    Config c = built().config;
    ASSERT_EQ(c.windows.size(), 1u);
    // A reference into c, which is why the Config is kept in a local variable rather than read
    // from a temporary.
    const WindowConfig& w = c.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Brindlemoor");
    EXPECT_EQ(w.width, 1080);
    EXPECT_EQ(w.height, 760);
    EXPECT_EQ(w.min_width, 820);
    EXPECT_EQ(w.min_height, 620);
    EXPECT_FALSE(w.drag_drop_enabled);
}

TEST(Configuration, PluginSettingsInTheirOrder) {
    Config c = built().config;
    // ordered_json keeps the keys as they appear in the text. The plain json type would sort them,
    // and the order checks below would then pass for any order.
    auto plugins = nlohmann::ordered_json::parse(plugin_settings_json(c));
    std::vector<std::string> order;
    for (auto& [key, value] : plugins.items()) order.push_back(key);
    EXPECT_EQ(order, (std::vector<std::string>{"deep-link", "updater"}));
    EXPECT_EQ(plugins["deep-link"]["desktop"]["schemes"], nlohmann::ordered_json({"quillstead"}));

    std::vector<std::string> updater_order;
    for (auto& [key, value] : plugins["updater"].items()) updater_order.push_back(key);
    EXPECT_EQ(updater_order, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
    ASSERT_EQ(plugins["updater"]["endpoints"].size(), 1u);
    // Only the scheme and the path ending are fixed, so the host can change without touching this
    // test. The address must carry neither a query nor braces.
    std::string endpoint = plugins["updater"]["endpoints"][0];
    EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
    EXPECT_TRUE(endpoint.ends_with("/api/updates")) << endpoint;
    EXPECT_EQ(endpoint.find_first_of("?{}"), std::string::npos) << endpoint;
    EXPECT_EQ(plugins["updater"]["windows"]["installMode"], "passive");
}

// The setting is base64 around a whole key file, whose second line is base64 again, so the test
// decodes twice.
TEST(Configuration, UpdaterKeyIsAMinisignPublicKeyFile) {
    const std::string pubkey = built().config.updater.pubkey;
    ASSERT_EQ(pubkey.size(), 152u);
    const std::string file = base64_decode(pubkey);
    ASSERT_TRUE(file.ends_with("\n")) << file;
    const size_t newline = file.find('\n');
    const std::string comment = file.substr(0, newline);
    // Takes what lies between the first newline and the final one. With a 5-character comment and
    // a 56-character key line the file has 63 bytes, and 63 - 5 - 2 = 56. If the only newline is
    // the last byte, the result is empty and the size check below fails.
    const std::string key_line = file.substr(newline + 1, file.size() - newline - 2);
    EXPECT_TRUE(comment.starts_with("untrusted comment: ")) << comment;
    EXPECT_EQ(key_line.find('\n'), std::string::npos) << "exactly two lines";
    // The key line: signature algorithm "Ed", an 8-byte key id and a 32-byte Ed25519 key.
    const std::string key = base64_decode(key_line);
    // 2 + 8 + 32 bytes, as listed above. An assertion, so the algorithm is not read from a key of
    // the wrong length.
    ASSERT_EQ(key.size(), 42u);
    EXPECT_EQ(key.substr(0, 2), "Ed");
}

TEST(Configuration, VersionMustBeSemantic) {
    // The refused texts cover too few or too many numbers, leading zeros, a prefix letter, empty
    // parts and a number too large for 64 bits. A zero alone is fine in a pre-release, as in
    // 1.0.0-0.3.7, while 01 is not.
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {"0.1.77", true},    {"1.0.0-rc.1+build.5", true}, {"10.20.30", true},  {"1.0.0-0.3.7", true},
        {"0.1", false},      {"0.1.77.1", false},          {"01.1.1", false},   {"1.2.3-", false},
        {"v1.2.3", false},   {"", false},                  {"1.2.x", false},    {"1.2.3-01", false},
        {"1.2.3+", false},   {"1..3", false},              {"1.2.3-a..b", false}, {"99999999999999999999.0.0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_semantic_version(c.text);
        EXPECT_EQ(parsed.has_value(), c.valid);
        if (parsed) {
            // The text must come back unchanged, including the pre-release and build parts, as in
            // 1.0.0-rc.1+build.5.
            EXPECT_EQ(parsed->text(), c.text);
        }
    }
}

// A version given through the options passes the same semantic check, and the failure is reported
// as an error that quotes the text.
TEST(Configuration, ContextWithAVersionThatIsNotSemanticFailsToBuild) {
    auto context = build_context(embedded_ui_table(), embedded_bridge_scripts(), ContextOptions{.version = "0.1"});
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error().render(), "The program's version \"0.1\" is not a semantic version.");
}

TEST(Configuration, ContextCarriesTheSixBridgeScriptsInOrder) {
    Context c = built();
    ASSERT_EQ(c.bridge_scripts.size(), 6u);
    // The first script defines the bridge object on window. The other five add properties to that
    // object, so they have to come after it.
    EXPECT_NE(c.bridge_scripts[0].find("Object.defineProperty(window, '__BRINDLEMOOR__'"), std::string::npos);
    const char* namespaces[] = {"deepLink", "dialog", "opener", "process", "updater"};
    for (size_t i = 1; i < 6; ++i) {
        SCOPED_TRACE(namespaces[i - 1]);
        // Script 0 has no entry in the namespace list, hence the shift by one: script 1 belongs to
        // deepLink and script 5 to updater.
        EXPECT_NE(c.bridge_scripts[i].find(std::string("Object.defineProperty(bridge, '") + namespaces[i - 1] + "'"),
                  std::string::npos);
    }
    // Compares addresses: the context refers to the embedded table itself, so embedded_ui_table
    // must return the same object on every call.
    EXPECT_EQ(c.files, &embedded_ui_table());
}

// The shell gets the icon set's PNG images, smallest first, exactly as the icon files hold them.
TEST(ShellContext, CarriesTheProgramsOwnIconImages) {
    auto context = make_shell_context();
    ASSERT_TRUE(context) << context.error().render();
    struct Row {
        const char* file;
        std::uint32_t width;
    };
    // The @2x file is drawn for 128 points at double density, so its real width is 256 pixels.
    const Row rows[] = {{"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}};
    ASSERT_EQ(context->config.window_icons.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].file);
        const std::string& png = context->config.window_icons[i];
        // An icon file that can't be read counts as empty here and then fails the size assertion,
        // unless the context holds an image that already differs.
        EXPECT_EQ(png, base::read_file(std::string(BRINDLEMOOR_ICONS_DIR) + "/" + rows[i].file).value_or(""));
        // The first 24 bytes of a PNG are the signature, the header chunk's length and type, and
        // the width and height, so bytes 16 to 19 can be read below.
        ASSERT_GE(png.size(), 24u);
        EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
        // Going through unsigned char stops bytes from 0x80 up from being sign-extended. The width
        // is big-endian: 0, 0, 1, 0 gives 1 << 8 = 256.
        const auto byte = [&](std::size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(png[at])); };
        EXPECT_EQ(byte(16) << 24 | byte(17) << 16 | byte(18) << 8 | byte(19), rows[i].width);  // the image header's width
    }
}

TEST(ShellContext, ServesEveryFileWithThePolicyAndRoutesThroughTheRouter) {
    auto context = make_shell_context({.self_test_logger = true});
    ASSERT_TRUE(context) << context.error().render();
    EXPECT_EQ(context->config.product_name, "Brindlemoor");
    EXPECT_EQ(context->config.version, "0.1.77");
    EXPECT_EQ(context->config.window.width, 1080);
    EXPECT_EQ(context->config.window.min_height, 620);
    EXPECT_EQ(context->config.deep_link_schemes, std::vector<std::string>{"quillstead"});
    EXPECT_EQ(context->bridge_scripts.size(), 6u);

    // The last two paths name no file, one of them with a broken percent escape, and still get the
    // index page with the same policy.
    for (const char* path : {"/", "/index.html", "/nowhere", "/%zz"}) {
        SCOPED_TRACE(path);
        auto file = context->resolve(path);
        ASSERT_TRUE(file) << file.error().render();
        EXPECT_EQ(file->content_type, "text/html; charset=utf-8");
        ASSERT_EQ(file->headers.size(), 1u);
        EXPECT_EQ(file->headers[0].first, "Content-Security-Policy");
        // The semicolon right after 'self' shows that the script directive lists no further
        // source.
        EXPECT_NE(file->headers[0].second.find("script-src 'self';"), std::string::npos);
        EXPECT_NE(file->headers[0].second.find("http://127.0.0.1:4567"), std::string::npos);
    }
    // The same request without the flag: the policy must not name the logger's port.
    auto without_flag = make_shell_context();
    ASSERT_TRUE(without_flag);
    EXPECT_EQ((*without_flag->resolve("/")).headers[0].second.find("4567"), std::string::npos);

    auto router = context->make_router(context->config, {});
    ASSERT_TRUE(router);
    app::Answer answer;
    // The answer is read straight after the call, so this command has to reply before route
    // returns. The body is JSON, which is why the expected text includes quotes.
    router->route({"plugin:app|version", app::PayloadKind::Json, "{}", {"main", true}}, [&](app::Answer a) { answer = a; });
    EXPECT_EQ(answer.body, "\"0.1.77\"");
}
