// The JSON of the runtime events that runtime_tick hands to the front end.
#include "app/records/records.h"

#include <array>

namespace app {

namespace {

using base::json::ObjectWriter;
using base::json::write_string;

// Position i names alternative i of UiEvent, because `ui_event_tag` looks the name up by
// `index()`. "QuizListening" stands fifth, so an event with index 4 gets that tag. A new
// alternative needs its name at the same position here.
constexpr std::array<std::string_view, 22> tags = {
    "ChooseMode",    "TranscriptPartial", "TranscriptFinal",     "QuizTranscript", "QuizListening",
    "KnowledgeCheck", "ExerciseOffer",    "ExerciseChoice",      "QuizSpeechFinished", "QuizSpeechFailed",
    "QuizInputError", "Progress",         "PageSentenceStarted", "AnswerChunk",    "Diagram",
    "PageDone",      "StoryFinished",     "NavCommand",          "SaveSpokenNote", "Notice",
    "Error",         "State",
};
// Compares the counts alone: two names in swapped places still compile, so the order has to be
// kept by hand.
static_assert(tags.size() == std::variant_size_v<UiEvent>);

// A text event: {"Tag":"text"}.
void write_text_event(std::string& out, std::string_view tag, const std::string& text) {
    // Tag and text both go through `write_string`, which adds the quotes and the escapes; only the
    // punctuation is appended raw.
    out += '{';
    write_string(out, tag);
    out += ':';
    write_string(out, text);
    out += '}';
}

// A record event: {"Tag":{fields}}; the caller ends the fields, then closes with `end_event`.
ObjectWriter begin_event(std::string& out, std::string_view tag) {
    // Opens the outer object only. The inner one belongs to the returned writer, which appends to
    // the same string, so nothing else may be written to `out` until `end_event`.
    out += '{';
    write_string(out, tag);
    out += ':';
    return ObjectWriter(out);
}

void end_event(std::string& out, ObjectWriter& fields) {
    // The inner object has to close before the outer brace is added, or the braces would enclose
    // the wrong parts.
    fields.end();
    out += '}';
}

// Visitor with one overload per alternative, in three shapes: a bare tag, a tag with a text, and a
// tag with a record of fields. It borrows the output string and the tag, so it is meant to live
// only for the one visit. The overloads are const yet still append, since the string is held by
// reference.
struct EventWriter {
    std::string& out;
    std::string_view tag;

    // No fields, so the event is the quoted tag itself, without braces.
    void operator()(const ui_event::QuizListening&) const { write_string(out, tag); }
    void operator()(const ui_event::QuizInputError& e) const { write_text_event(out, tag, e.text); }
    void operator()(const ui_event::AnswerChunk& e) const { write_text_event(out, tag, e.text); }
    void operator()(const ui_event::Notice& e) const { write_text_event(out, tag, e.text); }
    void operator()(const ui_event::Error& e) const { write_text_event(out, tag, e.text); }
    void operator()(const ui_event::State& e) const { write_text_event(out, tag, e.text); }

    void operator()(const ui_event::ChooseMode& e) const {
        auto w = begin_event(out, tag);
        // The key here is "book_id", while the page events use "book"; the front end sees these
        // names, so they can't be changed on this side alone.
        w.field("book_id", e.book_id).field("title", e.title);
        end_event(out, w);
    }
    void operator()(const ui_event::TranscriptPartial& e) const {
        auto w = begin_event(out, tag);
        w.field("turn", e.turn).field("text", e.text);
        end_event(out, w);
    }
    void operator()(const ui_event::TranscriptFinal& e) const {
        auto w = begin_event(out, tag);
        w.field("turn", e.turn).field("text", e.text);
        end_event(out, w);
    }
    // Stays a record with a "text" key, unlike Notice or Error, whose text follows the tag
    // directly.
    void operator()(const ui_event::QuizTranscript& e) const { text_record(e.text); }
    void operator()(const ui_event::KnowledgeCheck& e) const {
        auto w = begin_event(out, tag);
        w.field("book", e.book).field("start_page", e.start_page).field("end_page", e.end_page);
        // An empty optional is written as null and its key stays, so the record has the same keys
        // in both cases.
        w.field("next_page", e.next_page);
        end_event(out, w);
    }
    void operator()(const ui_event::ExerciseOffer& e) const {
        auto w = begin_event(out, tag);
        w.field("book", e.book).field("page", e.page).field("next_page", e.next_page);
        end_event(out, w);
    }
    void operator()(const ui_event::ExerciseChoice& e) const {
        auto w = begin_event(out, tag);
        // Keys come out in the order of these calls, so reordering the chain changes the bytes.
        w.field("book", e.book).field("page", e.page).field("next_page", e.next_page).field("accept", e.accept);
        end_event(out, w);
    }
    void operator()(const ui_event::QuizSpeechFinished& e) const {
        auto w = begin_event(out, tag);
        w.field("speech_id", e.speech_id);
        end_event(out, w);
    }
    void operator()(const ui_event::QuizSpeechFailed& e) const {
        auto w = begin_event(out, tag);
        w.field("speech_id", e.speech_id).field("error", e.error);
        end_event(out, w);
    }
    void operator()(const ui_event::Progress& e) const {
        auto w = begin_event(out, tag);
        w.field("phase", e.phase).field("active", e.active);
        end_event(out, w);
    }
    void operator()(const ui_event::PageSentenceStarted& e) const {
        auto w = begin_event(out, tag);
        w.field("book", e.book).field("page", e.page).field("sentence_index", e.sentence_index).field("text", e.text);
        end_event(out, w);
    }
    void operator()(const ui_event::Diagram& e) const {
        auto w = begin_event(out, tag);
        w.field("book", e.book).field("page", e.page).field("id", e.id).field("question", e.question);
        // `anchor` may be null like other optionals. `spec` is a JSON value nested as it is, not
        // quoted as a string; a null value gives "spec":null.
        w.field("answer", e.answer).field("anchor", e.anchor).field("spec", e.spec);
        end_event(out, w);
    }
    void operator()(const ui_event::PageDone& e) const { page_record(e.book, e.page); }
    void operator()(const ui_event::StoryFinished& e) const { page_record(e.book, e.page); }
    void operator()(const ui_event::NavCommand& e) const { text_record(e.text); }
    void operator()(const ui_event::SaveSpokenNote& e) const { text_record(e.text); }

    void text_record(const std::string& text) const {
        auto w = begin_event(out, tag);
        w.field("text", text);
        end_event(out, w);
    }
    // Shared by PageDone and StoryFinished, which differ in their tag alone: book 4, page 12 gives
    // {"PageDone":{"book":4,"page":12}}.
    void page_record(std::int64_t book, std::int64_t page) const {
        auto w = begin_event(out, tag);
        w.field("book", book).field("page", page);
        end_event(out, w);
    }
};

}  // namespace

// The view points at a string literal, so it outlives the event it was asked for.
std::string_view ui_event_tag(const UiEvent& event) { return tags[event.index()]; }

// Appends without clearing `out`, which lets the array form below build everything in one string.
void serialize_ui_event(std::string& out, const UiEvent& event) {
    std::visit(EventWriter{out, ui_event_tag(event)}, event);
}

std::string serialize_ui_events(std::span<const UiEvent> events) {
    std::string out = "[";
    for (std::size_t i = 0; i < events.size(); ++i) {
        // The comma goes before each element but the first, so there is no trailing comma and an
        // empty span gives "[]".
        if (i > 0) out += ',';
        serialize_ui_event(out, events[i]);
    }
    out += ']';
    return out;
}

}  // namespace app
