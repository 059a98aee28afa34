// Fuzzes the speech text front end with the program's own speech data: sentence and phrase splits,
// the notation rewrite, numbers and symbols, the English phonemizer and the Hindi, French and Spanish
// readings. The pronunciation model is replaced by one that echoes its input ids, so every word the
// lexicons lack still takes the model's path. Valid UTF-8 in gives valid UTF-8 out.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/text.h"
#include "testsupport/fuzz_check.h"
#include "tts/detail/numbers.h"
#include "tts/embedded_data.h"
#include "tts/tts.h"

namespace {

using testsupport::check;

class EchoModel final : public tts::PronunciationModel {
public:
    base::Result<std::vector<std::int64_t>> run(std::span<const std::int64_t> chars) override {
        std::vector<std::int64_t> out;
        for (std::int64_t c : chars) out.insert(out.end(), {c, 0, c});
        return out;
    }
};

struct SpeechData {
    tts::PronunciationLexicon lexicon = tts::parse_lexicon(tts::us_lexicon_text());
    tts::G2pModel g2p;

    SpeechData() {
        const auto gzip = tts::pronunciation_data_gzip();
        auto parsed = tts::parse_g2p_data(std::string_view(reinterpret_cast<const char*>(gzip.data()), gzip.size()));
        check(parsed.has_value());
        g2p = std::move(*parsed);
        g2p.session = std::make_unique<tts::G2pSession>();
        g2p.session->model = std::make_unique<EchoModel>();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const SpeechData speech;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const bool valid = base::text::is_valid_utf8(text);
    auto readable = [&](std::string_view out) { check(!valid || base::text::is_valid_utf8(out)); };

    for (const std::string& sentence : tts::split_sentences(text)) {
        readable(sentence);
        for (const std::string& phrase : tts::split_phrases(sentence, 3, 8)) readable(phrase);
    }
    (void)tts::needs_speech_notation(text);
    const std::string spoken = tts::normalize_speech_notation(text);
    readable(spoken);
    readable(tts::detail::expand_numbers_and_symbols(text));
    readable(tts::phonemize_english(speech.lexicon, spoken));
    for (const char* language : {"hi", "fr", "es"}) {
        auto phonemes = tts::phonemize_multilingual(speech.g2p, text, language);
        check(phonemes.has_value());
        readable(*phonemes);
    }
    return 0;
}
