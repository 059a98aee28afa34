// The runtime's settings: the voice, the hold key, a book's narration language, and speaking a
// given text. Each writes its setting under the library lock after the live part has changed, so a
// failed write leaves the engine or hook on the new value and the stored one on the old.
#include <array>
#include <string>
#include <utility>

#include "base/text.h"
#include "runtime/controller/detail/runtime.h"
#include "tts/engine.h"

namespace controller::detail {
namespace {

constexpr std::array<std::string_view, 5> narration_languages{"en", "hi", "es", "fr", "auto"};

}  // namespace

base::Result<void> Runtime::set_voice(std::string_view voice_id) {
    if (voice_id == tts::current_voice_id(*tts)) return base::ok();
    if (!tts::parse_voice_id(voice_id)) return base::fail("Unknown voice");

    // Sentences prepared in the old voice are abandoned.
    const bool was_narrating = controller.state.kind == answer::StateKind::Narrating;
    if (was_narrating) narration::cancel_narration_work(*narration);
    TRY(narration::select_voice_by_id(*tts, voice_id));
    TRY(with_library(*library, [&](store::LibraryDb& db) -> base::Result<void> {
        TRY(store::put_setting(db, "voice", voice_id));
        return store::put_setting(db, "voice_explicit", "1");
    }));

    if (active_book && controller.state.kind == answer::StateKind::Paused) reposition_on_resume = true;
    if (!was_narrating) return base::ok();
    reposition_on_resume = false;
    if (!active_book) return base::ok();
    explicit_position.store(true);
    return open_book_at(*active_book, page_range);
}

base::Result<void> Runtime::rebind_hotkey(std::uint32_t first, std::uint32_t second) {
    if (first < 1 || first > 255 || second != 0) return base::fail("Choose one key for the hold shortcut.");
    if (hotkey) {
        hotkey->set_hotkey_enabled(audio::Switch::Off);
        hotkey->set_hotkey_keys(first, 0);
        rearm_talk_key();
    }
    first_key = first;
    second_key = 0;
    return with_library(*library, [&](store::LibraryDb& db) -> base::Result<void> {
        TRY(store::put_setting(db, "hotkey_vk", std::to_string(first)));
        return store::put_setting(db, "hotkey_vk2", "0");
    });
}

base::Result<void> Runtime::set_book_language(std::int64_t book, std::string_view language) {
    if (std::find(narration_languages.begin(), narration_languages.end(), language) == narration_languages.end())
        return base::fail("Unsupported narration language");
    const std::string stored = TRY(
        with_library(*library, [&](store::LibraryDb& db) { return store::get_book_output_language(db, book); }));
    if (stored == language) return base::ok();

    // What was prepared or is being said in the old language stops; resuming reopens the book.
    const bool open = active_book == book;
    if (open) {
        TRY(pause());
        raise_turn_flags();
        quiz_token->store(true);
        narration::cancel_narration_work(*narration);
        narration::clear_pending_preparation(*narration);
        audio->flush_lane(audio::PlaybackLane::Narration);
        audio->flush_lane(audio::PlaybackLane::Speech);
        reposition_on_resume = true;
    }

    return with_library(*library, [&](store::LibraryDb& db) -> base::Result<void> {
        const std::string before = TRY(store::get_book_narration_language(db, book));
        TRY(store::set_book_output_language(db, book, language));
        const std::string after = TRY(store::get_book_narration_language(db, book));
        // A sentence index means nothing in a script of another language.
        if (after != before) {
            if (const auto at = TRY(store::get_position(db, book)))
                TRY(store::save_position(db, book, at->page_ordinal, 0));
        }
        if (open) TRY(tts::set_narration_language(*tts, after));
        return base::ok();
    });
}

// The text is spoken by a thread of its own, so that neither its translation, nor its synthesis, nor
// the wait for room on the speech lane holds the runtime; the command waits for its hand-over outside
// the slot. A flush of the speech lane (a stop, quiz speech, a pause, a barge-in) cuts it off for
// good, and so does the next said text.
app::SaidTextAnswer Runtime::say_text(std::string_view text) {
    auto hand_over = std::make_shared<live::SpeechHandOver>();
    if (base::text::trim(text).empty()) {
        hand_over->settle(base::ok());
        return hand_over->answer();
    }
    replace_token(said_text_token);
    live::SaidTextJob job{voice, std::string(text), said_text_token, controller.turn,
                          audio->lane_flush_count(audio::PlaybackLane::Speech), hand_over};
    if (auto started = start_worker([job = std::move(job)]() mutable { live::speak_said_text_task(std::move(job)); });
        !started)
        hand_over->settle(started.error());
    return hand_over->answer();
}

}  // namespace controller::detail
