// Runs of the program with the self-test flags, against a test logger on port 4567.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/shell/tests/minisign_keys.h"
#include "app/shell/tests/program_run.h"

namespace app::shell {
namespace {

using testing::base64;
using testing::ProgramHome;
using testing::wait_until;

// The loopback test logger: records each "msg" of GET /test-log.
class TestLogger {
public:
    TestLogger() {
        m_server.Get("/test-log", [this](const httplib::Request& req, httplib::Response& res) {
            // Requests are handled on the server's own threads while the test thread reads the
            // list.
            std::lock_guard lock(m_mutex);
            m_messages.push_back(req.get_param_value("msg"));
            res.set_content("ok", "text/plain");
        });
        // httplib sets only SO_REUSEPORT, which cannot bind a port another program's closed
        // connection still holds in TIME_WAIT; SO_REUSEADDR can, and still refuses a live listener.
        m_server.set_socket_options([](socket_t fd) {
            // This callback replaces httplib's default one, so SO_REUSEPORT is no longer set.
            int yes = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        // Binding apart from listening makes a taken port known before the thread starts, so
        // bound() can report it.
        m_bound = m_server.bind_to_port("127.0.0.1", 4567);
        // Started in the constructor body, when the members declared after m_thread, such as the
        // mutex and the list, already exist.
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (m_bound && !m_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~TestLogger() {
        // stop() has no effect on a server that is not yet running, which is why the constructor
        // waits for is_running(); otherwise join could wait for a loop that nobody ends.
        m_server.stop();
        m_thread.join();
    }
    bool bound() const { return m_bound; }
    // Returns a copy made under the lock, so a caller can examine it while further requests
    // arrive.
    std::vector<std::string> messages() {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }
    // Polls with a fresh copy of the list each time, for at most 90 seconds. The predicate runs
    // without the lock held.
    bool wait_for(const std::function<bool(const std::vector<std::string>&)>& done) {
        return wait_until([&] { return done(messages()); }, std::chrono::seconds(90), false);
    }

private:
    httplib::Server m_server;
    std::thread m_thread;
    bool m_bound = false;
    std::mutex m_mutex;
    std::vector<std::string> m_messages;
};

// Matches the start of a message, so "UPDATE_FAILED" finds "UPDATE_FAILED:" with its reason behind
// it, but does not match "NO_UPDATE_AVAILABLE".
bool contains(const std::vector<std::string>& v, const std::string& prefix) {
    return std::any_of(v.begin(), v.end(), [&](const std::string& m) { return m.starts_with(prefix); });
}


// Serves one connection on 127.0.0.1:4567 the way most programs do (SO_REUSEADDR, no SO_REUSEPORT)
// and closes it from the serving side, which leaves the port in TIME_WAIT for up to a minute.
bool serve_once_on_the_logger_port() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(4567);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // A failed step leaves served false and the later steps are skipped. The backlog lets connect
    // finish before accept4 is called, so one thread can play both sides.
    bool served = bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(listener, 1) == 0;
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    served = served && connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    int accepted = served ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    served = served && accepted >= 0;
    // The side that closes first keeps TIME_WAIT. Were the client first, its own temporary port
    // would be held and not 4567.
    if (accepted >= 0) close(accepted);  // the serving side closes first
    close(client);
    close(listener);
    return served;
}

// The helper must run first: it leaves the port in the state that the logger then has to bind
// through.
TEST(TestLogger, BindsRightAfterAnotherProgramServedItsPort) {
    ASSERT_TRUE(serve_once_on_the_logger_port());
    TestLogger logger;
    EXPECT_TRUE(logger.bound()) << "port 4567 is taken";
}

class SelfTestRun : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no program is started without
    // a logger to hear it.
    void SetUp() override { ASSERT_TRUE(logger.bound()) << "port 4567 is taken"; }
    TestLogger logger;
    ProgramHome home;
};

TEST_F(SelfTestRun, ReportVersionSendsExactlyOneRequestAndNoPortIsOpen) {
    auto run = home.start({"--test-report-version"});
    ASSERT_TRUE(logger.wait_for([](const auto& m) { return !m.empty(); })) << home.stderr_of(1);
    // The page has run its script; start-up is long over and nothing else is coming.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Comparing the whole list, and not just its first entry, is what catches a second request.
    EXPECT_EQ(logger.messages(), std::vector<std::string>{"REPORTED_VERSION:0.1.77"});
    // This run has no --test-loopback-info flag, so the process should own no listening port.
    EXPECT_TRUE(testing::listening_ports(run->pid()).empty());
}

TEST_F(SelfTestRun, AFlagWithAValueOrInCapitalsStartsNothing) {
    auto info = home.dir / "info.json";
    // The third flag is spelled correctly and serves as a sign of life: its file shows that
    // start-up got far enough for the silence to mean something.
    auto run = home.start({"--test-report-version=1", "--TEST-REPORT-VERSION", "--test-loopback-info=" + info.string()});
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(info); }, std::chrono::seconds(60), false));
    // Well past the 2 s after which the task would have sent its request.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_TRUE(logger.messages().empty());
}

TEST_F(SelfTestRun, AutoUpdateWithNoUpdateLogsTheCheck) {
    testsupport::LoopbackServer updates;
    // Status 204 with no body is the endpoint's way to say that there is no newer version.
    updates.route("GET", "/api/updates", [](const testsupport::HttpRequest&) { return testsupport::HttpReply::text(204, ""); });
    auto run = home.start({"--test-auto-update"}, {"BRINDLEMOOR_TEST_UPDATE_ENDPOINT=" + updates.base_url() + "/api/updates"});
    // Waiting for either outcome ends the wait early on a failure, and the comparison below then
    // shows the message.
    ASSERT_TRUE(logger.wait_for([](const auto& m) { return contains(m, "NO_UPDATE") || contains(m, "UPDATE_FAILED"); }))
        << home.stderr_of(1);
    EXPECT_EQ(logger.messages(), (std::vector<std::string>{"APP_READY:0.1.77", "CHECKING_UPDATE", "NO_UPDATE_AVAILABLE"}));
}

// Offers version 0.1.78 to a program that reports 0.1.77, from a local server that serves both the
// manifest and the package. Two key pairs let a test sign with the key the program is given or
// with a different one.
class SignedUpdate : public SelfTestRun {
protected:
    void SetUp() override {
        // This override replaces the base SetUp, so the port check has to be called explicitly.
        SelfTestRun::SetUp();
        // sodium_init returns 0 the first time, 1 if already initialised and -1 on failure.
        ASSERT_GE(sodium_init(), 0);
        keys = testing::MinisignKeys::make(home.dir / "keys");
        other = testing::MinisignKeys::make(home.dir / "other");
        // These bytes must equal what /pkg serves below: the signature is made over this file, but
        // the program checks it against its download.
        testsupport::write_text_file(package, "the new program\n");
        updates.route("GET", "/pkg", [](const testsupport::HttpRequest&) {
            return testsupport::HttpReply::text(200, "the new program\n", "application/octet-stream");
        });
    }
    // Call this before start(), since the program asks for the manifest on its own. The manifest
    // is built once and captured by value.
    void offer(const std::string& signature) {
        updates.route("GET", "/api/updates",
                      [m = testing::update_manifest("0.1.78", updates.base_url() + "/pkg", signature)](
                          const testsupport::HttpRequest&) { return testsupport::HttpReply::json(200, m); });
    }
    std::unique_ptr<testing::Child> start() {
        return home.start({"--test-auto-update"}, {"BRINDLEMOOR_TEST_UPDATE_ENDPOINT=" + updates.base_url() + "/api/updates",
                                                   "BRINDLEMOOR_TEST_UPDATE_PUBKEY=" + base64(keys.public_text()),
                                                   "BRINDLEMOOR_TEST_UPDATE_INSTALL_PATH=" + installed.string()});
    }
    testsupport::LoopbackServer updates;
    testing::MinisignKeys keys, other;
    // home belongs to the base class, so it is constructed before these initialisers use it.
    std::filesystem::path package = home.dir / "package.bin";
    std::filesystem::path installed = home.dir / "installed-program";
};

TEST_F(SignedUpdate, IsDownloadedVerifiedAndInstalled) {
    offer(keys.sign(package));
    auto run = start();
    ASSERT_TRUE(logger.wait_for([](const auto& m) { return contains(m, "INSTALL_FINISHED") || contains(m, "UPDATE_FAILED"); }))
        << home.stderr_of(1);
    auto log = logger.messages();
    // Four opening messages, EVENT:Started, at least one EVENT:Progress and INSTALL_FINISHED make
    // 7. The number of progress events may vary, so only the fixed places are compared exactly.
    // The check also guards the indexing below.
    ASSERT_GE(log.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 4),
              (std::vector<std::string>{"APP_READY:0.1.77", "CHECKING_UPDATE", "UPDATE_AVAILABLE:0.1.78", "STARTING_INSTALL"}));
    EXPECT_EQ(log[4], "EVENT:Started");
    EXPECT_TRUE(contains(log, "EVENT:Progress"));
    EXPECT_EQ(log.back(), "INSTALL_FINISHED");
    // A missing file reads as empty text and fails the comparison.
    EXPECT_EQ(base::read_file(installed).value_or(""), "the new program\n");
}

TEST_F(SignedUpdate, SignedWithAnotherKeyFailsAndInstallsNothing) {
    // The signature is well formed and covers the right bytes, but start() gives the program the
    // public key of the other pair.
    offer(other.sign(package));
    auto run = start();
    ASSERT_TRUE(logger.wait_for([](const auto& m) { return contains(m, "INSTALL_FINISHED") || contains(m, "UPDATE_FAILED"); }))
        << home.stderr_of(1);
    auto log = logger.messages();
    // The text joins the general failure and its cause, which shows that the key mismatch stopped
    // the update and not, say, the download.
    EXPECT_EQ(log.back(), "UPDATE_FAILED:The update's signature is not valid.: The signature was made with another key.");
    EXPECT_FALSE(contains(log, "INSTALL_FINISHED"));
    EXPECT_FALSE(std::filesystem::exists(installed));
}

}  // namespace
}  // namespace app::shell
