// ui_event_reader.h: reads a runtime event from its JSON form, for the test controls that queue one.
// Test builds only.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "app/records/records.h"

namespace app::testing {

// The event `value` writes (the form runtime_tick answers), or none when it is not one: the bare
// text "QuizListening", or an object with one known kind whose fields have their types and
// include no other key. Optional fields may be left out.
std::optional<UiEvent> read_ui_event(const nlohmann::json& value);

}  // namespace app::testing
