// processes.h: child processes for the shell's tests: a private X server (Xvfb) and runs of the
// program with their own environment and output files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testsupport/testsupport.h"

namespace app::shell::testing {

// An Xvfb server on a free display; DISPLAY points at it while it lives.
class VirtualDisplay {
public:
    VirtualDisplay();
    const std::string& name() const { return m_server.display(); }

private:
    testsupport::Xvfb m_server;
};

// One display for the whole test process: GTK keeps its first display until the process ends.
const VirtualDisplay& shared_display();

class Child {
public:
    // `env` adds to (or replaces in) this process's environment. Output goes to the two files.
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::filesystem::path& out,
          const std::filesystem::path& err);
    ~Child();  // kills the child if it still runs
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return m_pid; }
    // The exit code, or nothing when it has not ended within `timeout` (or ended by a signal).
    std::optional<int> wait(std::chrono::milliseconds timeout);

private:
    pid_t m_pid = -1;
    bool m_reaped = false;
};

// The TCP ports the process listens on.
std::set<int> listening_ports(pid_t pid);

// Runs the main loop (or sleeps) until `done` holds or `timeout` passes; returns `done()`.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout, bool iterate_main_loop);

}  // namespace app::shell::testing
