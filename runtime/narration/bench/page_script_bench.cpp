// page_script_bench: load_or_generate_page_script on its two paths.
//   cache miss: the loopback model sends the page's first sentence after 300 ms (then a piece every
//     5 ms); the voice takes 20 ms a sentence. Reported: the time from the call to the start notice,
//     and what it takes beyond the 320 ms the model and the voice take between them.
//   cache hit: a stored 40-sentence page whose every clip is cached; the whole call.
// The library guesses page languages with ingest's detector, as the program does. Build in Release
// (build/bench) for meaningful figures.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "ingest/ingest.h"
#include "llm/llm.h"
#include "runtime/narration/context.h"
#include "runtime/narration/lesson_units.h"
#include "runtime/narration/page_script.h"
#include "store/store.h"
#include "testsupport/testsupport.h"
#include "tts/engine.h"
#include "tts/tests/engine_fixtures.h"
#include "tts/text_front_end.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto first_sentence_delay = 300ms;
constexpr auto piece_gap = 5ms;
constexpr auto synthesis_time = 20ms;
// Also sets how many pages the book gets, because each miss needs a page that no earlier run has
// touched.
constexpr int miss_runs = 15;
constexpr int hit_runs = 50;

// The stand-in voice, taking a fixed time per run as a neural voice takes per sentence.
class SlowVoice final : public tts::VoiceModel {
public:
    // Sleeps on the calling thread, then returns ten constant samples per input id: 30 ids give
    // 300 samples. The length follows the text, but the time does not.
    base::Result<std::vector<float>> run(std::span<const std::int64_t> input_ids, float, std::int64_t) override {
        std::this_thread::sleep_for(synthesis_time);
        return std::vector<float>(input_ids.size() * 10, 0.5f);
    }
};

// Builds the engine from test fixtures around the slow model, with the same English lexicon text
// parsed for both lexicon arguments. The session is set on the g2p data before that data is moved
// into the engine. A failed step throws, since there is nothing to measure without a voice.
std::shared_ptr<tts::TtsEngine> slow_engine() {
    auto g2p = tts::parse_g2p_data(tts::testing::gzip(tts::testing::g2p_data_json()));
    if (!g2p) throw std::runtime_error(g2p.error().render());
    g2p->session = std::make_unique<tts::G2pSession>();
    auto engine = tts::make_tts_engine(std::make_unique<SlowVoice>(), tts::new_tts_config("/unused"),
                                       tts::testing::voice_model_config(),
                                       tts::parse_lexicon(tts::testing::english_lexicon_text()),
                                       tts::parse_lexicon(tts::testing::english_lexicon_text()), std::move(*g2p));
    if (!engine) throw std::runtime_error(engine.error().render());
    return *engine;
}

std::string event(std::string_view text) {
    // The prefix stops right after the colon, so write_string has to supply the quotes and the
    // escaping; the tail then closes the delta, the choice, the array and the outer object.
    std::string out = R"({"choices":[{"index":0,"delta":{"content":)";
    base::json::write_string(out, text);
    return out + "}}]}";
}

// The reply: the first sentence and the start of the second after 300 ms, then a word every 5 ms.
testsupport::HttpReply page_reply() {
    testsupport::HttpReply reply;
    reply.content_type = "text/event-stream";
    // The trailing "The" puts text after the first full stop, so this one chunk holds a complete
    // sentence and the opening of the next.
    reply.chunks.push_back({"data: " + event("Rivers carry water from the hills to the sea. The") + "\n\n",
                            first_sentence_delay});
    const std::string rest =
        " water shapes the valley on its way. Farmers use the river to water their fields. Towns drink from it. "
        "Floods bring fresh soil each year. Dams hold the water back for dry months. Fish swim up the river to lay "
        "their eggs. The delta is where the river meets the sea. Ships carry goods along the river.";
    for (std::string_view word : tts::split_sentences(rest)) {
        // Each sentence goes out in 12-byte slices: 30 bytes become 12, 12 and 6, and the last
        // slice gets a space to part it from the next sentence. The slices count bytes, so the
        // text should stay ASCII, or a character could be split between two events.
        for (std::size_t at = 0; at < word.size(); at += 12)
            reply.chunks.push_back({"data: " + event(std::string(word.substr(at, 12)) + (at + 12 >= word.size() ? " " : "")) + "\n\n",
                                    piece_gap});
    }
    // The marker that ends a chat completions stream.
    reply.chunks.push_back({"data: [DONE]\n\n", piece_gap});
    return reply;
}

// Takes its own copy because sorting reorders it, and needs at least one value. For 15 runs it
// returns index 7, the exact middle; for 50 runs index 25, the upper of the two middle values.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

// Both measurements share one database, loopback server and narration context. The misses run
// first, each on its own page, and the hits then repeat on the last page, which the misses leave
// alone. Any failed step throws, so figures are printed only when every run succeeded.
int main() {
    store::set_language_detection({
        .guess_text_language = [](std::string_view text) { return narration::guess_page_language(text); },
        .detect_document_language = [](const std::vector<std::string>& pages) {
            return ingest::detect_document_language(pages);
        },
    });
    testsupport::TempDir dir;
    std::filesystem::create_directories(dir / "data");
    testsupport::write_text_file(dir / "book.txt", "source");
    auto db = store::open_library_db(dir / "study.sqlite3");
    if (!db) throw std::runtime_error(db.error().render());

    const std::string page_text =
        "The river carries water from the hills to the sea, and along the way it shapes the valley, feeds the "
        "fields and gives the towns on its banks their drinking water every day of the year.";
    // Sixteen pages with the same text: indexes 0 to 14 serve the miss runs, and index 15 is kept
    // for the cache hits.
    std::vector<std::string> texts(miss_runs + 1, page_text);
    auto book = store::import_book(*db, "Rivers", (dir / "book.txt").string(), "txt", texts, {});
    if (!book) throw std::runtime_error(book.error().render());
    const std::vector<store::BookPage> pages = *store::list_book_pages(*db, *book);

    testsupport::LoopbackServer server;
    // The path has to agree with the client's base_url below, which already ends in /v1. Every
    // request gets the same reply, so the runs differ only in timing.
    server.route("POST", "/v1/chat/completions", [](const testsupport::HttpRequest&) { return page_reply(); });
    auto client = llm::new_llm_client({.base_url = server.base_url() + "/v1",
                                       .access_token = "sk-bench",
                                       .model = "gpt-4.1",
                                       .reasoning_effort = "none"});
    auto context = narration::new_narration_context(
        {.library = dir / "study.sqlite3", .audio_root = dir / "data" / "audio", .data_folder = dir / "data"},
        slow_engine(), nullptr, client);

    // Cache miss: one fresh page a run.
    std::vector<double> to_notice;
    // The run number is also the page index. Using a page twice would find its stored script and
    // measure the wrong path.
    for (int run = 0; run < miss_runs; ++run) {
        Clock::time_point noticed{};
        // The callback only records the time. The call goes on with the rest of the page after the
        // notice, and that part is left out of the figure.
        narration::StartNotice notice{.start_sentence = 0, .on_ready = [&] { noticed = Clock::now(); }};
        const Clock::time_point start = Clock::now();
        auto done = narration::load_or_generate_page_script(*context, *db, *book, "Rivers", pages,
                                                            static_cast<std::size_t>(run), narration::NarrationMode::Casual,
                                                            context->generation.load(), notice);
        // A result can be free of errors and still be false, which means the call gave up before
        // the page was done; its time would mean nothing.
        if (!done || !*done) throw std::runtime_error(done ? "abandoned" : done.error().render());
        to_notice.push_back(std::chrono::duration<double, std::milli>(noticed - start).count());
    }

    // Cache hit: 40 stored sentences, every clip made once beforehand.
    std::vector<std::string> sentences;
    std::string script;
    for (int i = 0; i < 40; ++i) {
        sentences.push_back("Sentence " + std::to_string(i) + " tells about the river.");
        script += sentences.back() + " ";
    }
    const store::BookPage& stored_page = pages.back();
    // The "casual" key has to name the same mode as NarrationMode::Casual in the calls below, or
    // they would not find this script.
    if (!store::save_page_script(*db, stored_page.id, "casual", script, sentences)) throw std::runtime_error("save");
    // This notice has no callback, as the call serves only to record the clips. At one 20 ms model
    // run a sentence, 40 sentences take at least 800 ms, which would swamp the timed runs.
    narration::StartNotice warm;
    if (!narration::load_or_generate_page_script(*context, *db, *book, "Rivers", pages, pages.size() - 1,
                                                 narration::NarrationMode::Casual, context->generation.load(), warm))
        throw std::runtime_error("warm-up");
    std::vector<double> hit;
    for (int run = 0; run < hit_runs; ++run) {
        // The callback does nothing but is not empty, so the timed call also goes through the
        // start notice, as a real narration start would.
        narration::StartNotice notice{.start_sentence = 0, .on_ready = [] {}};
        const Clock::time_point start = Clock::now();
        auto done = narration::load_or_generate_page_script(*context, *db, *book, "Rivers", pages, pages.size() - 1,
                                                            narration::NarrationMode::Casual,
                                                            context->generation.load(), notice);
        if (!done || !*done) throw std::runtime_error("cache hit failed");
        // Unlike the miss figure, the clock is read after the call returns, so this covers all 40
        // sentences and not just the first.
        hit.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }

    const double miss = median(to_notice);
    // 300 ms for the model plus 20 ms for one sentence gives 320 ms. A median of 341.5 ms would
    // therefore be reported as 21.5 ms beyond it, within the printed goal.
    const double floor_ms =
        std::chrono::duration<double, std::milli>(first_sentence_delay + synthesis_time).count();
    std::printf("cache miss, call to start notice: median %.1f ms, min %.1f ms, max %.1f ms (%d runs)\n", miss,
                *std::min_element(to_notice.begin(), to_notice.end()), *std::max_element(to_notice.begin(), to_notice.end()),
                miss_runs);
    std::printf("  beyond the %.0f ms of model and voice: median %.1f ms (goal under 30 ms)\n", floor_ms, miss - floor_ms);
    std::printf("cache hit, 40 sentences with cached audio, whole call: median %.2f ms, max %.2f ms (%d runs; goal under 5 ms)\n",
                median(hit), *std::max_element(hit.begin(), hit.end()), hit_runs);
    // The goals are only printed, not enforced: slow figures still end with exit code 0.
    return 0;
}
