/*
 * Turns a range of book pages into one spoken script and then into sentence audio.
 * prepare_brief_section claims the unit, lets find_or_generate_script find or make the script,
 * gives the claim up, reads the sentences back from the store and hands them on for audio. Inside
 * the claim the order matters: page text is repaired first, outdated scripts are dropped next, and
 * the stored script is looked up after that, before a prompt is built. The narration generation is
 * tested again around the slow steps, and a move ends the work without an error.
 */
#include "runtime/narration/section.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "runtime/narration/book_structure.h"
#include "runtime/narration/detail/audio_pass.h"
#include "runtime/narration/detail/page_text.h"
#include "runtime/narration/lesson_units.h"
#include "runtime/narration/prompts.h"
#include "runtime/narration/recovery.h"
#include "runtime/narration/requests.h"
#include "runtime/narration/sentence_audio.h"
#include "runtime/narration/teaching.h"
#include "runtime/narration/text_helpers.h"
#include "tts/engine.h"
#include "tts/text_front_end.h"

namespace narration {
namespace {

using base::Result;
using store::BookPage;

constexpr float section_temperature = 0.25f;
constexpr std::uint32_t story_section_tokens = 1400;
// Counted in characters, not bytes, because last_chars measures that way.
constexpr std::size_t previous_ending_chars = 601;
constexpr std::string_view empty_story_section = "The story begins in the next section.";

// The answer can be out of date as soon as it is given, so it is asked again before a request and
// before the script is stored. tracked_complete_chat makes the same test under the in-flight lock.
bool generation_moved(const NarrationContext& context, std::uint64_t generation) {
    return context.generation.load() != generation;
}

// "pages {first}–{last}", with an en dash.
std::string pages_label(std::int64_t first, std::int64_t last) {
    return "pages " + std::to_string(first) + "\u2013" + std::to_string(last);
}

// Cuts at a character boundary, so a multi-byte UTF-8 character is not split. With 700 characters
// and a count of 601 the copy starts at character offset 99. The early return for short text also
// keeps the unsigned subtraction from wrapping round.
std::string last_chars(std::string_view text, std::size_t count) {
    const std::size_t chars = base::text::char_count(text);
    if (chars <= count) return std::string(text);
    return std::string(text.substr(base::text::byte_offset_of_char(text, chars - count)));
}

// The end of the nearest earlier script in this mode; lookup errors skip a page.
std::optional<std::string> previous_ending(store::LibraryDb& db, std::span<const BookPage> pages, std::int64_t first,
                                           NarrationMode mode) {
    // Walking backwards finds the nearest script only if `pages` is in ascending page order. A
    // script is stored under its unit's first page, so for a unit starting at 12 after one
    // covering 8 to 11, pages 11, 10 and 9 give nothing and page 8 supplies the ending.
    for (auto page = pages.rbegin(); page != pages.rend(); ++page) {
        if (page->ordinal >= first) continue;
        auto script = store::get_page_script(db, page->id, mode_id(mode));
        if (script && *script) return last_chars(**script, previous_ending_chars);
    }
    return std::nullopt;
}

// Labels carry the real page numbers, so a skipped page shows as a gap: pages 4 to 6 without 5
// give "[Page 4]" and then "[Page 6]". If every page is skipped the result is empty, which the
// caller handles for stories with a fixed sentence.
std::string section_text(store::LibraryDb& db, std::int64_t book_id, std::span<const BookPage> unit,
                         NarrationMode mode) {
    std::string text;
    for (const BookPage& page : unit) {
        std::string_view body = page.text;
        if (mode == NarrationMode::StoryRetellingV2 && has_copyright_marks(body)) continue;
        if (mode == NarrationMode::BriefPageV3) {
            if (is_front_matter_page(db, book_id, page)) continue;
            body = text_before_exercises(body);
        }
        // Tested against the text gathered so far rather than the page's position, so skipped
        // leading pages leave no blank lines at the start.
        if (!text.empty()) text += "\n\n";
        text += "[Page " + std::to_string(page.ordinal) + "]\n";
        text += body;
    }
    return text;
}

// The second try after a refusal: the same lesson with a system text that insists on teaching.
std::string insistent_system_text(std::string_view label, std::string_view language) {
    // This text replaces the first system text completely, so the teaching, notes, speech, diagram
    // and language rules have to be stated again here. The reply is split by the same code as a
    // first reply.
    std::string rules;
    for (std::string_view block : {CONCEPT_FIRST_RULES, UNDERSTANDING_RULES, INTEREST_RULES, NOTATION_RULES,
                                   TEACHING_NOTES_RULE}) {
        if (!rules.empty()) rules += ' ';
        rules += block;
    }
    return "Teach the readable concepts in " + std::string(label) +
           " faithfully in connected spoken sentences. Preserve the essential definitions, distinctions and "
           "examples. Never invent missing content. " +
           rules + " " + std::string(SPEECH_RULES) + "\n" + std::string(DIAGRAM_RULES) + "\n" +
           tts::output_language_instruction(language);
}

// Everything up to the stored script, under the unit's claim. Nothing when the generation moved on.
Result<bool> find_or_generate_script(NarrationContext& context, store::LibraryDb& db, std::int64_t book_id,
                                     NarrationMode mode, std::string_view title, std::span<const BookPage> pages,
                                     std::int64_t first, std::int64_t last, std::uint64_t generation,
                                     std::int64_t key_page_id, BookPage& record) {
    const bool brief = mode == NarrationMode::BriefPageV3;
    const std::string_view mode_key = mode_id(mode);
    const std::string label = pages_label(first, last);

    std::vector<BookPage> unit;
    // The caller's page list may be older than the store, so the rows are read afresh. A failed or
    // empty read falls back to the caller's copies of the same range.
    if (auto listed = store::list_book_pages_in_range(db, book_id, first, last); listed && !listed->empty()) {
        unit = std::move(*listed);
    } else {
        for (const BookPage& page : pages)
            if (page.ordinal >= first && page.ordinal <= last) unit.push_back(page);
    }

    // Both steps must come before the script lookup below. Recognition can replace a page's text,
    // and a script made from the earlier text would otherwise be returned as a cache hit. An error
    // in either step ends the preparation.
    for (BookPage& page : unit) TRY(recognize_hindi_page(db, book_id, page));
    TRY(drop_scripts_after_recognition(db, key_page_id, mode, unit));
    const bool any_lesson_text =
        std::any_of(unit.begin(), unit.end(), [](const BookPage& p) { return detail::has_lesson_text(p.text); });

    if (brief) {
        // The script's key holds the first page but not the last, so units 5 to 7 and 5 to 9 share
        // one key. The stored end tells them apart: a stored "7" with a last page of 9 deletes the
        // unit's audio and then stores "9".
        const std::string end_key = TRY(stored_unit_end_key(db, key_page_id, mode));
        const std::string end = std::to_string(last);
        if (TRY(store::get_setting(db, end_key)) != end) {
            // The unit changed its pages: its brief audio belongs to the old script.
            TRY(store::delete_page_audio(db, key_page_id, mode_key));
            // Stored after the deletion succeeds. If the deletion fails, the old end stays and the
            // next call tries again.
            TRY(store::put_setting(db, end_key, end));
        }
        const std::string prompt_key = "brief_content_prompt_v5_" + std::to_string(key_page_id);
        if (TRY(store::get_setting(db, prompt_key)) != "1") TRY(store::put_setting(db, prompt_key, "1"));
    }

    // Each page is offered, but one thread at most runs per context, so a later page may have to
    // wait for another call. The texts held in `unit` are not changed by this.
    for (const BookPage& page : unit) maybe_start_page_recognition(context, db, book_id, page);

    // Recognition here blocks the caller, so it is kept for brief units in which no page has
    // lesson text. If page 5 of pages 4 to 6 is readable, the two others are left to the
    // background thread.
    if (brief && !any_lesson_text) {
        if (std::optional<std::filesystem::path> pdf = detail::book_pdf_source(db, book_id)) {
            for (BookPage& page : unit) {
                // Another writer's text wins; store errors leave the page as it was.
                if (!detail::has_lesson_text(page.text)) (void)detail::recognise_blank_page(db, book_id, *pdf, page);
            }
        }
    }

    // Takes over the first page as it stands after recognition, since the caller goes on to
    // prepare audio with this record. If the range lacks that page, the caller's copy stays.
    if (auto found = std::find_if(unit.begin(), unit.end(), [&](const BookPage& p) { return p.ordinal == first; });
        found != unit.end())
        record = *found;

    // Judged afresh because the recognition above may have filled blank pages. In brief mode front
    // matter does not count, however readable, as section_text leaves it out of the prompt too.
    const bool teachable = std::any_of(unit.begin(), unit.end(), [&](const BookPage& page) {
        if (brief && is_front_matter_page(db, book_id, page)) return false;
        return detail::has_lesson_text(page.text);
    });
    if (brief && !teachable)
        return base::fail("No readable study text was found on pages " + std::to_string(first) + "\u2013" +
                          std::to_string(last) + ". Try another page while text recognition finishes.");

    const std::string log_pages = "book " + std::to_string(book_id) + " brief pages " + std::to_string(first) + "-" +
                                  std::to_string(last);
    // Looked up while the unit's claim is held, so a thread that waited for another one's work
    // finds the script here and sends no request.
    if (TRY(store::get_page_script(db, record.id, mode_key))) {
        append_debug_log(context, "cache hit: " + log_pages);
        return true;
    }
    append_debug_log(context, "cache miss -> API request: " + log_pages);

    const std::string text = section_text(db, book_id, unit, mode);
    const std::optional<std::string> ending = previous_ending(db, pages, first, mode);
    // A failed lookup counts as "not from zero". The setting shapes the prompt but is not needed
    // to make a lesson.
    auto from_zero_setting = store::get_setting(db, "study_plan_from_zero_" + std::to_string(book_id));
    const bool from_zero = from_zero_setting && *from_zero_setting == "1";
    auto listed_sections = store::list_book_sections(db, book_id);
    // A failed listing is treated as a book without sections, so the lesson goes ahead under the
    // title "Selected material".
    const std::vector<store::BookSection> sections =
        listed_sections ? std::move(*listed_sections) : std::vector<store::BookSection>{};
    const store::BookSection* section = detail::narrowest_section(sections, first);
    const std::string section_title = section ? section->title : "Selected material";

    const bool story = mode == NarrationMode::StoryRetellingV2;
    // A story receives the previous ending through its prompt builder. A brief lesson has it added
    // to the user text below, after the teaching context.
    PromptPair prompt =
        story ? build_story_prompt(title, text, ending ? std::optional<std::string_view>(*ending) : std::nullopt)
              : build_section_prompt(title, section_title, label, text, from_zero);
    if (brief) {
        prompt.user += TRY(build_teaching_context(db, book_id, pages, mode, first, last));
        if (ending)
            prompt.user += "\n\nThe previous explanation ended with: " + *ending +
                           "\nContinue naturally without repeating it.";
        prompt.system += "\n";
        prompt.system += TEACHING_NOTES_RULE;
    }
    if (generation_moved(context, generation)) return false;
    // The first page's language is used for the whole unit, and again in the insistent second try.
    const std::string language = TRY(store::get_page_narration_language(db, book_id, first));
    prompt.system += "\n" + tts::output_language_instruction(language);

    const std::uint32_t budget = section_token_budget(text);
    std::string reply;
    if (story && detail::is_blank(text)) {
        reply = empty_story_section;
    } else {
        const std::vector<llm::ChatMessage> messages{llm::system_message(prompt.system), llm::user_message(prompt.user)};
        // No answer means the request was cancelled or the generation moved on. After a pause the
        // generation is unchanged, so the loop asks again from the start, and
        // tracked_complete_chat waits until requests may run. After a move the test at the top
        // ends the work. A client error leaves through TRY.
        for (;;) {
            if (generation_moved(context, generation)) return false;
            std::optional<std::string> answer =
                TRY(tracked_complete_chat(context, messages, section_temperature, story ? story_section_tokens : budget,
                                          generation));
            if (answer) {
                reply = std::move(*answer);
                break;
            }
        }
        if (store::is_refusal_text(reply)) {
            const std::vector<llm::ChatMessage> insistent{llm::system_message(insistent_system_text(label, language)),
                                                          llm::user_message(prompt.user)};
            // Only a usable second reply counts; its failures are dropped.
            auto second = tracked_complete_chat(context, insistent, section_temperature, budget, generation);
            if (second && *second && !store::is_refusal_text(**second)) reply = std::move(**second);
        }
        // Reached with a refusal when the second try brought nothing usable. Failing here keeps
        // the refusal from being stored and later served as a cached lesson.
        if (store::is_refusal_text(reply)) return base::fail("The tutor could not explain " + label + "; please retry.");
    }

    // Notes and diagram are taken out before the sentences are split, so they are not read aloud.
    // The position of a sentence in this list is also the index of its audio clip.
    TeachingSplit split = split_teaching_notes(reply);
    const std::vector<std::string> sentences = tts::split_sentences(split.spoken);
    if (sentences.empty())
        return base::fail("brief summary for pages " + std::to_string(first) + "\u2013" + std::to_string(last) +
                          " was empty");
    // Last test before the store is changed: a reply that arrives after the generation moved on is
    // thrown away.
    if (generation_moved(context, generation)) return false;
    TRY(store::save_page_script(db, record.id, mode_key, split.spoken, sentences));
    if (split.notes) TRY(store::put_teaching_notes(db, record.id, mode_key, *split.notes));
    store_script_diagram(db, book_id, first, mode_key, sentences, split.diagram, web_figure_folder(context));
    return true;
}

}  // namespace

Result<void> prepare_brief_section(NarrationContext& context, store::LibraryDb& db, std::int64_t book_id,
                                   NarrationMode mode, std::string_view title, std::span<const BookPage> pages,
                                   std::int64_t first, std::int64_t last, std::uint64_t generation,
                                   StartNotice& notice) {
    // `first` must be in the caller's list, because that page's id is the key for the claim, the
    // script and the audio.
    auto given = std::find_if(pages.begin(), pages.end(), [&](const BookPage& p) { return p.ordinal == first; });
    if (given == pages.end()) return base::fail("brief section starts at missing page " + std::to_string(first));
    BookPage record = *given;
    {
        // The claim ends with this block, before any audio is made, so a thread waiting for the
        // same unit can go on with the stored script. Getting the claim may take a while, hence
        // the generation test right after it.
        Claim claim = claim_page_generation(context, {record.id, std::string(mode_id(mode))});
        if (generation_moved(context, generation)) return {};
        if (!TRY(find_or_generate_script(context, db, book_id, mode, title, pages, first, last, generation, record.id,
                                         record)))
            return {};
    }

    // Read back from the store so that a cached script and a new one take the same path from here.
    const std::vector<std::string> sentences = TRY(store::get_script_sentences(db, record.id, mode_id(mode)));
    if (sentences.empty()) return base::fail("brief summary for page " + std::to_string(first) + " was empty");
    TRY(detail::prepare_sentence_audio(context, db, book_id, record, mode, sentences, generation, notice));
    return {};
}

}  // namespace narration
