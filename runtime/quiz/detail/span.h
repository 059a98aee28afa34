// span.h: where the JSON part of a model reply lies, for the readers that word its failures themselves.
#pragma once

#include <string_view>

namespace quiz::detail {

enum class SpanFault { None, NoOpening, NoClosing, ClosingFirst };

struct JsonSpan {
    SpanFault fault = SpanFault::None;
    std::string_view text;  // from the first opening to the last closing character, when no fault
};

JsonSpan find_json_span(std::string_view reply, char open, char close);

}  // namespace quiz::detail
