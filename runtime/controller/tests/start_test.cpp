// Starting and stopping a runtime: the settings a start reconciles, the order in which a start
// fails, and a stop that cuts everything off and joins every thread exactly once.
#include <dirent.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include "runtime/controller/tests/runtime_fixture.h"

namespace controller_test {
namespace {

using namespace std::chrono_literals;
using Settings = std::map<std::string, std::string>;

std::size_t thread_count() {
    std::size_t count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks))
            if (entry->d_name[0] != '.') ++count;
        closedir(tasks);
    }
    return count;
}

void damage(const std::filesystem::path& file) {
    std::filesystem::remove(file.string() + "-wal");
    std::filesystem::remove(file.string() + "-shm");
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << std::string(8192, 'x');
}

class StartTest : public RuntimeTest {};

TEST_F(StartTest, StartSettlesTheVoiceAndHoldKeySettings) {
    struct Row {
        const char* name;
        Settings stored;
        std::string voice;  // what the voice loader was given
        std::uint32_t first_key;
        Settings after;
    };
    const Settings later{{"single_hold_key_v1", "1"}};
    auto with = [&](Settings extra) {
        Settings s = later;
        s.insert(extra.begin(), extra.end());
        return s;
    };
    const std::vector<Row> rows = {
        {"an explicit known voice is kept", with({{"voice_explicit", "1"}, {"voice", "bf_isabella"}}), "bf_isabella", 18,
         {{"voice", "bf_isabella"}}},
        {"an explicit unknown voice becomes af_heart and is rewritten",
         with({{"voice_explicit", "1"}, {"voice", "robot"}}), "af_heart", 18, {{"voice", "af_heart"}}},
        {"an explicit mark without a voice keeps the configured voice", with({{"voice_explicit", "1"}}), "af_heart", 18,
         {}},
        {"without the explicit mark a known voice still gives af_heart", with({{"voice", "bf_isabella"}}), "af_heart", 18,
         {{"voice", "af_heart"}}},
        {"a mark other than exactly 1 counts as none", with({{"voice_explicit", "1 "}, {"voice", "bf_isabella"}}),
         "af_heart", 18, {{"voice", "af_heart"}}},
        {"an older voice model id is rewritten", with({{"tts_model_id", "velmora-v1.2"}}), "af_heart", 18,
         {{"tts_model_id", "velmora-v1.3"}}},
        {"a padded voice model id is rewritten", with({{"tts_model_id", " velmora-v1.3"}}), "af_heart", 18,
         {{"tts_model_id", "velmora-v1.3"}}},
        {"a first start writes the single hold key", {{"hotkey_vk", "65"}}, "af_heart", 18,
         {{"hotkey_vk", "18"}, {"single_hold_key_v1", "1"}, {"hotkey_vk2", "0"}, {"tts_model_id", "velmora-v1.3"}}},
        {"a later start reads 65", with({{"hotkey_vk", "65"}, {"hotkey_vk2", "66"}}), "af_heart", 65,
         {{"hotkey_vk", "65"}, {"hotkey_vk2", "0"}}},
        {"a leading plus is read", with({{"hotkey_vk", "+70"}}), "af_heart", 70, {{"hotkey_vk", "+70"}}},
        {"0 gives Alt and stays", with({{"hotkey_vk", "0"}}), "af_heart", 18, {{"hotkey_vk", "0"}}},
        {"256 gives Alt and stays", with({{"hotkey_vk", "256"}}), "af_heart", 18, {{"hotkey_vk", "256"}}},
        {"a word gives Alt and stays", with({{"hotkey_vk", "abc"}}), "af_heart", 18, {{"hotkey_vk", "abc"}}},
        {"a padded number gives Alt and stays", with({{"hotkey_vk", " 70"}}), "af_heart", 18, {{"hotkey_vk", " 70"}}},
        {"a later start without a stored key uses Alt", later, "af_heart", 18, {{"hotkey_vk2", "0"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(data_folder());
        {
            auto db = library();
            for (const auto& [key, value] : row.stored) ASSERT_TRUE(store::put_setting(db, key, value));
        }
        {
            std::lock_guard lock(loads->mutex);
            loads->voices.clear();
        }
        keyboard = std::make_shared<audio::SyntheticKeyboard>();
        start();
        ASSERT_TRUE(runtime);
        EXPECT_EQ(loads->voices, std::vector<std::string>{row.voice});
        EXPECT_EQ(runtime->selected_voice(), row.voice);
        EXPECT_EQ(runtime->hotkey_codes().first, row.first_key);
        EXPECT_EQ(runtime->hotkey_codes().second, 0u);
        runtime.reset();

        auto db = library();
        Settings expected = row.after;
        expected.emplace("hotkey_vk2", "0");
        expected.emplace("tts_model_id", "velmora-v1.3");
        Settings seen;
        for (const auto& [key, value] : expected) {
            auto stored = store::get_setting(db, key);
            ASSERT_TRUE(stored);
            seen[key] = stored->value_or("(none)");
        }
        EXPECT_EQ(seen, expected);
    }
}

TEST_F(StartTest, ADamagedLibraryStartsFromItsBackup) {
    std::int64_t book = 0;
    {
        book = add_book({"Cells are the units of life."});
        auto db = library();
        ASSERT_TRUE(store::backup_library_db(db, library_file()));
    }
    damage(library_file());
    start();
    auto books = runtime->recent_books();
    ASSERT_TRUE(books) << books.error().render();
    ASSERT_EQ(books->size(), 1u);
    EXPECT_EQ(books->front().id, book);
}

TEST_F(StartTest, FailuresComeFromTheFailingStepInOrder) {
    // A damaged library without a backup: the store's own error, before any device is touched.
    damage(library_file());
    const std::string store_text = store::open_library_db_checked(library_file(), false).error().render();
    auto started = try_start(config());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().render(), store_text);
    EXPECT_TRUE(loads->voices.empty());
    std::filesystem::remove_all(data_folder());

    // No output device: refused before any model loads.
    host = std::make_shared<audio::ManualAudioHost>(std::nullopt, audio::ManualDevice{});
    started = try_start(config());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().render(), "no output device");
    EXPECT_TRUE(loads->voices.empty());
    EXPECT_EQ(loads->recognizer_loads, 0);

    // No microphone: refused after both models loaded, with nothing left running.
    host = std::make_shared<audio::ManualAudioHost>(audio::ManualDevice{}, std::nullopt);
    const std::size_t threads_before = thread_count();
    started = try_start(config());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().render(), "no microphone found");
    EXPECT_EQ(loads->voices.size(), 1u);
    EXPECT_EQ(loads->recognizer_loads, 1);
    EXPECT_EQ(thread_count(), threads_before);

    // Nothing of the failed starts holds on: the next one starts.
    host = std::make_shared<audio::ManualAudioHost>(audio::ManualDevice{}, audio::ManualDevice{});
    start();
}

TEST_F(StartTest, StopSilencesEverythingAndJoinsItsThreadsOnce) {
    start();
    for (auto lane : {audio::PlaybackLane::Narration, audio::PlaybackLane::Speech, audio::PlaybackLane::Chime})
        queue_clip(lane);
    runtime->stop();
    EXPECT_EQ(r().audio->output_volume(), 0.0f);
    for (auto lane : {audio::PlaybackLane::Narration, audio::PlaybackLane::Speech, audio::PlaybackLane::Chime})
        EXPECT_EQ(r().audio->lane_queued_count(lane), 0u);
    EXPECT_TRUE(r().workers.empty());
    EXPECT_FALSE(r().recognition_running->load());

    // A second stop joins nothing: a thread started since would hold it.
    auto release = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(r().start_worker([release] {
        for (int i = 0; i < 3000 && !release->load(); ++i) std::this_thread::sleep_for(10ms);
    }));
    runtime->stop();
    EXPECT_FALSE(r().workers.back().finished());
    release->store(true);
}

TEST_F(StartTest, StopReturnsWhileTheOverviewStreamsAndNoNewRequestFollows) {
    const std::int64_t book = add_book({"Cells are the units of life. They divide.", "Tissues are groups of cells."});
    std::atomic<int> overview_requests{0};
    chat.route("POST", "/v1/chat/completions", [&](const testsupport::HttpRequest&) {
        ++overview_requests;
        // Ten minutes of slow pieces: the test ends long before unless stop cuts the stream.
        std::vector<std::string> pieces(6000, R"({"choices":[{"index":0,"delta":{"content":"Cells "}}]})");
        return testsupport::HttpReply::sse(pieces, 100ms);
    });
    start();
    r().active_book = book;
    ASSERT_TRUE(r().run_effect(answer::effects::AnalyseBook{}));
    ASSERT_TRUE(wait_until([&] { return overview_requests.load() == 1; }));
    runtime->stop();
    EXPECT_EQ(overview_requests.load(), 1);
    EXPECT_TRUE(r().workers.empty());
}

}  // namespace
}  // namespace controller_test
