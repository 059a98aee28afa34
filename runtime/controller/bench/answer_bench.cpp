// Two figures of answering a question (build in Release, e.g. build/bench):
//  1. The live answer: the loopback server streams an answer whose first sentence has 10 words, in
//     3-character deltas every 20 ms. From the arrival of the delta that completes the first spoken
//     sentence at the sink, how long until that sentence is in the "tts-live" channel (the end of the
//     sink's step for that delta) and until the voice thread holds it. Goal: under 1 ms.
//  2. How long answer_question holds the library for a 300-page book with 20 connected add-on books
//     of 300 pages each: the whole call is timed, so the figure is an upper bound of the hold (it also
//     starts the two threads). Goal: under 50 ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/controller/bench/bench_runtime.h"
#include "runtime/controller/tutor.h"
#include "runtime/narration/modes.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Converting to a double-based duration keeps the fraction of a microsecond, which an integer
// duration_cast would cut off.
double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Summary {
    double median = 0, p90 = 0, max = 0;
};
// Takes its own copy, since sorting reorders the values. The ranks are plain indexes, so at least
// one value is needed: of 20 values the median is index 10 (the 11th smallest) and p90 index 18
// (the 19th), of 30 they are indexes 15 and 27.
Summary summarise(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values[values.size() * 9 / 10], values.back()};
}

testsupport::HttpReply answer_reply() {
    // The first sentence is 74 characters long, so its full stop travels in the 25th delta, "s. ",
    // after 24 deltas that leave it open. Plain ASCII matters: cutting every 3 bytes could
    // otherwise split a character, and dump() throws on invalid UTF-8.
    const std::string text =
        "Mitochondria are small structures that release energy inside living cells. They use oxygen and glucose "
        "to make a molecule called ATP, which the cell spends on its work. ";
    std::vector<std::string> events;
    for (std::size_t i = 0; i < text.size(); i += 3) {
        const std::string delta = text.substr(i, 3);
        // The nested braces build an object whose "choices" is an array of one object, the shape
        // of a streamed chat completion chunk.
        events.push_back(nlohmann::json{{"choices", {{{"index", 0}, {"delta", {{"content", delta}}}}}}}.dump());
    }
    events.push_back("[DONE]");
    return testsupport::HttpReply::sse(events, 20ms);
}

// Each run gets a fresh sink, channel and voice thread, so every answer has a first sentence of
// its own to time.
void live_answer_latency(int answers) {
    testsupport::LoopbackServer server;
    server.route("POST", "/v1/chat/completions", [](const testsupport::HttpRequest&) { return answer_reply(); });
    auto client = llm::new_llm_client({.base_url = server.base_url() + "/v1", .access_token = "t", .model = "m"});

    std::vector<double> to_channel, to_voice;
    for (int run = 0; run < answers; ++run) {
        controller::LiveAnswerSink sink;
        sink.cancel = live::new_cancel_flag();
        sink.sentence_buffer.word_limit = 80;
        auto [sender, receiver] = base::make_channel<std::string>();
        sink.voice_sender = std::move(sender);
        // Written by the voice thread and read here only after the join, which is why it needs no
        // lock or atomic.
        Clock::time_point received{};
        std::thread voice([&received, receiver = std::move(receiver)]() mutable {
            bool first = true;
            // Keeps receiving until the channel ends, but only the first sentence sets the time;
            // later ones are taken and dropped.
            while (auto sentence = receiver.recv())
                if (std::exchange(first, false)) received = Clock::now();
        });

        Clock::time_point arrived{}, handed{};
        auto stats = llm::stream_chat_completion(*client, {llm::system_message("s"), llm::user_message("q")}, 0.3f, 400,
                                                 sink.cancel, [&](std::string_view delta) {
                                                     // Read before the sink does anything, so the whole
                                                     // step for this delta falls inside both figures.
                                                     const Clock::time_point now = Clock::now();
                                                     const bool before = sink.answer.sentences.empty();
                                                     const llm::DeltaFlow flow =
                                                         controller::accept_live_answer_delta(sink, delta);
                                                     // True only for the delta that takes the sentence
                                                     // list from empty to filled; later sentences leave
                                                     // both times alone.
                                                     if (before && !sink.answer.sentences.empty()) {
                                                         arrived = now;
                                                         handed = Clock::now();
                                                     }
                                                     return flow;
                                                 });
        // The voice loop ends when the channel has no sender left, so the sink's sender has to go
        // before the join, or the join would wait forever.
        sink.voice_sender = {};
        voice.join();
        // Checked after the join because destroying a std::thread that is still joinable
        // terminates the program.
        if (!stats) throw std::runtime_error(stats.error().render());
        to_channel.push_back(micros(handed - arrived));
        // Measured from the same start as the channel figure, not from its end. The voice thread
        // may wake before the sink's step returns, so this value can be the smaller of the two.
        to_voice.push_back(micros(received - arrived));
    }
    const Summary channel = summarise(to_channel), voice = summarise(to_voice);
    std::printf("live answer, %d answers: delta completing the first sentence ->\n", answers);
    std::printf("  in the tts-live channel: median %.1f us, p90 %.1f us, max %.1f us\n", channel.median, channel.p90,
                channel.max);
    std::printf("  held by the tts-live thread: median %.1f us, p90 %.1f us, max %.1f us\n", voice.median, voice.p90,
                voice.max);
}

struct Session {
    Session() {
        // The reply carries no text, only the end of the stream, so a turn's model request
        // finishes quickly. The route is set before the runtime starts, so no request can arrive
        // ahead of it.
        chat.route("POST", "/v1/chat/completions",
                   [](const testsupport::HttpRequest&) { return testsupport::HttpReply::sse({"[DONE]"}); });
        runtime = controller::bench::start_runtime(dir.path(), chat);

        auto& r = runtime->internals();
        const auto import = [&](const std::string& title, const std::string& words) {
            std::vector<std::string> pages;
            for (int i = 1; i <= 300; ++i)
                pages.push_back("Page " + std::to_string(i) + " of " + title + " explains " + words +
                                " in cells, how they divide, grow and use energy from glucose.");
            const auto source = dir.path() / (title + ".txt");
            // The source file holds just the title; the 300 page texts go to the import directly.
            // Distinct titles give each book a file of its own.
            testsupport::write_text_file(source, title);
            std::vector<store::BookSection> sections;
            // Thirty chapters of ten pages cover the book without gaps: c = 0 gives pages 1 to 10,
            // c = 29 gives 291 to 300.
            for (int c = 0; c < 30; ++c)
                sections.push_back({"chapter", "Chapter " + std::to_string(c + 1), c * 10 + 1, c * 10 + 10});
            return controller::detail::with_library(*r.library,
                                                    [&](store::LibraryDb& db) {
                                                        return store::import_book(db, title, source.string(), "txt",
                                                                                  pages, sections);
                                                    })
                .value();
        };
        // The question asked later names both "mitochondria" and "membranes", so its words occur
        // in this book and in the add-ons.
        book = import("Cells", "mitochondria");
        std::string related = "[";
        for (int i = 0; i < 20; ++i) {
            const std::int64_t addon = import("Addon " + std::to_string(i), "membranes");
            // A comma goes before each id except the first, which keeps the text a valid JSON
            // array.
            related += (i ? "," : "") + std::to_string(addon);
        }
        related += "]";
        controller::detail::with_library(*r.library, [&](store::LibraryDb& db) -> base::Result<void> {
            TRY(store::put_setting(db, "related_books_" + std::to_string(book), related));
            TRY(store::set_book_overview(db, book, "A book about cells."));
            return base::ok();
        }).value();
        page = controller::detail::with_library(*r.library, [&](store::LibraryDb& db) {
                   return store::find_page_id(db, book, 150);
               }).value();
        // The fields are set directly instead of through open_book_at and choose_mode, which would
        // dispatch events and run their effects. The mode is held twice, in the runtime and in its
        // controller, and both must agree.
        r.active_book = book;
        r.mode = static_cast<std::uint8_t>(narration::NarrationMode::DetailedPageV1);
        r.controller.mode = r.mode;
    }
    // Runs before any member is destroyed, so the server and the folder still exist while the
    // runtime's threads are joined.
    ~Session() { runtime->stop(); }

    // Members are destroyed in reverse order, so the folder and the server must stay declared
    // above the runtime that uses them.
    testsupport::TempDir dir;
    testsupport::LoopbackServer chat;
    std::unique_ptr<controller::StudyRuntime> runtime;
    std::int64_t book = 0;
    std::int64_t page = 0;
};

void library_hold(int answers) {
    Session session;
    auto& r = session.runtime->internals();
    std::vector<double> held;
    // The wait at the end of each round accepts one unfinished worker, as the runtime keeps a
    // long-lived thread besides those of a turn. Without the wait, questions would overlap and
    // compete for the library.
    for (int run = 0; run < answers; ++run) {
        const Clock::time_point start = Clock::now();
        auto asked =
            r.answer_question(static_cast<std::uint64_t>(run + 1),
                              {"How do mitochondria and membranes release energy?", answer::RequestKind::General},
                              {session.book, session.page, 0});
        // Taken before the wait below, so the time a turn needs to finish is not counted.
        held.push_back(micros(Clock::now() - start));
        if (!asked) throw std::runtime_error(asked.error().render());
        // Let the turn end before the next question.
        while (std::count_if(r.workers.begin(), r.workers.end(),
                             [](const live::WorkerThread& t) { return !t.finished(); }) > 1)
            std::this_thread::sleep_for(1ms);
    }
    const Summary s = summarise(held);
    std::printf("answer_question, 300-page book with 20 add-ons of 300 pages, %d questions:\n", answers);
    // The samples are in microseconds, hence the division by 1000 for milliseconds.
    std::printf("  whole call (library held inside it): median %.2f ms, p90 %.2f ms, max %.2f ms\n", s.median / 1000,
                s.p90 / 1000, s.max / 1000);
}

}  // namespace

int main() {
    // A failure in either measurement ends the program with exit code 1, and one in the first
    // skips the second.
    try {
        live_answer_latency(20);
        library_hold(30);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
