// page_stream_bench: the page-narration sink on a 6000-token page script (about 24 KB) streamed from
// the loopback chat-completions endpoint in 4-byte pieces. Reports the sink's total time per page,
// its 99th-percentile time per piece, and the time from the piece that makes sentence 0 releasable to
// its job reaching the worker thread. The same stream is also cut by splitting the whole speakable
// prefix at every piece, the rule the sink's running split must match, for comparison.
// Build in Release (build/bench) for meaningful figures.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "llm/llm.h"
#include "runtime/narration/context.h"
#include "runtime/narration/page_stream.h"
#include "runtime/narration/teaching.h"
#include "store/store.h"
#include "testsupport/testsupport.h"
#include "tts/text_front_end.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Pieces are cut by byte count, which is fine here because the script is plain ASCII and no
// character can be split.
constexpr std::size_t piece_bytes = 4;
// An odd number of runs lets median() pick a true middle value: index 7 / 2 = 3 of the sorted
// seven.
constexpr int runs = 7;

// About 24 KB of lesson prose with the usual traps for the splitter, then the teaching plan.
std::string page_script() {
    const std::vector<std::string> sentences = {
        "Rivers carry water from the hills to the sea, shaping valleys and feeding the fields on the way.",
        "Dr. Rao measured the flow at three points, e.g. near the dam, and wrote the figures in Fig. 3.",
        "The teacher asked, \"Why does the river slow down where the valley widens?\"",
        "A wider channel spreads the same water over more ground, so each part of it moves more slowly.",
        "That is why silt settles there, and why farmers have valued such plains for thousands of years.",
        "Look at the table: the speed drops from 2.4 m/s to 0.8 m/s between the gorge and the plain!",
    };
    std::string script;
    // The sentences repeat in rotation, each followed by a space, until the text reaches 24000
    // bytes, so the prose overshoots by less than one sentence.
    for (std::size_t i = 0; script.size() < 24000; ++i) script += sentences[i % sentences.size()] + " ";
    // The marker stands on a line of its own after the prose. At 16 bytes it is longer than a
    // piece, so a sink sees it arrive in parts and must not speak its beginning.
    script += "\n@@TEACHING_NOTES\n- revisit deposition\n- ask for an example from their region";
    return script;
}

// Wraps each slice of the script in a chat-completions chunk. The list holds one event per slice
// plus the closing "[DONE]", so its size is one more than the number of pieces. The last slice may
// be shorter than piece_bytes, as substr stops at the end of the text.
std::vector<std::string> sse_events(const std::string& script) {
    std::vector<std::string> events;
    for (std::size_t at = 0; at < script.size(); at += piece_bytes) {
        std::string event = R"({"choices":[{"index":0,"delta":{"content":)";
        // The slice goes through the JSON writer because the script holds double quotes and
        // newlines, which would break a literal pasted in as it stands.
        base::json::write_string(event, std::string_view(script).substr(at, piece_bytes));
        events.push_back(event + "}}]}");
    }
    events.push_back("[DONE]");
    return events;
}

// The figures of one run, or the per-field medians of several. stream_once fills everything except
// hand_on_us, which the caller adds once the worker thread has been joined.
struct Figures {
    double total_ms = 0;
    double p99_us = 0;
    double max_us = 0;
    double hand_on_us = 0;
    std::size_t pieces = 0;
    std::size_t released = 0;
    Clock::time_point releasing_piece{};  // when the piece that released sentence 0 reached the sink
};

// The rule the running split must match, done the plain way: split the whole speakable prefix again.
struct WholePrefixSink {
    std::string script;
    std::vector<std::string> released;
    // Not owned: the sender belongs to the caller, who must keep it alive while pieces arrive and
    // release it afterwards.
    base::Sender<narration::SentenceJob>* jobs;
    // Every call splits the text from its start, so the work per piece grows with the script. It
    // relies on sentences already released staying the same as more text arrives, since
    // released.size() is taken as the index of the next one to send.
    llm::DeltaFlow operator()(std::string_view delta) {
        script.append(delta);
        const auto sentences = tts::split_sentences(
            std::string_view(script).substr(0, narration::teaching_notes_safe_len(script)));
        // The last sentence is held back because later pieces may still extend it. With three
        // sentences split and one released, this sends index 1 and keeps index 2 waiting.
        for (std::size_t i = released.size(); i + 1 < sentences.size(); ++i) {
            jobs->send(narration::SentenceJob{i, sentences[i]});
            released.push_back(sentences[i]);
        }
        return llm::DeltaFlow::Continue;
    }
};

// The worker's side: when job 0 arrived.
class JobTaker {
public:
    // The thread starts during construction and writes through `this`, so a JobTaker must stay at
    // the address where it was built.
    explicit JobTaker(base::Receiver<narration::SentenceJob> jobs)
        : m_thread([this, jobs = std::move(jobs)]() mutable {
              // The loop goes on taking jobs after job 0, so the channel is drained until recv()
              // reports that no sender is left.
              while (auto job = jobs.recv())
                  if (job->index == 0) m_first = Clock::now();
          }) {}
    // Call once every sender is gone.
    Clock::time_point first_job() {
        // The join waits for the receiving loop to end, and it also makes the thread's write to
        // m_first visible here without a lock. While a sender is still alive it would not return.
        m_thread.join();
        return m_first;
    }

private:
    // Declared before m_thread so that it is initialised before the thread that writes it starts.
    // Swapping the two members would let the initialiser overwrite a recorded time.
    Clock::time_point m_first{};
    std::thread m_thread;
};

// Streams the script once through `sink` and times each call. `released` reports how many
// sentences the sink has let go so far; it is asked before and after a call to find the piece that
// released the first one.
Figures stream_once(const llm::LlmClient& client, const std::function<llm::DeltaFlow(std::string_view)>& sink,
                    const std::function<std::size_t()>& released) {
    std::vector<double> durations;
    durations.reserve(8000);
    Clock::time_point releasing_piece{};
    auto timed = [&](std::string_view delta) {
        // Read before the clock starts, so the check does not count towards the sink's time.
        const bool none_yet = released() == 0;
        const auto begin = Clock::now();
        const llm::DeltaFlow flow = sink(delta);
        const auto end = Clock::now();
        // The start of the call is kept, not its end, so the hand-on time includes the sink's own
        // work on the releasing piece.
        if (none_yet && released() > 0) releasing_piece = begin;
        durations.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
        return flow;
    };
    auto stats = llm::stream_chat_completion(client, {llm::system_message("s"), llm::user_message("u")}, 0.3f, 6000,
                                             nullptr, timed);
    // A failed stream comes back as a value. Throwing here abandons the whole benchmark, and main
    // reports the message.
    if (!stats) throw std::runtime_error(stats.error().render());

    Figures figures;
    figures.pieces = durations.size();
    figures.released = released();
    for (double d : durations) figures.total_ms += d / 1000.0;
    std::sort(durations.begin(), durations.end());
    // With 6000 durations this reads sorted index 5940. Integer division keeps the index below the
    // size for any list that is not empty.
    figures.p99_us = durations[durations.size() * 99 / 100];
    figures.max_us = durations.back();
    figures.releasing_piece = releasing_piece;
    return figures;
}

Figures running_split(const llm::LlmClient& client, narration::NarrationContext& context, store::LibraryDb& db,
                      std::int64_t page_id) {
    auto [job_sender, job_receiver] = base::make_channel<narration::SentenceJob>();
    // Nothing is sent on the clip channel. Its sender lives until the function returns, so the
    // channel stays open while the sink runs.
    auto [clip_sender, clip_receiver] = base::make_channel<narration::SentenceAudioResult>();
    JobTaker worker(std::move(job_receiver));
    Figures figures;
    {
        std::string script;
        std::vector<std::string> released;
        std::optional<base::Error> error;
        std::function<void()> ready;
        std::unordered_set<std::uint64_t> stored;
        // Moved into the inner block so that the sender is gone at the closing brace, before
        // first_job() joins the worker.
        base::Sender<narration::SentenceJob> jobs = std::move(job_sender);
        narration::PageNarrationSink sink{.script = script,
                                          .narration = context,
                                          .expected_generation = context.generation.load(),
                                          .released = released,
                                          .error = error,
                                          .sentences = jobs,
                                          .page_id = page_id,
                                          .clips = clip_receiver,
                                          .voice_key = "velmora-v1.3-af_heart-warm-teacher",
                                          .library = db,
                                          .mode = narration::NarrationMode::Casual,
                                          .awaited_index = std::nullopt,
                                          .ready = ready,
                                          .stored = stored};
        // Counting through the local vector works because the sink appends to this same vector,
        // not to a copy.
        figures = stream_once(client, std::ref(sink), [&] { return released.size(); });
        if (error) throw std::runtime_error(error->render());
    }
    figures.hand_on_us = std::chrono::duration<double, std::micro>(worker.first_job() - figures.releasing_piece).count();
    return figures;
}

Figures whole_prefix_split(const llm::LlmClient& client) {
    auto [job_sender, job_receiver] = base::make_channel<narration::SentenceJob>();
    JobTaker worker(std::move(job_receiver));
    Figures figures;
    {
        WholePrefixSink sink{.script = {}, .released = {}, .jobs = &job_sender};
        // std::ref matters here: std::function would otherwise copy the sink, and the counter
        // would keep reading the empty `released` of the original.
        figures = stream_once(client, std::ref(sink), [&] { return sink.released.size(); });
        // The sink holds a mere pointer, so leaving the block does not release the sender.
        // Replacing it with an empty one does, and without that the join in first_job() would wait
        // for ever.
        job_sender = base::Sender<narration::SentenceJob>();
    }
    figures.hand_on_us = std::chrono::duration<double, std::micro>(worker.first_job() - figures.releasing_piece).count();
    return figures;
}

// Takes the median of each timing on its own, so one result may combine values from different
// runs. The counts and releasing_piece come from the first run. `all` must not be empty.
Figures median(std::vector<Figures> all) {
    auto pick = [&](double Figures::*field) {
        std::vector<double> values;
        for (const Figures& f : all) values.push_back(f.*field);
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    Figures m = all.front();
    m.total_ms = pick(&Figures::total_ms);
    m.p99_us = pick(&Figures::p99_us);
    m.max_us = pick(&Figures::max_us);
    m.hand_on_us = pick(&Figures::hand_on_us);
    return m;
}

void print(const char* name, const Figures& f) {
    std::printf("%-22s pieces %zu, released %zu: sink total %.1f ms, p99 %.1f us, max %.1f us, "
                "sentence 0 to the worker %.1f us\n",
                name, f.pieces, f.released, f.total_ms, f.p99_us, f.max_us, f.hand_on_us);
}

}  // namespace

int main() {
    try {
        const std::string script = page_script();
        testsupport::LoopbackServer server;
        const std::vector<std::string> events = sse_events(script);
        // Each request gets the same event list, so all runs of both sinks see identical pieces.
        server.route("POST", "/v1/chat/completions",
                     [&](const testsupport::HttpRequest&) { return testsupport::HttpReply::sse(events); });
        auto client = llm::new_llm_client({.base_url = server.base_url() + "/v1",
                                           .access_token = "sk-bench",
                                           .model = "gpt-4.1",
                                           .reasoning_effort = "none",
                                           .timeouts = {}});

        testsupport::TempDir dir;
        auto db = store::open_library_db(dir / "study.sqlite3");
        if (!db) throw std::runtime_error(db.error().render());
        testsupport::write_text_file(dir / "book.txt", "source");
        const std::int64_t book =
            *store::import_book(*db, "Book", (dir / "book.txt").string(), "txt", {"A page of text."}, {});
        const std::int64_t page_id = (*store::list_book_pages(*db, book)).front().id;
        auto context = narration::new_narration_context({.library = dir / "study.sqlite3", .audio_root = dir / "audio"},
                                                        nullptr, nullptr, client);
        // The page id and casual mode match those running_split() gives the sink.
        context->streaming_page = narration::StreamingPage{{}, "casual", page_id, false};

        // One is taken off for the "[DONE]" event, which carries no text.
        std::printf("script %zu bytes in %zu pieces of %zu bytes\n", script.size(), events.size() - 1, piece_bytes);
        std::vector<Figures> running, whole;
        // The two sinks take turns, so a slow spell of the machine tends to touch both sets of
        // figures instead of one.
        for (int run = 0; run < runs; ++run) {
            running.push_back(running_split(*client, *context, *db, page_id));
            whole.push_back(whole_prefix_split(*client));
        }
        const Figures r = median(running);
        const Figures w = median(whole);
        print("page-narration sink", r);
        print("whole-prefix split", w);
        std::printf("sink total: whole-prefix split / page-narration sink = %.1f\n", w.total_ms / r.total_ms);
        // The time ratio means something when both sinks did the same job. The check compares the
        // sentence counts of the first runs, not the texts, and a mismatch ends with exit code 1
        // after the figures are printed.
        if (r.released != w.released) throw std::runtime_error("the two splits released different counts");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "page_stream_bench: %s\n", e.what());
        return 1;
    }
}
