/*
 * Lets one process per folder run and hands later launches to it. acquire takes a file lock: the
 * holder binds a Unix socket, while a launch that finds the lock taken sends its arguments and
 * working folder over that socket and waits for a one-byte answer. A message is a 4-byte
 * big-endian length and a JSON body. The holder must call listen to start the thread that reads
 * these messages; until then connections queue in the socket's backlog. The destructor wakes that
 * thread through an eventfd and joins it.
 */
#include "app/shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

namespace app::shell {
namespace {

// Reads errno, so it must run before any call that can change it, such as close.
base::Error system_error(std::string message) {
    return base::Error(std::move(message), {std::strerror(errno)});
}

base::Result<void> ensure_private_folder(const std::filesystem::path& folder) {
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return system_error("Could not create the instance folder " + folder.string() + ".");
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0) return system_error("Could not read the instance folder " + folder.string() + ".");
    // lstat does not follow links, so a link to a folder is refused too. The mask refuses any
    // access for group or others: 0700 passes, while 0750 leaves 050 and fails.
    if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0)
        return base::fail("The instance folder " + folder.string() + " is not a private folder of this user.");
    return base::ok();
}

base::Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte of the zeroed array must remain as the terminator: with the 108 bytes of Linux, the
    // longest path is 107.
    if (path.native().size() >= sizeof address.sun_path)
        return base::fail("The instance socket path " + path.string() + " is too long.");
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    return address;
}

bool peer_is_this_user(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

// 1500 ms becomes 1 s and 500000 µs. An expired wait makes send or recv fail with EAGAIN, which
// write_all and read_all report as false.
void set_timeout(int fd, int option, std::chrono::milliseconds ms) {
    timeval tv{};
    tv.tv_sec = ms.count() / 1000;
    tv.tv_usec = (ms.count() % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE, which would
        // by default end the process.
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool read_all(int fd, char* data, size_t size) {
    while (size > 0) {
        ssize_t n = recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::string encode_launch(const LaunchMessage& launch) {
    nlohmann::json j{{"args", launch.args}, {"cwd", launch.cwd}};
    // Arguments and paths may hold bytes that are not UTF-8; `replace` writes U+FFFD for them
    // where the default would throw.
    std::string body = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out(4, '\0');
    auto n = static_cast<std::uint32_t>(body.size());
    // A body of 300 bytes gives the bytes 0, 0, 1, 44.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
    return out + body;
}

base::Result<void> forward(const std::filesystem::path& socket_path, const LaunchMessage& launch) {
    sockaddr_un address = TRY(socket_address(socket_path));
    std::string message = encode_launch(launch);
    if (message.size() - 4 > max_launch_message_bytes) return base::fail("The launch arguments are too long to forward.");
    // The running instance may hold the lock a moment before its socket listens.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Each attempt uses a new socket, with 50 ms between attempts, so about 5 s in all. Only a
        // failed connect is retried: once connected, the launch is sent once, as a second try
        // could deliver it twice.
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return system_error("Could not reach the running instance.");
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        if (!peer_is_this_user(fd)) {
            close(fd);
            return base::fail("The running instance belongs to another user.");
        }
        set_timeout(fd, SO_RCVTIMEO, std::chrono::seconds(10));
        set_timeout(fd, SO_SNDTIMEO, std::chrono::seconds(10));
        char ack = 0;
        bool done = write_all(fd, message.data(), message.size()) && read_all(fd, &ack, 1) && ack == 'k';
        close(fd);
        if (done) return base::ok();
        return base::fail("The running instance did not acknowledge this launch.");
    }
    return base::fail("Could not reach the running instance.");
}

}  // namespace

std::filesystem::path instance_folder(const std::string& identifier) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime == '/') return std::filesystem::path(runtime) / identifier;
    return std::filesystem::path("/tmp") / (identifier + "-" + std::to_string(getuid()));
}

base::Result<std::variant<std::unique_ptr<SingleInstance>, SingleInstance::Forwarded>> SingleInstance::acquire(
    const std::filesystem::path& folder, const LaunchMessage& launch) {
    TRY(ensure_private_folder(folder));
    const auto lock_path = folder / "instance.lock";
    const auto socket_path = folder / "instance.sock";
    int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) return system_error("Could not open the instance lock " + lock_path.string() + ".");
    // The lock belongs to the open file, so the kernel drops it when the holder exits, even by a
    // crash, and a lock file left behind blocks nobody.
    if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        close(lock_fd);
        if (err != EWOULDBLOCK) {
            errno = err;
            return system_error("Could not take the instance lock " + lock_path.string() + ".");
        }
        TRY(forward(socket_path, launch));
        return Forwarded{};
    }
    // We hold the lock: any socket file left here belongs to an instance that is gone.
    unlink(socket_path.c_str());
    auto address = socket_address(socket_path);
    if (!address) {
        close(lock_fd);
        return address.error();
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&*address), sizeof *address) != 0 || ::listen(fd, 16) != 0) {
        auto error = system_error("Could not listen on the instance socket " + socket_path.string() + ".");
        if (fd >= 0) close(fd);
        close(lock_fd);
        return error;
    }
    int stop_fd = eventfd(0, EFD_CLOEXEC);
    if (stop_fd < 0) {
        auto error = system_error("Could not listen on the instance socket " + socket_path.string() + ".");
        close(fd);
        close(lock_fd);
        return error;
    }
    return std::unique_ptr<SingleInstance>(new SingleInstance(lock_fd, fd, stop_fd));
}

namespace {

// A later launch has this long from its connection to send its whole message. Its own wait for the
// acknowledgement is longer, so a launch that is delivered is also reported delivered.
constexpr auto message_deadline = std::chrono::seconds(5);
// Connections read at the same time; more wait in the listen backlog.
constexpr std::size_t max_open_launches = 16;

struct OpenLaunch {
    int fd = -1;
    std::string received;  // the 4-byte length, then the body
    std::chrono::steady_clock::time_point deadline;
};

// Bytes still missing from the message, 0 once it is whole; nullopt when it announces too many.
std::optional<std::size_t> missing_bytes(const std::string& received) {
    if (received.size() < 4) return 4 - received.size();
    const auto* head = reinterpret_cast<const unsigned char*>(received.data());
    const std::uint32_t n = (std::uint32_t{head[0]} << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
    if (n > max_launch_message_bytes) return std::nullopt;
    // With a 300-byte body and 104 bytes received, 200 are missing. read_launch never asks for
    // more than this, so the subtraction cannot go below zero.
    return 4 + std::size_t{n} - received.size();
}

std::optional<LaunchMessage> decode_launch(std::string_view body) {
    // With exceptions off, bad JSON gives a discarded value; `at` and `get` still throw for a
    // missing key or a wrong type, hence the try.
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    LaunchMessage launch;
    try {
        launch.args = j.at("args").get<std::vector<std::string>>();
        launch.cwd = j.at("cwd").get<std::string>();
    } catch (...) {
        return std::nullopt;
    }
    return launch;
}

// The sender waits for its acknowledgement and sends nothing more; end of stream means it gave up.
bool sender_still_waits(int fd) {
    char byte = 0;
    // Peeks without waiting. "Would block" is the one good answer: 0 means closed, and a byte
    // ready to read means the peer sent more than its message.
    ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Reads what has arrived. True while the launch is still open; a finished one is answered (when its
// sender still waits) and is then to be closed.
bool read_launch(OpenLaunch& launch, const std::function<void(LaunchMessage)>& on_launch) {
    for (;;) {
        auto missing = missing_bytes(launch.received);
        if (!missing) return false;
        if (*missing == 0) break;
        char buffer[4096];
        ssize_t n = recv(launch.fd, buffer, std::min(*missing, sizeof buffer), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) return false;
        launch.received.append(buffer, static_cast<std::size_t>(n));
    }
    auto message = decode_launch(std::string_view(launch.received).substr(4));
    if (!message || !sender_still_waits(launch.fd)) return false;
    // An exception that got out would leave serve_launches and end the service for later launches.
    try {
        on_launch(std::move(*message));
    } catch (...) {
    }
    char ack = 'k';
    write_all(launch.fd, &ack, 1);
    return false;
}

// Serves later launches until `stop_fd` becomes readable. Each connection is read as its bytes come
// and is dropped at its deadline, so a slow or silent one holds no other launch.
void serve_launches(int socket_fd, int stop_fd, const std::function<void(LaunchMessage)>& on_launch) {
    std::vector<OpenLaunch> open;
    for (;;) {
        // Slot 0 is the stop signal, slot 1 the listener, and slot i + 2 belongs to open[i]. At
        // the limit the listener is polled for no events, so further connections wait.
        std::vector<pollfd> fds{{stop_fd, POLLIN, 0}, {socket_fd, static_cast<short>(open.size() < max_open_launches ? POLLIN : 0), 0}};
        for (const OpenLaunch& launch : open) fds.push_back({launch.fd, POLLIN, 0});
        int timeout_ms = -1;
        const auto now = std::chrono::steady_clock::now();
        for (const OpenLaunch& launch : open) {
            // Rounded up: with 0.4 ms left, a wait of 0 would make poll return at once, over and
            // over, until the deadline. The shortest wait wins; with no open connection, -1 waits
            // without limit.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(launch.deadline - now).count();
            left = std::max<decltype(left)>(left, 0);
            if (timeout_ms < 0 || left < timeout_ms) timeout_ms = static_cast<int>(left);
        }
        // After EINTR the zeroed revents stand, so the round only checks deadlines.
        if (poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) break;
        if (fds[0].revents != 0) break;

        std::vector<OpenLaunch> still_open;
        const auto after = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < open.size(); ++i) {
            OpenLaunch& launch = open[i];
            // The read comes before the deadline check, so a message whose last bytes are already
            // here is still answered.
            bool keep = fds[i + 2].revents == 0 || read_launch(launch, on_launch);
            if (keep && after >= launch.deadline) keep = false;
            if (keep) {
                still_open.push_back(std::move(launch));
            } else {
                close(launch.fd);
            }
        }
        open = std::move(still_open);

        // Accepting waits until `open` is rebuilt, because the slots in `fds` match the old list.
        // One connection per round keeps the limit exact.
        if (fds[1].revents != 0) {
            int client = accept4(socket_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                if (peer_is_this_user(client)) {
                    set_timeout(client, SO_SNDTIMEO, std::chrono::seconds(2));
                    open.push_back({client, {}, std::chrono::steady_clock::now() + message_deadline});
                } else {
                    close(client);
                }
            } else if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) {
                // The destructor's fallback ends here: after shutdown, accept4 fails with EINVAL.
                break;
            }
        }
    }
    for (const OpenLaunch& launch : open) close(launch.fd);
}

}  // namespace

// Call at most once: replacing a thread not yet joined would terminate the process. `on_launch`
// runs on the new thread, and exceptions stop inside the lambda because one leaving a thread
// function would also terminate the process.
void SingleInstance::listen(std::function<void(LaunchMessage)> on_launch) {
    m_thread = std::make_unique<std::thread>(
        [socket_fd = m_socket_fd, stop_fd = m_stop_fd, on_launch = std::move(on_launch)] {
            try {
                serve_launches(socket_fd, stop_fd, on_launch);
            } catch (...) {
            }
        });
}

SingleInstance::~SingleInstance() {
    std::uint64_t one = 1;
    if (write(m_stop_fd, &one, sizeof one) < 0) shutdown(m_socket_fd, SHUT_RDWR);
    // Joined before the closes, so the thread cannot use a descriptor that is gone or reused. A
    // running `on_launch` has to return first, so it must not wait for the thread that destroys
    // this object.
    if (m_thread) m_thread->join();
    close(m_stop_fd);
    close(m_socket_fd);
    // The lock goes last, so a new process can take over only once this socket is closed. The
    // socket file stays behind for the next acquire to remove.
    close(m_lock_fd);
}

}  // namespace app::shell
