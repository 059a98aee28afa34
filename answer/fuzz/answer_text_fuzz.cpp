// Fuzzes the readers of the learner's and the tutor's words: the sentence cutter fed a streamed
// answer in the pieces the first byte chooses, and the spoken-request readers on the same text.
// The cutter hands on trimmed, non-empty sentences, loses nothing after its first sentence but white
// space, and keeps to its word limit; the request readers read an utterance as they read its
// normalised form, and normalising twice changes nothing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "answer/requests.h"
#include "answer/sentence_cutter.h"
#include "base/text.h"
#include "testsupport/fuzz_check.h"
#include "testsupport/fuzz_pieces.h"

namespace {

using testsupport::check;

// The bytes of the text's characters other than white space.
std::string without_white_space(std::string_view text) {
    std::string out;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        if (!base::text::is_white_space(base::text::next_scalar(text, pos))) out.append(text.substr(start, pos - start));
    }
    return out;
}

std::vector<std::string> cut_answer(answer::SentenceCutter& cutter, const testsupport::PiecedInput& input) {
    std::vector<std::string> sentences;
    for (std::string_view piece : input.pieces)
        for (std::string& sentence : answer::push_answer_text(cutter, piece)) sentences.push_back(std::move(sentence));
    for (std::string& sentence : answer::flush_answer_text(cutter)) sentences.push_back(std::move(sentence));
    for (const std::string& sentence : sentences) check(!sentence.empty() && base::text::trim(sentence) == sentence);
    return sentences;
}

void check_cutter(const testsupport::PiecedInput& input, std::uint64_t limit) {
    // Without a limit only the openers and the first letter's case may change, all in the first sentence.
    answer::SentenceCutter unlimited;
    const std::vector<std::string> sentences = cut_answer(unlimited, input);
    std::string later;
    for (std::size_t i = 1; i < sentences.size(); ++i) later += without_white_space(sentences[i]);
    check(without_white_space(input.whole).ends_with(later));

    // With one, every counted sentence after the first fits in it; the uncounted tail is spoken whatever.
    answer::SentenceCutter limited{.word_limit = limit};
    const std::vector<std::string> cut = cut_answer(limited, input);
    check(limited.sentences_cut <= 1 || limited.words_cut <= limit);
    std::uint64_t words = 0;
    for (std::size_t i = 0; i < limited.sentences_cut && i < cut.size(); ++i)
        words += base::text::split_whitespace(cut[i]).size();
    check(words == limited.words_cut);
}

void check_requests(std::string_view utterance) {
    const std::string normalised = answer::normalize_utterance(utterance);
    check(answer::normalize_utterance(normalised) == normalised);
    check(answer::classify_spoken_request(normalised) == answer::classify_spoken_request(utterance));
    check(answer::parse_seek_request(normalised) == answer::parse_seek_request(utterance));

    (void)answer::is_blank(utterance);
    (void)answer::is_decline(utterance);
    (void)answer::is_note_request(utterance);
    (void)answer::is_affirmation(utterance);
    (void)answer::reference_diagram_topic(utterance);
    (void)answer::spoken_words(utterance);
    const std::string lowered = base::text::to_lower(utterance);
    (void)answer::wants_diagram(lowered);
    for (const std::string& keyword : answer::question_keywords(lowered)) check(base::text::char_count(keyword) >= 3);
    for (const std::string& word : answer::spelled_letters(utterance)) check(word.size() >= 3 && word.size() <= 24);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const testsupport::PiecedInput input = testsupport::cut_into_pieces(data, size);
    check_cutter(input, size == 0 ? 1 : data[0] % 40 + 1);
    check_requests(input.whole);
    return 0;
}
