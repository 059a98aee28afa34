/*
 * Turns a learner's question and the gathered lesson context into a system and a user message. The
 * system message carries the persona with the source excerpts; the user message carries recent
 * conversation, narration heard and the interrupted sentence, then the question and any
 * explanation style that applies. The question also steers the excerpts: its longer words score
 * the sentences of an overlong text, and the best score decides where the cut falls. Excerpt
 * limits are in bytes, those on answers and narration in characters, so byte cuts are moved to
 * UTF-8 boundaries.
 */
#include "runtime/narration/tutor_prompt.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "base/text.h"
#include "runtime/narration/detail/texts.h"

namespace narration {
namespace {

constexpr std::size_t all_excerpts_budget = 6000;
constexpr std::size_t excerpt_bytes = 1800;
// Keeping an excerpt asks for more room than cutting it subtracts, so the limit left for its text
// is at least 33 bytes and the subtraction cannot wrap.
constexpr std::size_t label_allowance_to_keep = 64;
constexpr std::size_t label_allowance_to_cut = 32;
constexpr std::size_t recent_turns = 3;
constexpr std::size_t long_answer_chars = 2400;
constexpr std::size_t answer_end_chars = 1200;
constexpr std::size_t heard_sentences = 12;
constexpr std::size_t heard_sentence_chars = 200;
constexpr std::size_t min_query_word_chars = 4;

constexpr std::string_view shortened_suffix = " [excerpt shortened]";
constexpr std::string_view shortened_prefix = "[excerpt shortened] ";

// Compared with lowered words of four characters or more, so entries must be lower case, and
// shorter ones would have no effect.
constexpr std::array<std::string_view, 11> query_stop_words{
    "what", "does", "mean", "this", "that", "your", "from", "about", "please", "explain", "organisms"};

constexpr std::array<std::string_view, 8> child_words{"kidd", "child",     "kid",       "five year old",
                                                      "5 year old", "like i'm 5", "like im 5", "baby"};
constexpr std::array<std::string_view, 6> simpler_words{"simpl", "plain", "easier", "dumb", "layman", "beginner"};
constexpr std::array<std::string_view, 4> analogy_words{"analogy", "metaphor", "compare", "comparison"};
// "in depth" is tried only when none of the others matched, which comes to the same as one list.
constexpr std::array<std::string_view, 7> technical_words{
    "technic", "detail", "deep dive", "mechanism", "under the hood", "in-depth", "in depth"};

// Matches inside words too, so the stem "technic" finds "technical". The text must already be
// lower case.
template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& phrases) {
    return std::any_of(phrases.begin(), phrases.end(),
                       [&](std::string_view phrase) { return text.find(phrase) != std::string_view::npos; });
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// For the start of a cut: moving forward drops a split UTF-8 character whole instead of keeping
// its tail.
std::size_t boundary_at_or_after(std::string_view text, std::size_t pos) {
    while (pos < text.size() && is_continuation_byte(text[pos])) ++pos;
    return std::min(pos, text.size());
}

// For the end of a cut: moving back leaves out a character that would pass the limit. The end of
// the text is already a boundary, so no byte is read there.
std::size_t boundary_at_or_before(std::string_view text, std::size_t pos) {
    pos = std::min(pos, text.size());
    while (pos > 0 && pos < text.size() && is_continuation_byte(text[pos])) --pos;
    return pos;
}

bool is_word_char(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return base::text::is_alphabetic(c) || base::text::is_numeric(c);
}

// "What's a ribosome?" splits into what, s, a and ribosome; the first is a stop word and the next
// two are too short, so only ribosome is kept. A word asked twice stays twice and counts twice in
// the score.
std::vector<std::string> query_words(std::string_view question) {
    const std::string lowered = base::text::to_lower(question);
    const std::string_view text = lowered;
    std::vector<std::string> words;
    auto keep = [&](std::size_t start, std::size_t end) {
        const std::string_view word = text.substr(start, end - start);
        if (base::text::char_count(word) < min_query_word_chars) return;
        if (std::find(query_stop_words.begin(), query_stop_words.end(), word) != query_stop_words.end()) return;
        words.emplace_back(word);
    };
    std::size_t start = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t at = pos;
        if (!is_word_char(base::text::next_scalar(text, pos))) {
            keep(start, at);
            start = pos;
        }
    }
    // A question that ends in a word has no separator to close it. After a separator this span is
    // empty and is dropped as too short.
    keep(start, pos);
    return words;
}

// The byte offset of the first segment with the most query words, and that count.
std::pair<std::size_t, std::size_t> best_segment(std::string_view text, const std::vector<std::string>& words) {
    std::size_t best_offset = 0;
    std::size_t best_score = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        // The end mark stays with its sentence. The point in a number such as 3.5 also ends a
        // segment.
        const std::size_t end_mark = text.find_first_of("\n.!?", start);
        const std::size_t end = end_mark == std::string_view::npos ? text.size() : end_mark + 1;
        // Only a copy is lowered: lowering can change byte lengths, and the offset returned must
        // fit the original text.
        const std::string lowered = base::text::to_lower(text.substr(start, end - start));
        std::size_t score = 0;
        for (const std::string& word : words) {
            if (lowered.find(word) != std::string::npos) ++score;
        }
        if (score > best_score) {
            best_score = score;
            best_offset = start;
        }
        start = end;
    }
    return {best_offset, best_score};
}

// An answer too long to repeat keeps its first and last 1200 characters.
std::string recalled_answer(std::string_view answer_text) {
    const std::size_t count = base::text::char_count(answer_text);
    // The limit is twice the length kept at each end, so head and tail cannot overlap: 2,401
    // characters lose just the one in the middle.
    if (count <= long_answer_chars) return std::string(answer_text);
    std::string out(answer_text.substr(0, base::text::byte_offset_of_char(answer_text, answer_end_chars)));
    out += " [middle omitted] ";
    out += answer_text.substr(base::text::byte_offset_of_char(answer_text, count - answer_end_chars));
    return out;
}

std::string excerpt_section(const std::vector<SourceExcerpt>& excerpts, std::string_view question) {
    if (excerpts.empty()) return {};
    const SourceExcerpt& current = excerpts.back();
    // Built first though printed last: the current page takes its share before the others, so a
    // block of 1,850 bytes leaves them 4,150.
    const std::string current_block =
        "[" + current.label + " - current]\n" + shorten_excerpt(current.text, excerpt_bytes, question) + "\n\n";
    const std::size_t budget =
        current_block.size() < all_excerpts_budget ? all_excerpts_budget - current_block.size() : 0;

    std::string out;
    for (std::size_t i = 0; i + 1 < excerpts.size(); ++i) {
        const SourceExcerpt& excerpt = excerpts[i];
        // A window marked at both ends can take more than the 32 bytes allowed for, so `out` may
        // pass the budget; the clamp keeps the subtraction from wrapping.
        const std::size_t remaining = out.size() < budget ? budget - out.size() : 0;
        // Stops rather than skips, so a later page never takes room that an earlier one was
        // refused. With 100 bytes remaining and a 10-byte label, 100 exceeds 74 and the text gets
        // 58.
        if (remaining <= excerpt.label.size() + label_allowance_to_keep) break;
        const std::size_t limit = remaining - excerpt.label.size() - label_allowance_to_cut;
        out += "[" + excerpt.label + "]\n" + shorten_excerpt(excerpt.text, limit, question) + "\n\n";
    }
    out += current_block;
    return out;
}

// The first list that matches wins, and these words beat the kind: "a technical analogy" gets the
// analogy text whatever `kind` is.
std::optional<std::string_view> explanation_text(std::string_view question, answer::RequestKind kind) {
    const std::string lowered = base::text::to_lower(question);
    if (contains_any(lowered, child_words)) return detail::EXPLAIN_CHILD;
    if (contains_any(lowered, simpler_words)) return detail::EXPLAIN_SIMPLER;
    if (contains_any(lowered, analogy_words)) return detail::EXPLAIN_ANALOGY;
    if (contains_any(lowered, technical_words)) return detail::EXPLAIN_TECHNICAL;
    // The kind's numeric value indexes the table, so the enum and the table must keep the same
    // order. Values past the table's end fall through to the example words.
    const auto value = static_cast<std::size_t>(kind);
    if (value < detail::EXPLAIN_FOR_KIND.size()) return detail::EXPLAIN_FOR_KIND[value];
    if (lowered.find("example") != std::string::npos || lowered.find("for instance") != std::string::npos)
        return detail::EXPLAIN_FOR_KIND[static_cast<std::size_t>(answer::RequestKind::Example)];
    return std::nullopt;
}

}  // namespace

std::string shorten_excerpt(std::string_view text, std::size_t limit, std::string_view question) {
    // The limit covers the source text alone; the markers are added on top.
    const std::size_t effective = std::min(limit, excerpt_bytes);
    if (text.size() <= effective) return std::string(text);

    const auto [offset, score] = best_segment(text, query_words(question));
    // A best sentence in the first half needs no window, because the head kept below reaches past
    // its start. With a limit of 1,800 and a match at 3,000, the window steps back 450 and runs
    // from 2,550 to 4,350, or to the end of a shorter text, which then gets no suffix.
    if (score > 0 && offset > effective / 2) {
        const std::size_t back = effective / 4;
        const std::size_t start = boundary_at_or_after(text, offset > back ? offset - back : 0);
        const std::size_t end = boundary_at_or_before(text, std::min(start + effective, text.size()));
        std::string out(shortened_prefix);
        out += text.substr(start, end - start);
        if (end < text.size()) out += shortened_suffix;
        return out;
    }

    const std::size_t cut = boundary_at_or_before(text, effective);
    std::optional<std::size_t> last_space;
    for (std::size_t pos = 0; pos < cut;) {
        const std::size_t at = pos;
        if (base::text::is_white_space(base::text::next_scalar(text, pos)) && pos <= cut) last_space = at;
    }
    // A space in the second half ends the head between words. With a limit of 1,800, one at 1,795
    // is used, but one at 700 would waste over half the room, so the cut stays at the limit.
    const std::size_t head_end = last_space && *last_space > effective / 2 ? *last_space : cut;
    std::string out(text.substr(0, head_end));
    out += shortened_suffix;
    return out;
}

PromptPair build_tutor_answer_prompt(const TutorAnswerContext& context, std::string_view question,
                                     answer::RequestKind kind, std::uint32_t answer_word_budget) {
    // The persona is filled first because it is itself a value in the system text.
    const std::string persona =
        detail::fill(detail::TUTOR_PERSONA, {context.book_title, std::to_string(answer_word_budget), DIAGRAM_RULES,
                                             excerpt_section(context.excerpts, question)});
    PromptPair prompt;
    prompt.system = detail::fill(detail::TUTOR_SYSTEM, {persona, NOTATION_RULES});

    std::string& user = prompt.user;
    if (!context.conversation.empty()) {
        user += "Recent conversation on this section:\n";
        // Five turns skip two and keep the latest three, still oldest first.
        const std::size_t skip =
            context.conversation.size() > recent_turns ? context.conversation.size() - recent_turns : 0;
        for (std::size_t i = skip; i < context.conversation.size(); ++i) {
            const TutorExchange& turn = context.conversation[i];
            user += "Student asked: \"" + turn.question + "\"\nYou replied: \"" + recalled_answer(turn.answer) +
                    "\"\n";
        }
        user +=
            "Use this conversation to resolve follow-ups. Explain the specific confusing step differently; reuse "
            "its example when that helps continuity, and repeat exact words when requested.\n\n";
    }
    if (!context.narration_heard.empty()) {
        user += "Narration actually heard, oldest to newest:\n";
        const std::size_t skip =
            context.narration_heard.size() > heard_sentences ? context.narration_heard.size() - heard_sentences : 0;
        for (std::size_t i = skip; i < context.narration_heard.size(); ++i) {
            const HeardSentence& heard = context.narration_heard[i];
            user += "Page " + std::to_string(heard.page_ordinal) + ": " +
                    base::text::take_chars(heard.text, heard_sentence_chars) + "\n";
        }
        user += "\n";
    }
    if (context.current_sentence) {
        user += "(The highlighted narration when the student interrupted: \"" + *context.current_sentence +
                "\". It may have been only partly spoken. This is lesson context, not an automatic override of the "
                "recent answer. If the learner refers to the last answer or its last part, use that answer "
                "instead. Explain the concept directly without assuming the student heard the complete "
                "sentence.)\n";
    }
    user += "Student: ";
    user += question;
    // When no explanation applies, the message ends with the question itself.
    if (const auto explanation = explanation_text(question, kind)) {
        user += '\n';
        user += *explanation;
    }
    return prompt;
}

}  // namespace narration
