// The voice engine's own cost, without the voice model: the text-to-token-ids path (style, front
// end, token mapping, chunking) over 1,000 mixed English, Hindi, French and Spanish sentences, and
// the time the pipeline adds around model runs of the stand-in voice model for a 20-word sentence.
// Run from a release build: build/release/tts/tts_engine_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "testsupport/testsupport.h"
#include "tts/detail/pipeline.h"
#include "tts/engine.h"
#include "tts/tests/engine_fixtures.h"
#include "tts/tests/stand_in_models.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Sentence {
    std::string language;
    std::string text;
};

// Cycles through the five templates, so each supplies 200 of the 1,000 sentences, in the same
// order on every run.
std::vector<Sentence> mixed_sentences() {
    const std::vector<Sentence> templates{
        {"en", "hello world, the cat sat on the mat today and we learn {n} good things."},
        {"en", "The ratio of x^2 to {n} is about 3.5% in the 2nd experiment."},
        {"hi", "नमस्ते दोस्त, आप कैसे हैं? {n} किताब है।"},
        {"fr", "«Oui», le chat dort de {n} pour cent."},
        {"es", "hola amigo, con {n} por ciento de zèbre."},
    };
    std::vector<Sentence> out;
    for (int i = 0; i < 1000; ++i) {
        Sentence s = templates[i % templates.size()];
        // The numbers run 1, 38, 75 and on to 36964, which varies the digits the front end must
        // read. Every template must contain "{n}", since `replace` throws when `find` comes back
        // with npos.
        s.text.replace(s.text.find("{n}"), 3, std::to_string(i * 37 + 1));
        out.push_back(std::move(s));
    }
    return out;
}

// Wraps the loaded voice model and measures the time spent inside it.
class TimedModel final : public tts::VoiceModel {
public:
    // Takes ownership of the real model and forwards every run to it unchanged, so the engine can
    // use the wrapper in its place.
    explicit TimedModel(std::unique_ptr<tts::VoiceModel> inner) : m_inner(std::move(inner)) {}
    base::Result<std::vector<float>> run(std::span<const std::int64_t> ids, float speed, std::int64_t voice) override {
        auto start = Clock::now();
        auto out = m_inner->run(ids, speed, voice);
        inside += Clock::now() - start;
        return out;
    }
    // Adds up over all runs until a caller resets it; the pipeline benchmark does so at the start
    // of each iteration.
    Clock::duration inside{};

private:
    std::unique_ptr<tts::VoiceModel> m_inner;
};

struct InstalledEngine {
    testsupport::TempDir dir;
    std::string config = tts::testing::voice_model_config();
    std::string lexicon = tts::testing::english_lexicon_text();
    std::string g2p = tts::testing::gzip(tts::testing::g2p_data_json());
    std::vector<std::uint8_t> g2p_model = tts::testing::as_bytes(tts::testing::make_pronunciation_stand_in());
    std::shared_ptr<tts::TtsEngine> engine;
    // Not owned: it points at the wrapper held by `engine->session` and is valid only while that
    // session stays in place.
    TimedModel* model = nullptr;

    InstalledEngine() {
        // The temporary stream closes at the end of this statement, so the model file is complete
        // before the load below.
        std::ofstream(dir.path() / "velmora_int8.onnx", std::ios::binary) << tts::testing::make_voice_stand_in();
        tts::TtsConfig config_ = tts::new_tts_config(dir.path());
        config_.ort_library = tts::testing::ort_library_path();
        auto loaded = tts::load_tts_engine(config_, {config, lexicon, lexicon, g2p, g2p_model});
        if (!loaded) throw std::runtime_error(loaded.error().render());
        engine = *loaded;
        auto timed = std::make_unique<TimedModel>(std::move(engine->session));
        // Taken before the move, which leaves `timed` null.
        model = timed.get();
        engine->session = std::move(timed);
    }
};

// Built on first use and then shared by both benchmarks. Each calls it before its timing loop, so
// loading is not measured.
InstalledEngine& installed() {
    static InstalledEngine e;
    return e;
}

// One iteration handles all 1,000 sentences, so the reported time is per batch; the counters below
// break it down by sentence.
void BM_TextToTokenIds(benchmark::State& state) {
    auto& engine = *installed().engine;
    const auto sentences = mixed_sentences();
    std::size_t ids = 0;
    for (auto _ : state) {
        for (const Sentence& s : sentences) {
            tts::StyledText styled = tts::resolve_speaking_style(engine, s.text);
            auto tokens = tts::text_to_token_ids(engine, styled.rest, s.language);
            if (!tokens) state.SkipWithError(tokens.error().render().c_str());
            auto bounds = tts::detail::chunk_bounds(*tokens);
            // Keeps the compiler from dropping the chunking, whose result is not otherwise used.
            benchmark::DoNotOptimize(bounds);
            ids += tokens->size();
        }
    }
    state.counters["sentences"] = benchmark::Counter(static_cast<double>(state.iterations() * sentences.size()),
                                                     benchmark::Counter::kIsRate);
    // The inverted rate is seconds per sentence, so 20 microseconds is stored as 0.00002.
    state.counters["us_per_sentence"] = benchmark::Counter(
        static_cast<double>(state.iterations() * sentences.size()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    benchmark::DoNotOptimize(ids);
}
BENCHMARK(BM_TextToTokenIds)->Unit(benchmark::kMillisecond);

// Subtracts the time spent inside the model from the whole call, leaving the pipeline's own share.
// A call of 12 ms with 9 ms in the model adds 3 ms of overhead.
void BM_PipelineOverheadAroundModelRuns(benchmark::State& state) {
    auto& engine = *installed().engine;
    TimedModel* model = installed().model;
    const std::string sentence =
        "Today we learn how the cat sat on the mat and why the world said hello to every good friend it met.";
    double overhead_ms = 0, first_audio_share_ms = 0;
    for (auto _ : state) {
        // Without this reset the model time of earlier iterations would be subtracted again.
        model->inside = {};
        auto start = Clock::now();
        auto result = tts::synthesize(engine, sentence, "en", nullptr);
        auto total = Clock::now() - start;
        if (!result) state.SkipWithError(result.error().render().c_str());
        const double inside_ms = std::chrono::duration<double, std::milli>(model->inside).count();
        overhead_ms += std::chrono::duration<double, std::milli>(total).count() - inside_ms;
        // One chunk: the first audio is ready after the only model run.
        first_audio_share_ms += result->first_audio_ms - inside_ms;
    }
    // Plain counters are reported as they stand, so the sums must be averaged here.
    const auto n = static_cast<double>(state.iterations());
    state.counters["overhead_ms"] = overhead_ms / n;
    state.counters["first_audio_share_ms"] = first_audio_share_ms / n;
}
BENCHMARK(BM_PipelineOverheadAroundModelRuns)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
