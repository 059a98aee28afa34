// single_instance.h: one running instance per user. The first launch holds a lock file and listens
// on a Unix socket, both in a folder only this user can enter ($XDG_RUNTIME_DIR/<identifier>,
// mode 0700). A later launch finds the lock held, sends its arguments and working folder to the
// socket, waits for the acknowledgement, and ends. Both descriptors are close-on-exec, so a
// restart through execv starts as the first launch again. A socket left by a crashed instance is
// replaced, since its lock went with it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/result.h"

namespace app::shell {

struct LaunchMessage {
    std::vector<std::string> args;
    std::string cwd;
};

inline constexpr std::size_t max_launch_message_bytes = 64 * 1024;

class SingleInstance {
public:
    struct Forwarded {};  // another instance runs and has this launch's arguments

    static base::Result<std::variant<std::unique_ptr<SingleInstance>, Forwarded>> acquire(
        const std::filesystem::path& folder, const LaunchMessage& launch);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Starts accepting later launches on a thread of its own; each one is handed to `on_launch`
    // on that thread, before its acknowledgement is sent. Launches are read side by side, each
    // within a deadline, and one whose sender has stopped waiting is not handed over.
    void listen(std::function<void(LaunchMessage)> on_launch);
    int lock_fd() const { return m_lock_fd; }
    int socket_fd() const { return m_socket_fd; }

private:
    SingleInstance(int lock_fd, int socket_fd, int stop_fd)
        : m_lock_fd(lock_fd), m_socket_fd(socket_fd), m_stop_fd(stop_fd) {}
    int m_lock_fd;
    int m_socket_fd;
    int m_stop_fd;  // an eventfd: written once to end the listening thread
    std::unique_ptr<std::thread> m_thread;
};

// $XDG_RUNTIME_DIR/<identifier>, or a per-user folder under /tmp when that is not set.
std::filesystem::path instance_folder(const std::string& identifier);

}  // namespace app::shell
