// narration_port.h: what the import, outline and key-point commands ask of the runtime's narration
// context. The context carries the runtime's language-model client; a command copies the handle
// under the runtime slot and keeps it as long as its work runs, so a stopped or replaced runtime
// never pulls it away. Every operation blocks its caller's thread and works on the connection it is
// given (the caller's own, never the runtime's); any number may run at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "store/store.h"

namespace app {

class NarrationPort {
public:
    virtual ~NarrationPort() = default;

    // Asks the model for the book's chapter and lesson starts while "ai_outline_pending_v1_{id}" is
    // "1"; true when they replaced the book's sections.
    virtual base::Result<bool> infer_outline(store::LibraryDb& db, std::int64_t book_id) = 0;
    // Recognises a garbled page of the book's PDF again (with the Hindi hint on a legacy-font page)
    // and stores the text by compare-and-set; `page` ends as the row now stands. A readable page is
    // left alone and counts as success.
    virtual base::Result<void> recognize_hindi_page(store::LibraryDb& db, std::int64_t book_id,
                                                    store::BookPage& page) = 0;
    // Three to six key points of pages first..last, cached per book, range and narration language.
    // "Invalid lesson range" when first < 1 or last < first.
    virtual base::Result<std::vector<std::string>> generate_lesson_key_points(store::LibraryDb& db,
                                                                              std::int64_t book_id,
                                                                              std::int64_t first_page,
                                                                              std::int64_t last_page) = 0;
};

}  // namespace app
