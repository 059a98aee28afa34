// Starting and stopping a runtime: the settings a start reconciles, the order in which a start
// fails, and a stop that cuts everything off and joins every thread exactly once.
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <fstream>
#include <map>
#include <thread>

#include "runtime/controller/tests/runtime_fixture.h"

namespace controller_test {
namespace {

using namespace std::chrono_literals;
using Settings = std::map<std::string, std::string>;

// Linux lists one directory per thread of the process under /proc/self/task, so this also counts
// threads the runtime does not keep in its own list. Names beginning with a dot are the
// directory's own entries. The result is 0 if the listing cannot be opened.
std::size_t thread_count() {
    std::size_t count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks))
            if (entry->d_name[0] != '.') ++count;
        closedir(tasks);
    }
    return count;
}

// The write-ahead log and its index go first, since SQLite could otherwise take intact pages from
// them. The file is then replaced by 8192 bytes that have no SQLite header. No connection to the
// library may be open at this point.
void damage(const std::filesystem::path& file) {
    std::filesystem::remove(file.string() + "-wal");
    std::filesystem::remove(file.string() + "-shm");
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << std::string(8192, 'x');
}

// Each test starts the runtime itself, after laying out the library, devices or server replies it
// is about, because what a start finds is the subject here.
class StartTest : public RuntimeTest {};

// Every row writes settings into an empty library, starts and destroys a runtime on it, and then
// compares three things: the voice that was loaded, the key codes in use and the settings left
// behind.
TEST_F(StartTest, StartSettlesTheVoiceAndHoldKeySettings) {
    struct Row {
        const char* name;
        Settings stored;
        std::string voice;  // what the voice loader was given
        std::uint32_t first_key;
        // Settings to be found after the stop. Keys left out here are not checked, apart from the
        // two added for every row further down.
        Settings after;
    };
    // This mark makes a library count as one that has been started before. Without it the start
    // overrides the stored hold key: a stored 65 becomes 18 in the first-start row but stays 65 in
    // the later one.
    const Settings later{{"single_hold_key_v1", "1"}};
    auto with = [&](Settings extra) {
        Settings s = later;
        s.insert(extra.begin(), extra.end());
        return s;
    };
    // For the hold key, a number that can be read and lies in range is used. Anything else gives
    // 18 for this run while the stored text is left untouched. So "+70" gives 70, but " 70" gives
    // 18 and is still " 70" afterwards. The voice and its model id, by contrast, are rewritten
    // when they do not fit.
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
        // Removes the library of the row before, so no setting carries over.
        std::filesystem::remove_all(data_folder());
        {
            auto db = library();
            for (const auto& [key, value] : row.stored) ASSERT_TRUE(store::put_setting(db, key, value));
        }
        {
            std::lock_guard lock(loads->mutex);
            // The record of loads is shared by all rows. Emptied here, it can be compared with
            // exactly one voice, which also proves that the start loads no second one.
            loads->voices.clear();
        }
        // A new keyboard for each start, so no hook or key state of the last runtime is carried
        // along.
        keyboard = std::make_shared<audio::SyntheticKeyboard>();
        start();
        ASSERT_TRUE(runtime);
        EXPECT_EQ(loads->voices, std::vector<std::string>{row.voice});
        EXPECT_EQ(runtime->selected_voice(), row.voice);
        EXPECT_EQ(runtime->hotkey_codes().first, row.first_key);
        EXPECT_EQ(runtime->hotkey_codes().second, 0u);
        // The runtime is gone before the settings are read, so they are final, and the next row
        // can delete the folder with no runtime using it.
        runtime.reset();

        auto db = library();
        Settings expected = row.after;
        // emplace leaves an existing key alone, so a row that names its own value keeps it. The
        // others gain the two settings that every start must leave behind: a second key of 0 and
        // the current voice model id.
        expected.emplace("hotkey_vk2", "0");
        expected.emplace("tts_model_id", "velmora-v1.3");
        Settings seen;
        for (const auto& [key, value] : expected) {
            auto stored = store::get_setting(db, key);
            ASSERT_TRUE(stored);
            // A missing key is shown as "(none)" instead of stopping the loop, so a failing row
            // prints all its differences together.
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
        // The backup is taken after the book was added, and the connection closes with this block,
        // before the file is overwritten.
        ASSERT_TRUE(store::backup_library_db(db, library_file()));
    }
    damage(library_file());
    start();
    auto books = runtime->recent_books();
    ASSERT_TRUE(books) << books.error().render();
    ASSERT_EQ(books->size(), 1u);
    // The same id shows that the books came from the backup; a freshly created library would have
    // none.
    EXPECT_EQ(books->front().id, book);
}

TEST_F(StartTest, FailuresComeFromTheFailingStepInOrder) {
    // A damaged library without a backup: the store's own error, before any device is touched.
    damage(library_file());
    // The expected text is obtained from the store itself on the same damaged file, so this test
    // checks that the error is passed on unchanged and does not fix its wording.
    const std::string store_text = store::open_library_db_checked(library_file(), false).error().render();
    auto started = try_start(config());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().render(), store_text);
    EXPECT_TRUE(loads->voices.empty());
    // Clears away the damaged file, so the next start gets past the library and fails at the
    // device instead.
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
    // Counted once the host exists, so the comparison below covers just the threads that the
    // failing start creates. By then both models are loaded, so there is something to clean up.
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
    // All three lanes are filled, so the zeros below mean that stop flushed each of them.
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
        // At most 3000 waits of 10 ms, about 30 s: the thread ends by itself even if the test
        // fails before releasing it.
        for (int i = 0; i < 3000 && !release->load(); ++i) std::this_thread::sleep_for(10ms);
    }));
    runtime->stop();
    // Had the second stop joined this thread, it would have come back only after the loop ran out,
    // and the thread would be finished here.
    EXPECT_FALSE(r().workers.back().finished());
    // Lets the thread end promptly, so whoever joins it does not sit out the 30 s.
    release->store(true);
}

TEST_F(StartTest, StopReturnsWhileTheOverviewStreamsAndNoNewRequestFollows) {
    const std::int64_t book = add_book({"Cells are the units of life. They divide.", "Tissues are groups of cells."});
    // Atomic because the server counts on its own thread while the test reads.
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
    // The stop must meet an open stream, so the test waits until the request has arrived.
    ASSERT_TRUE(wait_until([&] { return overview_requests.load() == 1; }));
    runtime->stop();
    // Still 1: the cut stream is neither retried nor followed by a request for the next piece of
    // work.
    EXPECT_EQ(overview_requests.load(), 1);
    EXPECT_TRUE(r().workers.empty());
}

// On a desktop without an X display (Wayland without XWayland) the session starts without the
// desktop-wide talk key and says so once; the talk button and everything that touched the key go on.
// Any other failure of the key's hook still fails the start.
TEST_F(StartTest, WithoutAnXDisplayTheSessionStartsWithoutTheTalkKey) {
    // The expected event is put through the same description as the received ones, so the two can
    // be compared as text.
    const std::string notice = describe({app::ui_event::Notice{
        "No X display could be opened, so the talk key works only while this window is in front. Hold the talk "
        "button to ask a question at any time."}})
                                   .front();
    controller::RuntimeParts without_display = parts();
    // A real X11 layer is used, pointed at a display number on which no X server is expected, so
    // that opening it fails as it does on a desktop without one.
    without_display.keyboard = audio::make_x11_keyboard_layer(":65000");
    auto started = controller::StudyRuntime::start(config(), std::move(without_display));
    ASSERT_TRUE(started) << started.error().render();
    runtime = std::move(*started);
    // The start succeeds with a null hotkey. Every call from here on that would reach for the hook
    // has to cope with that.
    EXPECT_EQ(r().hotkey, nullptr);
    ASSERT_TRUE(runtime->tick());
    auto events = take_events();
    EXPECT_EQ(std::count(events.begin(), events.end(), notice), 1) << ::testing::PrintToString(events);
    // A second tick shows that the notice is given once and not on every round.
    ASSERT_TRUE(runtime->tick());
    events = take_events();
    EXPECT_EQ(std::count(events.begin(), events.end(), notice), 0);

    // These calls have no result to compare; the point is that they return normally without a hook
    // to act on.
    runtime->set_hotkey_capture(true);
    runtime->set_hotkey_capture(false);
    runtime->platform_hotkey_event(true);
    runtime->platform_hotkey_event(false);
    // Rebinding still succeeds, although there is no hook to hand the new key to.
    ASSERT_TRUE(runtime->rebind_hotkey(17, 0));
    runtime->set_quiz_input(true);
    // The capture is started by the call the window can make instead of a key press, and leaving
    // quiz mode drops it as usual.
    runtime->start_quiz_listening();
    EXPECT_TRUE(r().current_quiz_capture);
    runtime->set_quiz_input(false);
    EXPECT_FALSE(r().current_quiz_capture);
    const std::int64_t book = add_book({"Cells are the units of life. They divide."});
    r().active_book = book;
    r().controller.state = answer::RuntimeState::of(answer::StateKind::Narrating);
    // The talk button holds as ever.
    ASSERT_TRUE(runtime->hold_down());
    EXPECT_EQ(runtime->describe_state(), "Ducked");
    // The first session is ended and released before another start is tried.
    runtime->stop();
    runtime.reset();

    // This keyboard reports an error of its own on installation. The start refuses it and adds the
    // prefix seen below, so only the missing display is forgiven.
    keyboard = std::make_shared<audio::SyntheticKeyboard>(audio::SyntheticKeyboard::Options{.install_error = "no keys here"});
    auto refused = try_start(config());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().render(), "could not install X11 keyboard hook: no keys here");
}

// How a stalled model server treats a request.
enum class Stall { Silent, HeadThenNothing };

// A stop ends every model request its threads wait on, whatever the server does. The runtime's client
// keeps the product's limits (30 s for the head, 60 s for the body), so a stop that waits for the
// server instead misses the 10 s deadline. Each row starts its runtime after the last one stopped.
TEST_F(StartTest, AStopNeverWaitsForAModelServerThatStalls) {
    // The work whose request is open when the stop comes. OverviewHeldByAPause differs from the
    // rest: its thread is waiting for a pause to end and has no request open.
    enum class Work { WarmUp, Overview, OverviewHeldByAPause, Recap };
    struct Row {
        const char* name;
        Work work;
        Stall stall;
    };
    // The row being played, handed from the test to the server's handler threads. Both fields are
    // replaced together under the mutex, so a handler cannot pair one row with another row's gate.
    struct Current {
        std::mutex mutex;
        std::optional<Row> row;          // guarded by mutex
        std::optional<testsupport::Gate> gate;  // guarded by mutex
    };
    // Shared ownership, because the routes keep their handlers, and with them this object, beyond
    // the test's own scope.
    auto current = std::make_shared<Current>();
    // The row's endpoint stalls; the other answers at once, as a server that is not there.
    const auto stalling = [current](bool warm_up) {
        return [current, warm_up](const testsupport::HttpRequest&) {
            std::optional<Row> row;
            std::optional<testsupport::Gate> gate;
            {
                // Row and gate are copied and the lock is given up before any waiting. A handler
                // that waited at the gate with the lock held would block the next row from being
                // set.
                std::lock_guard lock(current->mutex);
                row = current->row;
                gate = current->gate;
            }
            // Tells whether this endpoint is the one to stall. In the Recap row the models
            // endpoint sees false != true and answers 404 at once, while the chat endpoint sees
            // false != false and goes on to stall.
            if (!row || !gate || (row->work == Work::WarmUp) != warm_up) return testsupport::HttpReply::text(404, "none");
            if (row->stall == Stall::Silent) {
                gate->wait();
                return testsupport::HttpReply::text(503, "late");
            }
            testsupport::HttpReply reply;
            reply.content_type = warm_up ? "application/json" : "text/event-stream";
            // The head goes out first and the only piece of the body waits at the gate, so the
            // client has a response begun and nothing to read.
            reply.chunks.push_back({.data = warm_up ? "{" : ": waiting\n", .before_send = [gate] { gate->wait(); }});
            return reply;
        };
    };
    chat.route("GET", "/v1/models", stalling(true));
    chat.route("POST", "/v1/chat/completions", stalling(false));
    const auto requests_to = [&](const std::string& path) {
        const auto seen = chat.requests();
        // Filtered by path, since the start's own request to the models endpoint reaches the same
        // server as the chat requests.
        return std::count_if(seen.begin(), seen.end(), [&](const testsupport::HttpRequest& r) { return r.path == path; });
    };

    const std::vector<Row> rows = {
        {"the start-up warm-up, silent server", Work::WarmUp, Stall::Silent},
        {"the start-up warm-up, head then nothing", Work::WarmUp, Stall::HeadThenNothing},
        {"the overview, silent server", Work::Overview, Stall::Silent},
        {"the overview, head then nothing", Work::Overview, Stall::HeadThenNothing},
        {"the overview's next request, held back by a pause", Work::OverviewHeldByAPause, Stall::Silent},
        {"the study recap, silent server", Work::Recap, Stall::Silent},
        {"the study recap, head then nothing", Work::Recap, Stall::HeadThenNothing},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Opens the gate when the row is left by any path. Without it a failed ASSERT would leave
        // handler threads waiting for good.
        testsupport::OpenOnExit stall;
        {
            std::lock_guard lock(current->mutex);
            current->row = row;
            current->gate = stall.gate;
        }
        // The record is emptied before the start, because the warm-up rows count a request that
        // the start itself sends.
        chat.clear_requests();
        runtime.reset();
        start();
        ASSERT_TRUE(runtime);
        const std::int64_t book = add_book({"Cells are the units of life. They divide.", "Tissues are groups of cells."});
        const std::string model_path = row.work == Work::WarmUp ? "/v1/models" : "/v1/chat/completions";
        if (row.work == Work::Recap) {
            auto db = library();
            // Both pages get a stored script under the mode set just below, so the recap has
            // narrated text to work from and no page is left to be written first.
            for (std::int64_t page = 1; page <= 2; ++page)
                ASSERT_TRUE(store::save_page_script(db, page_id(book, page), "detailed_page_v1", "Cells divide.",
                                                    {"Cells divide."}));
            r().active_book = book;
            r().mode = static_cast<std::uint8_t>(narration::NarrationMode::DetailedPageV1);
            r().controller.state = answer::RuntimeState::of(answer::StateKind::Narrating);
            ASSERT_TRUE(r().announce_section_end(book));
        } else if (row.work != Work::WarmUp) {
            r().active_book = book;
            // The warm-up rows pass by both branches: their request is already on its way from the
            // start.
            ASSERT_TRUE(r().run_effect(answer::effects::AnalyseBook{}));
        }
        // Exactly one request must have arrived before the stop, otherwise the row would time a
        // stop that had nothing to end.
        ASSERT_TRUE(wait_until([&] { return requests_to(model_path) == 1; }));
        if (row.work == Work::OverviewHeldByAPause) {
            // The pause ends the request; the overview asks again once the pause is over.
            narration::set_requests_paused(*r().narration, true);
            // Waits until the paused request has left the list, so the stop finds the overview's
            // thread held by the pause and not by the server.
            ASSERT_TRUE(wait_until([&] {
                std::lock_guard lock(r().narration->in_flight_mutex);
                return r().narration->in_flight.empty();
            }));
        }

        // The stop runs on another thread so that the test can time it and still open the gate if
        // it hangs.
        auto stopped = std::async(std::launch::async, [&] { runtime->stop(); });
        const bool returned = stopped.wait_for(10s) == std::future_status::ready;
        // The gate is opened only after the result is known. A stop stuck on the server can then
        // finish, so the test reports a failure instead of hanging in wait().
        stall.gate.open();
        stopped.wait();
        EXPECT_TRUE(returned) << "the stop waited for the model server";
        // The count is still 1 after the stop, also in the row with the pause: the overview must
        // not wake up and send its next request on the way out.
        EXPECT_EQ(requests_to(model_path), 1);
        EXPECT_TRUE(r().workers.empty());
    }
    // After all these stops one more start has to succeed, which shows that none of them left
    // anything behind that blocks a new runtime.
    runtime.reset();
    start();
}

}  // namespace
}  // namespace controller_test
