/*
 * Exercises the hand-over between a first instance and later launches, all inside one process.
 * SingleInstance::acquire gives the caller the instance itself, a Forwarded marker or an error;
 * once the first holder listens, further calls on the same folder act as later launches. The
 * Primary fixture collects what arrives in Received, under its mutex. Raw socket clients send what
 * an ordinary launch would not: broken, slow or abandoned messages. A forwarded launch returns
 * only after its message was handed over, so the tests read the list without waiting.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "app/shell/single_instance.h"
#include "testsupport/testsupport.h"

namespace app::shell {
namespace {

struct Received {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<LaunchMessage> launches;

    // The listen callback ends here and may run on a thread other than the test's, hence the lock.
    void add(LaunchMessage m) {
        std::lock_guard lock(mutex);
        launches.push_back(std::move(m));
        changed.notify_all();
    }
};

sockaddr_un address_of(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed structure supplies the terminating null, so the path has to be shorter than
    // sun_path.
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    return address;
}

// A launch message as a later launch writes it: the body's length in 4 bytes, high byte first.
std::string launch_bytes(const std::string& body) {
    // A body of 60,000 bytes, 0xEA60, gets the prefix 00 00 EA 60.
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
    return out + body;
}

// Returns a connected descriptor that the caller must close, or -1 with nothing left open.
int connect_to(const std::filesystem::path& socket_path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = address_of(socket_path);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::unique_ptr<SingleInstance> become_primary(const std::filesystem::path& folder) {
    auto acquired = SingleInstance::acquire(folder, {{"first"}, "/"});
    EXPECT_TRUE(acquired) << (acquired ? "" : acquired.error().render());
    // Null covers both an error and the case where another instance already holds the folder and
    // the launch was forwarded to it.
    if (!acquired || !std::holds_alternative<std::unique_ptr<SingleInstance>>(*acquired)) return nullptr;
    return std::move(std::get<std::unique_ptr<SingleInstance>>(*acquired));
}

// A first instance that records the launches handed to it.
class Primary : public ::testing::Test {
protected:
    // The instance is acquired first and listens second; a test that needs something to happen
    // between the two steps calls become_primary itself.
    void listen() {
        primary = become_primary(folder);
        ASSERT_TRUE(primary);
        primary->listen([this](LaunchMessage m) { received.add(std::move(m)); });
    }
    testsupport::TempDir dir;
    std::filesystem::path folder = dir / "com.quillstead.app";
    std::unique_ptr<SingleInstance> primary;
    Received received;
};

TEST_F(Primary, ASecondLaunchForwardsItsArgumentsAndWorkingFolderAfterTheAcknowledgement) {
    listen();
    auto second = SingleInstance::acquire(folder, {{"/usr/bin/quillstead_app", "quillstead://auth-callback?code=1"}, "/home/l"});
    ASSERT_TRUE(second) << second.error().render();
    EXPECT_TRUE(std::holds_alternative<SingleInstance::Forwarded>(*second));
    // The acknowledgement follows the hand-over, so the launch is already here.
    std::lock_guard lock(received.mutex);
    ASSERT_EQ(received.launches.size(), 1u);
    EXPECT_EQ(received.launches[0].args,
              (std::vector<std::string>{"/usr/bin/quillstead_app", "quillstead://auth-callback?code=1"}));
    EXPECT_EQ(received.launches[0].cwd, "/home/l");

    // The folder did not exist before, so acquire created it. The mask drops the file type bits
    // and leaves the permissions, which must admit the owner alone.
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Primary, LockAndSocketAreCloseOnExec) {
    listen();
    // Without the flag, a program started by this one would inherit the descriptors and could keep
    // the lock or socket open after this instance ends.
    EXPECT_TRUE(fcntl(primary->lock_fd(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(primary->socket_fd(), F_GETFD) & FD_CLOEXEC);
}

TEST_F(Primary, ASocketLeftByACrashedInstanceIsReplaced) {
    // Made with mode 0700 because acquire refuses a folder that others can enter.
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // A bound socket file with nobody listening, and no lock holder.
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = address_of(folder / "instance.sock");
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Closing a bound Unix socket does not remove its file, so the path stays behind as it would
    // after a crash.
    close(stale);

    // Success takes two steps: the new instance must take over the occupied path, and a later
    // launch must then reach it there.
    listen();    auto second = SingleInstance::acquire(folder, {{"again"}, "/"});
    ASSERT_TRUE(second);
    EXPECT_TRUE(std::holds_alternative<SingleInstance::Forwarded>(*second));
}

TEST(SingleInstance, RefusesAFolderOthersCanEnter) {
    testsupport::TempDir dir;
    auto open_folder = dir / "open";
    ASSERT_EQ(mkdir(open_folder.c_str(), 0755), 0);
    // mkdir's mode is reduced by the umask: under 077 the folder would come out as 0700 and be
    // acceptable. chmod sets 0755 whatever the umask is.
    chmod(open_folder.c_str(), 0755);
    auto refused = SingleInstance::acquire(open_folder, {{"x"}, "/"});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("is not a private folder of this user"), std::string::npos);

    auto target = dir / "target";
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    auto link = dir / "link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // The target is itself a private folder, so the refusal is due to the link.
    EXPECT_FALSE(SingleInstance::acquire(link, {{"x"}, "/"}));
}

TEST_F(Primary, AnOversizedOrBrokenMessageIsDroppedAndLaterLaunchesStillArrive) {
    listen();
    // The first message announces 0x7fffffff bytes, 2,147,483,647, and sends none of them. The
    // second announces 5 and sends 5 that are not JSON. The explicit lengths 4 and 9 keep the null
    // bytes in the strings.
    for (std::string message : {std::string("\x7f\xff\xff\xff", 4), std::string("\0\0\0\x05{bad}", 9)}) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = address_of(folder / "instance.sock");
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(write(fd, message.data(), message.size()), static_cast<ssize_t>(message.size()));
        char ack = 0;
        // An orderly close reads as 0 and a reset as -1; an acknowledgement would read as 1.
        EXPECT_LE(read(fd, &ack, 1), 0);  // closed without an acknowledgement
        close(fd);
    }
    // The argument alone fills the limit, so the JSON around it exceeds it. Here the sending side
    // reports the error.
    auto too_long = SingleInstance::acquire(folder, {{std::string(max_launch_message_bytes, 'a')}, "/"});
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().message, "The launch arguments are too long to forward.");

    ASSERT_TRUE(SingleInstance::acquire(folder, {{"fine"}, "/"}));
    std::lock_guard lock(received.mutex);
    // A single entry shows that none of the refused messages reached the callback.
    ASSERT_EQ(received.launches.size(), 1u);
    EXPECT_EQ(received.launches[0].args, std::vector<std::string>{"fine"});
}

// A client that announces a long message and sends a byte now and then holds no other launch.
TEST_F(Primary, ASlowSenderHoldsNoOtherLaunch) {
    listen();
    int slow = connect_to(folder / "instance.sock");
    ASSERT_GE(slow, 0);
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    std::thread trickle([&] {
        // Only the 4-byte length is kept. At one byte every 1.5 s, the 60,000 bytes it promises
        // would take 25 hours.
        std::string head = launch_bytes(std::string(60000, 'x')).substr(0, 4);
        // If the instance has hung up, MSG_NOSIGNAL makes send fail instead of ending the test
        // process with SIGPIPE.
        send(slow, head.data(), head.size(), MSG_NOSIGNAL);
        std::unique_lock lock(mutex);
        // One byte every 1.5 s, until the test ends or the instance hangs up.
        while (!wake.wait_for(lock, std::chrono::milliseconds(1500), [&] { return done; }))
            if (send(slow, "x", 1, MSG_NOSIGNAL) != 1) break;
    });
    // Runs while the slow client is still connected, so it can succeed only if that connection
    // does not block others.
    auto second = SingleInstance::acquire(folder, {{"quillstead://auth-callback?code=2"}, "/"});
    {
        std::lock_guard lock(mutex);
        // Set under the mutex, so the change cannot fall between the thread's check and its wait
        // and be missed.
        done = true;
    }
    wake.notify_all();
    // The thread is joined before its descriptor is closed, and before the assertions below, any
    // of which may leave the function early.
    trickle.join();
    close(slow);
    ASSERT_TRUE(second) << second.error().render();
    EXPECT_TRUE(std::holds_alternative<SingleInstance::Forwarded>(*second));
    std::lock_guard lock(received.mutex);
    ASSERT_EQ(received.launches.size(), 1u);
    EXPECT_EQ(received.launches[0].args, std::vector<std::string>{"quillstead://auth-callback?code=2"});
}

// A launch that stopped waiting for its acknowledgement has reported failure; its message, though
// whole, is not handed over.
TEST_F(Primary, ALaunchThatStoppedWaitingIsNotDelivered) {
    // Does not use listen(), since the abandoned message has to be queued before the instance
    // starts accepting.
    primary = become_primary(folder);
    ASSERT_TRUE(primary);
    // Queued before anyone accepts: the whole message, then the sender is gone.
    int gone = connect_to(folder / "instance.sock");
    ASSERT_GE(gone, 0);
    const std::string message = launch_bytes(R"({"args":["quillstead://gave-up"],"cwd":"/"})");
    // A complete and valid message, so that the sender's absence is the only reason left not to
    // deliver it.
    ASSERT_EQ(write(gone, message.data(), message.size()), static_cast<ssize_t>(message.size()));
    close(gone);
    primary->listen([this](LaunchMessage m) { received.add(std::move(m)); });

    auto later = SingleInstance::acquire(folder, {{"later"}, "/"});
    ASSERT_TRUE(later) << later.error().render();
    std::lock_guard lock(received.mutex);
    // The later launch was acknowledged and is the only entry, so the abandoned one had not been
    // handed over by then.
    ASSERT_EQ(received.launches.size(), 1u);
    EXPECT_EQ(received.launches[0].args, std::vector<std::string>{"later"});
}

}  // namespace
}  // namespace app::shell
