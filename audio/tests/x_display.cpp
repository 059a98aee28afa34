/*
 * Finds programs and runs them as child processes. find_program gives the full path that spawn
 * needs, since spawn does no PATH search; run is spawn followed by a wait for the child's end.
 */
#include "audio/tests/x_display.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

extern char** environ;

namespace audio::testing {

std::string find_program(const char* name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // The bound includes dirs.size() so that an empty entry after a trailing colon is still tried.
    // For "/a:/b" the entries start at 0 and 3, then start becomes 6 and the loop ends.
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
        start = end + 1;
    }
    return {};
}

pid_t spawn(const std::vector<std::string>& args, posix_spawn_file_actions_t* actions) {
    std::vector<char*> argv;
    // The pointers borrow the strings in args, which outlive the posix_spawn call.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], actions, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

int run(const std::vector<std::string>& args) {
    pid_t pid = spawn(args);
    if (pid < 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status, so it reports -1 too.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace audio::testing
