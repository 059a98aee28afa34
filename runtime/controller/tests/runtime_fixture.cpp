/*
 * Builds a real study runtime on parts the tests control, and gives them helpers to drive it and
 * look inside. Tests set the fixture's fields first; start() then turns them into a config and a
 * set of parts, and the runtime runs on those. The fixture and the runtime share the same host,
 * keyboard, voice model, transcriber and load log through shared pointers, so a test can steer or
 * inspect them while the runtime is running. Library helpers open their own connection to the
 * runtime's database file.
 */
#include "runtime/controller/tests/runtime_fixture.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "runtime/narration/modes.h"

namespace controller_test {

using namespace std::chrono_literals;

// Starts from a copy of the program's own routines and replaces four of them, so whatever is not
// replaced here still runs for real. The replacements hold the log by shared pointer, which keeps
// it alive as long as they are.
live::SharedNarrationServices recording_services(std::shared_ptr<ServiceLog> log) {
    auto services = std::make_shared<live::NarrationServices>(*live::narration_services());
    auto note = [log](std::string line) {
        std::lock_guard lock(log->mutex);
        log->calls.push_back(std::move(line));
    };
    // The line names the page's ordinal, not its index in the span: index 6 holding ordinal 7,
    // started at sentence 0, gives "page 7 from 0". It is logged before ready() runs, so whoever
    // ready() wakes already finds it in the log. An empty ready must be skipped, since calling an
    // empty std::function throws.
    services->load_or_generate_page_script = [note](auto&, auto&, std::int64_t, std::string_view,
                                                    std::span<const store::BookPage> pages, std::size_t index, auto,
                                                    std::uint64_t, std::size_t start, std::function<void()> ready)
        -> base::Result<bool> {
        note("page " + std::to_string(pages[index].ordinal) + " from " + std::to_string(start));
        if (ready) ready();
        return true;
    };
    services->prepare_narration_at = [note](auto&, auto&, std::int64_t, auto, std::int64_t location, auto,
                                            std::uint64_t, std::size_t start, std::function<void()> ready)
        -> base::Result<void> {
        note("unit " + std::to_string(location) + " from " + std::to_string(start));
        if (ready) ready();
        return base::ok();
    };
    services->prepare_in_background = [note](auto&, auto&, std::int64_t, auto, std::int64_t from, std::size_t count,
                                             auto, std::uint64_t) -> base::Result<void> {
        note("ahead from " + std::to_string(from) + " count " + std::to_string(count));
        return base::ok();
    };
    services->document_overview = [note](auto&, auto&, std::int64_t, std::uint64_t)
        -> base::Result<std::optional<std::string>> {
        note("overview");
        return std::optional<std::string>("An overview.");
    };
    return services;
}

// The tick's result is dropped; only `done` decides when the loop ends.
bool tick_until(controller::StudyRuntime& runtime, const std::function<bool()>& done) {
    return testsupport::poll_until(done, [&] { (void)runtime.tick(); }, 5ms);
}

bool wait_until(const std::function<bool()>& done) { return testsupport::poll_until(done, {}, 5ms); }

std::vector<std::string> describe(const std::vector<app::UiEvent>& events) {
    std::vector<std::string> out;
    for (const app::UiEvent& event : events) {
        std::string text;
        app::serialize_ui_event(text, event);
        out.push_back(std::move(text));
    }
    return out;
}

RuntimeTest::RuntimeTest()
    : host(std::make_shared<audio::ManualAudioHost>(
          audio::ManualDevice{.config = audio::DeviceConfig{1, 24000, audio::SampleFormat::F32}},
          audio::ManualDevice{.config = audio::DeviceConfig{1, 16000, audio::SampleFormat::F32}})),
      keyboard(std::make_shared<audio::SyntheticKeyboard>()),
      voice_model(std::make_shared<tts::testing::RecordingVoiceModel::Shared>()),
      transcriber(std::make_shared<FakeTranscriber>()) {
    // SQLite does not create missing folders, so this one must exist before the library file is
    // first opened, which add_book() may do before start().
    std::filesystem::create_directories(data_folder());
}

// The runtime is null if a test never started it or the start failed. A test may also have stopped
// it already, in which case this is a second stop.
RuntimeTest::~RuntimeTest() {
    if (runtime) runtime->stop();
}

app::RuntimeConfig RuntimeTest::config() const {
    app::RuntimeConfig config;
    config.db_path = library_file();
    config.audio_dir = data_folder() / "audio";
    config.tts_model_dir = dir.path() / "models" / "voice";
    config.stt_model_dir = dir.path() / "models" / "recognizer";
    config.vad_model_path = silero_model();
    config.api_key = "test-token";
    config.base_url = chat.base_url() + "/v1";
    return config;
}

// The loaders capture shared pointers by value rather than the fixture itself. `services` is read
// here, so a test must set it before start().
controller::RuntimeParts RuntimeTest::parts() {
    controller::RuntimeParts parts;
    parts.audio_host = host;
    parts.keyboard = keyboard;
    parts.loaders.voice = [model = voice_model, loads = loads](tts::TtsConfig config)
        -> base::Result<std::shared_ptr<tts::TtsEngine>> {
        {
            // Logged before the engine is built, so a voice that cannot be selected still shows up
            // as asked for.
            std::lock_guard lock(loads->mutex);
            loads->voices.push_back(config.voice);
        }
        auto engine = tts::testing::make_fake_engine(model);
        TRY(narration::select_voice_by_id(*engine, config.voice));
        return engine;
    };
    parts.loaders.recognizer = [transcriber = transcriber, loads = loads](std::filesystem::path)
        -> base::Result<stt::SpeechRecognizer> {
        std::lock_guard lock(loads->mutex);
        ++loads->recognizer_loads;
        return stt::SpeechRecognizer(transcriber);
    };
    if (services) parts.narration = services;
    return parts;
}

base::Result<std::unique_ptr<controller::StudyRuntime>> RuntimeTest::try_start(app::RuntimeConfig config) {
    return controller::StudyRuntime::start(std::move(config), parts());
}

// A failed ASSERT leaves only this function, with `runtime` still null; r() must not be used after
// that.
void RuntimeTest::start() {
    auto started = try_start(config());
    ASSERT_TRUE(started) << started.error().render();
    runtime = std::move(*started);
}

// Throws on failure because gtest's ASSERT macros cannot be used in a function that returns a
// value.
store::LibraryDb RuntimeTest::library() {
    auto db = store::open_library_db(library_file());
    if (!db) throw std::runtime_error(db.error().render());
    return std::move(*db);
}

std::int64_t RuntimeTest::add_book(const std::vector<std::string>& texts,
                                   const std::vector<store::BookSection>& sections, const std::string& title) {
    // Counts across all tests in the process, so books sharing a title still differ in source path
    // and contents: "Book 1" in book-1.txt, then "Book 2" in book-2.txt.
    static int books = 0;
    const auto source = dir.path() / ("book-" + std::to_string(++books) + ".txt");
    testsupport::write_text_file(source, title + " " + std::to_string(books));
    auto db = library();
    auto id = store::import_book(db, title, source.string(), "txt", texts, sections);
    if (!id) throw std::runtime_error(id.error().render());
    return *id;
}

std::int64_t RuntimeTest::page_id(std::int64_t book, std::int64_t ordinal) {
    auto db = library();
    auto id = store::find_page_id(db, book, ordinal);
    if (!id) throw std::runtime_error(id.error().render());
    return *id;
}

std::vector<std::string> RuntimeTest::take_events() { return describe(runtime->take_events()); }

void RuntimeTest::wait_for_workers() {
    EXPECT_TRUE(wait_until([&] {
        // One unfinished thread is allowed for recognition: with three still running the wait goes
        // on, with one it ends.
        return std::count_if(r().workers.begin(), r().workers.end(),
                             [](const live::WorkerThread& t) { return !t.finished(); }) <= 1;
    }));
}

void RuntimeTest::render(std::size_t frames) {
    std::vector<float> buffer(frames);
    ASSERT_TRUE(host->render(buffer));
}

// The phase carries over between calls, samples 0 to 159 and then 160 to 319, so consecutive
// blocks join without a jump. The step of 0.05 radians at 16 kHz is about 127 Hz, with a peak of
// 0.01.
void RuntimeTest::capture_quiet_tone() {
    std::vector<float> tone(160);
    for (std::size_t i = 0; i < tone.size(); ++i, ++m_tone_phase)
        tone[i] = 0.01f * std::sin(0.05f * static_cast<float>(m_tone_phase));
    host->capture(tone);
}

// The default 24000 samples at 24 kHz make a clip of one second.
std::uint64_t RuntimeTest::queue_clip(audio::PlaybackLane lane, std::size_t samples) {
    const std::vector<float> clip(samples, 0.25f);
    auto id = r().audio->enqueue_clip(lane, 0, audio::Trace::Off, clip, 24000);
    if (!id) throw std::runtime_error(id.error().render());
    return *id;
}

}  // namespace controller_test
