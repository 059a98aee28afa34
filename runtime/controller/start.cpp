// Starting and stopping the runtime: the settings a start reconciles, the devices and engines it
// builds in order, and the stop that cuts off running work and joins every thread.
#include "runtime/controller/controller.h"

#include <string>
#include <utility>

#include "runtime/controller/detail/runtime.h"
#include "runtime/narration/book_structure.h"
#include "store/store.h"

namespace controller {
namespace {

constexpr std::string_view default_voice = "af_heart";
constexpr std::string_view voice_model_id = "velmora-v1.3";
constexpr std::uint32_t default_hotkey = 18;  // Alt
constexpr std::string_view no_talk_key_notice =
    "No X display could be opened, so the talk key works only while this window is in front. Hold the talk "
    "button to ask a question at any time.";

struct StartSettings {
    std::string voice;
    std::uint32_t first_key = default_hotkey;
};

// A stored key outside 1..255, or one that does not read as a number, falls back to Alt for this
// run; the stored text is left as it is.
std::uint32_t stored_hotkey(const std::optional<std::string>& stored) {
    if (!stored) return default_hotkey;
    const auto key = narration::read_unsigned_number(*stored);
    if (!key || *key < 1 || *key > 255) return default_hotkey;
    return *key;
}

base::Result<StartSettings> migrate_settings(store::LibraryDb& db, const app::RuntimeConfig& config) {
    StartSettings settings;
    const auto explicit_voice = TRY(store::get_setting(db, "voice_explicit"));
    if (explicit_voice == "1") {
        const auto stored = TRY(store::get_setting(db, "voice"));
        if (!stored) {
            settings.voice = config.voice;
        } else if (tts::parse_voice_id(*stored)) {
            settings.voice = *stored;
        } else {
            settings.voice = default_voice;
            TRY(store::put_setting(db, "voice", default_voice));
        }
    } else {
        settings.voice = default_voice;
        TRY(store::put_setting(db, "voice", default_voice));
    }

    if (TRY(store::get_setting(db, "tts_model_id")) != voice_model_id)
        TRY(store::put_setting(db, "tts_model_id", voice_model_id));

    if (TRY(store::get_setting(db, "single_hold_key_v1")) != "1") {
        TRY(store::put_setting(db, "hotkey_vk", "18"));
        TRY(store::put_setting(db, "single_hold_key_v1", "1"));
        settings.first_key = config.hotkey_vk;
    } else {
        settings.first_key = stored_hotkey(TRY(store::get_setting(db, "hotkey_vk")));
    }
    TRY(store::put_setting(db, "hotkey_vk2", "0"));
    return settings;
}

}  // namespace

RuntimeParts program_parts() {
    RuntimeParts parts;
    parts.audio_host = audio::make_portaudio_host();
    parts.keyboard = audio::make_x11_keyboard_layer();
    return parts;
}

app::RuntimeFactory program_runtime_factory() {
    return [](app::RuntimeConfig config) -> base::Result<std::unique_ptr<app::StudyRuntimePort>> {
        return TRY(StudyRuntime::start(std::move(config), program_parts()));
    };
}

StudyRuntime::StudyRuntime(std::unique_ptr<detail::Runtime> runtime) : m_runtime(std::move(runtime)) {}

StudyRuntime::~StudyRuntime() = default;

base::Result<std::unique_ptr<StudyRuntime>> StudyRuntime::start(app::RuntimeConfig config, RuntimeParts parts) {
    if (!parts.audio_host) return base::fail("no output device");
    auto runtime = std::make_unique<detail::Runtime>();
    detail::Runtime& r = *runtime;
    r.db_path = config.db_path;
    r.audio_dir = config.audio_dir;
    r.services = parts.narration ? parts.narration : live::narration_services();

    // 1-2. The library, and the settings it carries from earlier runs.
    store::LibraryDb db = TRY(store::open_library_db_checked(config.db_path, config.allow_fresh_library));
    r.library = std::make_shared<app::LibraryLock>(std::move(db));
    const StartSettings settings =
        TRY(detail::with_library(*r.library, [&](store::LibraryDb& db) { return migrate_settings(db, config); }));
    r.first_key = settings.first_key;
    r.second_key = 0;

    // 3. The output first: a machine that cannot play anything loads no model.
    r.audio = TRY(audio::open_audio_output(*parts.audio_host));

    // 4-5. The voice and the recognizer, loaded side by side.
    tts::TtsConfig voice_config = tts::new_tts_config(config.tts_model_dir);
    voice_config.voice = settings.voice;
    voice_config.ort_library = config.ort_library;
    live::LoadedModels models =
        TRY(live::load_tts_and_stt_models({std::move(voice_config), config.stt_model_dir}, parts.loaders));
    r.tts = std::move(models.tts);
    r.recognizer = std::move(models.recognizer);

    // 6-8. The model client, the speech bundle and the narration context.
    r.llm = llm::new_llm_client({.base_url = config.base_url,
                                 .access_token = config.api_key,
                                 .model = config.model,
                                 .reasoning_effort = "none",
                                 .gateway_key = config.gateway_key});
    r.voice = std::make_shared<const live::VoiceContext>(live::VoiceContext{r.tts, r.audio, r.llm});
    r.narration = narration::new_narration_context(
        {.library = config.db_path, .audio_root = config.audio_dir, .data_folder = config.db_path.parent_path()},
        r.tts, r.audio, r.llm);

    // 9-10. The microphone, sending its utterances to the recognition thread.
    auto [capture_sender, capture_receiver] = base::make_channel<audio::CaptureMessage>();
    r.microphone = TRY(audio::open_microphone(*parts.audio_host, std::move(capture_sender)));

    // 11-12. The worker channel, and the hold-to-talk hook, unarmed until the first tick arms it.
    auto [sender, receiver] = base::make_channel<live::WorkerMessage>();
    r.sender = std::move(sender);
    r.receiver = std::move(receiver);
    auto hotkey = audio::start_global_hotkey(r.audio, std::make_shared<std::atomic<std::uint8_t>>(0),
                                             std::make_shared<std::atomic<std::uint64_t>>(0), r.first_key,
                                             r.second_key, parts.keyboard);
    if (hotkey) {
        r.hotkey = std::move(*hotkey);
    } else if (hotkey.error().code == audio::keyboard_without_display) {
        // A desktop without an X display (Wayland without XWayland) has no desktop-wide key; the talk
        // button, and the key while the window is in front, still reach the runtime.
        r.queue(app::ui_event::Notice{std::string(no_talk_key_notice)});
    } else {
        return std::move(hotkey.error());
    }

    // 13-15. The threads. A failed prewarm start must not leave the recognition thread behind:
    // lowering its flag ends it within one wait, and the join below happens before returning.
    r.recognition_running = std::make_shared<std::atomic<bool>>(true);
    live::WorkerThread recognition = TRY(live::start_speech_recognition_thread(
        {std::move(capture_receiver), r.sender, {config.vad_model_path, 0.35f}, r.recognition_running, r.llm,
         r.recognizer, r.stop_token}));
    auto prewarm = live::start_prewarm_thread({r.tts, r.recognizer, r.llm, r.stop_token});
    if (!prewarm) {
        r.recognition_running->store(false);
        recognition.join();
        return prewarm.error();
    }

    // 16. Everything else starts at its first value.
    r.workers.push_back(std::move(*prewarm));
    r.workers.push_back(std::move(recognition));
    answer::reset_controller_state(r.controller);
    return std::unique_ptr<StudyRuntime>(new StudyRuntime(std::move(runtime)));
}

namespace detail {

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    if (stopped) return;
    stopped = true;
    // The tokens first, before any lock: speaking and preparing threads stop producing at once, and
    // every model request a thread waits on ends.
    stop_token->store(true);
    said_text_token->store(true);
    narration_token->store(true);
    quiz_token->store(true);
    if (narration) narration::cancel_narration_work(*narration);
    if (hotkey) hotkey->set_hotkey_enabled(audio::Switch::Off);
    if (microphone) {
        microphone->stop_listening();
        (void)microphone->begin_utterance(false);
    }
    if (recognition_running) recognition_running->store(false);
    raise_turn_flags();
    clear_turn_flags();
    if (audio) {
        audio->set_output_volume(0.0f);
        audio->hold_narration_lane(audio::Switch::On);
        audio->set_lane_drain_notify(audio::PlaybackLane::Narration, audio::Switch::Off);
        audio->set_lane_drain_notify(audio::PlaybackLane::Speech, audio::Switch::Off);
        audio->flush_lane(audio::PlaybackLane::Narration);
        audio->flush_lane(audio::PlaybackLane::Speech);
        audio->flush_lane(audio::PlaybackLane::Chime);
        audio->unmute_output();
    }
    if (narration) narration::clear_pending_preparation(*narration);
    live::join_workers(workers);
}

}  // namespace detail
}  // namespace controller
