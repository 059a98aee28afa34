// Putting a book in front of the learner and taking one away: opening a book at a page range,
// choosing or changing its narration mode, seeking a page, storing a position to resume at, and
// deleting a book with everything it left on disk.
#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "base/text.h"
#include "runtime/controller/detail/runtime.h"
#include "runtime/narration/book_structure.h"
#include "tts/engine.h"

namespace controller::detail {
namespace {

namespace events = answer::events;
namespace ui = app::ui_event;
using narration::NarrationMode;

constexpr std::string_view open_a_book_first = "Open a book first.";

// A mode as a book stores it: casual is kept (and narrated) as the brief mode.
base::Result<NarrationMode> stored_mode(std::uint8_t value) {
    const auto mode = narration::narration_mode_from_value(value);
    if (!mode) return base::fail("unknown narration mode " + std::to_string(value));
    return *mode == NarrationMode::Casual ? NarrationMode::BriefPageV3 : *mode;
}

bool is_hex_digest(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// The extensions the import gives a private copy: the loader's document types, in lower case.
bool is_private_copy_extension(std::string_view extension) {
    for (std::string_view known : {".pdf", ".txt", ".text", ".md", ".markdown"})
        if (extension == known) return true;
    return false;
}

base::Result<void> remove_file(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) return base::ok();
    if (!std::filesystem::remove(path, error) && error)
        return base::fail("Could not delete " + path.string() + ": " + error.message());
    return base::ok();
}

base::Result<void> remove_folder(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) return base::ok();
    if (std::filesystem::remove_all(path, error) == static_cast<std::uintmax_t>(-1) || error)
        return base::fail("Could not delete " + path.string() + ": " + error.message());
    return base::ok();
}

}  // namespace

base::Result<void> Runtime::open_book_at(std::int64_t book_id, std::optional<narration::PageRange> range) {
    // 1-6. Everything of the previous opening stops; its late reports carry an older generation.
    replace_token(narration_token);
    raise_turn_flags();
    clear_turn_flags();
    page_range = range;
    {
        std::lock_guard lock(tutor_history->mutex);
        tutor_history->exchanges.clear();
    }
    recent_answer.clear();
    recent_sentences.clear();
    narration::cancel_narration_work(*narration);
    page_audio_preparation = false;
    queue(ui::Progress{"", false});

    // 7.
    if (active_book) {
        microphone->stop_listening();
        audio->hold_narration_lane(audio::Switch::Off);
        audio->flush_lane(audio::PlaybackLane::Narration);
        audio->flush_lane(audio::PlaybackLane::Speech);
        audio->wait_lane_flushed(audio::PlaybackLane::Narration);
        audio->wait_lane_flushed(audio::PlaybackLane::Speech);
        audio->unmute_output();
        narration::clear_pending_preparation(*narration);
        answer::reset_controller_state(controller);
    }

    // 8-10.
    const std::string language = TRY(with_library(
        *library, [&](store::LibraryDb& db) { return store::get_book_narration_language(db, book_id); }));
    TRY(tts::set_narration_language(*tts, language));
    TRY(dispatch(events::Open{book_id}));
    return with_library(*library, [&](store::LibraryDb& db) { return store::touch_book_last_studied(db, book_id); });
}

base::Result<void> Runtime::choose_mode(std::uint8_t value, std::optional<std::int64_t> start) {
    const bool given = start && *start >= 2;

    // The answer to the mode question of a freshly opened book.
    if (controller.state.kind == answer::StateKind::AwaitingMode) {
        if (given) {
            // The resumed place, given back as the start page, keeps its sentence.
            const std::uint32_t sentence = position && position->page == *start ? position->sentence : 0;
            position = RuntimePosition{*start, sentence};
        } else if ((!position || position->page < 2) && active_book) {
            const std::int64_t book = *active_book;
            const auto requested = narration::narration_mode_from_value(value);
            auto lesson = with_library(*library, [&](store::LibraryDb& db) -> base::Result<std::optional<std::int64_t>> {
                const auto pages = TRY(store::list_book_pages(db, book));
                const auto sections = TRY(store::list_book_sections(db, book));
                if (!requested) return std::optional<std::int64_t>();
                return first_lesson_start(*requested, pages, sections);
            });
            if (lesson && *lesson) position = RuntimePosition{**lesson, 0};
        }
        return dispatch(events::ModeChosen{value});
    }

    // A new mode for the open book: stored, then the book reopens at the page the mode starts at.
    if (!active_book) return base::fail(std::string(open_a_book_first));
    const std::int64_t book = *active_book;
    const auto summary =
        TRY(with_library(*library, [&](store::LibraryDb& db) { return store::get_book_summary(db, book); }));
    // A book without pages still has somewhere to open.
    const std::int64_t page_count = std::max<std::int64_t>(summary ? summary->page_count : 1, 1);
    const NarrationMode next = TRY(stored_mode(value));
    TRY(with_library(*library,
                     [&](store::LibraryDb& db) { return store::set_book_mode(db, book, narration::mode_id(next)); }));

    std::optional<std::int64_t> page = given ? start : std::nullopt;
    if (!page) {
        auto lesson = with_library(*library, [&](store::LibraryDb& db) -> base::Result<std::optional<std::int64_t>> {
            const auto pages = TRY(store::list_book_pages(db, book));
            const auto sections = TRY(store::list_book_sections(db, book));
            return first_lesson_start(next, pages, sections);
        });
        if (lesson && *lesson && !(start && *start >= **lesson))
            page = **lesson;
        else if (start)
            page = start;
    }
    if (!page) {
        auto stored = with_library(*library, [&](store::LibraryDb& db) { return store::get_position(db, book); });
        page = stored && *stored ? (*stored)->page_ordinal : 1;
    }
    const std::int64_t first = std::clamp<std::int64_t>(*page, 1, page_count);
    TRY(with_library(*library, [&](store::LibraryDb& db) { return store::save_position(db, book, first, 0); }));
    explicit_position.store(true);
    return open_book_at(book, narration::PageRange{first, page_count});
}

base::Result<void> Runtime::seek_book_page(std::int64_t page) {
    if (!active_book) return base::fail(std::string(open_a_book_first));
    const std::int64_t book = *active_book;
    const auto summary =
        TRY(with_library(*library, [&](store::LibraryDb& db) { return store::get_book_summary(db, book); }));
    if (!summary) return base::fail("Book not found");
    if (page < 1 || page > summary->page_count) return base::fail("Page is outside this book");
    TRY(with_library(*library, [&](store::LibraryDb& db) { return store::save_position(db, book, page, 0); }));
    explicit_position.store(true);
    return open_book_at(book, narration::PageRange{page, summary->page_count});
}

base::Result<void> Runtime::set_position(std::int64_t book, std::int64_t page, std::int64_t sentence,
                                         std::optional<std::string> announcement) {
    // A book that is not in the library gets a clear answer, and no request is left to open it.
    const auto summary =
        TRY(with_library(*library, [&](store::LibraryDb& db) { return store::get_book_summary(db, book); }));
    if (!summary) return base::fail("Book not found");
    if (active_book == book) explicit_position.store(true);
    if (announcement && base::text::trim(*announcement).empty()) announcement.reset();
    pending_transition.put(std::move(announcement));
    const std::int64_t at_page = std::max<std::int64_t>(page, 1);
    const std::int64_t at_sentence = std::max<std::int64_t>(sentence, 0);
    pending_open_request.put(OpenRequest{book, at_page, at_sentence});
    return with_library(*library,
                        [&](store::LibraryDb& db) { return store::save_position(db, book, at_page, at_sentence); });
}

base::Result<bool> Runtime::delete_book(std::int64_t book) {
    const bool was_active = active_book == book;

    // 2-4. The rows, and the book's copies in the backups.
    const auto summary =
        TRY(with_library(*library, [&](store::LibraryDb& db) { return store::get_book_summary(db, book); }));
    if (summary && summary->source_sha256) TRY(store::purge_book_from_backups(db_path, *summary->source_sha256));
    const std::vector<std::string> clips =
        TRY(with_library(*library, [&](store::LibraryDb& db) { return store::delete_book_rows(db, book); }));

    // 5. The book being studied goes silent at once, and the session is left Idle without it.
    if (was_active) {
        narration::cancel_narration_work(*narration);
        narration_token->store(true);
        microphone->stop_listening();
        if (hotkey) hotkey->set_hotkey_enabled(audio::Switch::Off);
        raise_turn_flags();
        clear_turn_flags();
        audio->hold_narration_lane(audio::Switch::On);
        audio->set_lane_drain_notify(audio::PlaybackLane::Narration, audio::Switch::Off);
        audio->flush_lane(audio::PlaybackLane::Narration);
        audio->flush_lane(audio::PlaybackLane::Speech);
        audio->unmute_output();
        narration::clear_pending_preparation(*narration);
        answer::reset_controller_state(controller);
        active_book.reset();
        position.reset();
        page_range.reset();
        resumed_scope.reset();
        page_audio_preparation = false;
        mode = narration::no_narration_mode;
        audio->hold_narration_lane(audio::Switch::Off);
        queue(ui::Progress{"", false});
        queue(ui::State{answer::to_string(controller.state)});
    }

    // 6. Only clips inside the audio folder: a recorded path may point anywhere.
    for (const std::string& clip : clips) {
        if (!store::is_inside_folder(audio_dir, clip)) continue;
        std::error_code ignored;
        std::filesystem::remove(clip, ignored);
    }

    // 7. The downloaded source, and the book's folders of clips, recognised pages and figures.
    if (db_path.has_parent_path()) {
        const std::filesystem::path data = db_path.parent_path();
        if (summary && summary->source_sha256 && is_hex_digest(*summary->source_sha256)) {
            const std::string extension = std::filesystem::path(summary->source_path).extension().string();
            if (is_private_copy_extension(extension))
                TRY(remove_file(data / "downloaded_sources" / (*summary->source_sha256 + extension)));
        }
        const std::string folder = std::to_string(book);
        TRY(remove_folder(audio_dir / folder));
        TRY(remove_folder(audio_dir / "ocr-pages" / folder));
        TRY(remove_folder(data / "figures" / folder));
    }
    return was_active;
}

}  // namespace controller::detail
