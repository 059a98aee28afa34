// The runtime guard: empty slot, error rendering, recovery after a thrown body, lock order; and
// the playback commands that run under it.
#include <thread>

#include "app/dispatch/tests/harness.h"

namespace app::testing {
namespace {

// Every command whose body takes the guard, with arguments that decode.
const std::vector<std::pair<std::string, std::string>> guarded_commands = {
    {"pause", "{}"},
    {"resume", "{}"},
    {"toggle_pause", "{}"},
    {"choose_chapter_exercise", R"({"accept":true})"},
    {"set_voice", R"({"voice":"am_puck"})"},
    {"preview_voice", "{}"},
    {"set_speed", R"({"speed":1})"},
    {"set_volume", R"({"volume":2})"},
    {"seek_book_page", R"({"page":3})"},
    {"selected_voice", "{}"},
    {"selected_hotkey", "{}"},
    {"say_text", R"({"text":"hello"})"},
    {"quiz_speech", R"({"text":"hello","speechId":4})"},
    {"stop_quiz_speech", "{}"},
    {"set_position", R"({"bookId":1,"page":2,"sentenceIndex":3})"},
    {"refresh_tutor_token", R"({"accessToken":"t"})"},
    {"open_book", R"({"bookId":1})"},
    {"set_book_language", R"({"bookId":1,"language":"fr"})"},
    {"rebind_hotkey", R"({"firstVk":65,"secondVk":0})"},
    {"set_hotkey_capture", R"({"capture":true})"},
    {"set_quiz_input", R"({"active":true})"},
    {"quiz_hold", R"({"down":false})"},
    {"hold_down", "{}"},
    {"hold_up", "{}"},
    {"cloud_resume_checkpoint", R"({"bookId":1})"},
};

// Runs the table with an empty slot. The commands written out after the loop are apart because
// their answers differ from the common one.
TEST_F(DispatchTest, WithoutARuntimeGuardedCommandsAskForOne) {
    for (const auto& [command, args] : guarded_commands) {
        SCOPED_TRACE(command);
        EXPECT_EQ(reply(command, args), "error: Start the runtime first.");
    }
    // The same refusal, but choose_mode puts its own words in front of it.
    EXPECT_EQ(reply("choose_mode", R"({"mode":"deep"})"), "error: Could not start narration: Start the runtime first.");
    EXPECT_EQ(reply("platform_hotkey_event", R"({"pressed":true})"), "error: Study runtime is not ready");
    // An empty slot is no error for the tick: it answers an empty event list.
    EXPECT_EQ(reply("runtime_tick"), "[]");
    // Stopped again: the same answers.
    start_runtime();
    (void)state.replace(nullptr);
    // A slot emptied after use behaves like one that was never filled.
    EXPECT_EQ(reply("pause"), "error: Start the runtime first.");
}

TEST_F(DispatchTest, VolumeIsCheckedBeforeTheGuardAndClampedUnderIt) {
    // No runtime is in the slot yet, so this answer instead of "Start the runtime first." shows
    // that the check comes before the guard. 1e300 is a finite double but too large for a float.
    EXPECT_EQ(reply("set_volume", R"({"volume":1e300})"), "error: Invalid volume");
    EXPECT_EQ(reply("set_volume", R"({"volume":-1e300})"), "error: Invalid volume");
    RecordingRuntime& runtime = start_runtime();
    // Five requests leave four calls: 1.5 is lowered to 1.0, -0.2 is raised to 0.0, 0.4 and 0
    // pass, and 1e300 is refused before it reaches the runtime.
    for (const char* args : {R"({"volume":1.5})", R"({"volume":-0.2})", R"({"volume":0.4})", R"({"volume":0})",
                             R"({"volume":1e300})"})
        (void)reply("set_volume", args);
    // 0.4 has no exact float value; the nearest one, printed as a double, gives the long number.
    EXPECT_EQ(runtime.calls(),
              (std::vector<std::string>{"set_volume 1.0", "set_volume 0.0", "set_volume 0.4000000059604645",
                                        "set_volume 0.0"}));
}

TEST_F(DispatchTest, ErrorsAreRenderedWithTheirCauses) {
    RecordingRuntime& runtime = start_runtime();
    // An error's text and its causes are joined with ": " in order, so this one reads "A: B: C".
    runtime.fail["pause"] = base::Error("A", {"B", "C"});
    runtime.fail["resume"] = base::Error("Speed alone");
    runtime.fail["choose_mode"] = base::Error("Open a book first.");
    EXPECT_EQ(reply("pause"), "error: A: B: C");
    EXPECT_EQ(reply("resume"), "error: Speed alone");
    EXPECT_EQ(reply("choose_mode", R"({"mode":"deep"})"), "error: Could not start narration: Open a book first.");
}

TEST_F(DispatchTest, AThrownBodyMarksTheSlotAndTheNextEntryRecoversOnce) {
    RecordingRuntime& runtime = start_runtime();
    // Three commands that throw, because a thrown body is reported in different words: two answer
    // with "Background task failed" and pause with its own name.
    runtime.throws["seek_book_page"] = true;
    runtime.throws["choose_mode"] = true;
    runtime.throws["pause"] = true;

    const std::string seek = reply("seek_book_page", R"({"page":2})");
    // rfind from position 0 finds the text only at the very start, so this is a prefix test; what
    // follows the prefix is left open.
    EXPECT_EQ(seek.rfind("error: Background task failed: ", 0), 0u) << seek;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(reply("resume"), "null");
    // The second call shows that recovery clears the mark: the two calls together print the
    // message once.
    EXPECT_EQ(reply("resume"), "null");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Recovering the study runtime after a command panic\n");

    const std::string mode = reply("choose_mode", R"({"mode":"deep"})");
    EXPECT_EQ(mode.rfind("error: Could not start narration: Background task failed: ", 0), 0u) << mode;
    // This entry recovers the slot that choose_mode marked, outside any capture, and then throws
    // itself. The mark it leaves is the one hold_up recovers from below.
    const std::string pause = reply("pause");
    EXPECT_EQ(pause.rfind("error: The command pause failed unexpectedly", 0), 0u) << pause;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(reply("hold_up"), "null");  // a synchronous command recovers the same way
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Recovering the study runtime after a command panic\n");
}

TEST_F(DispatchTest, PlaybackCommandsAnswerWhatTheRuntimeGives) {
    RecordingRuntime& runtime = start_runtime();
    // The starting state decides the toggles: from "Narrating" the first one pauses and the second
    // one resumes.
    runtime.state = "Narrating";
    EXPECT_EQ(reply("toggle_pause"), "\"Paused(Narration)\"");
    EXPECT_EQ(reply("toggle_pause"), "\"Resuming\"");
    EXPECT_EQ(reply("selected_voice"), "\"af_heart\"");
    EXPECT_EQ(reply("set_voice", R"({"voice":"em_alex"})"), "null");
    EXPECT_EQ(reply("selected_voice"), "\"em_alex\"");
    EXPECT_EQ(reply("selected_hotkey"), "[18,0]");
    EXPECT_EQ(reply("choose_chapter_exercise", R"({"accept":false})"), "null");
    // One command drives two runtime calls: down true starts the quiz listening and down false
    // stops it.
    EXPECT_EQ(reply("quiz_hold", R"({"down":true})"), "null");
    EXPECT_EQ(reply("quiz_hold", R"({"down":false})"), "null");
    EXPECT_EQ(reply("set_position", R"({"bookId":1,"page":2,"sentenceIndex":3,"announce":"Here"})"), "null");
    EXPECT_EQ(reply("platform_hotkey_event", R"({"pressed":true})"), "null");
    // The recorder lists the commands that act and not the two that read the voice and the hotkey.
    // For set_position it notes that an announcement was given, not its words.
    EXPECT_EQ(runtime.calls(),
              (std::vector<std::string>{"toggle_pause", "toggle_pause", "set_voice em_alex",
                                        "choose_chapter_exercise false", "start_quiz_listening",
                                        "stop_quiz_listening", "set_position 1 2 3 announce",
                                        "platform_hotkey_event true"}));
}

TEST_F(DispatchTest, TheTickAnswersTheQueuedEventsAndLeavesTheOutboxEmpty) {
    RecordingRuntime& runtime = start_runtime();
    // The two events go out in this order, each as an object whose single key is the event's name.
    runtime.outbox = {ui_event::Notice{"Hi"}, ui_event::PageDone{4, 12}};
    EXPECT_EQ(reply("runtime_tick"), R"([{"Notice":"Hi"},{"PageDone":{"book":4,"page":12}}])");
    // The first tick took the events with it, so none is delivered twice.
    EXPECT_EQ(reply("runtime_tick"), "[]");
    // A failing tick does answer an error, with its own prefix before the text and the cause.
    runtime.fail["tick"] = base::Error("Tick failed", {"audio gone"});
    EXPECT_EQ(reply("runtime_tick"), "error: Runtime error: Tick failed: audio gone");
}

TEST_F(DispatchTest, TheStudyUnderWayIsAnsweredForAPageThatLostIt) {
    // Null both without a runtime and, two lines on, with one that has no study under way, so a
    // page need not tell them apart.
    EXPECT_EQ(reply("study_under_way"), "null");
    RecordingRuntime& runtime = start_runtime();
    EXPECT_EQ(reply("study_under_way"), "null");
    runtime.under_way = StudyUnderWay{4, PageRange{3, 9}, 5, "Paused(Narration)"};
    // The raw string needs the json delimiter because the text holds a bracket followed by a
    // quote, which would end a plain one early.
    EXPECT_EQ(reply("study_under_way"),
              R"json({"bookId":4,"startPage":3,"endPage":9,"page":5,"state":"Paused(Narration)"})json");
    // Without a page range or a page the keys stay and hold null, so the shape of the answer does
    // not change.
    runtime.under_way = StudyUnderWay{4, std::nullopt, std::nullopt, "Narrating"};
    EXPECT_EQ(reply("study_under_way"), R"({"bookId":4,"startPage":null,"endPage":null,"page":null,"state":"Narrating"})");
}

TEST_F(DispatchTest, AMarkedLibraryLockAnswersLibraryLockFailedAndStaysMarked) {
    auto library = std::make_shared<LibraryLock>(store::open_library_db(temp / "study.sqlite3").value());
    start_runtime(library);
    // Set by hand to the state a throwing library body leaves behind.
    library->failed = true;
    EXPECT_EQ(reply("cloud_resume_checkpoint", R"({"bookId":1})"), "error: Library lock failed");
    // Unlike the runtime slot, the library lock does not recover on the next entry.
    EXPECT_TRUE(library->failed);
    // The slot was released: the next guarded command runs.
    EXPECT_EQ(reply("pause"), "null");
}

TEST_F(DispatchTest, AThrowingLibraryBodyMarksTheLibraryLock) {
    auto library = std::make_shared<LibraryLock>(store::open_library_db(temp / "study.sqlite3").value());
    // Calls the helper directly to show that the exception reaches the caller as well as marking
    // the lock.
    EXPECT_THROW((void)with_library(library, [](store::LibraryDb&) -> base::Result<void> {
                     throw std::runtime_error("store broke");
                 }),
                 std::runtime_error);
    EXPECT_TRUE(library->failed);
    // This body would succeed, so the failure can come only from the mark left by the first call.
    auto again = with_library(library, [](store::LibraryDb&) -> base::Result<void> { return base::ok(); });
    // Must stop the test on success, since there would be no error to read on the next line.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().render(), "Library lock failed");
}

TEST_F(DispatchTest, GuardedBodiesNeverOverlap) {
    start_runtime();
    // Counts the bodies now under the guard. With exclusion kept it moves only between 0 and 1.
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                auto r = with_study_runtime(state, [&](StudyRuntimePort&) -> base::Result<void> {
                    // fetch_add gives the value before the addition, so anything but 0 means
                    // another thread is inside.
                    if (inside.fetch_add(1) != 0) overlapped = true;
                    // Gives the other threads a chance to run while this one is inside, which
                    // makes a missing lock far more likely to show in the 8 × 200 = 1600 entries.
                    std::this_thread::yield();
                    inside.fetch_sub(1);
                    return base::ok();
                });
                EXPECT_TRUE(r);
            }
        });
    }
    // The threads use the counters and the vector's neighbours by reference, so they must end
    // before the result is read and the locals go away.
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(overlapped);
}

}  // namespace
}  // namespace app::testing
