/*
 * Assembles the application's build-time configuration and checks its version text. Building a
 * context picks either the caller's version or the compiled-in one, parses it strictly, and gives
 * up before filling anything in if that fails. The parsed value then goes into both the
 * configuration and the package details, so the two agree. Plugin settings are turned into JSON
 * separately, from a finished configuration. The helpers hold no shared state, but the resulting
 * context points at the caller's file table.
 */
#include "app/context/context.h"

#include <charconv>
#include <nlohmann/json.hpp>

#ifndef BRINDLEMOOR_UPDATE_HOST
#error "the update host is a build setting"
#endif
#ifndef BRINDLEMOOR_HOSTED_BACKEND_ORIGIN
#error "the hosted backend origin is a build setting"
#endif
#ifndef BRINDLEMOOR_VERSION
#error "the version is the project's, one value for the program, its page and its identity"
#endif

namespace app::context {
namespace {

constexpr const char* program_version = BRINDLEMOOR_VERSION;

// The public half of the project's own minisign key pair; the secret half signs release packages
// and never enters the repository.
constexpr const char* updater_pubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgM0E0NEQ5ODdCMEY0OTU0MApSV1JBbGZTd2g5bEVPakp6bzlyYUNo"
    "ekhUMlJRbTJ1K0lCRlA1THVxSVFjSSszempjTTUydnVNNQo=";

bool is_alnum_or_hyphen(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_numeric(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Dot-separated identifiers of a pre-release or build suffix; numeric pre-release parts take no
// leading zero.
bool valid_identifiers(std::string_view s, bool numeric_without_leading_zero) {
    if (s.empty()) return false;
    size_t start = 0;
    while (true) {
        size_t dot = s.find('.', start);
        std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Catches a leading, trailing or doubled dot. After a trailing dot, start equals the size,
        // where substr still gives an empty view and does not throw.
        if (part.empty()) return false;
        for (char c : part)
            if (!is_alnum_or_hyphen(c)) return false;
        // "rc.01" is refused, while "rc.0" and "rc.01a" pass, the last because a part with a
        // letter is not numeric.
        if (numeric_without_leading_zero && is_numeric(part) && part.size() > 1 && part[0] == '0') return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
    if (!is_numeric(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // The text is all digits by now, so what fails here is a number too large for 64 bits, such as
    // 18446744073709551616.
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

}  // namespace

std::string SemanticVersion::text() const {
    std::string t = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre_release.empty()) t += "-" + pre_release;
    if (!build.empty()) t += "+" + build;
    return t;
}

base::Result<SemanticVersion> parse_semantic_version(std::string_view text) {
    // Quotes the whole input, not the piece that was being read when the check failed.
    auto invalid = [&] { return base::fail("\"" + std::string(text) + "\" is not a semantic version."); };
    SemanticVersion v;
    std::string_view rest = text;
    // The build suffix comes off first because it may itself hold a hyphen: in "1.2.3+a-b" the
    // "-b" belongs to the build and must not start a pre-release.
    if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
        v.build = std::string(rest.substr(plus + 1));
        if (!valid_identifiers(v.build, false)) return invalid();
        rest = rest.substr(0, plus);
    }
    // The first hyphen splits, so later ones stay in the pre-release: "1.0.0-x-y" gives "x-y".
    if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
        v.pre_release = std::string(rest.substr(dash + 1));
        if (!valid_identifiers(v.pre_release, true)) return invalid();
        rest = rest.substr(0, dash);
    }
    std::optional<std::uint64_t> parts[3];
    for (int i = 0; i < 3; ++i) {
        size_t dot = rest.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return invalid();
        parts[i] = parse_number(rest.substr(0, dot));
        if (!parts[i]) return invalid();
        rest = i < 2 ? rest.substr(dot + 1) : std::string_view{};
    }
    v.major = *parts[0];
    v.minor = *parts[1];
    v.patch = *parts[2];
    return v;
}

std::string plugin_settings_json(const Config& config) {
    // ordered_json keeps the order of insertion, so the order of the statements below is the order
    // of the keys in the output.
    nlohmann::ordered_json plugins;
    plugins["deep-link"]["desktop"]["schemes"] = config.deep_link_schemes;
    plugins["updater"]["endpoints"] = config.updater.endpoints;
    plugins["updater"]["pubkey"] = config.updater.pubkey;
    plugins["updater"]["windows"]["installMode"] = config.updater.windows_install_mode;
    return plugins.dump();
}

base::Result<Context> build_context(const EmbeddedTable& files, std::span<const std::string_view> bridge_scripts,
                                    ContextOptions options) {
    const std::string version_text = options.version.empty() ? program_version : options.version;
    auto parsed = parse_semantic_version(version_text);
    if (!parsed) return base::fail("The program's version \"" + version_text + "\" is not a semantic version.");
    const SemanticVersion version = *parsed;

    Context context;
    Config& c = context.config;
    c.product_name = "Brindlemoor";
    c.version = version;
    c.identifier = "com.quillstead.app";
    c.package = PackageInfo{.product_name = "Brindlemoor", .version = version, .package_name = "quillstead-app"};
    c.windows = {WindowConfig{.label = "main",
                              .url = "index.html",
                              .title = "Brindlemoor",
                              .width = 1080,
                              .height = 760,
                              .min_width = 820,
                              .min_height = 620,
                              .drag_drop_enabled = false}};
    c.frontend_dist = "../ui";
    c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
    c.deep_link_schemes = {"quillstead"};
    c.updater.endpoints = {std::string("https://") + BRINDLEMOOR_UPDATE_HOST + "/api/updates"};
    c.updater.pubkey = updater_pubkey;
    c.updater.windows_install_mode = "passive";
    // Only an unset option falls back to the build setting; one set to an empty string replaces
    // it.
    c.hosted_backend_origin = options.hosted_backend_origin.value_or(BRINDLEMOOR_HOSTED_BACKEND_ORIGIN);

    // The table is held by pointer and must outlive the context, while the bridge scripts are
    // copied into strings of its own.
    context.files = &files;
    context.bridge_scripts.assign(bridge_scripts.begin(), bridge_scripts.end());
    return context;
}

}  // namespace app::context
