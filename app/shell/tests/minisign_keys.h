// minisign_keys.h: key pairs and signatures made by the minisign tool, and update manifests that
// offer a signed package, for the updater's tests.
#pragma once

#include <sodium.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <filesystem>
#include <string>

#include "base/files.h"

namespace app::shell::testing {

struct MinisignKeys {
    std::filesystem::path folder;
    std::filesystem::path public_file;
    std::filesystem::path secret_file;

    // A fresh unencrypted key pair under `folder`.
    static MinisignKeys make(const std::filesystem::path& folder) {
        std::filesystem::create_directories(folder);
        MinisignKeys keys{folder, folder / "key.pub", folder / "key.sec"};
        std::string command = "minisign -G -W -p '" + keys.public_file.string() + "' -s '" +
                              keys.secret_file.string() + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) keys.public_file.clear();
        return keys;
    }

    std::string public_text() const { return base::read_file(public_file).value_or(""); }

    // The .minisig text for `file`; `legacy` signs the file itself instead of its digest.
    std::string sign(const std::filesystem::path& file, bool legacy = false) const {
        auto sig = file.string() + ".minisig";
        std::string command = "minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + secret_file.string() +
                              "' -m '" + file.string() + "' -x '" + sig + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) return "";
        return base::read_file(sig).value_or("");
    }
};

inline std::string base64(const std::string& bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();  // the terminating NUL
    return out;
}

// The updater's manifest offering `version` for this system.
inline std::string update_manifest(const std::string& version, const std::string& url, const std::string& signature_file) {
    nlohmann::json manifest{{"version", version},
                            {"notes", "Fixes"},
                            {"pub_date", "2026-12-01T00:00:00Z"},
                            {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", base64(signature_file)}}}}}};
    return manifest.dump();
}

}  // namespace app::shell::testing
