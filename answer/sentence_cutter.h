// sentence_cutter.h: turns a streamed tutor answer into speakable sentences. One cutter per answer,
// used by one thread; no locks, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace answer {

struct SentenceCutter {
    std::optional<std::uint64_t> word_limit;
    std::uint64_t first_min_words = 3;
    std::uint64_t first_max_words = 6;
    std::uint64_t later_min_words = 8;
    std::uint64_t later_max_words = 22;
    std::string pending;
    std::uint64_t sentences_cut = 0;
    std::uint64_t words_cut = 0;
    bool started = false;
    bool stopped = false;  // the word limit cut the answer short
};

// The sentences that became complete with this delta, in order.
std::vector<std::string> push_answer_text(SentenceCutter& cutter, std::string_view delta);
// The remaining sentences, the unfinished tail last; called once when the stream ends.
std::vector<std::string> flush_answer_text(SentenceCutter& cutter);
std::vector<std::string> cut_ready_sentences(SentenceCutter& cutter, bool final);
// Drops conversational openers ("Sure,", "Great question!") and capitalises what is left.
std::string strip_leading_fillers(std::string_view text);

}  // namespace answer
