// What the narrator says next: starting narration at the runtime position, moving on after a page
// (exercise offers, lesson skips, chapter announcements, the end of a range or of the book), and
// the closing line with its study recap. Synthesis and model calls never run here: a page whose
// audio is not ready is prepared and played by the page playback thread.
#include <algorithm>
#include <string>
#include <utility>

#include "base/text.h"
#include "ingest/bundled_ocr.h"
#include "runtime/controller/detail/runtime.h"
#include "runtime/live/detail/page_numbers.h"
#include "runtime/narration/book_structure.h"
#include "runtime/narration/sentence_audio.h"
#include "tts/engine.h"

namespace controller::detail {
namespace {

namespace events = answer::events;
namespace ui = app::ui_event;
using live::detail::saturating_add;
using live::detail::saturating_sub;
using narration::NarrationMode;

constexpr std::string_view nothing_playable =
    "No playable narration is available at this position. Choose a lesson chapter or tap Retry.";
constexpr std::string_view exercise_question = "Would you like to practise the chapter exercises, or skip them?";
constexpr std::string_view preparing_audio_phase = "Preparing the next study segment’s audio…";
constexpr std::size_t page_lookahead = 10;

bool lesson_mode(NarrationMode mode) {
    return mode == NarrationMode::BriefPageV3 || mode == NarrationMode::StoryRetellingV2;
}

bool is_chapter(const store::BookSection& section) {
    return base::text::equals_ignore_ascii_case(section.kind, "chapter");
}

const store::BookSection* chapter_starting_at(std::span<const store::BookSection> sections, std::int64_t page) {
    for (const store::BookSection& section : sections)
        if (is_chapter(section) && section.start_page == page) return &section;
    return nullptr;
}

bool has_exercises(const store::BookPage& page) {
    return narration::text_before_exercises(page.text).size() < page.text.size();
}

bool exercises_only(const store::BookPage& page) { return narration::exercises_only(page.text); }

const store::BookPage* page_at(std::span<const store::BookPage> pages, std::int64_t ordinal) {
    const auto found =
        std::find_if(pages.begin(), pages.end(), [&](const store::BookPage& p) { return p.ordinal == ordinal; });
    return found == pages.end() ? nullptr : &*found;
}

std::string unavailable_page(std::int64_t page) {
    return "Page " + std::to_string(page) + " is unavailable. Reopen the book to restore its pages and continue narration.";
}

bool has_pdf_extension(std::string_view source_path) {
    return base::text::equals_ignore_ascii_case(std::filesystem::path(source_path).extension().string(), ".pdf");
}

std::size_t zero_based(std::int64_t ordinal) { return ordinal >= 1 ? static_cast<std::size_t>(ordinal - 1) : 0; }

}  // namespace

base::Result<std::optional<store::BookPage>> Runtime::next_playable_page(std::int64_t after,
                                                                         std::optional<std::int64_t> limit) {
    const std::int64_t book = active_book.value_or(0);
    return with_library(*library, [&](store::LibraryDb& db) -> base::Result<std::optional<store::BookPage>> {
        for (const store::BookPage& page : TRY(store::list_book_pages(db, book))) {
            if (page.ordinal <= after) continue;
            if (limit && page.ordinal > *limit) break;
            if (base::text::trim(narration::text_before_exercises(page.text)).empty()) continue;
            if (narration::is_front_matter_page(db, book, page)) continue;
            return std::optional<store::BookPage>(page);
        }
        return std::optional<store::BookPage>();
    });
}

// Prepares what comes after `page` while it plays: up to 10 pages ahead (the pages left in the
// range when fewer), or the next two lessons in the lesson modes.
base::Result<void> Runtime::prepare_after(std::int64_t book, NarrationMode current, std::int64_t page) {
    live::BackgroundPreparationJob job;
    job.range = page_range;
    job.library = db_path;
    job.context = narration;
    job.book_id = book;
    job.generation = narration_generation();
    job.mode = current;
    job.services = services;
    const std::int64_t next = saturating_add(page, 1);
    if (lesson_mode(current)) {
        const auto range = page_range;
        const auto start = TRY(with_library(*library, [&](store::LibraryDb& db) {
            return narration::next_lesson_start(db, book, current, next, range);
        }));
        job.start_page = start.value_or(next);
        job.unit_count = start ? 2 : 0;
    } else {
        job.start_page = next;
        job.unit_count = page_lookahead;
        if (page_range) {
            const std::int64_t left = std::max<std::int64_t>(saturating_sub(page_range->last, page), 0);
            job.unit_count = std::min<std::size_t>(job.unit_count, static_cast<std::size_t>(left));
        }
    }
    if (job.unit_count == 0) return base::ok();
    return start_worker([job = std::move(job)]() mutable { live::background_preparation_task(std::move(job)); });
}

// The page playback thread prepares the page and starts it once its first sentence is ready; its
// PreparationError report clears the flag set here.
base::Result<void> Runtime::play_page_when_ready(std::int64_t book, NarrationMode current, const store::BookPage& page,
                                                 std::string title, std::vector<store::BookPage> pages) {
    page_audio_preparation = true;
    queue(ui::Progress{std::string(preparing_audio_phase), true});
    live::PagePlaybackJob job;
    job.section = page_range;
    job.sender = sender;
    job.library = db_path;
    job.fallback_page = page;
    job.book_title = std::move(title);
    job.pages = std::move(pages);
    job.context = narration;
    job.generation = narration_generation();
    job.book_id = book;
    job.page = page.ordinal;
    job.mode = current;
    job.services = services;
    if (auto started = start_worker([job = std::move(job)]() mutable { live::play_page_task(std::move(job)); });
        !started) {
        page_audio_preparation = false;
        queue(ui::Progress{"", false});
        return started.error();
    }
    return base::ok();
}

base::Result<void> Runtime::start_narration_here() {
    if (!active_book) return base::fail("no active book");
    const auto found_mode = narration_mode();
    if (!found_mode) return base::fail("no narration mode selected");
    const NarrationMode current = *found_mode;
    const std::int64_t book = *active_book;
    std::int64_t page_number = position ? position->page : 1;
    std::uint32_t sentence = position ? position->sentence : 0;

    // A start on a page of printed exercises alone offers them, as reaching it from the page before
    // does; in the brief lessons too, before the start moves on to the next lesson.
    if (current != NarrationMode::StoryRetellingV2) {
        struct Outline {
            std::optional<store::BookPage> page;
            std::vector<store::BookSection> sections;
        };
        const Outline at = TRY(with_library(*library, [&](store::LibraryDb& db) -> base::Result<Outline> {
            Outline out;
            const auto rows = TRY(store::list_book_pages_in_range(db, book, page_number, page_number));
            if (rows.empty() || !exercises_only(rows.back())) return out;
            out.page = rows.back();
            out.sections = TRY(store::list_book_sections(db, book));
            return out;
        }));
        if (at.page) return offer_exercises(book, at.page->ordinal, at.sections, saturating_add(at.page->ordinal, 1));
    }

    // 2. The lesson modes start at a lesson.
    if (lesson_mode(current)) {
        const auto range = page_range;
        TRY(with_library(*library, [&](store::LibraryDb& db) -> base::Result<void> {
            if (current == NarrationMode::StoryRetellingV2) {
                if (auto pages = store::list_book_pages(db, book)) {
                    const auto chapter = narration::first_chapter_page(*pages);
                    if (chapter && *chapter > page_number) {
                        page_number = *chapter;
                        sentence = 0;
                    }
                }
            }
            const auto start = TRY(narration::next_lesson_start(db, book, current, page_number, range));
            if (start && *start != page_number) {
                page_number = *start;
                sentence = 0;
            }
            return base::ok();
        }));
        position = RuntimePosition{page_number, sentence};
    }

    // 3-4. The page, recognised first when a page mode finds a scanned PDF page without text.
    std::vector<store::BookPage> pages =
        TRY(with_library(*library, [&](store::LibraryDb& db) { return store::list_book_pages(db, book); }));
    const store::BookPage* found = page_at(pages, page_number);
    if (!found) return base::fail("page " + std::to_string(page_number) + " does not exist");
    store::BookPage page = *found;
    if (!lesson_mode(current) && base::text::trim(page.text).empty()) {
        const auto summary =
            with_library(*library, [&](store::LibraryDb& db) { return store::get_book_summary(db, book); });
        if (summary && *summary && has_pdf_extension((*summary)->source_path)) {
            auto recognised = ingest::ocr_pdf_page_text((*summary)->source_path, zero_based(page.ordinal));
            if (recognised && !base::text::trim(*recognised).empty()) {
                const std::int64_t page_id = page.id;
                (void)with_library(*library,
                                   [&](store::LibraryDb& db) { return store::set_page_text(db, page_id, *recognised); });
                page.text = std::move(*recognised);
            }
        }
    }

    // 5. A stored sentence past the script's end starts at its last sentence.
    const auto sentences = TRY(with_library(*library, [&](store::LibraryDb& db) {
        return store::get_script_sentences(db, page.id, narration::mode_id(current));
    }));
    if (!sentences.empty() && sentence >= sentences.size()) {
        sentence = static_cast<std::uint32_t>(sentences.size() - 1);
        position = RuntimePosition{page_number, sentence};
    }

    const auto play = [&](const store::BookPage& at, std::size_t from) {
        return with_library(*library, [&](store::LibraryDb& db) {
            return services->start_page_playback(*narration, db, book, at, current, from, narration_generation());
        });
    };

    // A flush requested just before (a resume at the next page or a repeat) drops every clip queued
    // until the mixer carries it out, so it must be done before this page's clips are queued.
    audio->wait_lane_flushed(audio::PlaybackLane::Narration);

    // 6-8. This page, or else the next one that can play.
    std::optional<base::Error> dropped;
    auto started = play(page, sentence);
    if (started && *started > 0) return base::ok();
    if (!started) dropped = started.error();
    if (!dropped && !services->has_pending_page(*narration)) {
        const std::optional<std::int64_t> limit =
            page_range ? std::optional<std::int64_t>(page_range->last) : std::nullopt;
        const std::optional<store::BookPage> next = TRY(next_playable_page(page_number, limit));
        if (!next) {
            if (!services->has_pending_page(*narration)) {
                queue(ui::Error{std::string(nothing_playable)});
                return dispatch(events::Fail{answer::RuntimeErrorKind::PreparationFailed});
            }
        } else {
            auto next_started = play(*next, 0);
            if (next_started && *next_started > 0) return base::ok();
            position = RuntimePosition{next->ordinal, 0};
            page_number = next->ordinal;
            if (!next_started) {
                dropped = next_started.error();
            } else {
                // Not prepared yet: the page playback thread prepares it and starts it.
                const std::string title = TRY(with_library(*library, [&](store::LibraryDb& db) -> base::Result<std::string> {
                    const auto summary = TRY(store::get_book_summary(db, book));
                    return summary ? summary->title : std::string();
                }));
                TRY(play_page_when_ready(book, current, *next, title, std::move(pages)));
            }
        }
    }

    // 9.
    TRY(prepare_after(book, current, page_number));

    // A failure that left nothing queued, pending or being prepared would leave narration silent with
    // no stall report to come: the learner is told why.
    if (dropped && !services->has_pending_page(*narration) && !page_audio_preparation &&
        audio->lane_queued_count(audio::PlaybackLane::Narration) == 0) {
        queue(ui::Error{"Could not start narration on page " + std::to_string(page_number) + ": " + dropped->render()});
        return dispatch(events::Fail{answer::RuntimeErrorKind::PreparationFailed});
    }
    return base::ok();
}

base::Result<void> Runtime::advance_page(std::int64_t next_page, ExerciseOffers offers) {
    if (!active_book) return base::ok();
    const auto found_mode = narration_mode();
    if (!found_mode) return base::fail("no narration mode selected");
    const NarrationMode current = *found_mode;
    const std::int64_t book = *active_book;
    const std::int64_t previous = saturating_sub(next_page, 1);
    const auto range = page_range;

    // 2.
    struct Outline {
        std::vector<store::BookPage> pages;
        std::vector<store::BookSection> sections;
        std::optional<std::int64_t> next_lesson;
    };
    Outline outline = TRY(with_library(*library, [&](store::LibraryDb& db) -> base::Result<Outline> {
        Outline out;
        out.pages = TRY(store::list_book_pages(db, book));
        out.sections = TRY(store::list_book_sections(db, book));
        if (lesson_mode(current)) out.next_lesson = TRY(narration::next_lesson_start(db, book, current, next_page, range));
        return out;
    }));

    // 3. The chapter exercises just passed are offered before moving on.
    if (current != NarrationMode::StoryRetellingV2 && offers == ExerciseOffers::Offer) {
        std::int64_t bound = next_page;
        if (current == NarrationMode::BriefPageV3) {
            if (outline.next_lesson)
                bound = saturating_sub(*outline.next_lesson, 1);
            else if (range)
                bound = range->last;
            else
                bound = outline.pages.empty() ? next_page : outline.pages.back().ordinal;
        } else if (chapter_starting_at(outline.sections, next_page)) {
            bound = previous;
        }
        for (const store::BookPage& page : outline.pages) {
            if (page.ordinal < previous || page.ordinal > bound || !has_exercises(page)) continue;
            return offer_exercises(book, page.ordinal, outline.sections, next_page);
        }
    }

    const auto page_count = [&]() -> base::Result<std::int64_t> {
        const auto summary =
            TRY(with_library(*library, [&](store::LibraryDb& db) { return store::get_book_summary(db, book); }));
        return summary ? summary->page_count : 0;
    };

    // 4. The lesson modes skip to the next lesson; after the last one the section or book ends.
    std::int64_t target = next_page;
    if (lesson_mode(current)) {
        if (!outline.next_lesson) {
            if (TRY(continue_past_range(book))) return base::ok();
            const std::int64_t count = TRY(page_count());
            // The next page is often the rest of the lesson just narrated (a lesson spans pages): with no
            // lesson after it the narration is over. Only a page the book should hold but lost is unavailable.
            if (current == NarrationMode::StoryRetellingV2 || count < next_page || page_at(outline.pages, next_page)) {
                if (current != NarrationMode::StoryRetellingV2 && offers == ExerciseOffers::Skip)
                    place_on_closing_exercises(book, outline.pages, previous, range ? range->last : count);
                return announce_section_end(book);
            }
            queue(ui::Error{unavailable_page(next_page)});
            return base::ok();
        }
        // The pages skipped on the way to the next lesson count as narrated; those the lesson just
        // heard covered were counted when it finished.
        const bool heard = last_finished_page && last_finished_page->generation == narration_generation() &&
                           last_finished_page->page == previous;
        const std::int64_t skipped_from = heard ? std::max(next_page, saturating_add(last_finished_page->through, 1))
                                                : next_page;
        mark_narrated(book, outline.pages, skipped_from, saturating_sub(*outline.next_lesson, 1));
        target = *outline.next_lesson;
    }

    // 5.
    if (current != NarrationMode::StoryRetellingV2 && last_finished_page) {
        if (const store::BookSection* chapter = chapter_starting_at(outline.sections, target))
            speak_transition("That chapter is complete. Next, " + chapter->title + ".");
    }

    // 6.
    if (range && target > range->last) {
        if (TRY(continue_past_range(book))) return base::ok();
        return announce_section_end(book);
    }

    // 7.
    std::vector<store::BookPage> pages =
        TRY(with_library(*library, [&](store::LibraryDb& db) { return store::list_book_pages(db, book); }));
    const store::BookPage* found = page_at(pages, target);
    if (!found) {
        if (TRY(page_count()) < target) return announce_section_end(book);
        queue(ui::Error{unavailable_page(target)});
        return base::ok();
    }
    // A page of printed exercises alone, offered already, has nothing to narrate: it counts as
    // covered, the place moves onto it (the book's end when it is the last page), and narration
    // goes on after it (or the book ends). A failed save is no reason to stop narrating.
    if (current != NarrationMode::StoryRetellingV2 && offers == ExerciseOffers::Skip && exercises_only(*found)) {
        mark_narrated(book, pages, target, target);
        position = RuntimePosition{target, 0};
        (void)with_library(*library, [&](store::LibraryDb& db) { return store::save_position(db, book, target, 0); });
        return advance_page(saturating_add(target, 1), ExerciseOffers::Skip);
    }
    const store::BookPage page = *found;

    // 8. Ready when every sentence of the script has its clip on disk for the voice that reads it.
    struct Readiness {
        bool ready = false;
        std::string title;
    };
    const Readiness readiness = TRY(with_library(*library, [&](store::LibraryDb& db) -> base::Result<Readiness> {
        Readiness out;
        const std::string_view mode_key = narration::mode_id(current);
        const auto sentences = TRY(store::get_script_sentences(db, page.id, mode_key));
        out.ready = !sentences.empty();
        if (out.ready) {
            const std::string language = TRY(store::get_page_narration_language(db, book, page.ordinal));
            const std::uint8_t style = narration::recorded_audio_style(db, book, current);
            for (std::size_t i = 0; i < sentences.size() && out.ready; ++i) {
                const std::string voice = tts::voice_signature(*narration->tts, sentences[i], language, style);
                const auto path =
                    TRY(store::get_cached_audio_path(db, page.id, mode_key, static_cast<std::int64_t>(i), voice));
                std::error_code error;
                out.ready = path && std::filesystem::is_regular_file(*path, error);
            }
        }
        const auto summary = TRY(store::get_book_summary(db, book));
        if (summary) out.title = summary->title;
        return out;
    }));

    // 9-12.
    position = RuntimePosition{target, 0};
    if (readiness.ready) {
        auto started = with_library(*library, [&](store::LibraryDb& db) {
            return services->start_page_playback(*narration, db, book, page, current, 0, narration_generation());
        });
        if (!started) return fail_next_page(started.error().render());
        if (*started > 0) return base::ok();
    } else {
        TRY(play_page_when_ready(book, current, page, readiness.title, std::move(pages)));
    }
    return prepare_after(book, current, target);
}

// The last lesson has ended with its exercises offered: when the scope's last page (at or after
// `from`) holds printed exercises alone, the place moves onto it, as passing such a page moves it in
// the page styles, so that the book's end is where its place is. A failed save is no reason not to end.
void Runtime::place_on_closing_exercises(std::int64_t book, std::span<const store::BookPage> pages,
                                         std::int64_t from, std::int64_t last) {
    const store::BookPage* closing = page_at(pages, last);
    if (!closing || last < from || !exercises_only(*closing)) return;
    mark_narrated(book, pages, last, last);
    position = RuntimePosition{last, 0};
    (void)with_library(*library, [&](store::LibraryDb& db) { return store::save_position(db, book, last, 0); });
}

// Narration goes on after an offered page, or the learner jumps past it, never through it: a page of
// printed exercises alone has nothing to narrate, and once its offer is answered it is covered, as
// passing it is. A failed mark is no reason not to go on.
void Runtime::cover_offered_exercises(std::int64_t book, std::int64_t page) {
    const auto pages = with_library(*library, [&](store::LibraryDb& db) { return store::list_book_pages(db, book); });
    if (!pages) return;
    if (const store::BookPage* offered = page_at(*pages, page); offered && exercises_only(*offered))
        mark_narrated(book, *pages, page, page);
}

// Pauses narration and offers the printed exercises on `page`; the resume that follows goes on at `next_page`.
base::Result<void> Runtime::offer_exercises(std::int64_t book, std::int64_t page,
                                            std::span<const store::BookSection> sections, std::int64_t next_page) {
    std::optional<std::int64_t> after;
    for (const store::BookSection& section : sections)
        if (is_chapter(section) && section.start_page > page && (!after || section.start_page < *after))
            after = section.start_page;
    TRY(dispatch(events::Pause{}));
    exercise_offer = ExerciseOffer{book, page, after};
    after_offer = AfterOffer{book, narration_generation(), next_page};
    queue(ui::ExerciseOffer{book, page, after});
    speak_transition(std::string(exercise_question));
    return base::ok();
}

std::int64_t Runtime::mark_heard(std::int64_t book, std::int64_t page) {
    struct Heard {
        std::vector<store::BookPage> pages;
        std::int64_t through = 0;
    };
    const std::optional<NarrationMode> current = narration_mode();
    const auto range = page_range;
    auto heard = with_library(*library, [&](store::LibraryDb& db) -> base::Result<Heard> {
        Heard out{TRY(store::list_book_pages(db, book)), page};
        if (!current || !lesson_mode(*current)) return out;
        // A lesson is one script under its first page, covering every page of its unit.
        const auto sections = TRY(store::list_book_sections(db, book));
        for (const narration::PageRange& unit : TRY(narration::lesson_units(db, out.pages, sections, range, *current)))
            if (unit.first == page) out.through = std::max(unit.last, page);
        return out;
    });
    if (!heard) {
        // The page itself finished all the same.
        (void)with_library(*library, [&](store::LibraryDb& db) { return store::mark_page_narrated(db, book, page, page); });
        queue(ui::PageDone{book, page});
        return page;
    }
    mark_narrated(book, heard->pages, page, heard->through);
    return heard->through;
}

// Pages passed with a lesson count as narrated, and the front end hears of each, as of a page that
// finished playing. A failed mark is no reason to stop narrating.
void Runtime::mark_narrated(std::int64_t book, std::span<const store::BookPage> pages, std::int64_t first,
                            std::int64_t last) {
    if (first > last) return;
    (void)with_library(*library, [&](store::LibraryDb& db) { return store::mark_page_narrated(db, book, first, last); });
    for (const store::BookPage& page : pages)
        if (page.ordinal >= first && page.ordinal <= last) queue(ui::PageDone{book, page.ordinal});
}

base::Result<bool> Runtime::continue_past_range(std::int64_t book) {
    const auto summary =
        TRY(with_library(*library, [&](store::LibraryDb& db) { return store::get_book_summary(db, book); }));
    const std::int64_t count = summary ? summary->page_count : 0;
    if (!page_range || page_range->last >= count) return false;
    const std::int64_t first = saturating_add(page_range->last, 1);
    page_range = narration::PageRange{first, count};
    // The exercises of the pages just passed were offered (or declined) on the way here, once.
    TRY(advance_page(first, ExerciseOffers::Skip));
    return true;
}

// Whether a page after `page` has anything to narrate, within the book.
base::Result<bool> Runtime::narration_left_after(std::int64_t book, std::int64_t page) {
    const auto pages = TRY(with_library(*library, [&](store::LibraryDb& db) { return store::list_book_pages(db, book); }));
    return std::ranges::any_of(pages, [&](const store::BookPage& p) {
        return p.ordinal > page && !base::text::trim(narration::text_before_exercises(p.text)).empty();
    });
}

base::Result<void> Runtime::announce_section_end(std::int64_t book) {
    if (controller.state.kind != answer::StateKind::Narrating) return base::ok();
    const auto summary =
        TRY(with_library(*library, [&](store::LibraryDb& db) { return store::get_book_summary(db, book); }));
    const std::int64_t count = summary ? summary->page_count : 0;

    audio->set_lane_drain_notify(audio::PlaybackLane::Narration, audio::Switch::Off);
    std::string closing;
    if (page_range && page_range->last < count) {
        closing = "Narration has finished for the selected section.";
    } else if (mode == static_cast<std::uint8_t>(NarrationMode::BriefPageV3)) {
        closing = "The brief narration has finished. You can still browse the original pages.";
    } else if (mode == static_cast<std::uint8_t>(NarrationMode::StoryRetellingV2)) {
        closing = "The story narration has finished. You can still browse the original pages.";
        if (count > 0) queue(ui::StoryFinished{book, count});
    } else {
        closing = "Narration has finished at the end of the book.";
    }
    TRY(dispatch(events::NarrationFinished{}));

    queue(ui::Notice{closing});
    // The closing line is not worth failing the end of narration for.
    (void)start_worker([job = live::AnnouncementJob{voice, closing, narration_token, controller.turn}]() mutable {
        live::speak_announcement_task(std::move(job));
    });

    const auto pages = TRY(with_library(*library, [&](store::LibraryDb& db) { return store::list_book_pages(db, book); }));
    const auto current = narration_mode();
    if (!current) return base::fail("no narration mode selected");
    live::StudyRecapJob job;
    job.sender = sender;
    job.library = db_path;
    job.context = narration;
    job.book_id = book;
    job.first_page = page_range ? page_range->first : 1;
    job.last_page = page_range ? page_range->last : (pages.empty() ? 1 : pages.back().ordinal);
    job.mode = *current;
    job.services = services;
    job.cancel = stop_token;
    return start_worker([job = std::move(job)]() mutable { live::study_recap_task(std::move(job)); });
}

}  // namespace controller::detail
