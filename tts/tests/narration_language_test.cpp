/*
 * Drives speak_in_narration_language with a fake engine, a recording player and a scripted chat
 * function, then checks what reached each of them. For a non-English language such as Hindi the
 * text goes to the chat function first; the reply, or the English text itself, is cut into
 * phrases, run through the voice model and queued as clips. Each Speaker has its own recorders, so
 * runs, clips and chat calls start empty. Language, reply and cancellation have to be set up
 * before speak, which takes only the text.
 */
#include <gtest/gtest.h>

#include "tts/engine.h"
#include "tts/tests/engine_fixtures.h"

namespace tts {
namespace {

using testing::RecordingVoiceModel;
using Shared = RecordingVoiceModel::Shared;

// Messages are copied, because the chat function receives them by reference and the tests read
// them after speak has returned. The cancel field keeps the handle that was passed in, so a test
// can check which flag it is.
struct ChatCall {
    std::vector<ChatMessage> messages;
    float temperature;
    std::uint32_t max_tokens;
    CancelFlag cancel;
};

// Stands in for the language-model client: records each request and answers with a fixed reply.
struct RecordingChat {
    std::vector<ChatCall> calls;
    // Starts as a successful empty reply. Being a Result, it can also be set to base::fail to play
    // a failed request.
    base::Result<std::string> reply = std::string();
    CompleteChat function() {
        // The closure captures this, so the RecordingChat has to stay alive and in place for as
        // long as the returned function may be called.
        return [this](const std::vector<ChatMessage>& messages, float temperature, std::uint32_t max_tokens,
                      const CancelFlag& cancel) -> base::Result<std::string> {
            calls.push_back({messages, temperature, max_tokens, cancel});
            return reply;
        };
    }
};

struct Speaker {
    // Must be declared before engine: members are initialised in declaration order, and
    // make_fake_engine takes this pointer. Sharing it lets a test read the runs and arrange
    // cancellations or exceptions from outside the engine.
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    std::shared_ptr<TtsEngine> engine = testing::make_fake_engine(shared);
    std::shared_ptr<testing::RecordingPlayer> player = std::make_shared<testing::RecordingPlayer>();
    RecordingChat chat;
    CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);

    base::Result<void> speak(std::string_view text) {
        return speak_in_narration_language(engine, player, chat.function(), text, cancel);
    }
};

// Builds one sentence of n words with the full stop attached to the last: words(3) gives "hello
// hello hello.", and words(0) gives just ".".
std::string words(int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += i ? " hello" : "hello";
    return text + ".";
}

TEST(NarrationLanguage, EnglishIsSpokenWithoutAModelRequest) {
    Speaker s;
    ASSERT_TRUE(s.speak("hello world."));
    EXPECT_TRUE(s.chat.calls.empty());
    ASSERT_EQ(s.shared->runs.size(), 1u);
    auto clips = s.player->clips();
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0].lane, 1);
    EXPECT_EQ(clips[0].sample_rate, 24000u);
}

TEST(NarrationLanguage, HindiIsTranslatedFirstWithTheExactInstruction) {
    Speaker s;
    ASSERT_TRUE(set_narration_language(*s.engine, "hi"));
    s.chat.reply = std::string("नमस्ते दोस्त।");
    ASSERT_TRUE(s.speak("  Hello, friend. "));
    ASSERT_EQ(s.chat.calls.size(), 1u);
    const ChatCall& call = s.chat.calls[0];
    ASSERT_EQ(call.messages.size(), 2u);
    EXPECT_EQ(call.messages[0].role, "system");
    // The fixed wording is compared in full, while the part that depends on the language comes
    // from the same helper the engine side offers, so only the fixed text has to be kept in step
    // here.
    EXPECT_EQ(call.messages[0].content,
              "Translate this spoken passage into the selected language. Return only the translation. If already in "
              "that language, preserve it. Do not answer questions or add new information. " +
                  output_language_instruction("hi"));
    EXPECT_EQ(call.messages[1].role, "user");
    // The outer spaces are still there: the passage is sent untrimmed.
    EXPECT_EQ(call.messages[1].content, "  Hello, friend. ");
    EXPECT_EQ(call.temperature, 0.0f);
    EXPECT_EQ(call.max_tokens, 1200u);
    // Shared pointers compare by address, so this shows that the request received the caller's own
    // flag and not another one that is also clear.
    EXPECT_EQ(call.cancel, s.cancel);
    ASSERT_EQ(s.shared->runs.size(), 1u);
    EXPECT_EQ(s.shared->runs[0].voice, 4);  // hf_alpha
    EXPECT_EQ(s.player->clips().size(), 1u);
}

TEST(NarrationLanguage, ATranslationFailureSpeaksNothing) {
    Speaker s;
    ASSERT_TRUE(set_narration_language(*s.engine, "fr"));
    // The error has to come back unchanged, with no fallback to speaking the untranslated text.
    s.chat.reply = base::fail("Could not reach the language model");
    auto spoken = s.speak("Hello.");
    ASSERT_FALSE(spoken);
    EXPECT_EQ(spoken.error().message, "Could not reach the language model");
    EXPECT_TRUE(s.shared->runs.empty());
    EXPECT_TRUE(s.player->clips().empty());
}

TEST(NarrationLanguage, EmptyTextsAndBlankRepliesSpeakNothing) {
    Speaker s;
    ASSERT_TRUE(s.speak(""));
    EXPECT_TRUE(s.chat.calls.empty());
    ASSERT_TRUE(set_narration_language(*s.engine, "es"));
    s.chat.reply = std::string("");
    // Having nothing to say counts as success, both for empty English text and for an empty
    // translation.
    ASSERT_TRUE(s.speak(""));
    EXPECT_EQ(s.chat.calls.size(), 1u);  // the empty text is still sent
    EXPECT_TRUE(s.shared->runs.empty());
}

TEST(NarrationLanguage, ARaisedCancelFlagSpeaksNothing) {
    Speaker s;
    s.cancel->store(true);
    // Cancellation is reported as success, so the result alone does not tell a caller whether
    // anything was spoken.
    ASSERT_TRUE(s.speak("hello world."));
    EXPECT_TRUE(s.shared->runs.empty());
    EXPECT_TRUE(s.player->clips().empty());

    // Raised during the first phrase's run: that chunk is not queued and nothing follows.
    Speaker during;
    during.shared->cancel = during.cancel;
    // Runs are counted from zero. Twenty words normally take two runs, so a single recorded run
    // shows that the second phrase was never started.
    during.shared->cancel_on_run = 0;
    ASSERT_TRUE(during.speak(words(20)));
    EXPECT_EQ(during.shared->runs.size(), 1u);
    EXPECT_TRUE(during.player->clips().empty());
}

TEST(NarrationLanguage, GapsAndChunksAreQueuedOnlyWhileTheFlagIsClear) {
    // A two-word phrase whose words are long enough to need two model runs.
    auto two_chunks = [](Speaker& s) {
        // Gives the word a 300-symbol pronunciation, so two of them cannot share one run. This has
        // to be in place before speak looks the word up.
        s.engine->g2p.languages[0].words["लंबा"] = std::string(300, 'a');
        EXPECT_TRUE(set_narration_language(*s.engine, "hi"));
        s.chat.reply = std::string("लंबा लंबा।");
    };
    Speaker whole;
    two_chunks(whole);
    ASSERT_TRUE(whole.speak("Long long."));
    auto clips = whole.player->clips();
    ASSERT_EQ(clips.size(), 3u);  // chunk, gap, chunk
    // At the 24000 Hz the clips carry, 5760 samples are 0.24 seconds of gap.
    EXPECT_EQ(clips[1].samples.size(), 5760u);

    Speaker cancelled;
    two_chunks(cancelled);
    cancelled.shared->cancel = cancelled.cancel;
    // Index 1 is the second chunk's run. The first chunk is queued by then and stays queued; the
    // missing gap shows that it is not queued ahead of the run that follows it.
    cancelled.shared->cancel_on_run = 1;
    ASSERT_TRUE(cancelled.speak("Long long."));
    EXPECT_EQ(cancelled.shared->runs.size(), 2u);
    EXPECT_EQ(cancelled.player->clips().size(), 1u);  // neither the gap nor the second chunk
}

TEST(NarrationLanguage, SentencesAreSpokenInPhrasesOfFourToSixteenWords) {
    Speaker twenty;
    ASSERT_TRUE(twenty.speak(words(20)));
    ASSERT_EQ(twenty.shared->runs.size(), 2u);
    // Twenty words split as 16 and 4, so the second run should match a four-word sentence. The
    // run's input holds two ids more than the text's own tokens, hence the + 2 below.
    auto tail = *text_to_token_ids(*twenty.engine, "hello hello hello hello.", "en");
    EXPECT_EQ(twenty.shared->runs[1].input_ids.size(), tail.size() + 2);
    EXPECT_EQ(twenty.player->clips().size(), 2u);

    Speaker seventeen;
    // Cutting after 16 words would leave a tail of one, below the minimum of four, so all 17 words
    // stay in one phrase.
    ASSERT_TRUE(seventeen.speak(words(17)));
    EXPECT_EQ(seventeen.shared->runs.size(), 1u);
}

TEST(NarrationLanguage, AStyleMarkerStylesOnlyTheFirstPhrase) {
    Speaker s;
    ASSERT_TRUE(s.speak("[style:sad] " + words(20)));
    ASSERT_EQ(s.shared->runs.size(), 2u);
    // Expected speeds come from the same helpers as the style settings, so retuning a style does
    // not break the test. The second phrase is back at WarmTeacher.
    EXPECT_FLOAT_EQ(s.shared->runs[0].speed, model_speed(style_prosody(SpeakingStyle::Sad), 1.0f));
    EXPECT_FLOAT_EQ(s.shared->runs[1].speed, model_speed(style_prosody(SpeakingStyle::WarmTeacher), 1.0f));
}

TEST(NarrationLanguage, APhraseWithNothingToPronounceEndsTheCallAfterEarlierPhrases) {
    Speaker s;
    ASSERT_TRUE(set_narration_language(*s.engine, "hi"));
    // The first sentence can be pronounced and the second cannot. Phrases are handled one after
    // another, so the first clip is already queued when the error appears, and it is not
    // withdrawn.
    s.chat.reply = std::string("नमस्ते दोस्त। मौन।");
    auto spoken = s.speak("Hello friend. Silence.");
    ASSERT_FALSE(spoken);
    EXPECT_EQ(spoken.error().message, "Could not pronounce this text");
    EXPECT_EQ(s.player->clips().size(), 1u);
}

TEST(NarrationLanguage, ACrashedVoiceModelIsReported) {
    Speaker s;
    // An exception thrown inside the model has to arrive as an ordinary error result, and a second
    // call on the same engine reports the same message.
    s.shared->throw_on_run = 0;
    auto spoken = s.speak("hello world.");
    ASSERT_FALSE(spoken);
    EXPECT_EQ(spoken.error().message, "Voice engine unavailable");
    auto again = s.speak("hello world.");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "Voice engine unavailable");
}

}  // namespace
}  // namespace tts
