// tool_process.cpp: runs one outside tool to its end. The child is started with posix_spawn (no
// shell), its standard input is the null device and its two outputs are pipes that two reader threads
// drain while the calling thread polls for the exit every 25 ms. Whatever way a run ends, the child
// has been reaped and both readers joined before the call returns.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "ingest/bundled_ocr.h"

extern char** environ;

namespace ingest {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int poll_interval_ms = 25;

std::string errno_text(int error) { return std::strerror(error); }

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return m_fd; }
    void reset() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

// Keeps the pipe's ends above the three standard descriptors, so the child's dup2 onto 1 and 2 always
// makes a fresh descriptor without close-on-exec.
int above_standard(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
}

struct Pipe {
    Fd read;
    Fd write;
};

base::Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return base::Error(errno_text(errno));
    Pipe pipe{Fd(above_standard(fds[0])), Fd(above_standard(fds[1]))};
    if (pipe.read.get() < 0 || pipe.write.get() < 0) return base::Error(errno_text(errno));
    return pipe;
}

struct ReaderResult {
    std::string bytes;
    std::optional<std::string> error;  // a read error
    bool crashed = false;              // the reader ended abnormally
};

// After the stop signal a reader takes at most this much more, so even a writer that never stops
// (a grandchild holding the pipe) cannot keep it running.
constexpr std::size_t after_stop_budget = 16u << 20;

// Reads the pipe to its end. Once `stop` is signalled it takes only what the pipe already holds: the
// child has exited by then, so all it wrote is buffered, and nothing waits for a writer that keeps
// the pipe open.
void drain(int fd, int stop, ReaderResult& out) noexcept {
    try {
        char buffer[65536];
        bool stopping = false;
        std::size_t budget = after_stop_budget;
        while (true) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
            int ready = ::poll(fds, stopping ? 1 : 2, stopping ? 0 : -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                out.error = errno_text(errno);
                return;
            }
            if (!stopping && fds[1].revents != 0) {
                stopping = true;  // from now on only what is buffered, looked at without waiting
                continue;
            }
            if (fds[0].revents == 0) {
                if (stopping) return;
                continue;
            }
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                out.bytes.append(buffer, static_cast<std::size_t>(n));
                if (stopping) {
                    if (budget <= static_cast<std::size_t>(n)) return;
                    budget -= static_cast<std::size_t>(n);
                }
                continue;
            }
            if (n == 0) return;
            if (errno == EINTR || errno == EAGAIN) continue;
            out.error = errno_text(errno);
            return;
        }
    } catch (...) {
        out.crashed = true;
    }
}

// Owns one started child and its readers. The destructor is the one place that ends them, so every
// return path and every exception leaves no child and no thread behind.
class ChildRun {
public:
    ChildRun() = default;
    ChildRun(const ChildRun&) = delete;
    ChildRun& operator=(const ChildRun&) = delete;
    ~ChildRun() {
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        stop_readers();
    }

    pid_t m_pid = -1;
    bool m_reaped = false;
    Fd m_stop;       // eventfd: readable once the readers should stop waiting
    Fd m_pidfd;      // wakes the poll at the child's exit where the kernel offers it
    ReaderResult m_out, m_err;
    std::thread m_out_reader, m_err_reader;

    void signal_stop() {
        if (m_stop.get() < 0) return;
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(m_stop.get(), &one, sizeof one);
    }
    void stop_readers() {
        signal_stop();
        if (m_out_reader.joinable()) m_out_reader.join();
        if (m_err_reader.joinable()) m_err_reader.join();
    }
};

bool names_variable(const std::string& entry, std::string_view name) {
    return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
}

// The child's environment: ours, as inherited, minus what the command removes or replaces, plus its
// own variables. This process's environment is only read, never changed.
std::vector<std::string> child_environment(const ToolCommand& command) {
    std::vector<std::string> env;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string line(*entry);
        bool dropped = false;
        for (const auto& name : command.removed_environment) dropped = dropped || names_variable(line, name);
        for (const auto& [name, value] : command.environment) dropped = dropped || names_variable(line, name);
        if (!dropped) env.push_back(std::move(line));
    }
    for (const auto& [name, value] : command.environment) env.push_back(name + "=" + value);
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

base::Error start_error(std::string cause) { return base::Error("Starting bundled OCR", {std::move(cause)}); }

// Starts the child with its standard streams set up. Returns the error of posix_spawn, 0 on success.
int spawn(const ToolCommand& command, int out_fd, int err_fd, pid_t& pid) {
    std::vector<std::string> argv_strings;
    argv_strings.push_back(command.program.native());
    argv_strings.insert(argv_strings.end(), command.arguments.begin(), command.arguments.end());
    std::vector<std::string> env_strings = child_environment(command);
    std::vector<char*> argv = pointers(argv_strings);
    std::vector<char*> envp = pointers(env_strings);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
    // Descriptors some library opened without close-on-exec stay out of the tool.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    // The tool starts with no blocked signals and default dispositions, whatever this thread has.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    int error = ::posix_spawn(&pid, command.program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return error;
}

base::Result<std::string> reader_outcome(ReaderResult& result, const char* crashed_text) {
    if (result.crashed) return base::fail(crashed_text);
    if (result.error) return base::fail(*result.error);
    return std::move(result.bytes);
}

// A dynamically linked tool whose libraries are missing never reaches its main: the loader says so
// on standard error and exits with 127.
bool missing_library(int exit_code, std::string_view standard_error) {
    return exit_code == 127 && standard_error.find("error while loading shared libraries") != std::string_view::npos;
}

void wait_a_moment(int pidfd) {
    if (pidfd >= 0) {
        pollfd fd{pidfd, POLLIN, 0};
        if (::poll(&fd, 1, poll_interval_ms) >= 0) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(poll_interval_ms));
}

}  // namespace

base::Result<ToolOutput> run_tool_process(const ToolCommand& command, std::string_view label) {
    auto out_pipe = make_pipe();
    if (!out_pipe) return start_error(out_pipe.error().message);
    auto err_pipe = make_pipe();
    if (!err_pipe) return start_error(err_pipe.error().message);

    ChildRun run;
    run.m_stop = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (run.m_stop.get() < 0) return start_error(errno_text(errno));

    int spawn_error = spawn(command, out_pipe->write.get(), err_pipe->write.get(), run.m_pid);
    if (spawn_error != 0) {
        run.m_pid = -1;
        return start_error(errno_text(spawn_error));
    }
    // Our copies of the write ends must go, or the readers would never see the end of the pipes.
    out_pipe->write.reset();
    err_pipe->write.reset();
    Clock::time_point started = Clock::now();
    run.m_pidfd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, run.m_pid, 0)));

    try {
        int out_fd = out_pipe->read.get(), err_fd = err_pipe->read.get(), stop = run.m_stop.get();
        run.m_out_reader = std::thread([&run, out_fd, stop] { drain(out_fd, stop, run.m_out); });
        run.m_err_reader = std::thread([&run, err_fd, stop] { drain(err_fd, stop, run.m_err); });
    } catch (const std::exception& e) {
        return start_error(e.what());  // the child is killed and reaped by `run`
    }

    int status = 0;
    while (true) {
        pid_t done = ::waitpid(run.m_pid, &status, WNOHANG);
        if (done < 0) {
            if (errno == EINTR) continue;
            // Someone else reaped the child; it is gone, and its pid may already name another process.
            int error = errno;
            run.m_reaped = true;
            run.stop_readers();
            return base::fail(errno_text(error));
        }
        if (done == run.m_pid) {
            run.m_reaped = true;
            break;
        }
        if (Clock::now() - started > command.time_limit) {
            ::kill(run.m_pid, SIGKILL);
            while (::waitpid(run.m_pid, &status, 0) < 0 && errno == EINTR) {
            }
            run.m_reaped = true;
            run.stop_readers();
            return base::fail("Page recognition timed out. Please retry this page.");
        }
        wait_a_moment(run.m_pidfd.get());
    }

    // Everything the child wrote is in the pipes by now; the readers take it and then stop.
    run.stop_readers();
    ToolOutput output;
    output.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    output.standard_output = TRY(reader_outcome(run.m_out, "OCR output reader failed"));
    output.standard_error = TRY(reader_outcome(run.m_err, "OCR error reader failed"));
    if (output.exit_code == 0) return output;
    if (missing_library(output.exit_code, output.standard_error))
        return base::fail(std::string(label) +
                          " could not start because the system could not load a required library. Reinstall the "
                          "complete Brindlemoor package and retry.");
    return base::fail("Local page recognition failed: " + base::text::decode_utf8_lossy(output.standard_error));
}

}  // namespace ingest
