// Throughput of the English text front end (sentence split, notation rewrite, phonemizer) on a
// generated 200 KB text with a lexicon of the embedded lexicon's size, beside espeak-ng's phonemizer
// (`espeak-ng -q -x --ipa`) on the same text in the same run.
// Run from a release build: build/release/tts/tts_bench
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "tts/detail/phonemize.h"
#include "tts/tts.h"

extern char** environ;

namespace {

// A lower bound: the text ends with the first whole sentence that reaches it.
constexpr std::size_t text_bytes = 200 * 1024;
constexpr std::size_t lexicon_entries = 178'401;  // the US lexicon's entry count

// A fixed-seed generator, so every run measures the same text.
struct Lcg {
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    std::uint32_t next() {
        // Unsigned arithmetic wraps modulo 2^64, which is the generator's modulus.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // Keeps the top 31 bits, since the low bits of a generator with a power-of-two modulus
        // repeat after short periods.
        return static_cast<std::uint32_t>(state >> 33);
    }
    // Gives 0 to n - 1; `n` must not be zero.
    std::size_t below(std::size_t n) { return next() % n; }
    template <class T, std::size_t N>
    const T& pick(const std::array<T, N>& items) { return items[below(N)]; }
};

constexpr auto prose_words = std::to_array<std::string_view>({
    "the", "a", "of", "and", "to", "in", "is", "that", "it", "was", "for", "on", "are", "with", "as", "they",
    "be", "at", "one", "have", "this", "from", "by", "hot", "word", "but", "what", "some", "we", "can", "out",
    "other", "were", "all", "there", "when", "up", "use", "your", "how", "said", "each", "she", "which", "do",
    "their", "time", "if", "will", "way", "about", "many", "then", "them", "write", "would", "like", "so",
    "these", "her", "long", "make", "thing", "see", "him", "two", "has", "look", "more", "day", "could", "go",
    "come", "did", "number", "sound", "most", "people", "water", "energy", "molecule", "reaction", "cells",
    "studied", "measuring", "quickly", "organisation", "colour", "theatre", "well-known", "sunflower",
    "photosynthesis", "mitochondria", "equilibrium"});
constexpr auto capitalised = std::to_array<std::string_view>({"The",     "When",   "Students", "Newton", "Energy",
                                                          "Chapter", "Marie",  "London",   "Every",  "Light",
                                                          "Water",   "Science"});
constexpr auto notation = std::to_array<std::string_view>({
    "H2O",          "CO2",         "C6H12O6",      "x^2",        "\\frac{a}{b}",  "O(n log n)",
    "α + β = γ",    "DNA",         "mRNA",         "ATP",        "6.02e23",       "E=mc^2",
    "x_{i}",        "10⁻³",        "a - b",        "√2",         "3/4",           "μm",
    "2 < 3",        "50%",         "NaCl2",        "HTTP",       "x² + y²",       "\\sqrt{x}"});
constexpr auto numbers = std::to_array<std::string_view>({"1984",  "3.14",   "12,345", "2024", "0.05",       "7",
                                                      "1,000,000", "250", "19.99", "1905", "42", "123456"});

// Builds sentences from seeded draws, so equal sizes give equal text. Adding, removing or
// reordering a draw, or resizing a word table, changes the text from there on, and with it the
// comparability with earlier results.
std::string generate_text(std::size_t bytes) {
    Lcg rng;
    std::string text;
    // The slack leaves room for the last sentence to run past `bytes` without a reallocation in
    // the usual case.
    text.reserve(bytes + 256);
    while (text.size() < bytes) {
        // 6 to 19 words, counting the capitalised opener, which is why the loop below starts at 1.
        std::size_t words = 6 + rng.below(14);
        text += rng.pick(capitalised);
        for (std::size_t i = 1; i < words; ++i) {
            text += ' ';
            // Of twenty equally likely values, one picks notation, one a number and the other
            // eighteen plain prose.
            std::size_t kind = rng.below(20);
            if (kind == 0) text += rng.pick(notation);
            else if (kind == 1) text += rng.pick(numbers);
            else text += rng.pick(prose_words);
            if (rng.below(12) == 0) text += ',';
        }
        // About one sentence in eight is a question, and one in ten is followed by a paragraph
        // break.
        text += rng.below(8) == 0 ? "? " : ". ";
        if (rng.below(10) == 0) text += "\n\n";
    }
    return text;
}

// Lexicon lines in the embedded format: real words first, then pseudo-words up to the real entry
// count, each with stressed letter-to-sound phonemes as a stand-in pronunciation.
std::string generate_lexicon() {
    static constexpr auto onsets = std::to_array<std::string_view>({"b", "d", "f", "g", "h", "k", "l", "m",
                                                                "n", "p", "r", "s", "t", "v", "w", "z",
                                                                "st", "tr", "pl", "gr", "sh", "ch", "br", "cl"});
    static constexpr auto vowels = std::to_array<std::string_view>({"a", "e", "i", "o", "u", "ai", "ee", "oo", "ou", "ea"});
    // The empty coda lets a syllable end in its vowel, as in "ba".
    static constexpr auto codas = std::to_array<std::string_view>({"", "n", "t", "r", "s", "l", "m", "nd", "st", "ng", "ck", "x"});

    std::vector<std::string> words;
    std::unordered_set<std::string> seen;
    // Drops repeats, so `words.size()` counts distinct entries and the first insertion fixes a
    // word's place.
    auto add = [&](std::string w) {
        if (seen.insert(w).second) words.push_back(std::move(w));
    };
    // The words left out occur in the text but not in the lexicon under that spelling, so the
    // benchmark also covers lookups that miss. Related forms go in below instead, such as "study"
    // for "studied" and "color" for "colour".
    for (auto w : prose_words)
        if (w != "studied" && w != "measuring" && w != "quickly" && w != "organisation" && w != "colour" &&
            w != "theatre" && w != "well-known" && w != "sunflower" && w != "cells")
            add(std::string(w));
    for (std::string_view w : {"study", "measure", "quick", "organization", "color", "theater", "well", "known",
                               "sun", "flower", "cell", "students", "newton", "chapter", "marie", "london",
                               "every", "light", "science", "percent", "times", "ten", "power", "squared"})
        add(std::string(w));
    // "a" is already there from the prose words, and `add` ignores it the second time.
    for (char c = 'a'; c <= 'z'; ++c) add(std::string(1, c));
    // A separate generator, so the lexicon does not depend on how many draws the text took.
    Lcg rng;
    // A repeated pseudo-word does not raise the count, so this loops until the total is exact. One
    // syllable allows 24 * 10 * 12 = 2,880 combinations of parts; up to four syllables give far
    // more than are needed.
    while (words.size() < lexicon_entries) {
        std::string w;
        std::size_t syllables = 1 + rng.below(4);
        for (std::size_t i = 0; i < syllables; ++i) {
            w += rng.pick(onsets);
            w += rng.pick(vowels);
            w += rng.pick(codas);
        }
        add(std::move(w));
    }
    std::string lexicon;
    // An estimate of 36 bytes a line; a low guess costs only a reallocation.
    lexicon.reserve(words.size() * 36);
    for (const auto& w : words) {
        std::string phonemes = tts::detail::letter_to_sound(w);
        // A word without letter-to-sound output still gets one phoneme, so no line ends with an
        // empty pronunciation.
        if (phonemes.empty()) phonemes = "ə";
        lexicon += w;
        lexicon += " ˈ ";
        lexicon += phonemes;
        lexicon += '\n';
    }
    return lexicon;
}

// Generated once and kept, so the front end and espeak-ng read the same bytes.
const std::string& bench_text() {
    static const std::string text = generate_text(text_bytes);
    return text;
}

const std::string& lexicon_text() {
    static const std::string text = generate_lexicon();
    return text;
}

// The source text is a static completed during this one's initialisation, so it is destroyed later
// and outlives the parsed lexicon.
const tts::PronunciationLexicon& lexicon() {
    static const tts::PronunciationLexicon parsed = tts::parse_lexicon(lexicon_text());
    return parsed;
}

// The text and lexicon are fetched before the loop, so building them is not timed. Each iteration
// takes the full text through splitting, notation rewriting and phonemizing, in that order.
void BM_NormalizeAndPhonemize(benchmark::State& state) {
    const std::string& text = bench_text();
    const auto& lex = lexicon();
    std::size_t phoneme_bytes = 0;
    for (auto _ : state) {
        // Reset on every pass, so the counter shows the output of one pass however many iterations
        // run.
        phoneme_bytes = 0;
        for (const std::string& sentence : tts::split_sentences(text)) {
            std::string phonemes = tts::phonemize_english(lex, tts::normalize_speech_notation(sentence));
            phoneme_bytes += phonemes.size();
            benchmark::DoNotOptimize(phonemes);
        }
    }
    // Makes the library report `bytes_per_second`, the counter `RatioReporter` collects.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["phoneme_bytes"] = static_cast<double>(phoneme_bytes);
}
// Wall time, because espeak-ng works in a child process whose CPU time is not counted as this
// one's; both sides of the ratio need the same clock.
BENCHMARK(BM_NormalizeAndPhonemize)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each iteration starts a new process, so the measured time includes espeak-ng's start-up and
// loading as well as its phonemizing.
void BM_EspeakNg(benchmark::State& state) {
    const std::string& text = bench_text();
    // The process id keeps benchmark runs going on at the same time from sharing a file.
    std::filesystem::path file = std::filesystem::temp_directory_path() /
                                 ("brindlemoor-bench-" + std::to_string(::getpid()) + ".txt");
    // The temporary stream is flushed and closed here, before a child reads the file.
    std::ofstream(file, std::ios::binary) << text;
    std::string path = file.string();
    // The array borrows the characters of `path`, which must stay unchanged until the last spawn;
    // the null ends the argument list.
    std::array<const char*, 7> argv = {"espeak-ng", "-q", "-x", "--ipa", "-f", path.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Discards the phonemes, so terminal output neither slows the child nor breaks up the results
    // table.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        pid_t pid = 0;
        // A failure leaves only the loop, so the clean-up below it still runs.
        if (posix_spawnp(&pid, "espeak-ng", &actions, nullptr, const_cast<char* const*>(argv.data()), environ) != 0) {
            state.SkipWithError("espeak-ng could not be started");
            break;
        }
        int status = 0;
        // Holds the iteration open until the child ends, so its whole run is timed, and reaps it.
        waitpid(pid, &status, 0);
        // A successful spawn does not prove the program ran: a failed exec may show up only as
        // exit status 127.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("espeak-ng failed");
            break;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    std::filesystem::remove(file);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// The fixed count limits the slow child runs to three. It also becomes part of the benchmark's
// name, which `Finalize` looks up.
BENCHMARK(BM_EspeakNg)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ParseLexicon(benchmark::State& state) {
    const std::string& text = lexicon_text();
    for (auto _ : state) benchmark::DoNotOptimize(tts::parse_lexicon(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    // The entry count comes from the shared lexicon after the loop, so it adds nothing to the
    // timed parsing.
    state.counters["entries"] = static_cast<double>(lexicon().words.size());
}
BENCHMARK(BM_ParseLexicon)->Unit(benchmark::kMillisecond);

// Prints the front end's throughput as a multiple of espeak-ng's after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Results arrive in groups as benchmarks finish, so throughputs are kept by name until
    // `Finalize`. A later run of the same name replaces the earlier value.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end()) m_throughput[run.benchmark_name()] = it->second;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // These names must match the registrations above, including the suffixes added by
        // `UseRealTime` and `Iterations`. If either changes, the lookup fails and the ratio line
        // disappears without an error.
        auto ours = m_throughput.find("BM_NormalizeAndPhonemize/real_time");
        auto espeak = m_throughput.find("BM_EspeakNg/iterations:3/real_time");
        // The ratio needs both results, so a filter that leaves out one benchmark also leaves out
        // this line. Throughputs of 20 and 2 MB/s would print 10.0x.
        if (ours != m_throughput.end() && espeak != m_throughput.end() && espeak->second > 0)
            std::printf("front end throughput = %.1fx espeak-ng (goal: at least 5x)\n", ours->second / espeak->second);
    }

private:
    std::map<std::string, double> m_throughput;
};

}  // namespace

// Written out instead of using the library's main macro, because the custom reporter must be
// passed to the run.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // `Initialize` has removed the flags it knows, so whatever remains is a mistake and ends the
    // program with status 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Also builds the text, the lexicon and its parsed form before any benchmark starts, even when
    // a filter selects none that need them.
    std::printf("text: %zu bytes; lexicon: %zu bytes, %zu entries\n", bench_text().size(), lexicon_text().size(),
                lexicon().words.size());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
