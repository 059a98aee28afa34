/*
 * Takes one page from its stored or recognised text to a script with audio for its sentences.
 * load_or_generate_page_script settles the page's text first, then page_sentences_for returns the
 * stored script or, under a claim, has generate_for_page build the prompt and stream a new one,
 * and finally the audio pass covers the sentences. The context is shared between threads: its
 * generation number tells a call that its work is outdated, and streaming_page, guarded by
 * streaming_mutex, shows the page being written. Throughout, an empty optional means the work was
 * cancelled or outdated, while an error travels separately in the Result.
 */
#include "runtime/narration/page_script.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/text.h"
#include "runtime/narration/book_structure.h"
#include "runtime/narration/detail/audio_pass.h"
#include "runtime/narration/detail/page_text.h"
#include "runtime/narration/detail/requests.h"
#include "runtime/narration/prompts.h"
#include "runtime/narration/recovery.h"
#include "runtime/narration/sentence_audio.h"
#include "runtime/narration/teaching.h"
#include "tts/engine.h"

namespace narration {
namespace {

using base::Result;
using store::BookPage;

constexpr std::size_t tail_words = 300;
// Applied to each neighbour separately, so the pages before and after bring at most 7000
// characters together, besides their labels.
constexpr std::size_t neighbour_chars = 3500;

// Compares for equality, so a change in either direction counts. The answer can be outdated at
// once, which is why callers ask again after each wait.
bool generation_moved(const NarrationContext& context, std::uint64_t generation) {
    return context.generation.load() != generation;
}

// Empties the callback before calling it, so the several places that may announce readiness can
// all call this and the learner's side still hears it once.
void call_notice(StartNotice& notice) {
    if (notice.on_ready) std::exchange(notice.on_ready, {})();
}

// The modes whose page prompt changed with the content prompt of this generation.
bool marks_content_prompt(NarrationMode mode) {
    // A mode missing from this list gets no marker setting in load_or_generate_page_script.
    switch (mode) {
        case NarrationMode::DetailedPageV1:
        case NarrationMode::Casual:
        case NarrationMode::Plain:
        case NarrationMode::Exam:
        case NarrationMode::RevisionV1:
        case NarrationMode::AnalogyBreakdownV1:
            return true;
        default:
            return false;
    }
}

// Names the page by its ordinal, not its row id, and is shared by the cache lines so that hits and
// misses for one page can be matched in the log.
std::string log_subject(std::int64_t book_id, const BookPage& page, NarrationMode mode) {
    return "book " + std::to_string(book_id) + " page " + std::to_string(page.ordinal) + " mode " +
           std::string(mode_id(mode));
}

// The last words of a script, joined by single blanks.
std::string script_tail(std::string_view script) {
    const std::vector<std::string_view> words = base::text::split_whitespace(script);
    // A script of 1000 words starts at word 700 and keeps the last 300; one of 300 words or fewer
    // is kept whole.
    const std::size_t from = words.size() > tail_words ? words.size() - tail_words : 0;
    std::string tail;
    for (std::size_t i = from; i < words.size(); ++i) {
        if (i > from) tail += ' ';
        tail += words[i];
    }
    return tail;
}

// Text of the pages directly before and after, for sentences that run over a page break. A chapter
// limits the choice: for page 12 of a chapter covering 12 to 20, page 11 is left out and 13 kept.
// With a null chapter both are taken.
std::string neighbour_block(std::span<const BookPage> pages, const BookPage& page,
                            const store::BookSection* chapter) {
    std::string lines;
    for (const BookPage& other : pages) {
        if (other.ordinal != page.ordinal - 1 && other.ordinal != page.ordinal + 1) continue;
        if (chapter && (other.ordinal < chapter->start_page || other.ordinal > chapter->end_page)) continue;
        if (!lines.empty()) lines += '\n';
        lines += "[Context page " + std::to_string(other.ordinal) + "] " +
                 base::text::take_chars(text_before_exercises(other.text), neighbour_chars);
    }
    // Without neighbours the prompt gets neither the tags nor the instruction about them.
    if (lines.empty()) return {};
    return "\n<neighbor_context>\n" + lines +
           "\n</neighbor_context>\nUse neighboring text only to resolve an incomplete sentence or explain a connection "
           "in the current page. Do not narrate the neighboring pages or import their topics into front matter.";
}

// The page as this call knows it: `page` may hold text recognised after the caller read its list.
Result<std::optional<std::vector<std::string>>> generate_for_page(NarrationContext& context, store::LibraryDb& db,
                                                                  std::int64_t book_id, std::string_view title,
                                                                  std::span<const BookPage> pages, std::size_t index,
                                                                  const BookPage& page, NarrationMode mode,
                                                                  std::uint64_t generation, StartNotice& notice) {
    // Sentences are synthesised while the reply arrives, so a missing voice ends the call before a
    // model request is spent.
    if (!context.tts) return base::fail("The narrator voice is not loaded.");
    const bool story = mode == NarrationMode::StoryRetellingV2;
    const std::string_view mode_key = mode_id(mode);

    std::string text = page.text;
    // A failed read is passed over here: the text then stays blank and is handled as such below.
    if (detail::is_blank(text)) {
        // Recognised since the caller read its list.
        if (auto rows = store::list_book_pages(db, book_id)) {
            auto row = std::find_if(rows->begin(), rows->end(), [&](const BookPage& r) { return r.id == page.id; });
            if (row != rows->end()) text = row->text;
        }
    }
    // The story retelling keeps the exercises and goes on even with blank text. For other modes, a
    // page with nothing before its exercises returns an empty list, which differs from the empty
    // optional used for cancellation.
    if (!story) {
        text = std::string(text_before_exercises(text));
        if (detail::is_blank(text)) return std::vector<std::string>{};
    }

    std::optional<std::string> tail;
    // The ending comes from the preceding entry of the list, in the same mode. If that page has no
    // stored script yet, the prompt is built without one.
    if (index > 0) {
        if (std::optional<std::string> previous = TRY(store::get_page_script(db, pages[index - 1].id, mode_key)))
            tail = script_tail(*previous);
    }
    // A failed read counts as the setting being off; it does not stop the page.
    auto from_zero_setting = store::get_setting(db, "study_plan_from_zero_" + std::to_string(book_id));
    const bool from_zero = from_zero_setting && *from_zero_setting == "1";

    PromptPair prompt = build_page_prompt(mode, title, "Page " + std::to_string(page.ordinal), text,
                                          tail ? std::optional<std::string_view>(*tail) : std::nullopt, from_zero);
    if (!story) {
        prompt.user += TRY(build_teaching_context(db, book_id, pages, mode, page.ordinal, page.ordinal));
        // Section titles only enrich the prompt, so a store error here leaves an empty list,
        // whereas an error from the teaching context above is returned.
        auto listed = store::list_book_sections(db, book_id);
        const std::vector<store::BookSection> sections = listed ? std::move(*listed) : std::vector<store::BookSection>{};
        if (const store::BookSection* section = detail::narrowest_section(sections, page.ordinal))
            prompt.user += "\n\nThe source belongs to the section: " + section->title +
                           ". Use this title only as context; do not announce it.";
        // The sentence about the section uses the narrowest section of whatever kind, but
        // neighbours are limited by the chapter, so a page next to a lesson boundary still sees
        // across it.
        prompt.user += neighbour_block(pages, page, detail::narrowest_section(sections, page.ordinal, "chapter"));
        prompt.system += "\n";
        prompt.system += TEACHING_NOTES_RULE;
    }
    if (generation_moved(context, generation)) return std::nullopt;

    prompt.system += "\n" + tts::output_language_instruction(TRY(store::get_page_narration_language(db, book_id, page.ordinal)));
    std::vector<llm::ChatMessage> messages{llm::system_message(std::move(prompt.system)),
                                           llm::user_message(std::move(prompt.user))};

    wait_while_paused(context);
    // Asked again because the wait can be long, and the generation may have moved meanwhile.
    if (generation_moved(context, generation)) return std::nullopt;
    {
        std::lock_guard lock(context.streaming_mutex);
        // Published with no sentences and not finished, before the request starts, so that readers
        // of the context can already see which page and mode is coming.
        context.streaming_page = StreamingPage{{}, std::string(mode_key), page.id, false};
    }
    const llm::CancelFlag flag = detail::new_cancel_flag();
    if (!detail::register_request(context, flag, generation)) return std::nullopt;

    // From here on the page is streaming: every error, before the request or during it, is logged
    // and finishes the streaming page below.
    Result<std::optional<std::vector<std::string>>> outcome =
        [&]() -> Result<std::optional<std::vector<std::string>>> {
        // Inside this lambda TRY leaves the lambda only, so a failure ends up in outcome and
        // reaches the handling below. The guard is a local of the lambda as well, so it is gone
        // before outcome is looked at.
        detail::RegisteredRequest registered(context, flag);
        // The engine keeps the style as well; the request carries the same value to its voice key and to
        // every synthesis, so another thread's style cannot come between them.
        const std::uint8_t style = recorded_audio_style(db, book_id, mode);
        tts::set_speaking_style(*context.tts, style);
        std::string language = TRY(store::get_page_narration_language(db, book_id, page.ordinal));
        // Has to come before the request is filled in, where language is moved away.
        std::string voice_key = tts::voice_signature(*context.tts, "", language, style);

        // The caller's notice is called through this, on this thread, so it is cleared in place.
        StartNotice streamed{.start_sentence = notice.start_sentence};
        // The inner callback is set only when the caller has one. It refers to the caller's
        // notice, so whatever fires first empties that one too, and the later calls to call_notice
        // do nothing.
        if (notice.on_ready) streamed.on_ready = [&notice] { call_notice(notice); };
        return narrate_page_streaming(context, db,
                                      StreamedPageRequest{.language = std::move(language),
                                                          .book_id = book_id,
                                                          .page = page,
                                                          .mode = mode,
                                                          .generation = generation,
                                                          .style = style,
                                                          .voice_key = std::move(voice_key),
                                                          .notice = std::move(streamed),
                                                          .messages = std::move(messages),
                                                          .budget_text = std::move(text),
                                                          .cancel = flag});
    }();

    if (!outcome) {
        {
            std::lock_guard lock(context.streaming_mutex);
            // The entry may have been removed or replaced by another page since it was published,
            // so the id is compared before it is marked finished.
            if (context.streaming_page && context.streaming_page->page_id == page.id)
                context.streaming_page->finished = true;
        }
        append_debug_log(context, "API error: book " + std::to_string(book_id) + " page " +
                                      std::to_string(page.ordinal) + ": " + outcome.error().render());
        return std::move(outcome.error());
    }
    if (!*outcome) {
        std::lock_guard lock(context.streaming_mutex);
        context.streaming_page.reset();
    }
    return std::move(*outcome);
}

// The page's own sentences, stored or newly generated; nothing when the generation moved on.
Result<std::optional<std::vector<std::string>>> page_sentences_for(NarrationContext& context, store::LibraryDb& db,
                                                                   std::int64_t book_id, std::string_view title,
                                                                   std::span<const BookPage> pages, std::size_t index,
                                                                   const BookPage& page, NarrationMode mode,
                                                                   std::uint64_t generation, StartNotice& notice) {
    // Looks for the script twice. When two threads want the same page, the first takes the claim
    // and generates; the second waits for the claim and then finds the script on its second look,
    // instead of paying for another request.
    const std::string_view mode_key = mode_id(mode);
    if (TRY(store::get_page_script(db, page.id, mode_key))) {
        append_debug_log(context, "cache hit: " + log_subject(book_id, page, mode));
        return TRY(store::get_script_sentences(db, page.id, mode_key));
    }

    // Held until this function returns, through pauses and repeated requests, so no other claimant
    // starts the same page and mode in between.
    Claim claim = claim_page_generation(context, {page.id, std::string(mode_key)});
    if (generation_moved(context, generation)) return std::nullopt;
    if (TRY(store::get_page_script(db, page.id, mode_key))) {
        append_debug_log(context, "cache hit (just written): " + log_subject(book_id, page, mode));
        return TRY(store::get_script_sentences(db, page.id, mode_key));
    }
    append_debug_log(context, "cache miss -> API request: " + log_subject(book_id, page, mode));
    for (;;) {
        std::optional<std::vector<std::string>> sentences =
            TRY(generate_for_page(context, db, book_id, title, pages, index, page, mode, generation, notice));
        // An empty list also ends the loop, because the optional is set; only a cancelled request
        // goes round again.
        if (sentences) return sentences;
        // Cancelled: by a pause the page is asked for again once it ends, otherwise the work is over.
        if (generation_moved(context, generation)) return std::nullopt;
        // The next round runs generate_for_page from the start, so text, previous ending and
        // language are read afresh. A notice already called stays empty and is not called twice.
        wait_while_paused(context);
    }
}

}  // namespace

Result<bool> load_or_generate_page_script(NarrationContext& context, store::LibraryDb& db, std::int64_t book_id,
                                          std::string_view title, std::span<const BookPage> pages, std::size_t index,
                                          NarrationMode mode, std::uint64_t generation, StartNotice& notice) {
    if (index >= pages.size()) return base::fail("page index " + std::to_string(index) + " is out of range");
    // A copy, because the recognition steps below may fill in its text while the caller's list
    // stays as it was.
    BookPage page = pages[index];
    const bool story = mode == NarrationMode::StoryRetellingV2;
    // Decided before any recognition, so front matter costs neither that work nor a request.
    if (!story && is_front_matter_page(db, book_id, page)) {
        call_notice(notice);
        return true;
    }

    TRY(recognize_hindi_page(db, book_id, page));
    if (marks_content_prompt(mode)) {
        const std::string key = "study_content_prompt_v3_" + std::to_string(page.id) + "_" + std::string(mode_id(mode));
        // One setting for each page and mode. It is written only when it is not yet "1", so later
        // visits cost a read and no write.
        if (TRY(store::get_setting(db, key)) != "1") TRY(store::put_setting(db, key, "1"));
    }
    // Must run before page_sentences_for looks in the store, or a script due to be dropped would
    // be taken as a cache hit.
    TRY(drop_scripts_after_recognition(db, page.id, mode, std::span<const BookPage>(&page, 1)));
    maybe_start_page_recognition(context, db, book_id, page);

    if (!story && !detail::has_lesson_text(page.text)) {
        if (std::optional<std::filesystem::path> pdf = detail::book_pdf_source(db, book_id)) {
            // Another writer's text wins over this recognition; a store error leaves the page as it was.
            (void)detail::recognise_blank_page(db, book_id, *pdf, page);
        }
        // Tested again since recognition may have supplied text. If there is still none, the page
        // counts as done, and the notice is called so that whoever waits for a first sentence is
        // released.
        if (!detail::has_lesson_text(page.text)) {
            call_notice(notice);
            return true;
        }
    }

    std::optional<std::vector<std::string>> found =
        TRY(page_sentences_for(context, db, book_id, title, pages, index, page, mode, generation, notice));
    if (!found) return false;
    const std::vector<std::string>& sentences = *found;
    // Reported as an error: returning true would claim a page is ready though it has nothing to
    // play.
    if (sentences.empty()) return base::fail("page " + std::to_string(page.ordinal) + " script is empty");

    if (!TRY(detail::prepare_sentence_audio(context, db, book_id, page, mode, sentences, generation, notice)))
        return false;
    // Covers the case where neither streaming nor the audio pass has called the notice; otherwise
    // it does nothing.
    call_notice(notice);
    return true;
}

// The direct way to a new script: it takes no claim, does not look for a stored one and sends one
// request at most, so after a pause the caller decides whether to ask again. The page is used as
// listed, without the recognition steps of load_or_generate_page_script.
Result<std::optional<std::vector<std::string>>> generate_page_script(NarrationContext& context, store::LibraryDb& db,
                                                                     std::int64_t book_id, std::string_view title,
                                                                     std::span<const BookPage> pages, std::size_t index,
                                                                     NarrationMode mode, std::uint64_t generation,
                                                                     StartNotice& notice) {
    if (index >= pages.size()) return base::fail("page index " + std::to_string(index) + " is out of range");
    return generate_for_page(context, db, book_id, title, pages, index, pages[index], mode, generation, notice);
}

}  // namespace narration
