// Running the reducer's effects: what each does to the library, the mixer, the microphone, the
// narration context and the outbox, and which worker it starts. Nothing here waits on the network
// or on synthesis: that work runs on the threads started here.
#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <utility>

#include "answer/outline_lookups.h"
#include "runtime/controller/detail/runtime.h"
#include "runtime/narration/book_structure.h"

namespace controller::detail {
namespace {

namespace events = answer::events;
namespace effects = answer::effects;
namespace ui = app::ui_event;
using narration::NarrationMode;

constexpr std::string_view quiz_mode_notice = "This book now resumes in Plain English. Open Quiz to answer questions.";
constexpr std::size_t page_lookahead = 10;

// Addition can only overflow in the direction of b, so the sign of b picks the end to clamp to.
// Page arithmetic uses this because positions come from stored data: the highest value plus 1
// stays the highest value instead of overflowing, which is undefined for signed integers.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (!__builtin_add_overflow(a, b, &out)) return out;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// Here the direction is reversed: taking away a negative b overflows upwards, a positive b
// downwards. The lowest value minus 1 therefore stays the lowest value.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (!__builtin_sub_overflow(a, b, &out)) return out;
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// Returned as a plain error, so callers with different result types can share it.
base::Error no_active_book() { return base::fail("no active book"); }
base::Error no_mode() { return base::fail("no narration mode selected"); }

// Retired mode names and what they became; `reset` restarts the resume page at its first sentence.
struct ModeMigration {
    std::string_view stored;
    std::string_view now;
    bool reset;
};
// No name in the `now` column appears in the `stored` column, so one lookup settles a book and a
// rewritten book does not match again at its next opening. Keep it that way when adding a row, and
// raise the array size with it: a size larger than the rows leaves entries with empty names, which
// would match an empty stored mode.
constexpr std::array<ModeMigration, 11> mode_migrations{{
    {"live_tutor_v1", "brief_page_v3", false},
    {"brief", "brief_page_v3", true},
    {"brief_v2", "brief_page_v3", true},
    {"brief_document_v1", "brief_page_v3", true},
    {"pages", "detailed_page_v1", false},
    {"detailed", "detailed_page_v1", false},
    {"story", "story_retelling_v2", false},
    {"revision", "revision_v1", false},
    {"analogy", "analogy_breakdown_v1", false},
    {"story_analogy", "analogy_breakdown_v1", false},
    {"quiz", "plain", false},
}};

// The number goes to the speech engine unchanged. Modes not named here, plain and detailed among
// them, get style 1, so a new mode needs a case only if it should sound different.
std::uint8_t speaking_style(NarrationMode mode) {
    switch (mode) {
        case NarrationMode::StoryRetellingV2:
        case NarrationMode::AnalogyBreakdownV1: return 2;
        case NarrationMode::RevisionV1: return 3;
        default: return 1;
    }
}

// On the narration context's narrator and the runtime's own (one engine unless a test made two).
void set_speaking_style(Runtime& r, std::uint8_t style) {
    tts::set_speaking_style(*r.tts, style);
    // Skipped when the context has no narrator or shares the runtime's engine, so one engine is
    // not set twice. The runtime's own engine has no such null check and must exist by the time a
    // mode is set.
    if (r.narration->tts && r.narration->tts != r.tts) tts::set_speaking_style(*r.narration->tts, style);
}

// In these modes preparation moves from lesson start to lesson start, and a lesson can span pages.
// That is why load_book and save_mode cut a page range for them and resume_preparation asks for
// the next lesson, where other modes simply count pages.
bool prepares_lessons(NarrationMode mode) {
    return mode == NarrationMode::BriefPageV3 || mode == NarrationMode::StoryRetellingV2;
}

// The first numbered lesson section: a unit, lesson or chapter inside the book whose title begins
// with a digit, "chapter ", "unit " or "lesson ".
std::optional<std::int64_t> first_numbered_lesson(std::span<const store::BookSection> sections,
                                                  std::int64_t last_page) {
    const auto section = answer::first_numbered_section(sections, last_page);
    if (!section) return std::nullopt;
    return section->start_page;
}

// What LoadBook decides under the library lock.
struct LoadedBook {
    // Empty when no stored position was kept; `position` is filled either way. This one names the
    // page by its database id, while `position` names it by its ordinal in the book.
    std::optional<answer::NarrationPosition> resume;
    bool overview_ready = false;
    std::uint8_t mode = narration::no_narration_mode;
    RuntimePosition position;
    bool quiz_migrated = false;
    std::optional<narration::PageRange> scope;  // the lessons cut from the resumed position
};

}  // namespace

std::optional<std::int64_t> Runtime::first_lesson_start(NarrationMode mode, std::span<const store::BookPage> pages,
                                                        std::span<const store::BookSection> sections) {
    if (mode == NarrationMode::StoryRetellingV2) {
        if (auto chapter = narration::first_chapter_page(pages)) return chapter;
    }
    // Reached in the story mode too when the book has no chapter page, so a story can still start
    // at an ordinary lesson.
    return narration::first_lesson_page(pages, sections);
}

// Called by dispatch for each effect in the reducer's order; the first failure drops the effects
// after it. Some effects dispatch again (load_book does so with BookLoaded), and that inner event
// runs all its own effects before the outer list goes on, so code after such a call must not
// assume the controller state is unchanged.
base::Result<void> Runtime::run_effect(answer::ControllerEffect effect) {
    return std::visit(
        [&](auto&& e) -> base::Result<void> {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, effects::LoadBook>) {
                return load_book(e.book_id);
            } else if constexpr (std::is_same_v<E, effects::AnalyseBook>) {
                if (!active_book) return no_active_book();
                // The worker gets copies taken on the runtime's thread: the generation and whether
                // a mode is chosen are those of this moment, even if both change while it runs.
                return start_worker([job = live::OverviewJob{sender, db_path, narration, *active_book,
                                                             narration_generation(),
                                                             mode != narration::no_narration_mode, services}]() mutable {
                    live::document_overview_task(std::move(job));
                });
            } else if constexpr (std::is_same_v<E, effects::RequestMode>) {
                // With no open book there is nothing to choose a mode for, so this ends quietly,
                // where AnalyseBook reports an error. A book without a summary is still offered,
                // with an empty title.
                if (!active_book) return base::ok();
                const std::int64_t book = *active_book;
                const auto summary = TRY(with_library(
                    *library, [&](store::LibraryDb& db) { return store::get_book_summary(db, book); }));
                queue(ui::ChooseMode{book, summary ? summary->title : std::string()});
                return base::ok();
            } else if constexpr (std::is_same_v<E, effects::SaveMode>) {
                return save_mode(e.mode);
            } else if constexpr (std::is_same_v<E, effects::GenerateScript>) {
                return generate_script();
            } else if constexpr (std::is_same_v<E, effects::PausePreparation>) {
                // Besides marking the context paused, this raises the cancel flag of each request
                // in flight, so running requests are told to stop and not only new ones held back.
                narration::set_requests_paused(*narration, true);
                queue(ui::Progress{"Study preparation paused", false});
                return base::ok();
            } else if constexpr (std::is_same_v<E, effects::ResumePreparation>) {
                return resume_preparation();
            } else if constexpr (std::is_same_v<E, effects::StartNarration>) {
                // Narration starts from the position anyway, so a restart still owed from
                // load_book is settled here; left raised, it would make the next resume start over
                // instead of playing the held clip on.
                restart = false;
                return start_narration_here();
            } else if constexpr (std::is_same_v<E, effects::StopNarration>) {
                // The narration lane is held, not flushed, so its clip is still there for
                // resume_narration. The quiz flag is only raised, because quiz_speech installs a
                // fresh one for its next text, while the narration token is replaced so that later
                // work starts with a lowered one. The second flush removes speech a turn queued
                // between the first flush and the raising of its flag.
                audio->hold_narration_lane(audio::Switch::On);
                quiz_token->store(true);
                audio->flush_lane(audio::PlaybackLane::Speech);
                replace_token(narration_token);
                raise_turn_flags();
                audio->flush_lane(audio::PlaybackLane::Speech);
                return base::ok();
            } else if constexpr (std::is_same_v<E, effects::ResumeNarration>) {
                return resume_narration();
            } else if constexpr (std::is_same_v<E, effects::MuteOutput>) {
                audio->mute_output(controller.turn);
                return base::ok();
            } else if constexpr (std::is_same_v<E, effects::UnmuteOutput>) {
                audio->unmute_output();
                return base::ok();
            } else if constexpr (std::is_same_v<E, effects::StartListening>) {
                // Quiz captures use the same microphone call with their own numbers, counted up
                // from 2^62, which keeps them apart from the turn numbers passed here.
                microphone->start_listening(e.turn);
                // Nobody waits for the warm-up: it holds only the client, and a slow endpoint must not
                // hold up a stop.
                (void)live::start_detached_worker(
                    [client = llm, cancel = stop_token] { live::warm_up_tutor_task(client, cancel); });
                return base::ok();
            } else if constexpr (std::is_same_v<E, effects::StopListening>) {
                microphone->stop_listening();
                return base::ok();
            } else if constexpr (std::is_same_v<E, effects::EndListening>) {
                microphone->stop_listening();
                // The flag is stored under its turn before the worker starts, so CancelTurn, a
                // pause or a new hold can already reach it. The map keeps one handle and the job
                // gets the other. A worker that fails to start costs only the spoken
                // acknowledgement, so the result is dropped and the turn goes on.
                live::CancelFlag flag = live::new_cancel_flag();
                {
                    std::lock_guard lock(turn_flags->mutex);
                    turn_flags->flags[e.turn] = flag;
                }
                (void)live::start_detached_worker(
                    [job = live::AcknowledgementJob{std::move(flag), voice, e.turn}]() mutable {
                        live::speak_acknowledgement_task(std::move(job));
                    });
                return base::ok();
            } else if constexpr (std::is_same_v<E, effects::StartTimer>) {
                return start_timer(e.turn, e.duration, live::TimerKind::Hold);
            } else if constexpr (std::is_same_v<E, effects::PlayListenChime>) {
                // The chime has a lane of its own, so the flushes of the speech lane around a new
                // turn do not cut it off.
                TRY(audio->enqueue_clip(audio::PlaybackLane::Chime, controller.turn, audio::Trace::On,
                                        audio->listen_chime(), audio->sample_rate()));
                return base::ok();
            } else if constexpr (std::is_same_v<E, effects::Answer>) {
                return answer_question(e.turn, std::move(e.request), e.position);
            } else if constexpr (std::is_same_v<E, effects::CancelTurn>) {
                {
                    // The lock is released before the wait below, because the turn's threads share
                    // these flags and must not be blocked while the lane empties. A turn with no
                    // flag is simply passed over, and its speech is flushed all the same.
                    std::lock_guard lock(turn_flags->mutex);
                    if (auto found = turn_flags->flags.find(e.turn); found != turn_flags->flags.end())
                        found->second->store(true);
                }
                // Only clips queued under this turn are removed. The flag was raised first, so a
                // thread that checks it stops adding clips behind the flush.
                audio->flush_lane_with_id(audio::PlaybackLane::Speech, e.turn);
                audio->wait_lane_flushed(audio::PlaybackLane::Speech);
                return base::ok();
            } else if constexpr (std::is_same_v<E, effects::CancelAll>) {
                // Reaches every registered turn but neither the narration token nor the quiz
                // token; StopNarration is the effect that raises those as well.
                raise_turn_flags();
                audio->flush_lane(audio::PlaybackLane::Speech);
                return base::ok();
            } else if constexpr (std::is_same_v<E, effects::AnnounceResume>) {
                return announce_resume(e.turn, e.kind);
            } else if constexpr (std::is_same_v<E, effects::StartClearTimer>) {
                return start_timer(e.turn, e.duration, live::TimerKind::Clear);
            } else if constexpr (std::is_same_v<E, effects::SavePosition>) {
                return save_position(e.position);
            } else {
                // Makes the last branch exact: a new effect type without a branch of its own fails
                // to compile here instead of being reported as an error at run time.
                static_assert(std::is_same_v<E, effects::ReportError>);
                queue(ui::Error{answer::study_session_error_text(e.kind)});
                return base::ok();
            }
        },
        std::move(effect));
}

base::Result<void> Runtime::load_book(std::int64_t book_id) {
    audio->hold_speech_lane(audio::Switch::Off);
    active_book = book_id;
    // An offer names a page of the book it was made in, so it must not outlive a change of book.
    exercise_offer.reset();
    after_offer.reset();
    knowledge_check_offered = false;
    // explicit_position is spent by one opening. After resume() reopens the book at a chosen
    // position it is true, so restart becomes false; after an ordinary opening restart is true,
    // and resume_narration then starts at the position even if a clip is still queued.
    restart = !explicit_position.exchange(false);

    const std::optional<narration::PageRange> range = page_range;
    // The body only fills `out`, and the runtime's mode, position and range are set after it
    // succeeds. A failure therefore leaves those three as they were, although active_book already
    // names the new book and the offers are gone.
    const LoadedBook loaded = TRY(with_library(*library, [&](store::LibraryDb& db) -> base::Result<LoadedBook> {
        LoadedBook out;
        auto summary = TRY(store::get_book_summary(db, book_id));
        if (!summary) return base::fail(answer::book_missing_text(book_id));

        // Retired mode names are rewritten once, here.
        std::optional<std::string> mode_text = summary->mode;
        bool reset_sentence = false;
        if (mode_text) {
            const auto migration = std::find_if(mode_migrations.begin(), mode_migrations.end(),
                                                [&](const ModeMigration& m) { return m.stored == *mode_text; });
            if (migration != mode_migrations.end()) {
                TRY(store::set_book_mode(db, book_id, migration->now));
                reset_sentence = migration->reset;
                out.quiz_migrated = migration->stored == "quiz";
                // The lookups below must use the new name, since scripts are stored per mode name.
                mode_text = std::string(migration->now);
            }
        }
        bool scripts_invalidated = false;
        // A sentence index means something only within the script it was counted in. When outdated
        // scripts are dropped, the index is dropped with them further down.
        if (mode_text) scripts_invalidated = TRY(store::invalidate_outdated_scripts(db, book_id, *mode_text));

        const auto stored = TRY(store::get_position(db, book_id));
        const auto pages = TRY(store::list_book_pages(db, book_id));
        // Both the overview text and this mark are needed, so an overview stored without the mark
        // counts as not ready. For book 7 the key ends in "_v3_7".
        const auto overview_setting = TRY(store::get_setting(db, "full_document_overview_v3_" + std::to_string(book_id)));
        out.overview_ready = summary->overview.has_value() && overview_setting == "1";

        // Relies on the pages being listed in ascending order. An empty book counts as having one
        // page, which keeps the bounds checks below valid.
        const std::int64_t last_page = pages.empty() ? 1 : pages.back().ordinal;
        const auto sections = TRY(store::list_book_sections(db, book_id));
        // Used only when no stored page is kept: the start of the range, else the first numbered
        // lesson, else page 1.
        const std::int64_t fallback_page = range ? range->first : first_numbered_lesson(sections, last_page).value_or(1);

        // A stored position inside a range counts only when set_position asked for exactly it.
        const std::optional<OpenRequest> request = pending_open_request.take();
        // The request was taken out whether or not it matches, so it cannot affect a later
        // opening. A range equal to resumed_scope was chosen by the runtime itself and does not
        // count as asked for: with both at 12 to 80, a stored page 15 is kept.
        const bool asked_range = range && range != resumed_scope;
        // With an asked range of 20 to 40 and a stored page 25, the book opens at page 20, unless
        // the request names this book and page 25. The request's sentence is not compared.
        const bool keep_stored =
            stored && (!asked_range || (request && request->book_id == book_id && request->page == stored->page_ordinal &&
                                  stored->page_ordinal >= range->first && stored->page_ordinal <= range->last));
        // The bounds check does not replace the search, since an ordinal within the bounds may
        // still have no page. The pointer refers into `pages` and is good only inside this body.
        const auto stored_page = [&]() -> const store::BookPage* {
            if (!keep_stored || stored->page_ordinal < 1 || stored->page_ordinal > last_page) return nullptr;
            const auto found = std::find_if(pages.begin(), pages.end(), [&](const store::BookPage& p) {
                return p.ordinal == stored->page_ordinal;
            });
            return found == pages.end() ? nullptr : &*found;
        }();
        if (stored_page) {
            std::int64_t sentence = std::max<std::int64_t>(stored->sentence_index, 0);
            if (reset_sentence || scripts_invalidated) sentence = 0;
            // A failed read is treated like a missing script: the book still opens, at the first
            // sentence of the page.
            if (mode_text && sentence != 0) {
                auto script = store::get_page_script(db, stored_page->id, *mode_text);
                if (!script || !*script) sentence = 0;
            }
            // Clamped before narrowing, because a plain cast would wrap: 4294967296 would become
            // sentence 0.
            const auto index = static_cast<std::uint32_t>(
                std::min<std::int64_t>(sentence, std::numeric_limits<std::uint32_t>::max()));
            out.resume = answer::NarrationPosition{book_id, stored_page->id, index};
            out.position = {stored_page->ordinal, index};
        } else {
            out.position = {fallback_page, 0};
        }

        // A name the parser does not know is handled as no mode at all, and the reducer is told so
        // through BookLoaded.
        const std::optional<NarrationMode> known = mode_text ? narration::parse_narration_mode(*mode_text) : std::nullopt;
        out.mode = known ? static_cast<std::uint8_t>(*known) : narration::no_narration_mode;
        if (known) {
            set_speaking_style(*this, speaking_style(*known));
        }

        // A book opened at its beginning starts at its first lesson, past the front matter.
        if (known && out.position.page <= 1) {
            const auto lesson_sections = TRY(store::list_book_sections(db, book_id));
            const auto lesson = first_lesson_start(*known, pages, lesson_sections);
            // Moves forward only. With the first lesson on page 9, an opening at page 1 goes to
            // page 9, while a stored page 5 is left alone because the check above lets only page 1
            // or lower through.
            if (lesson && out.position.page < *lesson) out.position = {*lesson, 0};
        }

        // The stored position is the first page of the lesson it was heard in (or a page the learner
        // chose), which the book's lessons cut from an earlier page need not begin at: cut from it,
        // they do, and the lesson stored there, cached or not, is the one prepared and resumed.
        const std::int64_t scope_first = range ? range->first : 1;
        // Needs a kept stored page beyond the start of the range. Stored page 14 in a 200-page
        // book opened without a range gives 14 to 200; with a range of 10 to 40 it gives 14 to 40.
        // Without a range the end is the larger of the last listed page and the book's page count.
        if (known && prepares_lessons(*known) && stored_page && out.position.page > scope_first)
            out.scope = narration::PageRange{out.position.page,
                                             range ? range->last : std::max(last_page, summary->page_count)};
        return out;
    }));

    if (loaded.quiz_migrated) queue(ui::Notice{std::string(quiz_mode_notice)});
    mode = loaded.mode;
    position = loaded.position;
    // Both get the same value, which is how the next opening recognises the range as the runtime's
    // own. If page_range has since been set to something else, the old scope is forgotten.
    if (loaded.scope)
        page_range = resumed_scope = loaded.scope;
    else if (page_range != resumed_scope)
        resumed_scope.reset();
    // Sent after the library lock is released, since the effects that follow may take that lock
    // themselves.
    return dispatch(events::BookLoaded{loaded.resume, loaded.overview_ready, loaded.mode});
}

base::Result<void> Runtime::save_mode(std::uint8_t value) {
    audio->hold_speech_lane(audio::Switch::Off);
    if (!active_book) return no_active_book();
    const auto requested = narration::narration_mode_from_value(value);
    if (!requested) return base::fail("unknown narration mode " + std::to_string(value));
    // Casual is kept under the brief mode's name and narrated as it.
    const NarrationMode stored = *requested == NarrationMode::Casual ? NarrationMode::BriefPageV3 : *requested;
    const std::int64_t book = *active_book;
    std::optional<narration::PageRange> scope;
    // Worked on as a copy, like `scope`, so a failure inside the library step leaves the runtime's
    // position and range untouched.
    std::optional<RuntimePosition> place = position;
    TRY(with_library(*library, [&](store::LibraryDb& db) -> base::Result<void> {
        TRY(store::set_book_mode(db, book, narration::mode_id(stored)));
        if (!place || place->page < 1) return base::ok();
        // A place that no lesson of the new mode begins at (a resumed page inside a lesson) is where
        // the lessons are cut from, as an opening with the mode already chosen cuts them: the lesson
        // prepared is then the one narration starts in.
        if (prepares_lessons(stored)) {
            // If the new mode's lesson starts at page 10 and the place is page 12, the range
            // becomes 12 to the end and a lesson begins exactly at 12. When the lesson starts at
            // the place itself, nothing is cut and page_range stays as it is.
            const auto lesson = TRY(narration::current_lesson_start(db, book, stored, place->page, page_range));
            if (lesson && *lesson < place->page) {
                const auto summary = TRY(store::get_book_summary(db, book));
                const auto pages = TRY(store::list_book_pages(db, book));
                const std::int64_t last_page = pages.empty() ? 1 : pages.back().ordinal;
                scope = narration::PageRange{
                    place->page, page_range ? page_range->last
                                            : std::max(last_page, summary ? summary->page_count : last_page)};
            }
        }
        // The sentence holds only within a script the new mode stored at that page.
        if (place->sentence != 0) {
            // At sentence 7, switching to a mode with no script for this page goes back to
            // sentence 0; if that mode already has one, 7 is kept. A page that is not in the
            // library counts as having no script.
            const auto pages = TRY(store::list_book_pages_in_range(db, book, place->page, place->page));
            std::optional<std::string> script;
            if (!pages.empty()) script = TRY(store::get_page_script(db, pages.back().id, narration::mode_id(stored)));
            if (!script) place->sentence = 0;
        }
        return base::ok();
    }));
    mode = static_cast<std::uint8_t>(stored);
    position = place;
    if (scope) page_range = resumed_scope = scope;
    set_speaking_style(*this, speaking_style(stored));
    return base::ok();
}

base::Result<void> Runtime::generate_script() {
    if (!active_book) return no_active_book();
    const auto current_mode = narration_mode();
    if (!current_mode) return no_mode();
    std::int64_t start_page = position ? position->page : 1;

    // The first lesson, looked up on a connection of its own; a failure leaves the start as it is.
    if (start_page <= 1) {
        if (auto db = store::open_library_db(db_path)) {
            auto pages = store::list_book_pages(*db, *active_book);
            auto sections = store::list_book_sections(*db, *active_book);
            if (pages && sections) {
                const auto lesson = first_lesson_start(*current_mode, *pages, *sections);
                // The position moves along with the start page, so narration begins where
                // preparation does. The sentence returns to 0 because it belonged to the page left
                // behind.
                if (lesson && *lesson > start_page) {
                    start_page = *lesson;
                    position = RuntimePosition{start_page, 0};
                }
            }
        }
    }

    // Filled after the start page is settled, since the start sentence and the lookahead count
    // depend on it. The job carries the library's path rather than the runtime's locked handle.
    live::LessonPreparationJob job;
    job.range = page_range;
    job.sender = sender;
    job.library = db_path;
    job.context = narration;
    job.book_id = *active_book;
    job.start_page = start_page;
    job.generation = narration_generation();
    job.start_sentence = position ? position->sentence : 0;
    job.lookahead_count = live::lookahead_count(*current_mode, page_range, start_page);
    job.mode = *current_mode;
    job.services = services;
    return start_worker([job = std::move(job)]() mutable { live::lesson_lookahead_task(std::move(job)); });
}

base::Result<void> Runtime::resume_preparation() {
    // Comes before the early returns, so the pause is lifted in every state. Requests cancelled by
    // the pause stay cancelled, as their flags are not lowered again.
    narration::set_requests_paused(*narration, false);
    const answer::StateKind kind = controller.state.kind;
    if (kind == answer::StateKind::Analysing || kind == answer::StateKind::Generating)
        queue(ui::Progress{"Preparing your study in the background…", true});
    const auto current_mode = narration_mode();
    // Only a resuming session starts new work here; while analysing or generating, the message
    // above is all that happens.
    if (kind != answer::StateKind::Resuming || !current_mode || !active_book) return base::ok();

    const std::int64_t at = position ? position->page : 1;
    const std::int64_t book = *active_book;
    std::int64_t first_page = 0;
    std::size_t count = 0;
    std::string phase;
    if (prepares_lessons(*current_mode)) {
        const auto range = page_range;
        const auto next = TRY(with_library(*library, [&](store::LibraryDb& db) {
            return narration::next_lesson_start(db, book, *current_mode, saturating_add(at, 1), range);
        }));
        // No further lesson in the range means nothing to prepare, which is not an error.
        if (!next) return base::ok();
        first_page = *next;
        count = 2;
        phase = "Preparing the next lesson while you listen…";
    } else {
        count = page_lookahead;
        if (page_range) {
            // On page 12 of a range ending at 14, two pages are left, so the count drops from 10
            // to 2 and pages 13 and 14 are prepared. On page 14 none is left and no worker starts.
            // The check also keeps a negative number out of the unsigned cast.
            const std::int64_t left = saturating_sub(page_range->last, at);
            if (left < 1) return base::ok();
            count = std::min<std::size_t>(count, static_cast<std::size_t>(left));
        }
        first_page = saturating_add(at, 1);
        phase = "Preparing the next " + std::to_string(count) + " pages while you listen…";
    }
    queue(ui::Progress{std::move(phase), true});

    // Unlike in generate_script, no start sentence is set: this work begins after the current
    // page, so the sentence reached there does not apply.
    live::LessonPreparationJob job;
    job.range = page_range;
    job.sender = sender;
    job.library = db_path;
    job.context = narration;
    job.book_id = book;
    job.start_page = first_page;
    job.generation = narration_generation();
    job.lookahead_count = count;
    job.mode = *current_mode;
    job.services = services;
    return start_worker([job = std::move(job)]() mutable { live::resume_preparation_task(std::move(job)); });
}

base::Result<void> Runtime::resume_narration() {
    audio->hold_narration_lane(audio::Switch::Off);
    // Both restart and after_offer are spent by this resume whichever way it goes, so neither can
    // affect a later one. An offer from another book or an older generation is thrown away without
    // being used.
    const bool restarting = std::exchange(restart, false);
    // After an exercise offer, declined or not, narration goes on as if the page had just finished.
    if (const auto after = std::exchange(after_offer, std::nullopt);
        after && active_book == after->book_id && after->generation == narration_generation())
        return advance_page(after->next_page, ExerciseOffers::Skip);
    const std::uint64_t queued = audio->lane_queued_count(audio::PlaybackLane::Narration);
    // A page still being prepared starts its own playback.
    if (narration::has_pending_page(*narration) || page_audio_preparation) return base::ok();
    // A queued clip is not enough to play on: with a restart owed, narration begins again at the
    // position.
    if (queued == 0 || restarting) return start_narration_here();
    return base::ok();  // the held clip simply plays on
}

base::Result<void> Runtime::announce_resume(std::uint64_t turn, answer::ResumeKind kind) {
    if (!active_book) return no_active_book();
    if (kind == answer::ResumeKind::NextPage) {
        // Without a position the session counts as being on page 1, so the next page is 2.
        position = RuntimePosition{position ? saturating_add(position->page, 1) : 2, 0};
    }
    // Queued audio and the pending page belong to the place being left. For Continue they are
    // kept, so that resume_narration can let the held clip play on.
    if (kind != answer::ResumeKind::Continue) {
        audio->flush_lane(audio::PlaybackLane::Narration);
        narration::clear_pending_preparation(*narration);
    }
    // Taken, not read, so a transition is spoken at one resume only. With none waiting, the
    // reducer is told at once that the resume is ready.
    std::optional<std::string> text = pending_transition.take();
    if (!text) return dispatch(events::ResumeReady{turn});
    // The job shares the current narration token, so a pause, which raises that token before
    // replacing it, cancels the announcement too.
    return start_worker([job = live::ResumeAnnouncementJob{sender, std::move(*text), voice, narration_token, turn,
                                                           *active_book, narration_generation()}]() mutable {
        live::announce_resume_task(std::move(job));
    });
}

base::Result<void> Runtime::save_position(const answer::NarrationPosition& at) {
    const auto saved = TRY(with_library(*library, [&](store::LibraryDb& db) -> base::Result<std::optional<std::int64_t>> {
        const auto ordinal = TRY(store::get_page_ordinal(db, at.page_id));
        // A page id no longer in the library saves nothing and is not an error; the runtime keeps
        // the position it had. The id has to be turned into an ordinal because positions are
        // stored by ordinal.
        if (!ordinal) return std::optional<std::int64_t>();
        TRY(store::save_position(db, at.book_id, *ordinal, at.sentence_index));
        return ordinal;
    }));
    if (saved) position = RuntimePosition{*saved, at.sentence_index};
    return base::ok();
}

base::Result<void> Runtime::start_timer(std::uint64_t turn, std::chrono::milliseconds duration, live::TimerKind kind) {
    if (!active_book) return no_active_book();
    // The job is given no cancel flag. It carries the turn, book and generation it was started
    // under, along with the kind that tells a hold timer from a clear timer.
    return start_worker([job = live::TimerJob{sender, duration, turn, *active_book, narration_generation(), kind}]() mutable {
        live::timer_task(std::move(job));
    });
}

}  // namespace controller::detail
