// sentences.h: the period test behind split_sentences, exposed for its tests.
#pragma once

#include <string_view>

namespace tts::detail {

// `word` is the last white-space-separated word up to and including the period; `following` is at
// most the next 12 characters of the text. True when the period ends the sentence.
bool is_sentence_end(std::string_view word, std::string_view following);

}  // namespace tts::detail
