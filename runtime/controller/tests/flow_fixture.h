// flow_fixture.h: a runtime whose narration routines really prepare pages: a page's script is
// written to the library and every sentence gets its clip from the stand-in voice, so narration
// plays through the real playback helpers and the manual audio backend.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/controller/tests/runtime_fixture.h"
#include "runtime/narration/modes.h"

namespace controller_test {

// Two sentences a page ("Page N, sentence K."); the recap is "Recap of pages A to B.". Every call is
// recorded in `log` as recording_services does.
live::SharedNarrationServices preparing_services(std::shared_ptr<ServiceLog> log);

// Pages whose text is an ordinary lesson paragraph.
std::vector<std::string> lesson_texts(int count);

// One event as describe() writes it, and a mode as the runtime stores it.
inline std::string event(app::UiEvent e) { return describe({std::move(e)}).front(); }
inline std::uint8_t value(narration::NarrationMode mode) { return static_cast<std::uint8_t>(mode); }

class FlowTest : public RuntimeTest {
protected:
    void SetUp() override {
        services = preparing_services(log);
        start();
    }

    // A script of `sentences` sentences for the page in the mode, and (when `audio`) every clip.
    void prepare_page(std::int64_t book, std::int64_t ordinal, narration::NarrationMode mode, int sentences = 2,
                      bool audio = true);
    // Puts the runtime in the Narrating state on the book, as a finished opening leaves it.
    void narrate(std::int64_t book, narration::NarrationMode mode, std::int64_t page = 1,
                 std::optional<narration::PageRange> range = std::nullopt);
    // Renders and ticks until `done` holds; false after about 20 s.
    bool play_until(const std::function<bool()>& done);
    // The events seen so far, kept across calls to play_until.
    std::vector<std::string> seen;
    bool saw(const std::string& event) const;
    std::vector<std::string> calls() { return log->snapshot(); }
    void clear_calls();
    // The book's reading position in the library.
    std::optional<store::ReadingPosition> stored_position(std::int64_t book);
    // Waits for the threads of an opening; a transition or preparation may still be speaking.
    void settle();

    std::shared_ptr<ServiceLog> log = std::make_shared<ServiceLog>();
};

}  // namespace controller_test
