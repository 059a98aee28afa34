/*
 * Has the language model write three kinds of study text: an overview of a book, a recap of a
 * range of pages, and the key points of a lesson. The overview and the key points are looked up in
 * the settings store first and saved there after a usable reply, while the recap is asked for anew
 * on each call that finds scripts. Source text is gathered from the library, cut to a character
 * limit and sent as a system and a user message. Replies that should be JSON are read leniently,
 * since a model may wrap the JSON in prose. The overview follows the narration's generation and
 * repeats a cancelled request; the other two treat a cancelled reply as an error.
 */
#include "runtime/narration/summaries.h"

#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "llm/llm.h"
#include "runtime/narration/detail/requests.h"
#include "runtime/narration/prompts.h"
#include "runtime/narration/requests.h"
#include "runtime/narration/text_helpers.h"
#include "tts/engine.h"

namespace narration {
namespace {

using base::Result;
using base::json::Node;

constexpr float overview_temperature = 0.3f;
constexpr std::uint32_t overview_tokens = 380;
constexpr float recap_temperature = 0.2f;
// Limits the replies about single chunks as well as the final recap.
constexpr std::uint32_t recap_tokens = 250;
constexpr float key_points_temperature = 0.2f;
constexpr std::uint32_t key_points_tokens = 400;

constexpr std::string_view recap_instruction =
    "Write a concise study recap of what the learner just completed. Name the central ideas and useful connections "
    "in plain language. Use 4\u20138 short bullets, no generic praise, and no claims unsupported by the supplied "
    "explanations. Keep it under 160 words.";

// The text from the first `open` to the last `close`, both included; none without both in order.
std::optional<std::string_view> enclosed(std::string_view text, char open, char close) {
    // Taking the outermost pair keeps nested brackets whole: 'Sure: {"a":{"b":1}} Done' gives
    // '{"a":{"b":1}}'. Two separate objects come back as one span, which parse_json then refuses.
    const std::size_t from = text.find(open);
    const std::size_t to = text.rfind(close);
    if (from == std::string_view::npos || to == std::string_view::npos || to < from) return std::nullopt;
    return text.substr(from, to - from + 1);
}

// A parsed JSON text; none when it is not exactly one well-formed value.
std::optional<Node> parse_json(std::string_view text) {
    base::json::ParsedText parsed = base::json::parse_text(text);
    // Two checks are needed: one for what follows the value, the other for damage inside the tree.
    if (!parsed.trailing_error.empty() || base::json::find_broken(parsed.root)) return std::nullopt;
    return std::move(parsed.root);
}

// The member's value, the last one when the key repeats.
const Node* member(const Node& object, std::string_view key) {
    const Node* found = nullptr;
    // There is no early exit, which is what lets a later duplicate win. The double bound keeps the
    // index inside both lists should their lengths differ.
    for (std::size_t i = 0; i < object.keys.size() && i < object.items.size(); ++i)
        if (object.keys[i] == key) found = &object.items[i];
    return found;
}

// Accepts the null that member returns for a missing key, so an absent field and one of the wrong
// type both read as empty.
std::string trimmed_string(const Node* node) {
    if (!node || node->kind != Node::Kind::String) return {};
    return std::string(base::text::trim(node->text));
}

// A JSON array whose every element is a string; none otherwise.
std::optional<std::vector<std::string>> string_array(std::string_view text) {
    std::optional<Node> root = parse_json(text);
    if (!root || root->kind != Node::Kind::Array) return std::nullopt;
    std::vector<std::string> strings;
    for (const Node& item : root->items) {
        // One element of another kind rejects the whole array: ["a", 1] gives none, not "a".
        if (item.kind != Node::Kind::String) return std::nullopt;
        strings.push_back(item.text);
    }
    return strings;
}

std::vector<llm::ChatMessage> two_messages(std::string system, std::string user) {
    return {llm::system_message(std::move(system)), llm::user_message(std::move(user))};
}

// A whole reply; a reply cut short is never taken as whole.
Result<std::string> whole_reply(NarrationContext& context, const std::vector<llm::ChatMessage>& messages,
                                float temperature, std::uint32_t max_tokens, const llm::CancelFlag& cancel) {
    if (!context.llm) return base::fail("The language model is not available.");
    llm::ChatReply reply = TRY(llm::complete_chat(*context.llm, messages, temperature, max_tokens, cancel));
    // Made an error so that a partial text can neither feed the next recap round nor be stored as
    // key points.
    if (reply.cancelled) return base::fail("The tutor's reply was cut short.");
    return std::move(reply.text);
}

// Each language has its own entry, so changing a book's language does not bring back an overview
// in the old one. A stored text is returned as it is, so a change to the prompt or the text format
// shows up for books already cached only if the version in the key changes too.
std::string overview_cache_key(std::int64_t book_id, std::string_view language) {
    return "full_document_overview_v4_" + std::to_string(book_id) + "_" + std::string(language);
}

Result<store::BookSummary> existing_book(store::LibraryDb& db, std::int64_t book_id) {
    std::optional<store::BookSummary> book = TRY(store::get_book_summary(db, book_id));
    if (!book) return base::fail("book " + std::to_string(book_id) + " does not exist");
    return std::move(*book);
}

}  // namespace

// None means the text is not well-formed JSON. Well-formed JSON that is not an object gives an
// empty overview instead, and the caller has to check for that.
std::optional<DocumentOverview> parse_overview_json(std::string_view json_text) {
    std::optional<Node> root = parse_json(json_text);
    if (!root) return std::nullopt;
    DocumentOverview overview;
    if (root->kind != Node::Kind::Object) return overview;
    overview.title = trimmed_string(member(*root, "title"));
    overview.category = trimmed_string(member(*root, "category"));
    overview.overview = trimmed_string(member(*root, "overview"));
    if (const Node* points = member(*root, "key_points"); points && points->kind == Node::Kind::Array) {
        for (const Node& point : points->items) {
            // The limit counts points already kept, so blank or non-string entries do not use up a
            // place.
            if (overview.key_points.size() == overview_key_points) break;
            std::string text = trimmed_string(&point);
            if (!text.empty()) overview.key_points.push_back(std::move(text));
        }
    }
    return overview;
}

// When no object can be read, or its overview field is empty, the whole trimmed reply becomes the
// overview and the title, category and key points stay empty. A model that answers in plain prose
// therefore still gives a usable result.
DocumentOverview read_overview_reply(std::string_view reply) {
    if (std::optional<std::string_view> object = enclosed(reply, '{', '}')) {
        if (std::optional<DocumentOverview> overview = parse_overview_json(*object); overview && !overview->overview.empty())
            return std::move(*overview);
    }
    return DocumentOverview{.overview = std::string(base::text::trim(reply))};
}

// Overview "A" with points "x" and "y" becomes "A", a blank line, "Key ideas", then one bulleted
// line for each point. Without points the overview stands alone, with no heading.
std::string overview_text(const DocumentOverview& overview) {
    std::string text = overview.overview;
    if (overview.key_points.empty()) return text;
    text += "\n\nKey ideas\n";
    for (std::size_t i = 0; i < overview.key_points.size(); ++i) {
        if (i > 0) text += '\n';
        text += "\u2022 " + overview.key_points[i];
    }
    return text;
}

// The result has three outcomes: an error, a text, or none when the generation moved on before an
// answer came.
Result<std::optional<std::string>> document_overview(NarrationContext& context, store::LibraryDb& db,
                                                     std::int64_t book_id, std::optional<std::uint64_t> generation) {
    // Taken before the store is read, so a stop during those reads is already noticed at the first
    // turn of the loop. A caller that started earlier passes in its own generation.
    const std::uint64_t started = generation.value_or(context.generation.load());
    const store::BookSummary book = TRY(existing_book(db, book_id));
    const std::string cache_key = overview_cache_key(book_id, TRY(store::get_book_narration_language(db, book_id)));
    if (std::optional<std::string> cached = TRY(store::get_setting(db, cache_key))) return cached;

    const std::vector<store::BookPage> pages = TRY(store::list_book_pages(db, book_id));
    const std::string sample = document_sample(pages, overview_sample_chars);
    // The fixed text is returned without being stored, so the pages are looked at again next time.
    if (sample.empty()) return std::string(no_readable_text_overview);

    PromptPair prompt = build_overview_prompt(book.title, sample, pages.size());
    append_debug_log(context, "cache miss -> API request: book " + std::to_string(book_id) + " overview");
    prompt.system += "\n" + tts::output_language_instruction(TRY(store::get_book_narration_language(db, book_id)));
    const std::vector<llm::ChatMessage> messages = two_messages(std::move(prompt.system), std::move(prompt.user));

    std::string reply;
    for (;;) {
        // A pause cancels the request and it is made again; a stop or a reopen ends the overview.
        if (context.generation.load() != started) return std::nullopt;
        std::optional<std::string> answer =
            TRY(tracked_complete_chat(context, messages, overview_temperature, overview_tokens, started));
        // Without an answer the loop returns to the generation check, which decides between asking
        // again and giving up. Real errors have already left through TRY.
        if (answer) {
            reply = std::move(*answer);
            break;
        }
    }

    const DocumentOverview overview = read_overview_reply(reply);
    std::string text = overview_text(overview);
    // The cache entry is written last on purpose. A cached overview returns early and skips the
    // other two writes, so an entry stored before them would hide a failure in either; in this
    // order a failed write leaves no new entry and the next call does the work again.
    TRY(store::apply_book_overview_metadata(db, book_id, overview.title, overview.category));
    TRY(store::set_book_overview(db, book_id, text));
    TRY(store::put_setting(db, cache_key, text));
    return text;
}

// Condenses in rounds. Material that fits one chunk takes a single request; with three chunks,
// each gets its own recap, the three replies are joined and split again, and once they fit one
// chunk a final request turns them into the recap.
Result<std::string> generate_study_recap(NarrationContext& context, store::LibraryDb& db, std::int64_t book_id,
                                         std::int64_t first, std::int64_t last, NarrationMode mode,
                                         const llm::CancelFlag& cancel) {
    const store::BookSummary book = TRY(existing_book(db, book_id));
    const std::vector<store::BookPage> pages = TRY(store::list_book_pages(db, book_id));
    std::string material;
    for (const store::BookPage& page : pages) {
        // Both ends of the range are included, so first 3 and last 5 take pages 3, 4 and 5.
        if (page.ordinal < first || page.ordinal > last) continue;
        const std::optional<std::string> script = TRY(store::get_page_script(db, page.id, mode_id(mode)));
        // A page with no script stored for this mode adds nothing, not even its heading.
        if (!script) continue;
        material += "\nPage " + std::to_string(page.ordinal) + ": " + base::text::take_chars(*script, recap_page_chars);
    }
    // With no script in the range the result is an empty string and a success, and the model is
    // not asked.
    if (base::text::trim(material).empty()) return std::string();

    append_debug_log(context, "API request: book " + std::to_string(book_id) + " study recap pages " +
                                  std::to_string(first) + "-" + std::to_string(last));
    const std::string system = std::string(recap_instruction) + "\n" +
                               tts::output_language_instruction(TRY(store::get_book_narration_language(db, book_id)));

    std::vector<std::string> chunks = split_text_chunks(material);
    // Replies that never get shorter would keep the material above one chunk for ever.
    for (std::size_t round = 0; chunks.size() > 1 && round < recap_reduce_rounds; ++round) {
        std::string joined;
        for (const std::string& chunk : chunks) {
            // An error or a cancellation in any chunk ends the whole recap, so no chunk is
            // silently left out here.
            const std::string reply =
                TRY(whole_reply(context, two_messages(system, chunk), recap_temperature, recap_tokens, cancel));
            if (!joined.empty()) joined += "\n\n";
            // Capping each reply helps the joined text shrink from round to round.
            joined += base::text::take_chars(reply, recap_reply_chars);
        }
        chunks = split_text_chunks(joined);
    }
    // If the rounds run out with several chunks left, only the first goes into the final request
    // and the rest is dropped.
    if (chunks.size() > 1) chunks.resize(1);

    const std::string user = "Book: " + book.title + "\nCompleted pages: " + std::to_string(first) + "\u2013" +
                             std::to_string(last) + "\nExplanation style: " + std::string(mode_id(mode)) +
                             "\n\nCached narration scripts the learner completed:" + (chunks.empty() ? "" : chunks[0]);
    return whole_reply(context, two_messages(system, user), recap_temperature, recap_tokens, cancel);
}

Result<std::vector<std::string>> generate_lesson_key_points(NarrationContext& context, store::LibraryDb& db,
                                                            std::int64_t book_id, std::int64_t first,
                                                            std::int64_t last) {
    // Refused before the store is touched, so no key is built for an impossible range.
    if (first < 1 || last < first) return base::fail("Invalid lesson range");
    const std::string language = TRY(store::get_book_narration_language(db, book_id));
    // Book 7, pages 3 to 5, gives "lesson_key_points_v1_7_3_5_" and then the language. Overlapping
    // ranges are separate entries.
    const std::string cache_key = "lesson_key_points_v1_" + std::to_string(book_id) + "_" + std::to_string(first) + "_" +
                                  std::to_string(last) + "_" + language;
    if (std::optional<std::string> cached = TRY(store::get_setting(db, cache_key))) {
        // A stored value that does not read as an array of strings counts as a miss; the points
        // are then made again and overwrite it.
        if (std::optional<std::vector<std::string>> points = string_array(*cached)) return std::move(*points);
    }

    std::string text;
    for (const store::BookPage& page : TRY(store::list_book_pages_in_range(db, book_id, first, last))) {
        const std::string_view trimmed = base::text::trim(page.text);
        // Trimming serves this test only; the page's text is added below as it is stored.
        if (trimmed.empty() || trimmed == "[no text]") continue;
        if (!text.empty()) text += "\n\n";
        text += "[Page " + std::to_string(page.ordinal) + "]\n" + page.text;
    }
    if (text.empty()) return std::vector<std::string>{};
    // Counts characters rather than bytes, page labels included. The cut falls at the end, so the
    // last pages of a long lesson are the ones lost.
    if (base::text::char_count(text) > key_points_text_chars) text = base::text::take_chars(text, key_points_text_chars);

    // Unlike the recap, this call takes no cancel flag from its caller and makes one of its own.
    const std::string reply = TRY(whole_reply(
        context,
        two_messages("Return only a JSON array of 3 to 6 concise key points supported by this lesson. Do not invent "
                     "facts. " +
                         tts::output_language_instruction(language),
                     std::move(text)),
        key_points_temperature, key_points_tokens, detail::new_cancel_flag()));

    std::vector<std::string> points;
    std::optional<std::string_view> array = enclosed(reply, '[', ']');
    // A reply with no brackets, or with anything but strings between them, leaves no points and is
    // not an error.
    std::optional<std::vector<std::string>> strings = array ? string_array(*array) : std::nullopt;
    for (const std::string& point : strings.value_or(std::vector<std::string>{})) {
        if (points.size() == max_key_points) break;
        const std::string_view trimmed = base::text::trim(point);
        if (!trimmed.empty()) points.emplace_back(trimmed);
    }
    // An empty result is not stored, so one poor reply does not fix the lesson at no points; the
    // next call asks again.
    if (points.empty()) return points;
    // Saved as a JSON array of strings, the form string_array reads back on the next call.
    TRY(store::put_setting(db, cache_key, base::json::to_json(points)));
    return points;
}

}  // namespace narration
