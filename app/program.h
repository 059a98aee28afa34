// program.h: the program as the desktop shell runs it: the command dispatcher, the application
// context and the shell's services. The shipped program and its test build differ only in what
// ProgramOptions adds.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime_port.h"
#include "app/shell/shell.h"

namespace app {

class FileDialog;

struct ProgramOptions {
    // What main took out of OPENAI_API_KEY before any thread or child existed (take_environment_api_key).
    std::optional<std::string> environment_api_key;

    // Test builds only: a changed update endpoint, key or install place, applied to the context.
    shell::UpdaterConfig updater_overrides;
    // Test builds only: the loopback test transport.
    std::function<base::Result<std::shared_ptr<void>>(shell::TestTransportParts)> start_test_transport;
    // Test builds only: wraps the dispatcher, so that the test transport can log and delay calls.
    std::function<shell::Bridge::Dispatch(shell::Bridge::Dispatch)> wrap_dispatch;
    // Test builds only: the page the main window opens instead of the front end; empty for a blank
    // window, so that a browser on the test transport is the only page driving the back end.
    std::optional<std::string> window_url;

    // Test builds only: the hosted backend's origin in place of the build setting (empty: the build
    // setting), for the page's policy, the runtime's tutor connection and the storage host of the
    // book transfers alike; and a certificate and "host:port:address" entries that take the
    // transfers to a loopback storage stand-in.
    std::string hosted_backend_origin;
    std::string transfer_ca_file;
    std::vector<std::string> transfer_resolve;

    // Test builds only: answers `choose_document` in place of the system's dialog.
    FileDialog* file_dialog = nullptr;

    // Study runtime: test builds start theirs on test parts; empty means the program's own.
    RuntimeFactory start_study_runtime;
    // Test builds only: the web figure search's two services at a loopback stand-in (empty: the
    // real ones), so that no test reaches the internet.
    std::string web_figure_commons_base;
    std::string web_figure_openverse_base;

    // Test builds only: scripts put into every page after the bridge and before the page's own.
    std::vector<std::string> page_scripts;
    // Test builds only: the opener and the process control (see shell::ShellServices).
    std::function<std::unique_ptr<shell::Opener>()> make_opener;
    std::function<std::unique_ptr<shell::ProcessControl>(std::vector<std::string>)> make_process_control;
};

// Takes OPENAI_API_KEY out of the process environment and answers its value, for
// ProgramOptions::environment_api_key. Called first thing in main, before any thread or child process
// exists: no child (the OCR tool, the page renderer, the web view's helpers) ever inherits the key,
// and no library's getenv can race the change. The value's bytes in the environment block are wiped
// too, so /proc/{pid}/environ no longer shows them.
std::optional<std::string> take_environment_api_key();

int run_program(int argc, char** argv, ProgramOptions options = {});

}  // namespace app
