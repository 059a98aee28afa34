// The JSON of quiz, interview, resume and figure records, and the readers of the practice
// arguments: strict for quiz records, loose for the interview fields that a model fills unevenly.
#include "app/records/records.h"

#include <charconv>

#include "base/text.h"

namespace app {

using base::Result;
using base::json::field;
using base::json::Node;
using base::json::ObjectWriter;
using base::json::Presence;

namespace {

// A number as its JSON text: integers in decimal, other numbers in shortest form.
std::optional<std::string> number_text(const Node& n) {
    // nullopt for a value that is not a number leaves the choice to the caller: read_loose_text
    // turns it into empty text, read_loose_list drops the item.
    switch (n.kind) {
        case Node::Kind::Int: return std::to_string(n.int_value);
        case Node::Kind::UInt: return std::to_string(n.uint_value);
        case Node::Kind::Float: return base::json::format_double(n.float_value);
        default: return std::nullopt;
    }
}

// A loose field takes its value whole, so every level of it counts towards the nesting limit.
Result<void> check_intact(const Node& n) {
    if (const Node* bad = base::json::find_unreadable(n)) return base::fail(bad->text);
    return base::ok();
}

// null, true, false, arrays and objects give the empty text; a number its JSON text.
Result<void> read_loose_text(const Node& n, std::string& out) {
    // Loose means a wrong type is forgiven; broken JSON still fails the field. The check comes
    // first, so out is untouched on failure.
    TRY(check_intact(n));
    // A text is taken as it stands, without the trimming that list items get.
    if (n.kind == Node::Kind::String)
        out = n.text;
    else
        out = number_text(n).value_or("");
    return base::ok();
}

// Trims before testing for emptiness, so a piece of blanks is dropped like an empty one.
void add_trimmed(std::vector<std::string>& out, std::string_view piece) {
    piece = base::text::trim(piece);
    if (!piece.empty()) out.emplace_back(piece);
}

// A text is split at commas ("a, b, c"); an array keeps its texts and numbers.
Result<void> read_loose_list(const Node& n, std::vector<std::string>& out) {
    TRY(check_intact(n));
    // Collected apart and moved into out at the end, so the old contents are replaced, not added
    // to. A value that is neither text nor array, even a lone number, gives an empty list.
    std::vector<std::string> items;
    if (n.kind == Node::Kind::String) {
        std::string_view rest = base::text::trim(n.text);
        // For "a, , b" the first pass adds "a", the second drops the blank piece, and the third
        // finds no comma, adds "b" and stops. For "a," the rest is empty after the comma is
        // removed, which ends the loop.
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            add_trimmed(items, rest.substr(0, comma));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    } else if (n.kind == Node::Kind::Array) {
        // Texts inside an array are not split: ["a, b"] stays one item. A number 3 becomes "3";
        // null, booleans and nested values are skipped.
        for (const Node& item : n.items) {
            if (item.kind == Node::Kind::String)
                add_trimmed(items, item.text);
            else if (auto text = number_text(item))
                items.push_back(std::move(*text));
        }
    }
    out = std::move(items);
    return base::ok();
}

// A page number given as an integer or a decimal text; anything else, or a value out of range, is 0.
Result<void> read_loose_page(const Node& n, std::int64_t& out) {
    TRY(check_intact(n));
    // Set first so that each way out below that finds no usable number leaves 0, whatever out held
    // before.
    out = 0;
    // Negative integers pass through unchanged, so a caller that needs a real page must check the
    // range itself. A float such as 3.0 matches no branch and gives 0.
    if (n.kind == Node::Kind::Int) {
        out = n.int_value;
    } else if (n.kind == Node::Kind::UInt) {
        // Without this bound the cast would turn a value above INT64_MAX into a negative page.
        if (n.uint_value <= static_cast<std::uint64_t>(INT64_MAX)) out = static_cast<std::int64_t>(n.uint_value);
    } else if (n.kind == Node::Kind::String) {
        std::string_view digits = n.text;
        const bool negative = !digits.empty() && digits.front() == '-';
        // Takes off one sign at most. "+12" reads as 12, while "--5" still has a sign left and is
        // turned away by the digit test.
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
        // Blanks are not trimmed, so " 12" gives 0, as do "12.5" and "1e3". This is a success with
        // page 0, not an error.
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return base::ok();
        // Parse with the sign attached so that the most negative value reads.
        std::string signed_digits(negative ? "-" : "");
        // A plus sign is left out because std::from_chars does not accept one: "+7" is parsed as
        // "7", "-7" as "-7".
        signed_digits.append(digits);
        std::int64_t v = 0;
        auto [ptr, ec] = std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), v);
        // A number too long for 64 bits sets ec, so the page stays 0 instead of being cut to the
        // nearest limit.
        if (ec == std::errc{} && ptr == signed_digits.data() + signed_digits.size()) out = v;
    }
    return base::ok();
}

}  // namespace

void write_json(std::string& out, const QuizQuestion& r) {
    ObjectWriter(out)
        .field("question", r.question)
        .field("choices", r.choices)
        .field("answer", r.answer)
        .field("explanation", r.explanation)
        .field("page", r.page)
        .end();
}

void write_json(std::string& out, const QuizPageRange& r) {
    ObjectWriter(out).field("start", r.start).field("end", r.end).end();
}

// The lists go out as arrays even if they were read from comma-separated text. Reading them back
// takes the array branch of read_loose_list, so an item that contains a comma stays whole.
void write_json(std::string& out, const InterviewQuestion& r) {
    ObjectWriter(out)
        .field("question", r.question)
        .field("model_answer", r.model_answer)
        .field("layman_explanation", r.layman_explanation)
        .field("analogy", r.analogy)
        .field("key_points", r.key_points)
        .field("technologies", r.technologies)
        .field("code_example", r.code_example)
        .field("diagram_steps", r.diagram_steps)
        .field("page", r.page)
        .end();
}

void write_json(std::string& out, const ResumeAnalysis& r) {
    ObjectWriter(out)
        .field("role", r.role)
        .field("seniority", r.seniority)
        .field("technologies", r.technologies)
        .field("qualifications", r.qualifications)
        .field("summary", r.summary)
        .end();
}

void write_json(std::string& out, const InterviewFeedback& r) {
    ObjectWriter(out).field("score", r.score).field("feedback", r.feedback).end();
}

// Writes "src" as well, which the reader of cached figures does not know; a figure that is written
// and read back comes out without it.
void write_json(std::string& out, const Figure& r) {
    ObjectWriter(out)
        .field("page", r.page)
        .field("index", r.index)
        .field("width", r.width)
        .field("height", r.height)
        .field("src", r.src)
        .field("file", r.file)
        .field("caption", r.caption)
        .field("credit", r.credit)
        .field("license", r.license)
        .field("link", r.link)
        .end();
}

// No field names a loose reader, so each value has to fit the type of its member.
Result<void> read_json(const Node& node, QuizQuestion& out) {
    return base::json::read_struct(node, "QuizQuestion",
                                   {field("question", out.question), field("choices", out.choices),
                                    field("answer", out.answer), field("explanation", out.explanation),
                                    field("page", out.page)});
}

// Start and end are read independently; their order and range are not checked here, so users of a
// range must do that.
Result<void> read_json(const Node& node, QuizPageRange& out) {
    return base::json::read_struct(node, "QuizPageRange", {field("start", out.start), field("end", out.end)});
}

// "question" and "model_answer" carry no Default, so a record needs both. The other fields may be
// missing, and the loose readers accept odd types: "key_points" given as "a, b" becomes two items,
// and "page" given as "12" becomes 12.
Result<void> read_json(const Node& node, InterviewQuestion& out) {
    return base::json::read_struct(
        node, "InterviewQuestion",
        {field("question", out.question), field("model_answer", out.model_answer),
         field("layman_explanation", out.layman_explanation, read_loose_text, Presence::Default),
         field("analogy", out.analogy, read_loose_text, Presence::Default),
         field("key_points", out.key_points, read_loose_list, Presence::Default),
         field("technologies", out.technologies, read_loose_list, Presence::Default),
         field("code_example", out.code_example, read_loose_text, Presence::Default),
         field("diagram_steps", out.diagram_steps, read_loose_list, Presence::Default),
         field("page", out.page, read_loose_page, Presence::Default)});
}

// Unlike in InterviewQuestion, "technologies" has no loose reader here, so comma-separated text is
// not split into a list.
Result<void> read_json(const Node& node, ResumeAnalysis& out) {
    return base::json::read_struct(node, "ResumeAnalysis",
                                   {field("role", out.role), field("seniority", out.seniority),
                                    field("technologies", out.technologies),
                                    field("qualifications", out.qualifications), field("summary", out.summary)});
}

// The score is taken as read, with no limit applied to its range.
Result<void> read_json(const Node& node, InterviewFeedback& out) {
    return base::json::read_struct(node, "InterviewFeedback",
                                   {field("score", out.score), field("feedback", out.feedback)});
}

// Reads the whole text as one array of records. read_quiz_question below applies the same record
// rules to a single value that is already parsed.
Result<std::vector<QuizQuestion>> quiz_questions_from_json(std::string_view text) {
    return base::json::read_text_as<std::vector<QuizQuestion>>(text);
}

Result<std::vector<InterviewQuestion>> interview_questions_from_json(std::string_view text) {
    return base::json::read_text_as<std::vector<InterviewQuestion>>(text);
}

Result<InterviewQuestion> interview_question_from_json(std::string_view text) {
    return base::json::read_text_as<InterviewQuestion>(text);
}

Result<ResumeAnalysis> resume_analysis_from_json(std::string_view text) {
    return base::json::read_text_as<ResumeAnalysis>(text);
}

Result<InterviewFeedback> feedback_from_json(std::string_view text) {
    return base::json::read_text_as<InterviewFeedback>(text);
}

Result<QuizQuestion> read_quiz_question(const nlohmann::json& value) {
    return base::json::read_value<QuizQuestion>(value);
}

Result<InterviewQuestion> read_interview_question(const nlohmann::json& value) {
    return base::json::read_value<InterviewQuestion>(value);
}

// For ranges that arrive as a parsed value; read_ranges_text reads the same records from text and
// keeps the error for its caller.
Result<std::vector<QuizPageRange>> read_quiz_page_ranges(const nlohmann::json& value) {
    return base::json::read_value<std::vector<QuizPageRange>>(value);
}

Result<std::vector<QuizPageRange>> read_ranges_text(std::string_view text) {
    return base::json::read_text_as<std::vector<QuizPageRange>>(text);
}

// Absent text and unreadable text both give nullopt, and the error is dropped. The text "[]" gives
// an empty list instead, so callers can tell no ranges from none stored.
std::optional<std::vector<QuizPageRange>> parse_ranges_json(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    auto ranges = read_ranges_text(*text);
    if (!ranges) return std::nullopt;
    return std::move(*ranges);
}

}  // namespace app
