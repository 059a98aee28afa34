// rules.h: the kind rules the normaliser hands an input object to.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "runtime/diagram/diagram.h"

namespace diagram::detail {

enum class RuleOutcome { Accepted, Rejected, Replaced };

// Reads `input` and adds the kind's keys to `out`, which already holds "type" and perhaps "anchor"
// and "title". On Replaced, `out` is the finished replacement object; it still has the size check.
RuleOutcome apply_kind_rule(DiagramKind kind, const Json& input, Json& out);

}  // namespace diagram::detail
