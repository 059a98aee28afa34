// stand_in_key_points.h: lesson key points for tests of `lesson_key_points` until the narration
// layer makes them. It follows that layer's rules in a reduced form: the range check ("Invalid
// lesson range"), the cache "lesson_key_points_v1_{book}_{first}_{last}_{language}", the pages as
// "[Page N]\n…" (blank and "[no text]" pages left out, 24000 characters at most), one request to the
// context's model client asking for a JSON array of 3 to 6 strings, and up to six trimmed points
// from the reply's array. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "runtime/narration/context.h"
#include "store/store.h"

namespace app {

base::Result<std::vector<std::string>> stand_in_lesson_key_points(narration::NarrationContext& context,
                                                                  store::LibraryDb& db, std::int64_t book_id,
                                                                  std::int64_t first_page, std::int64_t last_page);

}  // namespace app
