/*
 * Starts and watches processes for the tests. Child spawns a program with a merged environment and
 * its output in files, and reaps it in wait() or the destructor. listening_ports matches a
 * process's socket inodes against the kernel's TCP tables, and wait_until polls a condition,
 * either sleeping or iterating the GLib main loop. VirtualDisplay changes DISPLAY for the whole
 * process, so it has to exist before GTK opens a display.
 */
#include "app/shell/tests/processes.h"

#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace app::shell::testing {

VirtualDisplay::VirtualDisplay() {
    if (name().empty()) throw std::runtime_error("no Xvfb display");
    setenv("DISPLAY", name().c_str(), 1);
}

const VirtualDisplay& shared_display() {
    // No accessibility bus in tests: GTK would otherwise try to start one.
    setenv("NO_AT_BRIDGE", "1", 1);
    // Built on the first call and kept until the process exits; if the constructor throws, the
    // next call tries again.
    static VirtualDisplay display;
    return display;
}

Child::Child(const std::vector<std::string>& argv_in, const std::vector<std::string>& env_in,
             const std::filesystem::path& out, const std::filesystem::path& err) {
    // Keyed by variable name, so an entry from `env_in` replaces the inherited one: DISPLAY=:0 and
    // then DISPLAY=:99 leave only the second.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        env[entry.substr(0, entry.find('='))] = entry;
    }
    for (const auto& entry : env_in) env[entry.substr(0, entry.find('='))] = entry;
    std::vector<std::string> env_list;
    for (auto& [k, v] : env) env_list.push_back(v);
    // These hold pointers into `env_list` and `args`, which must stay unchanged until the spawn
    // returns.
    std::vector<char*> envp, argv;
    for (auto& e : env_list) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv_in;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // -1 marks a child that did not start. The destructor and wait() test for it, as kill(-1)
    // would signal every process it may.
    if (posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
}

Child::~Child() {
    // Once reaped, the pid may belong to another process and must not be signalled.
    if (m_pid > 0 && !m_reaped) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
    if (m_pid <= 0) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        // Looks before checking the deadline, so even a zero timeout sees a child that has already
        // ended.
        pid_t done = waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            m_reaped = true;
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::set<int> listening_ports(pid_t pid) {
    std::set<std::string> inodes;
    std::error_code ec;
    // With `ec`, a process that is gone gives an empty range, and so no ports.
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        auto target = std::filesystem::read_symlink(fd.path(), ec).string();
        // "socket:[12345]" has 14 characters: skipping 8 and taking 14 - 9 = 5 leaves "12345".
        if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::set<int> ports;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        // Skips the column titles.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            // State 0A is LISTEN. The port follows the colon in hexadecimal: 0100007F:1F90 gives
            // 8080.
            if (state == "0A" && inodes.count(inode))
                ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
        }
    }
    return ports;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout, bool iterate_main_loop) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!iterate_main_loop) {
        // The condition is tested before the deadline, so it runs at least once.
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // Blocks in the main loop; the tick only wakes it to look at the deadline.
    guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool finished = true;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            finished = false;
            break;
        }
        g_main_context_iteration(nullptr, TRUE);
    }
    // The tick always asks to continue, so it would go on waking the main loop if it were not
    // removed here.
    g_source_remove(tick);
    return finished;
}

}  // namespace app::shell::testing
