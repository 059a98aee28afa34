// The bodies of the playback, session and synchronous commands. Each runs its runtime operation
// under the guard and answers null, a small JSON value or the rendered error.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "answer/study_style.h"
#include "app/dispatch/detail/command_bodies.h"
#include "app/dispatch/detail/commands.h"
#include "base/text.h"
#include "tts/tts.h"

namespace app {
namespace detail {

// The pointer must hold an exception, because rethrowing a null one is undefined; choose_mode
// meets this by calling std::current_exception() inside its catch block. Rethrowing is how the
// stored exception gets its type back: one derived from std::exception adds its text, so a
// std::runtime_error("disk full") gives "the work stopped on an unexpected failure (disk full)",
// and another thrown type gives the bare sentence.
std::string failure_description(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return std::string("the work stopped on an unexpected failure (") + e.what() + ")";
    } catch (...) {
        return "the work stopped on an unexpected failure";
    }
}

}  // namespace detail

namespace commands {
namespace {

Reply null_json() { return std::string("null"); }

// A reply is JSON text, so a plain string has to go through here to gain its quotes and escapes;
// returned as it is, it would not parse on the page.
Reply text_json(std::string_view text) {
    std::string out;
    base::json::write_string(out, text);
    return out;
}

// Runs one runtime operation under the guard; null on success. Operations that never fail
// return nothing.
template <class Operation>
Reply guarded(Call& call, Operation operation, EmptySlot empty = EmptySlot::StartRuntimeFirst) {
    auto done = with_study_runtime(
        call.handle.app_state,
        [&](StudyRuntimePort& runtime) -> base::Result<void> {
            // The branch is chosen at compile time from the operation's return type. A void
            // operation counts as a success once it returns, while one that returns a result has
            // its error passed through, so a body that wants a runtime failure reported must write
            // `return runtime.x()` in its lambda.
            if constexpr (std::is_void_v<std::invoke_result_t<Operation, StudyRuntimePort&>>) {
                operation(runtime);
                return base::ok();
            } else {
                return operation(runtime);
            }
        },
        empty);
    // A failure here comes either from the operation or from the guard itself, for instance when
    // the slot is empty; `empty` selects which answer that second case gets.
    if (!done) return done.error();
    return null_json();
}

}  // namespace

// ---- Playback ------------------------------------------------------------------------------------

Reply pause(Call& call) {
    return guarded(call, [](StudyRuntimePort& runtime) { return runtime.pause(); });
}

Reply resume(Call& call) {
    return guarded(call, [](StudyRuntimePort& runtime) { return runtime.resume(); });
}

Reply toggle_pause(Call& call) {
    // The toggle and the description run under one hold of the slot, so the answer describes the
    // state this toggle left and not one that another command set in between. If the toggle fails,
    // TRY returns its error and the state is not read.
    auto state = with_study_runtime(call.handle.app_state, [](StudyRuntimePort& runtime) -> base::Result<std::string> {
        TRY(runtime.toggle_pause());
        return runtime.describe_state();
    });
    if (!state) return state.error();
    return text_json(*state);
}

Reply choose_chapter_exercise(Call& call) {
    // The type and index given to arg must match what the command table decoded for this command;
    // std::get throws std::bad_variant_access on a mismatch.
    const bool accept = call.arg<bool>(0);
    return guarded(call, [&](StudyRuntimePort& runtime) { runtime.choose_chapter_exercise(accept); });
}

Reply set_voice(Call& call) {
    // A reference is enough here: the arguments belong to `call`, and guarded returns only after
    // the operation has run.
    const std::string& voice = call.arg<std::string>(0);
    return guarded(call, [&](StudyRuntimePort& runtime) { return runtime.set_voice(voice); });
}

Reply preview_voice(Call& call) {
    return guarded(call, [](StudyRuntimePort& runtime) { runtime.preview_voice(); });
}

Reply set_speed(Call& call) {
    const float speed = call.arg<float>(0);
    return guarded(call, [&](StudyRuntimePort& runtime) { return runtime.set_speed(speed); });
}

Reply set_volume(Call& call) {
    const float volume = call.arg<float>(0);
    // Checked before the guard, so it is answered with no runtime too.
    if (!std::isfinite(volume)) return base::fail("Invalid volume");
    // The finite check has to come first: NaN fails both comparisons in std::clamp and would pass
    // through unchanged, and infinity would quietly become 1. Finite values are pulled into range
    // instead of refused, so 1.7 becomes 1 and -0.2 becomes 0.
    const float clamped = std::clamp(volume, 0.0f, 1.0f);
    return guarded(call, [&](StudyRuntimePort& runtime) { runtime.set_volume(clamped); });
}

Reply seek_book_page(Call& call) {
    const std::int64_t page = call.arg<std::int64_t>(0);
    return guarded(call, [&](StudyRuntimePort& runtime) { return runtime.seek_book_page(page); });
}

Reply selected_voice(Call& call) {
    auto voice = with_study_runtime(call.handle.app_state, [](StudyRuntimePort& runtime) -> base::Result<std::string> {
        return runtime.selected_voice();
    });
    if (!voice) return voice.error();
    return text_json(*voice);
}

Reply selected_hotkey(Call& call) {
    auto codes = with_study_runtime(call.handle.app_state, [](StudyRuntimePort& runtime) -> base::Result<HotkeyCodes> {
        return runtime.hotkey_codes();
    });
    if (!codes) return codes.error();
    // The pair is written by hand as a two-element JSON array in stored order, so codes 17 and 32
    // give "[17,32]".
    return "[" + std::to_string(codes->first) + "," + std::to_string(codes->second) + "]";
}

// ---- Session bodies ------------------------------------------------------------------------------

Reply say_text(Call& call) {
    const std::string& text = call.arg<std::string>(0);
    // Starting and waiting are split: the lambda only starts the speech and stores its answer
    // object out here, so that the wait in get() happens after the guard has returned. It is
    // optional because it stays empty when the guard refuses, and the check of `started` must
    // therefore come before it is used.
    std::optional<SaidTextAnswer> answer;
    auto started = with_study_runtime(call.handle.app_state, [&](StudyRuntimePort& runtime) -> base::Result<void> {
        answer = runtime.say_text(text);
        return base::ok();
    });
    if (!started) return started.error();
    // The slot is free again: the speech plays on while other commands reach the runtime.
    if (const base::Result<void>& spoken = answer->get(); !spoken) return spoken.error();
    return null_json();
}

Reply quiz_speech(Call& call) {
    // The text is moved out of the call's arguments to avoid a copy, so argument 0 must not be
    // read again after this line.
    std::string text = std::move(call.arg<std::string>(0));
    const std::uint64_t speech_id = call.arg<std::uint64_t>(1);
    return guarded(call, [&](StudyRuntimePort& runtime) { runtime.quiz_speech(std::move(text), speech_id); });
}

Reply stop_quiz_speech(Call& call) {
    return guarded(call, [](StudyRuntimePort& runtime) { runtime.stop_quiz_speech(); });
}

Reply set_position(Call& call) {
    const std::int64_t book_id = call.arg<std::int64_t>(0);
    const std::int64_t page = call.arg<std::int64_t>(1);
    const std::int64_t sentence_index = call.arg<std::int64_t>(2);
    // An absent argument stays an empty optional and reaches the runtime that way, distinct from a
    // text that was given but is empty.
    std::optional<std::string> announce = call.optional_arg<std::string>(3);
    return guarded(call, [&](StudyRuntimePort& runtime) {
        return runtime.set_position(book_id, page, sentence_index, std::move(announce));
    });
}

Reply refresh_tutor_token(Call& call) {
    std::string token = std::move(call.arg<std::string>(0));
    // Answered before the guard: a blank token means a lost sign-in, runtime or not.
    if (base::text::trim(token).empty()) return base::fail("Please sign in again to connect the tutor.");
    return guarded(call, [&](StudyRuntimePort& runtime) { return runtime.refresh_tutor_token(std::move(token)); });
}

Reply open_book(Call& call) {
    const std::int64_t book_id = call.arg<std::int64_t>(0);
    const auto start = call.optional_arg<std::int64_t>(1);
    const auto end = call.optional_arg<std::int64_t>(2);
    // A range only when both ends are given.
    std::optional<PageRange> range;
    // With start 5 and end 9 the range is {5, 9}; with start 5 alone it stays empty and the
    // runtime is asked to open the book without a range.
    if (start && end) range = PageRange{*start, *end};
    return guarded(call, [&](StudyRuntimePort& runtime) { return runtime.open_book_at(book_id, range); });
}

Reply choose_mode(Call& call) {
    const std::uint8_t mode = answer::parse_study_mode(call.arg<std::string>(0));
    const auto start_page = call.optional_arg<std::int64_t>(1);
    // The inner lambda turns an exception into an ordinary error reply, so both kinds of failure
    // leave through the one prefix below. A throw of "disk full" reads "Could not start narration:
    // Background task failed: the work stopped on an unexpected failure (disk full)".
    Reply reply = [&]() -> Reply {
        try {
            return guarded(call, [&](StudyRuntimePort& runtime) { return runtime.choose_mode(mode, start_page); });
        } catch (...) {
            return base::fail("Background task failed: " + detail::failure_description(std::current_exception()));
        }
    }();
    if (!reply) return base::fail("Could not start narration: " + reply.error().render());
    return reply;
}

Reply set_book_language(Call& call) {
    const std::int64_t book_id = call.arg<std::int64_t>(0);
    const std::string& language = call.arg<std::string>(1);
    return guarded(call, [&](StudyRuntimePort& runtime) { return runtime.set_book_language(book_id, language); });
}

// A tick without a runtime is no error: it answers an empty list, so the page can poll before a
// session starts or after it ends.
Reply runtime_tick(Call& call) {
    std::vector<UiEvent> events;
    {
        // One hold covers the null check, the tick and the collection, so the runtime cannot be
        // taken away between them.
        AppState::Hold hold = call.handle.app_state.hold();
        if (hold.runtime() == nullptr) return std::string("[]");
        if (auto ticked = hold.runtime()->tick(); !ticked)
            return base::fail("Runtime error: " + ticked.error().render());
        // Collected after the tick so that events the tick itself raised go out with this answer.
        // A failed tick returns earlier and leaves the queue untouched by this call.
        events = hold.runtime()->take_events();
    }
    // Written after the slot is released.
    return serialize_ui_events(events);
}

// A reloaded page asks for the study it lost: {"bookId", "startPage", "endPage", "page",
// "state"}, or null with no runtime or no open book.
Reply study_under_way(Call& call) {
    std::optional<StudyUnderWay> study;
    {
        // The hold lasts only for the copy into `study`; the JSON below is built from that copy
        // with the slot free.
        AppState::Hold hold = call.handle.app_state.hold();
        if (hold.runtime() == nullptr) return std::string("null");
        study = hold.runtime()->study_under_way();
    }
    if (!study) return std::string("null");
    const auto number = [](const std::optional<std::int64_t>& value) {
        return value ? std::to_string(*value) : std::string("null");
    };
    std::string out = "{\"bookId\":" + std::to_string(study->book_id);
    // Both ends come from the same optional range, so they are two numbers or two nulls. Book 7
    // with pages 3 to 9 and no current page begins
    // {"bookId":7,"startPage":3,"endPage":9,"page":null.
    out += ",\"startPage\":" + number(study->range ? std::optional(study->range->first) : std::nullopt);
    out += ",\"endPage\":" + number(study->range ? std::optional(study->range->last) : std::nullopt);
    out += ",\"page\":" + number(study->page) + ",\"state\":";
    base::json::write_string(out, study->state);
    out += '}';
    return out;
}

// ---- Synchronous commands ------------------------------------------------------------------------

Reply debug_log(Call& call) {
    std::string line = "[JS_LOG] ";
    line += call.arg<std::string>(0);
    line += '\n';
    // One write, so lines from two threads never interleave.
    std::fwrite(line.data(), 1, line.size(), call.handle.log);
    // Flushed per line, so what was logged just before a crash of the process has already left its
    // buffer.
    std::fflush(call.handle.log);
    return null_json();
}

Reply has_saved_key(Call&) { return std::string("true"); }

Reply rebind_hotkey(Call& call) {
    const std::uint32_t first = call.arg<std::uint32_t>(0);
    const std::uint32_t second = call.arg<std::uint32_t>(1);
    return guarded(call, [&](StudyRuntimePort& runtime) { return runtime.rebind_hotkey(first, second); });
}

// Works on the credential store alone, without the guard, so a key can be saved before a runtime
// exists.
Reply save_api_key(Call& call) {
    if (auto saved = save_api_key_to_store(call.handle.credentials, call.arg<std::string>(0)); !saved)
        return rendered(saved.error());
    return null_json();
}

Reply set_hotkey_capture(Call& call) {
    const bool capture = call.arg<bool>(0);
    return guarded(call, [&](StudyRuntimePort& runtime) { runtime.set_hotkey_capture(capture); });
}

Reply voices(Call&) {
    // Built from the static table and not from the runtime, so the list is available before a
    // session starts.
    std::vector<VoiceOption> options;
    // The speech engine's own voice list, in its order; the speaker index stays behind.
    for (const tts::VoiceInfo& voice : tts::VOICE_TABLE)
        options.push_back({std::string(voice.id), std::string(voice.display_name)});
    std::string out;
    base::json::write_json(out, options);
    return out;
}

Reply set_quiz_input(Call& call) {
    const bool active = call.arg<bool>(0);
    return guarded(call, [&](StudyRuntimePort& runtime) { runtime.set_quiz_input(active); });
}

Reply quiz_hold(Call& call) {
    const bool down = call.arg<bool>(0);
    return guarded(call, [&](StudyRuntimePort& runtime) {
        // One command serves both edges of the hold: true starts listening and false stops it.
        // Both calls return nothing, so the reply is null unless the guard refuses.
        if (down)
            runtime.start_quiz_listening();
        else
            runtime.stop_quiz_listening();
    });
}

// The inner quotes belong to the answer, which must be a JSON string.
Reply app_channel(Call&) { return std::string("\"direct\""); }

Reply cancel_model_download(Call& call) {
    // Only raises the flag and does not wait for a download to notice it. Repeating the call
    // changes nothing, since the previous value is dropped.
    call.handle.models.cancel.exchange(true);
    return null_json();
}

Reply hold_down(Call& call) {
    return guarded(call, [](StudyRuntimePort& runtime) { return runtime.hold_down(); });
}

Reply hold_up(Call& call) {
    return guarded(call, [](StudyRuntimePort& runtime) { return runtime.hold_up(); });
}

Reply platform_hotkey_event(Call& call) {
    const bool pressed = call.arg<bool>(0);
    // Unlike the other guarded commands here, this one asks for the NotReady answer when there is
    // no runtime.
    return guarded(call, [&](StudyRuntimePort& runtime) { runtime.platform_hotkey_event(pressed); },
                   EmptySlot::NotReady);
}

Reply device_info(Call& call) {
    auto identity =
        load_device_identity(call.handle.data_folder, call.arg<std::string>(0), call.handle.environment);
    if (!identity) return rendered(identity.error());
    std::string out;
    write_json(out, *identity);
    return out;
}

Reply cloud_resume_checkpoint(Call& call) {
    const std::int64_t book_id = call.arg<std::int64_t>(0);
    auto checkpoint =
        with_study_runtime(call.handle.app_state, [&](StudyRuntimePort& runtime) -> base::Result<nlohmann::json> {
            // The lock order is the slot first, then the library, as in the cloud commands' shared
            // frame; taking them the other way round elsewhere could deadlock. An empty handle
            // means the library lock is unusable and must be caught before with_library. The
            // checkpoint comes back as a value, so it is serialised after both are released.
            const SharedLibrary library = runtime.library();
            if (!library) return base::fail("Library lock failed");
            return with_library(library, [&](store::LibraryDb& db) { return detail::resume_checkpoint(db, book_id); });
        });
    if (!checkpoint) return checkpoint.error();
    std::string out;
    base::json::write_json(out, *checkpoint);
    return out;
}

}  // namespace commands
}  // namespace app
