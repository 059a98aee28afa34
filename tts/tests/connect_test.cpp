#include "tts/connect.h"

#include <gtest/gtest.h>

#include "audio/testing.h"
#include "testsupport/testsupport.h"

using testsupport::HttpReply;

TEST(Connect, ChatGoesThroughTheClientAndRefusesACutReply) {
    testsupport::LoopbackServer server;
    server.route("POST", "/v1/chat/completions", [](const testsupport::HttpRequest&) {
        return HttpReply::sse({R"({"choices":[{"delta":{"content":" Hola "}}]})",
                               R"({"choices":[{"delta":{"content":"mundo. "}}]})", "[DONE]"});
    });
    auto client = llm::new_llm_client({.base_url = server.base_url() + "/v1", .access_token = "t", .model = "m"});
    auto chat = tts::chat_through(client);
    auto reply = chat({{"system", "Translate."}, {"user", "Hello world."}}, 0.2f, 100, nullptr);
    ASSERT_TRUE(reply) << reply.error().render();
    EXPECT_EQ(*reply, "Hola mundo.");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_NE(server.requests()[0].body.find("Translate."), std::string::npos);

    auto raised = std::make_shared<std::atomic<bool>>(true);
    EXPECT_FALSE(chat({{"user", "Hello"}}, 0.2f, 100, raised));
}

TEST(Connect, ClipsGoToTheRequestedLane) {
    auto host = std::make_shared<audio::ManualAudioHost>(
        audio::ManualDevice{.config = audio::DeviceConfig{1, 24000, audio::SampleFormat::F32}}, std::nullopt);
    auto output = audio::open_audio_output(*host);
    ASSERT_TRUE(output) << output.error().render();
    auto player = tts::play_through(*output);
    EXPECT_EQ(player->enqueue_clip(tts::tutor_lane, std::vector<float>(240, 0.5f), 24000), 1u);
    EXPECT_EQ(player->enqueue_clip(tts::tutor_lane, {0.5f}, 0), 0u);  // refused: no sample rate
    std::vector<float> buffer(240, 0.0f);
    ASSERT_TRUE(host->render(buffer));
    std::vector<audio::ClipEvent> events;
    (*output)->drain_playback_events(events);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].lane, audio::PlaybackLane::Speech);
}
