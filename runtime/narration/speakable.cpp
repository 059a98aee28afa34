#include "runtime/narration/speakable.h"

#include <algorithm>
#include <cassert>
#include <iterator>

#include "base/text.h"
#include "runtime/narration/teaching.h"
#include "tts/text_front_end.h"

namespace narration {
namespace {

constexpr std::string_view diagram_marker = "@@DIAGRAM";
// The longer marker, less one: a marker not yet whole starts no earlier than this before the end.
constexpr std::size_t marker_reach = TEACHING_NOTES_MARKER.size() - 1;
// The sentence splitter looks this many characters past a full stop.
constexpr std::size_t splitter_lookahead = 12;

// The end of the bytes whose reading can no longer change: a character cut short by the end of the
// text reads as U+FFFD now and as itself once the rest of it arrives.
std::size_t settled_bytes(std::string_view text) {
    const std::size_t n = text.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        const auto byte = static_cast<unsigned char>(text[n - back]);
        if (byte < 0x80) return n;
        if (byte < 0xC0) continue;
        const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
        return length > back ? n - back : n;
    }
    return n;
}

// Whether the splitter's verdict on the end mark just before `end` is final: it reads the next
// character and the first non-blank one among the next twelve, so a non-blank character, or twelve
// characters, that can no longer change settle it.
bool verdict_is_final(std::string_view text, std::size_t end, std::size_t limit) {
    std::size_t pos = end;
    for (std::size_t read = 0; read < splitter_lookahead; ++read) {
        if (pos >= limit) return false;
        const char32_t c = base::text::next_scalar(text, pos);
        if (pos > limit) return false;
        if (!base::text::is_white_space(c)) return true;
    }
    return true;
}

// Where the white space that starts at `from` ends.
std::size_t after_white_space(std::string_view text, std::size_t from) {
    const std::string_view rest = text.substr(from);
    return from + (rest.size() - base::text::trim_start(rest).size());
}

}  // namespace

const std::string& SpeakableSentences::at(std::size_t index) const {
    assert(index < count());
    return index < m_settled.size() ? m_settled[index] : m_tail[index - m_settled.size()];
}

void SpeakableSentences::update(std::string_view script) {
    assert(script.size() >= m_seen);
    if (!m_marker_found) {
        // No whole marker lies in the earlier text, so one can only begin near its end; the tails
        // teaching_notes_safe_len holds back lie inside that window too.
        const std::size_t window = m_seen > marker_reach ? m_seen - marker_reach : 0;
        m_speakable = window + teaching_notes_safe_len(script.substr(window));
        const std::string_view rest = script.substr(m_speakable);
        m_marker_found = rest.starts_with(diagram_marker) || rest.starts_with(TEACHING_NOTES_MARKER);
    }
    m_seen = script.size();
    if (m_speakable == m_split_length) return;
    m_split_length = m_speakable;

    const std::string_view prefix = script.substr(0, m_speakable);
    m_tail = tts::split_sentences(prefix.substr(m_settled_end));

    // Move every sentence whose end the splitter can no longer change out of the part split again.
    const std::size_t limit = settled_bytes(prefix);
    // The splitter drops only white space around sentences, so each begins after the white space
    // that follows the one before. Searching for a sentence's text instead could match bytes inside a
    // character (a stray continuation byte after U+2008).
    std::size_t settled = 0;
    std::size_t next = after_white_space(prefix, m_settled_end);
    while (settled + 1 < m_tail.size()) {
        const std::size_t end = next + m_tail[settled].size();
        if (!verdict_is_final(prefix, end, limit)) break;
        next = after_white_space(prefix, end);
        ++settled;
    }
    if (settled == 0) return;
    m_settled.insert(m_settled.end(), std::make_move_iterator(m_tail.begin()),
                     std::make_move_iterator(m_tail.begin() + static_cast<std::ptrdiff_t>(settled)));
    m_tail.erase(m_tail.begin(), m_tail.begin() + static_cast<std::ptrdiff_t>(settled));
    m_settled_end = next;
}

}  // namespace narration
