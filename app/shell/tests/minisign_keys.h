// minisign_keys.h: key pairs and signatures made by the minisign tool, for the updater's tests.
#pragma once

#include <cstdlib>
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

}  // namespace app::shell::testing
