// Fuzzes the splitting of a lesson script as it streams in: the script grows by the pieces the first
// byte chooses, and after every update the speakable sentences equal the sentence split of the whole
// speakable prefix. The prefix never shrinks, never holds a marker, and ends at the end of the text
// or just before an "@"; the teaching-notes split of the finished script speaks what that prefix
// held, at most trailing white space less, and keeps at most five lines of notes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/text.h"
#include "runtime/narration/speakable.h"
#include "runtime/narration/teaching.h"
#include "testsupport/fuzz_check.h"
#include "testsupport/fuzz_pieces.h"
#include "tts/text_front_end.h"

namespace {

using testsupport::check;

constexpr std::string_view diagram_marker = "@@DIAGRAM";

bool has_marker(std::string_view text) {
    return text.find(diagram_marker) != std::string_view::npos ||
           text.find(narration::TEACHING_NOTES_MARKER) != std::string_view::npos;
}

void check_finished(std::string_view script) {
    const std::string_view speakable = script.substr(0, narration::teaching_notes_safe_len(script));
    const narration::TeachingSplit split = narration::split_teaching_notes(script);
    if (has_marker(script)) {
        check(speakable.starts_with(split.spoken));
        check(base::text::trim(speakable.substr(split.spoken.size())).empty());
    } else {
        check(split.spoken == script && !split.notes);
    }
    if (split.notes) check(base::text::split_lines(*split.notes).size() <= 5);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const testsupport::PiecedInput input = testsupport::cut_into_pieces(data, size);
    narration::SpeakableSentences sentences;
    std::size_t speakable = 0;
    for (std::size_t i = 0, end = 0; i < input.pieces.size(); ++i) {
        end += input.pieces[i].size();
        const std::string_view script = input.whole.substr(0, end);
        sentences.update(script);

        const std::size_t length = narration::teaching_notes_safe_len(script);
        check(sentences.speakable_length() == length);
        check(length >= speakable && (length == script.size() || script[length] == '@'));
        check(!has_marker(script.substr(0, length)));
        speakable = length;

        const std::vector<std::string> expected = tts::split_sentences(script.substr(0, length));
        check(sentences.count() == expected.size());
        for (std::size_t s = 0; s < expected.size(); ++s) check(sentences.at(s) == expected[s]);
    }
    check_finished(input.whole);
    return 0;
}
