/*
 * Checks the functions that join the speech engine to a chat client and to an audio output. A
 * loopback server answers the chat endpoint with fixed streamed replies and a manual host takes
 * the place of the sound device, so the tests need neither a remote service nor hardware. They try
 * the chat call alone, then the path from translation to playback under a cancel, then the player
 * alone.
 */
#include "tts/connect.h"

#include <gtest/gtest.h>

#include "audio/testing.h"
#include "tts/tests/engine_fixtures.h"
#include "testsupport/testsupport.h"

using testsupport::HttpReply;

TEST(Connect, ChatGoesThroughTheClient) {
    testsupport::LoopbackServer server;
    server.route("POST", "/v1/chat/completions", [](const testsupport::HttpRequest&) {
        // The two pieces join to " Hola mundo. "; the expected "Hola mundo." shows that the outer
        // blanks are trimmed while the one between the words stays.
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
}

// A cancel that comes while the translation streams ends the speech as a cancel, not as a failure:
// nothing is said, and the caller hears success.
TEST(Connect, ACancelDuringTheTranslationEndsTheSpeechQuietly) {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    testsupport::LoopbackServer server;
    server.route("POST", "/v1/chat/completions", [cancel](const testsupport::HttpRequest&) {
        HttpReply reply = HttpReply::sse({R"({"choices":[{"delta":{"content":"Hola "}}]})",
                                          R"({"choices":[{"delta":{"content":"mundo."}}]})", "[DONE]"});
        // The flag goes up on the server's side, so the request is already under way when the
        // cancel comes; the request count of 1 below confirms that.
        reply.chunks[1].before_send = [cancel] { cancel->store(true); };
        return reply;
    });
    auto client = llm::new_llm_client({.base_url = server.base_url() + "/v1", .access_token = "t", .model = "m"});
    auto host = std::make_shared<audio::ManualAudioHost>(
        audio::ManualDevice{.config = audio::DeviceConfig{1, 24000, audio::SampleFormat::F32}}, std::nullopt);
    auto output = audio::open_audio_output(*host);
    ASSERT_TRUE(output) << output.error().render();
    auto model = std::make_shared<tts::testing::RecordingVoiceModel::Shared>();
    auto engine = tts::testing::make_fake_engine(model);
    // The engine starts in English. With Spanish chosen, the English text needs a translation
    // first, and that is the call being cancelled.
    ASSERT_TRUE(tts::set_narration_language(*engine, "es"));

    auto spoken = tts::speak_in_narration_language(engine, tts::play_through(*output), tts::chat_through(client),
                                                   "Hello world.", cancel);
    ASSERT_TRUE(spoken) << spoken.error().render();
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(model->runs.empty());
    EXPECT_EQ((*output)->lane_queued_count(audio::PlaybackLane::Speech), 0u);
}

TEST(Connect, ClipsGoToTheRequestedLane) {
    auto host = std::make_shared<audio::ManualAudioHost>(
        audio::ManualDevice{.config = audio::DeviceConfig{1, 24000, audio::SampleFormat::F32}}, std::nullopt);
    auto output = audio::open_audio_output(*host);
    ASSERT_TRUE(output) << output.error().render();
    auto player = tts::play_through(*output);
    // Accepted clips are numbered from 1, which leaves 0 free to mean refused.
    EXPECT_EQ(player->enqueue_clip(tts::tutor_lane, std::vector<float>(240, 0.5f), 24000), 1u);
    EXPECT_EQ(player->enqueue_clip(tts::tutor_lane, {0.5f}, 0), 0u);  // refused: no sample rate
    // 240 mono samples at 24000 Hz are 10 ms, the length of the accepted clip.
    std::vector<float> buffer(240, 0.0f);
    ASSERT_TRUE(host->render(buffer));
    std::vector<audio::ClipEvent> events;
    (*output)->drain_playback_events(events);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].lane, audio::PlaybackLane::Speech);
}
