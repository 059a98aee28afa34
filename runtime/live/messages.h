// messages.h: what the study runtime's worker threads tell it. Every worker reports only through a
// sender of the runtime's worker channel (unbounded; many senders, one receiver that the tick drains
// without waiting). A message about a book carries the book id and, where the work depends on them,
// the narration generation and the turn it began under, so the tick can drop what is stale.
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "answer/controller.h"
#include "app/records/records.h"
#include "base/channel.h"

namespace live {

namespace worker_message {
// A controller event, dispatched only while that book is open in that generation.
struct Event {
    answer::ControllerEvent event;
    std::int64_t book_id = 0;
    std::uint64_t generation = 0;
};
// The lesson at (page, sentence) has its first sentences ready to play.
struct PreparationReady {
    std::int64_t book_id = 0;
    std::uint64_t generation = 0;
    std::int64_t page = 0;  // ordinal, from 1
    std::uint32_t sentence_index = 0;
};
struct SpokenNote {
    std::string text;
    std::int64_t book_id = 0;
    std::uint64_t generation = 0;
    std::uint64_t turn = 0;
};
// A front-end event for the open book only.
struct BookUi {
    app::UiEvent event;
    std::int64_t book_id = 0;
};
struct Ui {
    app::UiEvent event;
};
// The end of one page preparation: no error, or its text (message and causes).
struct PreparationError {
    std::optional<std::string> error;
    std::int64_t book_id = 0;
    std::uint64_t generation = 0;
};
struct AnswerText {
    std::string text;
    std::int64_t book_id = 0;
    std::uint64_t generation = 0;
    std::uint64_t turn = 0;
};
// A spoken transition has been heard; both generations must still be current.
struct TransitionSpoken {
    std::uint64_t generation = 0;           // narration generation
    std::uint64_t dispatch_generation = 0;  // the runtime's dispatch counter
};
struct PartialTranscript {
    std::string text;
    std::uint64_t turn = 0;
};
// Not cleaned up; the turn is a talk-key turn or a quiz capture id.
struct FinalTranscript {
    std::string text;
    std::uint64_t turn = 0;
};
struct MicrophoneFailed {
    std::string error;
    std::uint64_t turn = 0;
};
}  // namespace worker_message

using WorkerMessage =
    std::variant<worker_message::Event, worker_message::PreparationReady, worker_message::SpokenNote,
                 worker_message::BookUi, worker_message::Ui, worker_message::PreparationError,
                 worker_message::AnswerText, worker_message::TransitionSpoken, worker_message::PartialTranscript,
                 worker_message::FinalTranscript, worker_message::MicrophoneFailed>;

using WorkerSender = base::Sender<WorkerMessage>;
using WorkerReceiver = base::Receiver<WorkerMessage>;

// One line for logs and tests: `PartialTranscript(3, "p")`, `BookUi(4, {"Notice":"..."})`,
// `Event(4, 2, TimerFired(7))`.
std::string describe(const WorkerMessage& message);
std::string describe(const answer::ControllerEvent& event);

}  // namespace live
