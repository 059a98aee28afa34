// speakable.h: the sentences of a lesson script that is still arriving, as far as they may be
// spoken: the speakable prefix (teaching_notes_safe_len) cut by tts::split_sentences.
//
// Every update answers exactly what splitting the whole speakable prefix answers, but splits again
// only the text after the last sentence whose end can no longer move, so a 6000-token script fed
// a few bytes at a time costs a few sentences per update instead of the whole script.
//
// Threads: one object per stream, used by one thread at a time; no shared state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace narration {

class SpeakableSentences {
public:
    // `script` is the whole reply so far; each call's script must begin with the previous call's.
    void update(std::string_view script);

    // teaching_notes_safe_len of the last script.
    std::size_t speakable_length() const { return m_speakable; }
    // Sentences of the speakable prefix, the last (perhaps unfinished) one included.
    std::size_t count() const { return m_settled.size() + m_tail.size(); }
    const std::string& at(std::size_t index) const;

private:
    std::size_t m_seen = 0;        // bytes of the script at the last update
    std::size_t m_speakable = 0;   // the speakable prefix of that script
    bool m_marker_found = false;   // a whole marker ends the speakable prefix for good
    std::size_t m_split_length = static_cast<std::size_t>(-1);  // the prefix the split below is of
    std::vector<std::string> m_settled;  // sentences no later text can change
    std::size_t m_settled_end = 0;       // where the sentence after them begins
    std::vector<std::string> m_tail;     // the split of the prefix from m_settled_end on
};

}  // namespace narration
