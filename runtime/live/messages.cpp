/*
 * Turns controller events and worker messages into one-line text for logs and tests. A worker
 * message goes through a visitor with one lambda per alternative, and an event inside a message is
 * handed on to the controller-event overload, so both read alike wherever they appear. An event's
 * text is its name from a table, followed by its payload for the alternatives that have a lambda
 * of their own. Free text and UI events go through the JSON writers, while ids, generations and
 * turns are plain decimal numbers. Nothing here keeps state between calls.
 */
#include "runtime/live/messages.h"

#include <array>
#include <string_view>

#include "base/json.h"
#include "base/overloaded.h"

namespace live {
namespace {

using base::overloaded;

// Indexed by the variant's index(), so the names must stand in the order in which
// answer::ControllerEvent lists its alternatives; swapping two here mislabels events without a
// compile error. The size comes from the variant: one name too many does not compile, but a name
// left out only leaves an empty view at the end.
constexpr std::array<std::string_view, std::variant_size_v<answer::ControllerEvent>> event_names = {"Open",
                                                                                                    "BookLoaded",
                                                                                                    "AnalysisDone",
                                                                                                    "ModeChosen",
                                                                                                    "ScriptReady",
                                                                                                    "NarrationStalled",
                                                                                                    "SentenceStarted",
                                                                                                    "NarrationFinished",
                                                                                                    "HoldDown",
                                                                                                    "HoldUp",
                                                                                                    "TimerFired",
                                                                                                    "TranscriptReady",
                                                                                                    "AnswerFinished",
                                                                                                    "AnswerAborted",
                                                                                                    "ResumeReady",
                                                                                                    "ClearPending",
                                                                                                    "Pause",
                                                                                                    "Resume",
                                                                                                    "Fail"};

// The quotes and escapes keep a text that holds commas, brackets or line breaks apart from the
// fields around it.
std::string json_text(std::string_view text) {
    std::string out;
    base::json::write_string(out, text);
    return out;
}

std::string ui_json(const app::UiEvent& event) {
    std::string out;
    app::serialize_ui_event(out, event);
    return out;
}

std::string number(auto value) { return std::to_string(value); }

}  // namespace

// Starts from the table's name and lets the visitor append to it, so an event without a lambda of
// its own prints as the bare name, for instance "Pause".
std::string describe(const answer::ControllerEvent& event) {
    std::string out(event_names[event.index()]);
    // The generic lambda at the end takes whatever the typed ones do not, since an exact
    // non-template match is preferred. A new event that carries data therefore still compiles, but
    // shows only its name until it gets a lambda here.
    std::visit(overloaded{
                   [&](const answer::events::Open& e) { out += "(" + number(e.book_id) + ")"; },
                   [&](const answer::events::ModeChosen& e) { out += "(" + number(unsigned{e.mode}) + ")"; },
                   [&](const answer::events::TimerFired& e) { out += "(" + number(e.turn) + ")"; },
                   [&](const answer::events::TranscriptReady& e) {
                       // Turn, then quoted text, then kind; the rest of the request, if it has
                       // more, is not printed.
                       out += "(" + number(e.turn) + ", " + json_text(e.request.text) + ", " +
                              answer::to_string(e.request.kind) + ")";
                   },
                   [&](const answer::events::AnswerFinished& e) { out += "(" + number(e.turn) + ")"; },
                   [&](const answer::events::AnswerAborted& e) { out += "(" + number(e.turn) + ")"; },
                   [&](const answer::events::ResumeReady& e) { out += "(" + number(e.turn) + ")"; },
                   [&](const answer::events::ClearPending& e) { out += "(" + number(e.turn) + ")"; },
                   [&](const answer::events::Fail& e) { out += std::string("(") + answer::to_string(e.kind) + ")"; },
                   [](const auto&) {},
               },
               event);
    return out;
}

// The printed order is set here and is not always the order of the struct's fields: Event holds
// its event first but prints it last, and the transcripts print the turn before the text. Tests
// that compare these lines depend on it.
std::string describe(const WorkerMessage& message) {
    using namespace worker_message;
    // There is no catch-all lambda, unlike in the event overload, so a new alternative in
    // WorkerMessage fails to compile until it is described here.
    return std::visit(
        overloaded{
            [](const Event& m) {
                return "Event(" + number(m.book_id) + ", " + number(m.generation) + ", " + describe(m.event) + ")";
            },
            [](const PreparationReady& m) {
                return "PreparationReady(" + number(m.book_id) + ", " + number(m.generation) + ", " + number(m.page) +
                       ", " + number(m.sentence_index) + ")";
            },
            [](const SpokenNote& m) {
                return "SpokenNote(" + json_text(m.text) + ", " + number(m.book_id) + ", " + number(m.generation) +
                       ", " + number(m.turn) + ")";
            },
            [](const BookUi& m) { return "BookUi(" + number(m.book_id) + ", " + ui_json(m.event) + ")"; },
            [](const Ui& m) { return "Ui(" + ui_json(m.event) + ")"; },
            [](const PreparationError& m) {
                // The bare word none means the preparation ended without an error; an error whose
                // text happens to be "none" prints with quotes, so the two stay distinct.
                return "PreparationError(" + (m.error ? json_text(*m.error) : std::string("none")) + ", " +
                       number(m.book_id) + ", " + number(m.generation) + ")";
            },
            [](const AnswerText& m) {
                return "AnswerText(" + json_text(m.text) + ", " + number(m.book_id) + ", " + number(m.generation) +
                       ", " + number(m.turn) + ")";
            },
            [](const TransitionSpoken& m) {
                return "TransitionSpoken(" + number(m.generation) + ", " + number(m.dispatch_generation) + ")";
            },
            [](const PartialTranscript& m) {
                return "PartialTranscript(" + number(m.turn) + ", " + json_text(m.text) + ")";
            },
            [](const FinalTranscript& m) {
                return "FinalTranscript(" + number(m.turn) + ", " + json_text(m.text) + ")";
            },
            [](const MicrophoneFailed& m) {
                return "MicrophoneFailed(" + number(m.turn) + ", " + json_text(m.error) + ")";
            },
        },
        message);
}

}  // namespace live
