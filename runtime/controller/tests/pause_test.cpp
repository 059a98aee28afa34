// Pausing while lesson preparation streams a page script from the model: the request is cut off at
// its next line, nothing is asked while paused, and resuming asks for the page once more.
#include <atomic>

#include "runtime/controller/tests/runtime_fixture.h"

namespace controller_test {
namespace {

using namespace std::chrono_literals;
using answer::RuntimeState;
using answer::StateKind;
using controller::detail::RuntimePosition;

std::string content_event(const std::string& text) {
    return R"({"choices":[{"index":0,"delta":{"content":")" + text + R"("}}]})";
}

class PauseTest : public RuntimeTest {
protected:
    void SetUp() override {
        chat.route("POST", "/v1/chat/completions", [this](const testsupport::HttpRequest&) {
            if (requests++ > 0) {
                return testsupport::HttpReply::sse(
                    {content_event("Cells divide to grow. "), content_event("Each cell copies itself."), "[DONE]"});
            }
            // Ten minutes of slow pieces: the request ends early only if the pause cuts it off.
            std::vector<std::string> events(6000, content_event("Cells "));
            testsupport::HttpReply reply = testsupport::HttpReply::sse(events, 100ms);
            for (testsupport::HttpChunk& chunk : reply.chunks) chunk.before_send = [this] { ++first_pieces; };
            return reply;
        });
        start();
    }
    bool page_streaming() {
        std::lock_guard lock(r().narration->streaming_mutex);
        return r().narration->streaming_page && !r().narration->streaming_page->finished;
    }

    std::atomic<int> requests{0};
    std::atomic<int> first_pieces{0};
};

TEST_F(PauseTest, APauseWhileThePageStreamsEndsTheRequestAndResumeAsksOnceMore) {
    const std::int64_t book = add_book({"Page 1 explains how living cells divide and grow over time."});
    r().active_book = book;
    r().mode = static_cast<std::uint8_t>(narration::NarrationMode::DetailedPageV1);
    r().position = RuntimePosition{1, 0};
    r().page_range = narration::PageRange{1, 1};  // nothing to look ahead at: one page request
    r().controller.state = RuntimeState::of(StateKind::Generating);
    ASSERT_TRUE(r().run_effect(answer::effects::GenerateScript{}));
    ASSERT_TRUE(wait_until([&] { return requests.load() == 1 && first_pieces.load() >= 2 && page_streaming(); }));

    ASSERT_TRUE(runtime->toggle_pause());
    EXPECT_EQ(runtime->describe_state(), "Paused(Generating)");
    // The client drops the stream at its next line, and asks nothing while paused.
    ASSERT_TRUE(wait_until([&] { return !page_streaming(); }));
    EXPECT_EQ(requests.load(), 1);

    ASSERT_TRUE(runtime->resume());
    EXPECT_EQ(runtime->describe_state(), "Generating");
    const std::int64_t page = page_id(book, 1);
    ASSERT_TRUE(wait_until([&] {
        auto db = library();
        auto script = store::get_script_sentences(db, page, "detailed_page_v1");
        return script && !script->empty();
    }));
    runtime->stop();
    EXPECT_EQ(requests.load(), 2);
    // The server's stop waits for every reply it is still writing: the first stream has ended, far
    // short of its ten minutes.
    chat.stop();
    EXPECT_LT(first_pieces.load(), 6000);
}

}  // namespace
}  // namespace controller_test
