// The program's test build driven as its page drives it, through the loopback transport: the study
// runtime in its test configuration (the null audio output, the stand-in voice) and a chat stand-in
// on 127.0.0.1. Each call has a deadline that only a command held up behind another one misses.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/shell/loopback_transport.h"
#include "app/shell/tests/program_run.h"

namespace app::shell {
namespace {

using namespace std::chrono_literals;
using testing::ProgramHome;

constexpr auto deadline = 20s;
constexpr std::string_view started_text = R"("Models warmed. Import a PDF or text file to begin.")";

struct Reply {
    int status = 0;
    std::string body;
};

// The program in a home of its own, with the study runtime of the test build, its tutor at `chat`.
class StudyProgram {
public:
    explicit StudyProgram(const testsupport::LoopbackServer& chat) {
        const auto manifest = home.dir / "no-models.json";
        testsupport::write_text_file(manifest, R"({"assets":[]})");
        // start_runtime looks for the voice runtime first; the stand-in voice never loads it.
        const auto voice_runtime = home.dir / "data" / "com.quillstead.app" / "models" / "onnxruntime-1.24.4" /
                                   "runtimes" / "linux-x64" / "native";
        std::filesystem::create_directories(voice_runtime);
        testsupport::write_text_file(voice_runtime / "libonnxruntime.so", "");
        const auto info_file = home.dir / "loopback.json";
        run = home.start({"--test-loopback-info=" + info_file.string()},
                         {"BRINDLEMOOR_TEST_RUNTIME=1", "BRINDLEMOOR_TEST_CHAT_URL=" + chat.base_url() + "/v1",
                          "BRINDLEMOOR_TEST_BLANK_WINDOW=1", "BRINDLEMOOR_TEST_MODEL_MANIFEST=" + manifest.string(),
                          "BRINDLEMOOR_TEST_FIGURE_COMMONS=http://127.0.0.1:1",
                          "BRINDLEMOOR_TEST_FIGURE_OPENVERSE=http://127.0.0.1:1", "OPENAI_API_KEY=test-key"});
        info = testing::wait_for_loopback(info_file);
    }

    // The command's answer; nothing when none came within the deadline.
    std::optional<Reply> call(const std::string& name, const std::string& body = "{}",
                              std::chrono::seconds within = deadline) const {
        httplib::Client client("127.0.0.1", info->port);
        client.set_read_timeout(within.count(), 0);
        client.set_write_timeout(within.count(), 0);
        auto answer = client.Post("/invoke/" + name, {{loopback_token_header, info->token}}, body, "application/json");
        if (!answer) return std::nullopt;
        return Reply{answer->status, answer->body};
    }

    // The command answered within the deadline with `expected` (a JSON text).
    ::testing::AssertionResult answers(const std::string& name, const std::string& body, std::string_view expected,
                                       std::chrono::seconds within = deadline) const {
        const std::optional<Reply> reply = call(name, body, within);
        if (!reply) return ::testing::AssertionFailure() << name << " gave no answer within the deadline";
        if (reply->status != 200 || reply->body != expected)
            return ::testing::AssertionFailure() << name << " answered " << reply->status << " " << reply->body;
        return ::testing::AssertionSuccess();
    }

    // The command answered within the deadline, successfully.
    ::testing::AssertionResult answers(const std::string& name) const {
        const std::optional<Reply> reply = call(name);
        if (!reply) return ::testing::AssertionFailure() << name << " gave no answer within the deadline";
        if (reply->status != 200) return ::testing::AssertionFailure() << name << " answered " << reply->body;
        return ::testing::AssertionSuccess();
    }

    ProgramHome home;
    std::unique_ptr<testing::Child> run;
    std::optional<testing::LoopbackInfo> info;
};

// The sentence needs no escaping, so the arguments are written directly: escaping 50 MB through the
// JSON library took the sanitizer build half a minute.
std::string said_text(std::size_t bytes) {
    const std::string sentence = "The cell divides and the two new cells grow. ";
    std::string arguments = R"({"text":")";
    arguments.reserve(bytes + sentence.size() + 16);
    while (arguments.size() < bytes) arguments += sentence;
    return arguments + R"("})";
}

// A said text plays on the speech lane long after its command: the runtime answers its other
// commands meanwhile, pause and stop included, and a text of 50 MB is answered at once too.
TEST(StudyProgram, ALongSaidTextNeverHoldsTheRuntime) {
    testsupport::LoopbackServer chat;
    StudyProgram program(chat);
    ASSERT_TRUE(program.info) << program.home.stderr_of(1);
    ASSERT_TRUE(program.answers("start_runtime", "{}", started_text)) << program.home.stderr_of(1);

    // About 2,500 sentences: far more than the speech lane holds, minutes of speech.
    auto said = std::async(std::launch::async, [&] { return program.call("say_text", said_text(120'000)); });
    ASSERT_TRUE(testing::wait_until(
        [&] {
            const auto calls = program.call("test:calls");
            return calls && calls->body.find("\"say_text\"") != std::string::npos;
        },
        deadline, false));
    EXPECT_TRUE(program.answers("runtime_tick"));
    EXPECT_TRUE(program.answers("pause"));
    const std::optional<Reply> said_reply = said.get();
    ASSERT_TRUE(said_reply) << "say_text gave no answer within the deadline";
    EXPECT_EQ(said_reply->body, "null");
    EXPECT_TRUE(program.answers("recent_books"));
    EXPECT_TRUE(program.answers("stop_runtime", "{}", "null"));

    ASSERT_TRUE(program.answers("start_runtime", "{}", started_text)) << program.home.stderr_of(1);
    // Moving 50 MB of JSON through the loopback connection takes the sanitizer build most of its time
    // here; the text held the runtime for minutes before.
    EXPECT_TRUE(program.answers("say_text", said_text(50'000'000), "null", 120s));
    EXPECT_TRUE(program.answers("runtime_tick"));
    EXPECT_TRUE(program.answers("stop_runtime", "{}", "null"));
    EXPECT_FALSE(program.run->wait(0ms));  // still running
}

// With a tutor endpoint that takes requests and never answers, the start-up warm-up of the
// connection waits on it: a stop answers all the same, and the next start works.
TEST(StudyProgram, StopRuntimeNeverWaitsForASilentTutor) {
    testsupport::LoopbackServer chat;
    testsupport::OpenOnExit stall;
    chat.route("GET", "/v1/models", [gate = stall.gate](const testsupport::HttpRequest&) {
        gate.wait();
        return testsupport::HttpReply::text(503, "late");
    });
    StudyProgram program(chat);
    ASSERT_TRUE(program.info) << program.home.stderr_of(1);
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_TRUE(program.answers("start_runtime", "{}", started_text)) << program.home.stderr_of(1);
        ASSERT_TRUE(testing::wait_until([&] { return chat.requests().size() == static_cast<std::size_t>(run); },
                                        deadline, false));
        EXPECT_TRUE(program.answers("stop_runtime", "{}", "null"));
    }
}

}  // namespace
}  // namespace app::shell
