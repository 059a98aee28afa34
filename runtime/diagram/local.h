// local.h: diagrams built from a page's text alone, without the language model: a structure topic
// with the parts the page names, the built-in topic templates, a cycle or a flowchart from numbered
// steps or an arrow line, a ray diagram, a molecule or an equation. Every function here is pure and
// keeps no state: any thread may call any of them at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/diagram/diagram.h"

namespace diagram {

// Zero to two raw specs, each marked "source": "local", in the input shape the normaliser reads.
// Callers store their compact texts as the page's local diagrams. Never fails.
std::vector<Json> build_local_diagram(std::string_view page_text);

// The text every keyword test runs on: full Unicode lower case, line feeds made spaces, one space
// in front (so " eye" matches at the start of the page but not inside "grey").
std::string local_search_text(std::string_view page_text);

// The hand-written templates whose keywords the search text holds, in test order (zero to five).
std::vector<Json> build_template_diagram(std::string_view search_text);

}  // namespace diagram
