#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "app/shell/single_instance.h"
#include "testsupport/testsupport.h"

namespace app::shell {
namespace {

struct Received {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<LaunchMessage> launches;

    void add(LaunchMessage m) {
        std::lock_guard lock(mutex);
        launches.push_back(std::move(m));
        changed.notify_all();
    }
};

sockaddr_un address_of(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    return address;
}

std::unique_ptr<SingleInstance> become_primary(const std::filesystem::path& folder) {
    auto acquired = SingleInstance::acquire(folder, {{"first"}, "/"});
    EXPECT_TRUE(acquired) << (acquired ? "" : acquired.error().render());
    if (!acquired || !std::holds_alternative<std::unique_ptr<SingleInstance>>(*acquired)) return nullptr;
    return std::move(std::get<std::unique_ptr<SingleInstance>>(*acquired));
}

// A first instance that records the launches handed to it.
class Primary : public ::testing::Test {
protected:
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

    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Primary, LockAndSocketAreCloseOnExec) {
    listen();
    EXPECT_TRUE(fcntl(primary->lock_fd(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(primary->socket_fd(), F_GETFD) & FD_CLOEXEC);
}

TEST_F(Primary, ASocketLeftByACrashedInstanceIsReplaced) {
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // A bound socket file with nobody listening, and no lock holder.
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = address_of(folder / "instance.sock");
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(stale);

    listen();    auto second = SingleInstance::acquire(folder, {{"again"}, "/"});
    ASSERT_TRUE(second);
    EXPECT_TRUE(std::holds_alternative<SingleInstance::Forwarded>(*second));
}

TEST(SingleInstance, RefusesAFolderOthersCanEnter) {
    testsupport::TempDir dir;
    auto open_folder = dir / "open";
    ASSERT_EQ(mkdir(open_folder.c_str(), 0755), 0);
    chmod(open_folder.c_str(), 0755);
    auto refused = SingleInstance::acquire(open_folder, {{"x"}, "/"});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("is not a private folder of this user"), std::string::npos);

    auto target = dir / "target";
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    auto link = dir / "link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_FALSE(SingleInstance::acquire(link, {{"x"}, "/"}));
}

TEST_F(Primary, AnOversizedOrBrokenMessageIsDroppedAndLaterLaunchesStillArrive) {
    listen();
    for (std::string message : {std::string("\x7f\xff\xff\xff", 4), std::string("\0\0\0\x05{bad}", 9)}) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = address_of(folder / "instance.sock");
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(write(fd, message.data(), message.size()), static_cast<ssize_t>(message.size()));
        char ack = 0;
        EXPECT_LE(read(fd, &ack, 1), 0);  // closed without an acknowledgement
        close(fd);
    }
    auto too_long = SingleInstance::acquire(folder, {{std::string(max_launch_message_bytes, 'a')}, "/"});
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().message, "The launch arguments are too long to forward.");

    ASSERT_TRUE(SingleInstance::acquire(folder, {{"fine"}, "/"}));
    std::lock_guard lock(received.mutex);
    ASSERT_EQ(received.launches.size(), 1u);
    EXPECT_EQ(received.launches[0].args, std::vector<std::string>{"fine"});
}

}  // namespace
}  // namespace app::shell
