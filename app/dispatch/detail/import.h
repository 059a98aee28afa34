// import.h: the blocking bodies behind the document import, outline and key-point commands, and the
// two background tasks an import starts. The bodies and tasks open library connections of their own
// from the library path, except the import body, which works on the runtime's connection under its
// lock in two short sections.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/dispatch/dispatch.h"
#include "ingest/bundled_ocr.h"
#include "runtime/narration/context.h"

namespace app::detail {

struct ImportOutcome {
    std::int64_t book_id = 0;
    bool outline_pending = false;               // a model-made outline is still wanted
    std::optional<std::filesystem::path> pdf_path;  // for a PDF: the file background recognition reads
};

// Registers the document at `source` in the library (or reuses the book with the same content) and
// keeps a verified private copy "downloaded_sources/{sha256}.{ext}" beside the library file
// `db_path`. The source is read only when it is a regular file, and hashed and copied as a stream.
// When the copy cannot take its name once the book is registered, a book the import added is taken
// back, and one that was there before keeps the copy for settle_private_copies; the error says which.
base::Result<ImportOutcome> import_document_file(const std::filesystem::path& source,
                                                 const std::filesystem::path& db_path, const SharedLibrary& library);

// Settles what killed imports and restores left in the private copies' folder `folder`. A temporary
// copy whose writer has ended is moved into place when a book already names it (the import was killed
// after registering the book, before the rename, or the rename failed), and removed otherwise. A copy
// whose writer still holds its lock (an import or restore of this process or of another that runs)
// may be being placed and stays, whatever process number its name records; so does every file under
// its final name, which a failed cloud restore keeps for its next try.
void settle_private_copies(const std::filesystem::path& folder, const SharedLibrary& library) noexcept;

// Recognises the book's unreadable and image pages one by one, reporting "book:ocr-progress",
// "book:ocr-ready" and "outline:ready" through the handle's events. Never throws: a failure ends the
// task with one line in the handle's log.
void recognize_book_in_background(AppHandle& handle, std::filesystem::path db_path, std::filesystem::path pdf_path,
                                  std::shared_ptr<narration::NarrationContext> narration,
                                  std::int64_t book_id) noexcept;
// Asks for the model outline once; "outline:ready" when it replaced the book's sections.
void infer_outline_in_background(AppHandle& handle, std::filesystem::path db_path,
                                 std::shared_ptr<narration::NarrationContext> narration, std::int64_t book_id) noexcept;

// Settles the book's contents once, then marks it "source_outline_v6_{id}"; false only when the
// last replacement changed nothing.
base::Result<bool> refresh_outline_task(AppHandle& handle, const std::filesystem::path& db_path,
                                        narration::NarrationContext& narration, std::int64_t book_id);
base::Result<std::vector<std::string>> lesson_key_points_task(const std::filesystem::path& db_path,
                                                              narration::NarrationContext& narration,
                                                              std::int64_t book_id, std::int64_t start_page,
                                                              std::int64_t end_page);

// The stored form of a page's recognised words: [{"text","left","top","width","height","conf"}, ...],
// each number the shortest that reads back as the same 32-bit float, null when not finite.
std::string ocr_words_json(std::span<const ingest::OcrWord> words);

// An entry of kind exactly "lesson" whose title is shorter than 5 bytes or does not begin "Page ".
bool is_real_lesson(const store::BookSection& section);

}  // namespace app::detail
