// program_run.h: runs the real program in a private home (runtime, data, config and cache
// folders of its own) on the test's display.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/tests/processes.h"
#include "base/files.h"
#include "testsupport/testsupport.h"

namespace app::shell::testing {

struct ProgramHome {
    testsupport::TempDir dir;
    std::filesystem::path runtime = dir / "run";
    int runs = 0;

    ProgramHome() {
        shared_display();
        mkdir(runtime.c_str(), 0700);
    }

    std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> e{"HOME=" + dir.path().string(),
                                   "XDG_RUNTIME_DIR=" + runtime.string(),
                                   "XDG_DATA_HOME=" + (dir / "data").string(),
                                   "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                   "XDG_CACHE_HOME=" + (dir / "cache").string(),
                                   "DISPLAY=" + shared_display().name(),
                                   "NO_AT_BRIDGE=1",
                                   "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string()};
        e.insert(e.end(), extra.begin(), extra.end());
        return e;
    }

    // The program with `args`; its output goes to files named after the run.
    std::unique_ptr<Child> start(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
        std::vector<std::string> argv{BRINDLEMOOR_UI_TEST_APP};
        argv.insert(argv.end(), args.begin(), args.end());
        ++runs;
        return std::make_unique<Child>(argv, env(extra_env), out(runs), err(runs));
    }
    std::filesystem::path out(int run) const { return dir / ("out" + std::to_string(run) + ".txt"); }
    std::filesystem::path err(int run) const { return dir / ("err" + std::to_string(run) + ".txt"); }
    std::string stderr_of(int run) const { return base::read_file(err(run)).value_or(""); }
};

// The running program's loopback transport, from the file it writes.
struct LoopbackInfo {
    int port = 0;
    std::string token;
};

// Waits up to 60 s for the program to write the file.
inline std::optional<LoopbackInfo> wait_for_loopback(const std::filesystem::path& file) {
    LoopbackInfo info;
    bool found = wait_until(
        [&] {
            auto text = base::read_file(file);
            if (!text) return false;
            auto j = nlohmann::json::parse(*text, nullptr, false);
            if (!j.is_object()) return false;
            info.port = j.value("port", 0);
            info.token = j.value("token", "");
            return true;
        },
        std::chrono::seconds(60), false);
    if (!found) return std::nullopt;
    return info;
}

}  // namespace app::shell::testing
