// recovery.h: recovering page text that cannot be narrated as it stands. A garbled page of a PDF book
// is recognised with the offline OCR (with the Hindi hint on pages set in a legacy Hindi font); a
// script made from a page before its text was recognised is dropped once; and a page that still
// reads poorly starts the runtime's one background recognition thread.
//
// Blocking calls on the caller's thread and connection, except maybe_start_page_recognition, which
// may start the detached recognition thread (at most one per context at a time). Page text that
// another writer may change at the same time is written by compare-and-set: whichever writer comes
// first keeps its text, and the other takes the row as it then stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "runtime/narration/context.h"
#include "runtime/narration/modes.h"
#include "store/store.h"

namespace narration {

// Letters are ASCII letters and digits, and the Unicode alphabetic (from U+00AA) and numeric (from
// U+00B2) characters.
std::size_t count_letters(std::string_view text);

// "Could not recognize text on page {ordinal}", with the recognition error as its cause.
base::Error recognize_page_error(const base::Error& cause, std::int64_t ordinal);
template <class T>
base::Result<T> context_recognize_page(base::Result<T> result, std::int64_t ordinal) {
    if (!result) return recognize_page_error(result.error(), ordinal);
    return result;
}

// When the page's text is garbled: recognises the page from the book's PDF, stores the text, marks
// the page ("vision_ocr_updated_v1_{page id}") and updates `page`. A page that reads normally is left
// alone without any OCR. A book without its PDF, or a recognition that gives no usable text, fails
// with "Page {n} has unreadable text and could not be recognized. …", and a legacy-font page whose
// recognition holds no Devanagari with "Could not recognize Hindi text on page {n}. …".
base::Result<void> recognize_hindi_page(store::LibraryDb& db, std::int64_t book_id, store::BookPage& page);

// Drops the cached script of `script_page_id` in the mode when a page that feeds it received
// recognised text since; each such recognition drops it once ("vision_ocr_applied_v1_…").
base::Result<void> drop_scripts_after_recognition(store::LibraryDb& db, std::int64_t script_page_id,
                                                  NarrationMode mode, std::span<const store::BookPage> pages);

// What the background recognition thread is given.
struct PageRecognitionJob {
    std::string current_text;
    std::filesystem::path source_path;  // the book's PDF
    std::filesystem::path library_path;  // the thread opens its own connection
    std::string marker_key;              // "vision_ocr_v1_page_{page id}"
    SharedFlag busy;                     // set by the starter; the thread clears it when it ends
    std::int64_t page_id = 0;
    std::int64_t page_number = 0;  // 1-based
    std::size_t word_count = 0;    // of current_text
    std::int64_t book_id = 0;
};

// When the page's text still reads poorly (under 8 words, suspicious characters, garbled, or too few
// letters for its length) and it was never tried: starts the background recognition of the page
// from the book's PDF, unless one runs already. Reports nothing; every failure means no thread.
void maybe_start_page_recognition(NarrationContext& context, store::LibraryDb& db, std::int64_t book_id,
                                  const store::BookPage& page);

// The body of the background recognition thread. Writes better text only while the page still holds
// the job's text, marks the page as tried, rebuilds the outline when the new text gives more
// sections, and clears the busy flag on every path. Failures go to standard error only.
void background_page_recognition_task(PageRecognitionJob job) noexcept;

}  // namespace narration
