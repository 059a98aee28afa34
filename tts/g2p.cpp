// The multilingual pronunciation data (gzip JSON) and the pronunciation model session.
#include <zlib.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "tts/engine.h"
#include "tts/onnx_runtime.h"

namespace tts {

using base::Result;
using base::fail;

namespace {

// Unpacks the compressed pronunciation data into a G2pModel and can attach an ONNX session to it.
// parse_g2p_data inflates the bytes, checks and parses the JSON, then fills the two vocabularies
// and the maps for each language; load_g2p_model calls it first and adds the session last. The
// order of this array is the index into G2pModel::languages, both when parsing fills it and when
// language() looks up a code, so a new code needs a slot there too.
constexpr std::string_view g2p_languages[] = {"hi", "fr", "es"};

Result<std::string> gunzip(std::string_view compressed) {
    z_stream zs{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
    // format.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return fail("Could not start the gzip decompressor");
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    zs.avail_in = static_cast<uInt>(compressed.size());
    std::string out;
    std::vector<char> buffer(32 * 1024);
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        zs.next_out = reinterpret_cast<Bytef*>(buffer.data());
        zs.avail_out = static_cast<uInt>(buffer.size());
        // Each pass empties up to 32 KiB into the buffer. Truncated or empty input ends here too:
        // with no input left inflate makes no progress and returns Z_BUF_ERROR, which becomes the
        // "unexpected end" message.
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            std::string why = zs.msg ? zs.msg : (rc == Z_BUF_ERROR ? "unexpected end of the gzip stream" : "corrupt gzip stream");
            inflateEnd(&zs);
            return fail("gzip: " + why);
        }
        out.append(buffer.data(), buffer.size() - zs.avail_out);
    }
    inflateEnd(&zs);
    return out;
}

// Walks the keys down from the root and copies the string members found there. A missing step
// gives an empty map, not an error, so a language may lack a section; members that are not strings
// are skipped.
PhonemeMap string_members(const nlohmann::json& doc, std::initializer_list<std::string_view> path) {
    const nlohmann::json* node = &doc;
    for (std::string_view key : path) {
        if (!node->is_object()) return {};
        auto it = node->find(key);
        if (it == node->end()) return {};
        node = &*it;
    }
    PhonemeMap map;
    if (!node->is_object()) return map;
    map.reserve(node->size());
    for (const auto& [key, value] : node->items())
        if (value.is_string()) map.emplace(key, value.get<std::string>());
    return map;
}

// The pointer returned points into doc and is valid only while doc lives unchanged.
const nlohmann::json* vocab_array(const nlohmann::json& doc, std::string_view which) {
    if (!doc.is_object()) return nullptr;
    auto vocab = doc.find("vocab");
    if (vocab == doc.end() || !vocab->is_object()) return nullptr;
    auto it = vocab->find(which);
    return it != vocab->end() && it->is_array() ? &*it : nullptr;
}

class OnnxPronunciationModel final : public PronunciationModel {
public:
    explicit OnnxPronunciationModel(ort::Session session) : m_session(std::move(session)) {}

    Result<std::vector<std::int64_t>> run(std::span<const std::int64_t> chars) override {
        // One sequence per run needs no padding, so the mask is all zeros, with one entry per id
        // to match the shape {1, n}.
        const std::vector<std::uint8_t> pad(chars.size(), 0);
        const auto n = static_cast<std::int64_t>(chars.size());
        const std::vector<ort::TensorInput> inputs{ort::int64_tensor("chars", chars, {1, n}),
                                                   ort::bool_tensor("pad", pad, {1, n})};
        const char* outputs[] = {"best"};
        auto result = TRY(m_session.run(inputs, outputs));
        if (result[0].type != ort::ElementType::Int64)
            return fail("The pronunciation model's output is not a 64-bit integer tensor");
        return std::move(result[0].ints);
    }

private:
    ort::Session m_session;  // run under G2pSession::mutex
};

}  // namespace

const G2pLanguage* G2pModel::language(std::string_view code) const {
    for (std::size_t i = 0; i < std::size(g2p_languages); ++i)
        if (g2p_languages[i] == code) return &languages[i];
    return nullptr;
}

Result<G2pModel> parse_g2p_data(std::string_view gzip_json) {
    std::string text = TRY(gunzip(gzip_json));
    if (!base::text::is_valid_utf8(text)) return fail("The pronunciation data is not valid UTF-8");
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
    // The parsed document holds its own copies, so the raw text is released before the maps are
    // built, which lowers peak memory.
    text.clear();
    text.shrink_to_fit();

    const nlohmann::json* in = vocab_array(doc, "in");
    if (!in) return fail("Missing G2P input vocabulary");
    const nlohmann::json* out = vocab_array(doc, "out");
    if (!out) return fail("Missing G2P output vocabulary");

    G2pModel model;
    model.input_vocab.reserve(in->size());
    for (std::size_t i = 0; i < in->size(); ++i) {
        const auto& symbol = (*in)[i];
        // The position in the array is the id sent to the model. If a symbol occurs twice, the
        // later position wins.
        model.input_vocab.insert_or_assign(symbol.is_string() ? symbol.get<std::string>() : std::string(),
                                           static_cast<std::int64_t>(i));
    }
    model.output_vocab.reserve(out->size());
    // An entry that is not a string still takes a slot, as an empty string, because skipping it
    // would shift the ids after it.
    for (const auto& symbol : *out) model.output_vocab.push_back(symbol.is_string() ? symbol.get<std::string>() : "");
    for (std::size_t i = 0; i < std::size(g2p_languages); ++i) {
        G2pLanguage& lang = model.languages[i];
        lang.numbers = string_members(doc, {"numbers", g2p_languages[i]});
        lang.words = string_members(doc, {"lexicon", g2p_languages[i], "w"});
        lang.contexts = string_members(doc, {"lexicon", g2p_languages[i], "c"});
    }
    // The session is still null here. Lexicon words and numbers work without it, but a word that
    // needs the model fails until a session is set.
    return model;
}

Result<G2pModel> load_g2p_model(const std::filesystem::path& ort_library, std::string_view gzip_json,
                                std::span<const std::uint8_t> onnx_bytes) {
    G2pModel model = TRY(parse_g2p_data(gzip_json));
    const ort::Runtime* runtime = TRY(ort::Runtime::load(ort_library));
    auto options = TRY(ort::SessionOptions::create(*runtime));
    TRY(options.set_intra_op_threads(1));
    auto session = TRY(ort::Session::open_bytes(options, onnx_bytes));
    model.session = std::make_unique<G2pSession>();
    model.session->model = std::make_unique<OnnxPronunciationModel>(std::move(session));
    return model;
}

}  // namespace tts
