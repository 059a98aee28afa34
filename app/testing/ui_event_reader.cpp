/*
 * Turns a JSON value into a typed `UiEvent`, or nothing when the value is not exactly the form of
 * a known event. `read_ui_event` takes the event's name from the value and finds its reader in a
 * table built once. Events with several fields are read through `Fields`, which remembers the
 * first mismatch instead of throwing, and `done` then keeps or drops the finished event. Events
 * that carry one text are read by `text_event`. No partly read event leaves here, so a caller can
 * treat an empty result as "not an event".
 */
#include "app/testing/ui_event_reader.h"

#include <functional>
#include <map>
#include <set>
#include <string>

namespace app::testing {
namespace {

using nlohmann::json;

// The fields of one record event, read by name; every key must be one the event has.
class Fields {
public:
    // An unknown key spoils the whole read, even when every needed field is present: {"text": "a",
    // "extra": 1} is no NavCommand. A value that is not an object fails before its items are
    // walked.
    Fields(const json& object, std::set<std::string> known) : m_object(object), m_ok(object.is_object()) {
        if (m_ok)
            for (const auto& [key, value] : object.items()) m_ok = m_ok && known.count(key) > 0;
    }
    bool ok() const { return m_ok; }

    // After a failure this hands back an empty `T`, so the remaining reads of an event run
    // harmlessly until `done` rejects it. The `contains` test must come before `at`, which throws
    // on a missing key.
    template <class T>
    T get(const char* key) {
        if (!m_ok || !m_object.contains(key)) {
            m_ok = false;
            return T{};
        }
        return take<T>(m_object.at(key));
    }
    // An absent key and an explicit null both give nullopt and leave the read valid. A present
    // value of the wrong type still fails it through `take`: "next_page": "7" rejects the event.
    template <class T>
    std::optional<T> optional(const char* key) {
        if (!m_ok || !m_object.contains(key) || m_object.at(key).is_null()) return std::nullopt;
        return take<T>(m_object.at(key));
    }
    // The key must be present, but its value may have any type, null included, so the caller
    // checks the type itself.
    json raw(const char* key) {
        if (!m_ok || !m_object.contains(key)) {
            m_ok = false;
            return nullptr;
        }
        return m_object.at(key);
    }

private:
    template <class T>
    T take(const json& value) {
        if constexpr (std::is_same_v<T, std::string>) {
            if (value.is_string()) return value.get<std::string>();
        } else if constexpr (std::is_same_v<T, bool>) {
            if (value.is_boolean()) return value.get<bool>();
        } else if constexpr (std::is_unsigned_v<T>) {
            if (value.is_number_unsigned()) return value.get<T>();
        } else {
            // Nothing is converted between types: 3.0 is a floating-point number in JSON terms and
            // fails here, and -1 fails the unsigned test above.
            if (value.is_number_integer()) return value.get<T>();
        }
        m_ok = false;
        return T{};
    }

    // Held by reference, so the JSON value must outlive the reader object.
    const json& m_object;
    // Once false it stays false; no later read that succeeds can restore it.
    bool m_ok;
};

template <class Event>
std::optional<UiEvent> done(Fields& f, Event event) {
    // The event argument is built before this body runs, so `ok` already reflects every field read
    // for it.
    if (!f.ok()) return std::nullopt;
    return UiEvent{std::move(event)};
}

using Reader = std::function<std::optional<UiEvent>(const json&)>;

// The payload is the string itself, as in {"Notice": "Saved"}; an object such as {"Notice":
// {"text": "Saved"}} is refused.
template <class Event>
Reader text_event() {
    return [](const json& v) -> std::optional<UiEvent> {
        if (!v.is_string()) return std::nullopt;
        return UiEvent{Event{v.get<std::string>()}};
    };
}

const std::map<std::string, Reader, std::less<>>& readers() {
    // Fields fill each event by position, and braces evaluate them left to right. Swapping two of
    // the same type, such as `start_page` and `end_page`, would still compile. A new field must be
    // added both to the known keys and to the reads.
    static const std::map<std::string, Reader, std::less<>> table = {
        {"ChooseMode", [](const json& v) {
             Fields f(v, {"book_id", "title"});
             return done(f, ui_event::ChooseMode{f.get<std::int64_t>("book_id"), f.get<std::string>("title")});
         }},
        {"TranscriptPartial", [](const json& v) {
             Fields f(v, {"turn", "text"});
             return done(f, ui_event::TranscriptPartial{f.get<std::uint64_t>("turn"), f.get<std::string>("text")});
         }},
        {"TranscriptFinal", [](const json& v) {
             Fields f(v, {"turn", "text"});
             return done(f, ui_event::TranscriptFinal{f.get<std::uint64_t>("turn"), f.get<std::string>("text")});
         }},
        {"QuizTranscript", [](const json& v) {
             Fields f(v, {"text"});
             return done(f, ui_event::QuizTranscript{f.get<std::string>("text")});
         }},
        {"KnowledgeCheck", [](const json& v) {
             Fields f(v, {"book", "start_page", "end_page", "next_page"});
             return done(f, ui_event::KnowledgeCheck{f.get<std::int64_t>("book"), f.get<std::int64_t>("start_page"),
                                                     f.get<std::int64_t>("end_page"), f.optional<std::int64_t>("next_page")});
         }},
        {"ExerciseOffer", [](const json& v) {
             Fields f(v, {"book", "page", "next_page"});
             return done(f, ui_event::ExerciseOffer{f.get<std::int64_t>("book"), f.get<std::int64_t>("page"),
                                                    f.optional<std::int64_t>("next_page")});
         }},
        {"ExerciseChoice", [](const json& v) {
             Fields f(v, {"book", "page", "next_page", "accept"});
             return done(f, ui_event::ExerciseChoice{f.get<std::int64_t>("book"), f.get<std::int64_t>("page"),
                                                     f.optional<std::int64_t>("next_page"), f.get<bool>("accept")});
         }},
        {"QuizSpeechFinished", [](const json& v) {
             Fields f(v, {"speech_id"});
             return done(f, ui_event::QuizSpeechFinished{f.get<std::uint64_t>("speech_id")});
         }},
        {"QuizSpeechFailed", [](const json& v) {
             Fields f(v, {"speech_id", "error"});
             return done(f, ui_event::QuizSpeechFailed{f.get<std::uint64_t>("speech_id"), f.get<std::string>("error")});
         }},
        {"QuizInputError", text_event<ui_event::QuizInputError>()},
        {"Progress", [](const json& v) {
             Fields f(v, {"phase", "active"});
             return done(f, ui_event::Progress{f.get<std::string>("phase"), f.get<bool>("active")});
         }},
        {"PageSentenceStarted", [](const json& v) {
             Fields f(v, {"book", "page", "sentence_index", "text"});
             return done(f, ui_event::PageSentenceStarted{f.get<std::int64_t>("book"), f.get<std::int64_t>("page"),
                                                          f.get<std::uint32_t>("sentence_index"), f.get<std::string>("text")});
         }},
        {"AnswerChunk", text_event<ui_event::AnswerChunk>()},
        {"Diagram", [](const json& v) {
             Fields f(v, {"book", "page", "id", "question", "answer", "anchor", "spec"});
             ui_event::Diagram d{f.get<std::int64_t>("book"), f.get<std::int64_t>("page"), f.get<std::int64_t>("id"),
                                 f.get<std::string>("question"), f.get<std::string>("answer"),
                                 f.optional<std::string>("anchor"), f.raw("spec")};
             // A missing `spec` comes back as null and is caught here too. The empty optional is
             // spelled out because both returns of the lambda must deduce the same type.
             if (!d.spec.is_object()) return std::optional<UiEvent>{};
             return done(f, std::move(d));
         }},
        {"PageDone", [](const json& v) {
             Fields f(v, {"book", "page"});
             return done(f, ui_event::PageDone{f.get<std::int64_t>("book"), f.get<std::int64_t>("page")});
         }},
        {"StoryFinished", [](const json& v) {
             Fields f(v, {"book", "page"});
             return done(f, ui_event::StoryFinished{f.get<std::int64_t>("book"), f.get<std::int64_t>("page")});
         }},
        {"NavCommand", [](const json& v) {
             Fields f(v, {"text"});
             return done(f, ui_event::NavCommand{f.get<std::string>("text")});
         }},
        {"SaveSpokenNote", [](const json& v) {
             Fields f(v, {"text"});
             return done(f, ui_event::SaveSpokenNote{f.get<std::string>("text")});
         }},
        {"Notice", text_event<ui_event::Notice>()},
        {"Error", text_event<ui_event::Error>()},
        {"State", text_event<ui_event::State>()},
    };
    return table;
}

}  // namespace

std::optional<UiEvent> read_ui_event(const nlohmann::json& value) {
    if (value.is_string()) {
        if (value.get<std::string>() == "QuizListening") return UiEvent{ui_event::QuizListening{}};
        return std::nullopt;
    }
    // Exactly one key names the event, which also makes the `begin()` below valid: {} and
    // {"Notice": "a", "Error": "b"} both give nothing.
    if (!value.is_object() || value.size() != 1) return std::nullopt;
    auto only = value.begin();
    auto reader = readers().find(only.key());
    if (reader == readers().end()) return std::nullopt;
    return reader->second(only.value());
}

}  // namespace app::testing
