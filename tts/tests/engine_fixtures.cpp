/*
 * Builds the data and doubles that the speech tests run on: a configuration document, a small
 * English lexicon, pronunciation data, a recording voice model and a recording player.
 * make_fake_engine ties most of them together, passing the JSON through gzip and the real parser
 * before it assembles the engine. A test keeps its own pointer to the model's Shared record, sets
 * the run that should fail, throw or cancel before it speaks, and reads the recorded runs
 * afterwards. The model and the player guard their records with a mutex, so calls may come from
 * several threads.
 */
#include "tts/tests/engine_fixtures.h"

#include <zlib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace tts::testing {

std::string voice_model_config() {
    // Binary mode keeps the bytes as they are on disk, which the size check in the tests relies
    // on. A file that cannot be opened gives an empty string here, not an error.
    std::ifstream in(std::string(TTS_FIXTURES) + "/voice_model_config.json", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string english_lexicon_text() {
    return "hello h ə l ˈO\n"
           "world w ˈɜ ɹ l d\n"
           "the ð ə\n"
           "cat k ˈæ t\n"
           "sat s ˈæ t\n"
           "on ˈɑ n\n"
           "mat m ˈæ t\n"
           "good ɡ ˈʊ d\n"
           "we w i\n"
           "learn l ˈɜ ɹ n\n"
           "today t ə d ˈA\n";
}

std::string g2p_data_json() {
    // Input symbols: the eight control symbols, then the characters the fixtures use, then <unk>.
    std::vector<std::string> in{"<pad>", "<s1>", "<s2>", "<hi>", "<fr>", "<es>", "<en-us>", "<en-gb>"};
    // Output symbols line up with the input ids, so the echoing stand-in model "predicts" a letter
    // for each letter; control symbols and context marks decode to nothing.
    std::vector<nlohmann::json> out{"<blank>", "", "", "", "", "", "", ""};
    // Pushing to both tables in one step keeps their ids equal: "a" takes id 8 in each, right
    // after the eight control symbols, "b" takes 9, and so on.
    auto add = [&](const std::string& input, const std::string& output) {
        in.push_back(input);
        out.push_back(output);
    };
    for (char c = 'a'; c <= 'z'; ++c) add(std::string(1, c), std::string(1, c));
    add("é", "e");
    add("è", "ɛ");
    add("ñ", "ɲ");
    add("#", "");
    add("क", "k");
    add("ि", "i");
    add("त", "t");
    add("ा", "aː");
    add("ब", "b");
    // Goes in last, so its id is the table size minus one, which a test relies on.
    in.push_back("<unk>");
    out.push_back("");

    nlohmann::json numbers;
    numbers["hi"] = {{"0", "ʃˈuːnjə"}, {"1", "ˈeːk"},   {"2", "dˈoː"},    {"50", "pətʃˈaːs"}, {"100", "sˈɔː"},
                     {"thousand", "hˈʌɟaːɾ"}, {"lakh", "lˈaːkʰ"}, {"crore", "kəɾˈoːr"}};
    numbers["fr"] = {{"0", "zeʁˈo"},       {"1", "ˈœ̃"},         {"2", "dˈø"},           {"3", "tʁwˈa"},
                     {"50", "sɛ̃kˈɑ̃t"},      {"100", "sˈɑ̃"},       {"thousand", "mˈil"},   {"million", "miljˈɔ̃"},
                     {"millions", "miljˈɔ̃"}, {"milliard", "miljˈaʁ"}, {"milliards", "miljˈaʁ"}};
    // "11" ends in "o" here only so the thousands rule for 111 shows.
    numbers["es"] = {{"0", "θˈeɾo"},   {"1", "ˈuno"},       {"2", "dˈos"},          {"5", "θˈinko"},
                     {"6", "sˈAs"},    {"7", "sjˈete"},     {"11", "ˈonθo"},        {"21", "bejntjˈuno"},
                     {"100", "θjˈen"}, {"100+", "θjˈento"}, {"200", "dosθjˈentos"}, {"500", "kinjˈentos"},
                     {"thousand", "mˈil"}, {"millón", "ˈunmiʝˈon"}, {"millones", "miʝˈones"}, {"un", "ˈun o"}};

    nlohmann::json lexicon;
    // "pour" and "cent" are here because a percent sign is read with them: "50%" becomes fifty,
    // pour, cent. The digit key "2" must lose to the number table, so "ignored" would show up in
    // the output if the lexicon were asked first.
    lexicon["fr"]["w"] = {{"Oui", "wˈi"}, {"de", "də"}, {"chat", "ʃˈa"}, {"le", "lə"}, {"dort", "dˈɔʁ"},
                          {"pour", "pˈuʁ"}, {"cent", "sˈɑ̃"}, {"porte-monnaie", "pɔʁt-mɔnˈɛ"}, {"2", "ignored"}};
    // A context key is the word, the last letter of the word before and the first letter of the
    // word after, split by tabs, with # where there is no neighbour. "le de" therefore finds this
    // entry.
    lexicon["fr"]["c"] = {{"de\te\t#", "dœ"}};
    lexicon["es"]["w"] = {{"de", "de"}, {"con", "kon"}, {"el", "el"}, {"hola", "ˈola"}, {"amigo", "amˈiɣo"},
                          {"por", "poɾ"}, {"ciento", "θjˈento"}, {"numero", 7}};
    lexicon["es"]["c"] = {{"de\tm\tc", "ðe"}};
    lexicon["hi"]["w"] = {{"नमस्ते", "nəmˈəsteː"}, {"दोस्त", "dˈoːst"}, {"है", "hɛː"}, {"मौन", ""},
                          {"आप", "ˈaːp"}, {"कैसे", "kˈɛːseː"}, {"हैं", "hɛ̃ː"}};
    // The parsed model offers no en-us language although the document has one; a test checks this.
    lexicon["en-us"]["w"] = {{"hello", "həlˈO"}};

    nlohmann::json doc;
    doc["vocab"]["in"] = in;
    doc["vocab"]["out"] = out;
    doc["numbers"] = numbers;
    doc["lexicon"] = lexicon;
    return doc.dump();
}

std::string gzip(std::string_view data) {
    z_stream zs{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own
    // wrapper.
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the largest possible output for these settings, so the single Z_FINISH
    // call can complete without an output loop. The spare bytes are cut off afterwards.
    std::string out(deflateBound(&zs, data.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// Records the run before acting on any request, so a run that fails or throws still appears in the
// list. The index is the number of earlier runs, 0 for the first, and the default of -1 matches
// none. A cancel run still returns its samples, so it is up to the caller to notice the flag. With
// the defaults, 5 ids give 50 samples of 1.0.
base::Result<std::vector<float>> RecordingVoiceModel::run(std::span<const std::int64_t> input_ids, float speed,
                                                          std::int64_t voice) {
    std::lock_guard lock(m_shared->mutex);
    const int index = static_cast<int>(m_shared->runs.size());
    m_shared->runs.push_back({{input_ids.begin(), input_ids.end()}, speed, voice});
    if (index == m_shared->throw_on_run) throw std::runtime_error("model crashed");
    if (index == m_shared->fail_on_run) return base::fail("model run failed");
    if (index == m_shared->cancel_on_run && m_shared->cancel) m_shared->cancel->store(true);
    return std::vector<float>(input_ids.size() * m_shared->samples_per_id, m_shared->level);
}

// Accepts whatever it is given, a sample rate of 0 included, and numbers the clips from 1 in call
// order.
std::uint64_t RecordingPlayer::enqueue_clip(std::uint8_t lane, std::vector<float> samples, std::uint32_t sample_rate) {
    std::lock_guard lock(m_mutex);
    m_clips.push_back({lane, std::move(samples), sample_rate});
    return m_next++;
}

// Returns a copy made under the lock, so a test can look through it while other threads go on
// adding clips.
std::vector<Clip> RecordingPlayer::clips() const {
    std::lock_guard lock(m_mutex);
    return m_clips;
}

// Throws when the fixture data or the assembly fails, so callers get a usable engine or an
// exception. Without a pronunciation model the session still exists but holds a null model.
std::shared_ptr<TtsEngine> make_fake_engine(std::shared_ptr<RecordingVoiceModel::Shared> shared,
                                            std::unique_ptr<PronunciationModel> pronunciation) {
    auto g2p = parse_g2p_data(gzip(g2p_data_json()));
    if (!g2p) throw std::runtime_error(g2p.error().render());
    g2p->session = std::make_unique<G2pSession>();
    g2p->session->model = std::move(pronunciation);
    // The model is handed over ready made, hence the placeholder directory. One word list serves
    // as both English lexicons.
    auto engine = make_tts_engine(std::make_unique<RecordingVoiceModel>(std::move(shared)),
                                  new_tts_config("/unused"), voice_model_config(),
                                  parse_lexicon(english_lexicon_text()), parse_lexicon(english_lexicon_text()),
                                  std::move(*g2p));
    if (!engine) throw std::runtime_error(engine.error().render());
    return *engine;
}

}  // namespace tts::testing
