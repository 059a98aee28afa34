// The document import body with its private copy, the background recognition and outline tasks,
// and the outline and key-point bodies.
#include "app/dispatch/detail/import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <future>
#include <set>
#include <system_error>
#include <utility>

#include "app/dispatch/detail/commands.h"
#include "app/dispatch/detail/library_access.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "ingest/ingest.h"
#include "ingest/pdf_checks.h"
#include "ingest/pdf_outline.h"
#include "runtime/narration/outline.h"
#include "runtime/narration/recovery.h"
#include "runtime/narration/summaries.h"

namespace app::detail {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Result;

constexpr std::string_view deleted_book_title = "Deleted book";
constexpr std::size_t legacy_pages_recognised = 3;
constexpr std::size_t image_page_word_limit = 8;   // an image page with fewer words is recognised
constexpr std::size_t contents_refresh_every = 8;  // processed pages

std::string book_key(std::string_view stem, std::int64_t id) { return std::string(stem) + std::to_string(id); }
std::string outline_pending_key(std::int64_t book_id) { return book_key("ai_outline_pending_v1_", book_id); }
std::string source_language_key(std::int64_t book_id) { return book_key("book_source_language_", book_id); }

// One line on the handle's log (standard error outside tests), written whole.
void log_line(std::FILE* log, const std::string& text) noexcept {
    try {
        const std::string line = text + '\n';
        std::fwrite(line.data(), 1, line.size(), log);
        std::fflush(log);
    } catch (...) {
    }
}

// A failure to emit is ignored: the front end may be gone.
void emit(EventSink& events, std::string_view event, std::string payload) noexcept {
    try {
        events.emit(event, std::move(payload));
    } catch (...) {
    }
}

void emit_book(EventSink& events, std::string_view event, std::int64_t book_id) noexcept {
    try {
        emit(events, event, std::to_string(book_id));
    } catch (...) {
    }
}

std::string lower(std::string_view text) { return base::text::to_lower(text); }

// ---- The outside file --------------------------------------------------------------------------

std::string errno_text(int error) { return std::strerror(error); }

// An open outside file, read from its start as often as needed.
class SourceFile {
public:
    explicit SourceFile(int fd) : m_fd(fd) {}
    SourceFile(SourceFile&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    SourceFile& operator=(SourceFile&&) = delete;
    ~SourceFile() {
        if (m_fd >= 0) ::close(m_fd);
    }

    Result<void> rewind() {
        if (::lseek(m_fd, 0, SEEK_SET) < 0) return Error(errno_text(errno));
        return base::ok();
    }
    // Answers 0 at the end.
    Result<std::size_t> read(std::span<char> buffer) {
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer.data(), buffer.size());
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return Error(errno_text(errno));
        }
    }

private:
    int m_fd = -1;
};

// Opens the path (following links) only when it names a regular file. A FIFO, device, socket or
// folder is refused before anything is read, and the open itself never waits (O_NONBLOCK), so no
// outside path can hold a pool thread. The error is the system's text.
Result<SourceFile> open_regular_file(const fs::path& path) {
    constexpr std::string_view not_regular = "the selected item is not a regular file";
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return Error(errno_text(errno));
    if (!S_ISREG(status.st_mode)) return Error(std::string(not_regular));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return Error(errno_text(errno));
    SourceFile file(fd);
    // The path may have been swapped since the stat; what was opened is what counts.
    if (::fstat(fd, &status) != 0) return Error(errno_text(errno));
    if (!S_ISREG(status.st_mode)) return Error(std::string(not_regular));
    return file;
}

Result<std::string> hash_from_start(SourceFile& file) {
    TRY(file.rewind());
    base::Sha256Stream hash;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const std::size_t n = TRY(file.read(buffer));
        if (n == 0) return hash.finish_hex();
        hash.update(std::string_view(buffer.data(), n));
    }
}

// The hash of a regular file at `path`, or none when it cannot be read.
std::optional<std::string> hash_of_file(const fs::path& path) {
    auto file = open_regular_file(path);
    if (!file) return std::nullopt;
    auto hash = hash_from_start(*file);
    if (!hash) return std::nullopt;
    return std::move(*hash);
}

// "Import failed: " and the innermost text, which is the system's own for file errors.
Error import_failed(const Error& error) {
    return Error("Import failed: " + (error.causes.empty() ? error.message : error.causes.back()));
}

// The source path's extension in ASCII lower case; empty when it has none or it is no valid text.
std::string lower_extension(const fs::path& path) {
    const std::string extension = path.extension().string();
    if (extension.size() < 2 || !base::text::is_valid_utf8(extension)) return {};
    return base::text::ascii_lower(std::string_view(extension).substr(1));
}

std::string title_from_file_name(const fs::path& path) {
    const std::string stem = base::text::decode_utf8_lossy(path.stem().string());
    return stem.empty() ? std::string("Document") : stem;
}

// Runs `body` under the runtime's library lock, whose failed mark answers the import's own text.
template <class Body>
auto under_library_lock(const SharedLibrary& library, Body&& body) -> std::invoke_result_t<Body, store::LibraryDb&> {
    if (!library) return base::fail("Import failed: library lock failed");
    auto result = with_library(library, body);
    if (!result && result.error().message == "Library lock failed" && result.error().causes.empty())
        return base::fail("Import failed: library lock failed");
    return result;
}

struct FoundBook {
    std::int64_t id = 0;
    std::string title;
    std::string source_path;
    bool has_text = false;
    bool outline_pending = false;
};

Result<std::optional<FoundBook>> find_same_book(store::LibraryDb& db, const std::string& hash) {
    const std::optional<std::int64_t> id = TRY(own_message(store::find_book_by_source_hash(db, hash)));
    if (!id) return std::nullopt;
    const std::optional<store::BookSummary> book = TRY(own_message(store::get_book_summary(db, *id)));
    if (!book) return std::nullopt;
    FoundBook found{*id, book->title, book->source_path};
    if (auto pages = store::list_book_pages(db, *id))
        found.has_text = std::any_of(pages->begin(), pages->end(),
                                     [](const store::BookPage& p) { return !base::text::trim(p.text).empty(); });
    if (auto pending = store::get_setting(db, outline_pending_key(*id))) found.outline_pending = *pending == "1";
    return found;
}

// Streams the source into a new copy under a temporary name beside `destination`, hashing the bytes
// as they are written, and checks the written file against the hash. The copy keeps its temporary
// name until the book that names it exists, so an import killed at any moment leaves no file that
// looks like a book's copy. The copy stays locked as long as the answer is held, which tells a later
// start that its writer still runs.
struct WrittenCopy {
    fs::path temporary;
    base::WriterLock writing;
};

Result<WrittenCopy> write_private_copy(SourceFile& source, const std::string& hash, const fs::path& destination) {
    if (auto rewound = source.rewind(); !rewound) return import_failed(rewound.error());
    const fs::path temporary = base::atomic_temporary_path(destination);
    base::Sha256Stream streamed;
    base::ByteSource read = [&](std::span<char> buffer) -> Result<std::size_t> {
        const std::size_t n = TRY(source.read(buffer));
        streamed.update(std::string_view(buffer.data(), n));
        return n;
    };
    bool changed = false;
    base::WrittenFileCheck verify = [&](const fs::path& written) -> Result<void> {
        // The source changed since it was hashed, or the copy does not read back as written.
        if (streamed.finish_hex() != hash || hash_of_file(written) != hash) {
            changed = true;
            return base::fail("the document changed while it was being imported");
        }
        return base::ok();
    };
    auto copied = base::write_new_file_from(temporary, read, verify);
    if (copied) return WrittenCopy{temporary, std::move(*copied)};
    std::error_code ignored;
    fs::remove(temporary, ignored);
    if (changed) return Error("Import failed: the document changed while it was being imported.");
    return import_failed(copied.error());
}

bool is_loadable_extension(std::string_view extension) {
    for (std::string_view known : {"pdf", "txt", "text", "md", "markdown"})
        if (extension == known) return true;
    return false;
}

struct PlacedCopy {
    Result<void> outcome;
    std::optional<fs::path> temporary;  // a copy this import wrote, not yet at its final name
    base::WriterLock writing;           // held on that copy while this import may still place it
    bool legacy_font = false;           // a PDF with pages set in a legacy Hindi font

    // Takes back a copy that no book will name.
    void discard() {
        if (temporary) {
            std::error_code ignored;
            fs::remove(*temporary, ignored);
        }
        let_go();
    }
    // The copy is at its final name, or left for the next start to settle.
    void let_go() {
        temporary.reset();
        writing.release();
    }
};

// Verifies the copy already at `destination`, or writes a new one under a temporary name. A PDF's
// fonts are then searched in the verified copy: a legacy Hindi font makes the book's source
// language Hindi.
PlacedCopy place_private_copy(SourceFile& source, const std::string& hash, const fs::path& destination, bool pdf) {
    PlacedCopy placed;
    std::error_code error;
    fs::create_directories(destination.parent_path(), error);
    if (error) {
        placed.outcome = base::fail("Import failed: " + error.message());
        return placed;
    }
    if (fs::exists(fs::symlink_status(destination, error))) {
        auto existing = open_regular_file(destination);
        if (!existing) {
            placed.outcome = import_failed(existing.error());
            return placed;
        }
        auto existing_hash = hash_from_start(*existing);
        if (!existing_hash)
            placed.outcome = import_failed(existing_hash.error());
        else if (*existing_hash != hash)
            placed.outcome = base::fail("Import failed: the local copy of this document is damaged.");
    } else if (auto written = write_private_copy(source, hash, destination)) {
        placed.temporary = std::move(written->temporary);
        placed.writing = std::move(written->writing);
    } else {
        placed.outcome = written.error();
    }
    if (placed.outcome && pdf) {
        auto legacy = ingest::find_legacy_font_pages(placed.temporary.value_or(destination));
        placed.legacy_font = legacy && !legacy->empty();
    }
    return placed;
}

// A temporary copy's name: ".{64 hex digits}.{pid}.{nanoseconds}.tmp", as atomic_temporary_path makes
// it for a copy named by its hash. Answers the hash and the writer's process id.
struct TemporaryCopyName {
    std::string hash;
    pid_t writer = 0;
};

std::optional<TemporaryCopyName> read_temporary_copy_name(std::string_view name) {
    constexpr std::string_view suffix = ".tmp";
    if (!name.starts_with('.') || !name.ends_with(suffix)) return std::nullopt;
    name.remove_prefix(1);
    name.remove_suffix(suffix.size());
    const auto digits = [](std::string_view text) {
        return !text.empty() && text.size() <= 20 &&
               std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const std::size_t first = name.find('.');
    const std::size_t second = first == std::string_view::npos ? first : name.find('.', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const std::string_view hash = name.substr(0, first);
    const std::string_view pid = name.substr(first + 1, second - first - 1);
    const bool hex = hash.size() == 64 && std::all_of(hash.begin(), hash.end(), [](char c) {
                         return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                     });
    if (!hex || !digits(pid) || !digits(name.substr(second + 1)) || pid.size() > 9) return std::nullopt;
    return TemporaryCopyName{std::string(hash), static_cast<pid_t>(std::stol(std::string(pid)))};
}

// The place a book registered with this hash expects its copy, when that book names a copy in
// `folder` that is not there: the import was killed between the book's row and the rename.
Result<std::optional<fs::path>> awaited_copy(store::LibraryDb& db, const fs::path& folder, const std::string& hash) {
    const std::optional<std::int64_t> book = TRY(store::find_book_by_source_hash(db, hash));
    if (!book) return std::nullopt;
    const fs::path expected(TRY(store::get_book_source_path(db, *book)));
    std::error_code error;  // a name that is not there is what is looked for
    if (expected.parent_path() != folder || expected.stem() != hash || fs::exists(fs::symlink_status(expected, error)))
        return std::nullopt;
    return expected;
}

// ---- Background recognition ----------------------------------------------------------------------

std::vector<std::size_t> indexes_or_none(Result<std::vector<std::size_t>> found) {
    if (!found) return {};
    return std::move(*found);
}

std::size_t word_count(std::string_view text) { return base::text::split_whitespace(text).size(); }

bool begins_with_page(const std::string& title) { return lower(title).starts_with("page "); }

// The document-derived outline over the pages as they are now, when it is better than the stored one.
Result<void> refresh_contents(store::LibraryDb& db, EventSink& events, std::int64_t book_id) {
    std::vector<std::string> texts;
    for (store::BookPage& page : TRY(store::list_book_pages(db, book_id)))
        texts.push_back(ingest::is_garbled_text(page.text) ? std::string() : std::move(page.text));
    std::vector<store::BookSection> outline = ingest::infer_outline_from_pages(texts);
    const auto meaningful = std::count_if(outline.begin(), outline.end(), [](const store::BookSection& s) {
        return !begins_with_page(s.title) && !ingest::is_placeholder_title(s.title);
    });
    const std::vector<store::BookSection> current = TRY(store::list_book_sections(db, book_id));
    const bool only_page_titles = std::all_of(current.begin(), current.end(),
                                              [](const store::BookSection& s) { return begins_with_page(s.title); });
    if (meaningful < 2 || !(only_page_titles || outline.size() > current.size())) return base::ok();
    if (TRY(store::replace_book_sections(db, book_id, outline))) emit_book(events, "outline:ready", book_id);
    return base::ok();
}

std::string progress_payload(std::int64_t book_id, std::size_t done, std::size_t total) {
    std::string out;
    base::json::ObjectWriter(out).field("bookId", book_id).field("done", done).field("total", total).end();
    return out;
}

Result<void> recognize_book(AppHandle& handle, const fs::path& db_path, const fs::path& pdf,
                            narration::NarrationContext& narration, std::int64_t book_id) {
    EventSink& events = handle.events;
    bool updated = false;
    {
        store::LibraryDb db = TRY(store::open_library_db(db_path));
        const std::vector<store::BookPage> snapshot = TRY(store::list_book_pages(db, book_id));
        const std::vector<std::size_t> legacy = indexes_or_none(ingest::find_legacy_font_pages(pdf));

        for (std::size_t k = 0; k < std::min(legacy_pages_recognised, legacy.size()); ++k) {
            const auto ordinal = static_cast<std::int64_t>(legacy[k]) + 1;
            std::vector<store::BookPage> pages = TRY(store::list_book_pages_in_range(db, book_id, ordinal, ordinal));
            if (pages.empty() || !ingest::is_garbled_text(pages.front().text)) continue;
            if (!narration::recognize_hindi_page(db, book_id, pages.front())) continue;
            emit_book(events, "book:ocr-ready", book_id);
            updated = true;
        }

        const std::size_t page_count = snapshot.size();
        std::vector<std::size_t> chosen;
        for (std::size_t index : indexes_or_none(ingest::find_image_pages(pdf)))
            if (index < page_count && (word_count(snapshot[index].text) < image_page_word_limit ||
                                       ingest::is_garbled_text(snapshot[index].text)))
                chosen.push_back(index);
        for (std::size_t index = 0; index < page_count; ++index)
            if (ingest::is_garbled_text(snapshot[index].text)) chosen.push_back(index);
        std::sort(chosen.begin(), chosen.end());
        chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
        const std::set<std::size_t> legacy_set(legacy.begin(), legacy.end());
        std::erase_if(chosen, [&](std::size_t index) {
            if (legacy_set.contains(index) || index >= page_count) return true;
            auto marked = store::get_setting(db, book_key("vision_ocr_updated_v1_", snapshot[index].id));
            return marked && *marked == "1";
        });

        const std::size_t total = chosen.size();
        std::size_t done = 0;
        for (std::size_t index : chosen) {
            ++done;
            if (!TRY(store::get_book_summary(db, book_id))) break;  // deleted meanwhile
            auto recognised = ingest::ocr_pdf_page(pdf, index, std::nullopt);
            if (!recognised) return base::fail("OCR stopped on page " + std::to_string(index + 1), recognised.error());

            const store::BookPage& page = snapshot[index];
            const std::string new_text =
                base::text::trim(recognised->text).empty() && ingest::is_garbled_text(page.text)
                    ? std::string()
                    : ingest::merge_extracted_and_ocr_text(page.text, recognised->text);
            // Compare-and-set: a page something else rewrote since the snapshot is left alone.
            bool changed = false;
            if (new_text != page.text)
                changed = TRY(store::replace_page_text_if_unchanged(db, page.id, page.text, new_text));
            if (changed) {
                TRY(store::put_setting(db, book_key("vision_ocr_updated_v1_", page.id), "1"));
                if (!recognised->words.empty())
                    (void)store::put_setting(db, book_key("ocr_word_boxes_v1_", page.id),
                                             ocr_words_json(recognised->words));
                if (!TRY(store::get_setting(db, source_language_key(book_id)))) {
                    std::vector<std::string> texts;
                    for (store::BookPage& p : TRY(store::list_book_pages(db, book_id)))
                        texts.push_back(std::move(p.text));
                    if (auto language = ingest::detect_document_language(texts))
                        TRY(store::put_setting(db, source_language_key(book_id), *language));
                }
                emit_book(events, "book:ocr-ready", book_id);
                updated = true;
            }
            if (updated && done % contents_refresh_every == 0) TRY(refresh_contents(db, events, book_id));
            emit(events, "book:ocr-progress", progress_payload(book_id, done, total));
        }

        if (updated) {
            auto inferred = narration::infer_outline(narration, db, book_id);
            if (!inferred)
                log_line(handle.log, "Could not infer document outline after OCR: " + inferred.error().render());
            else if (*inferred)
                emit_book(events, "outline:ready", book_id);
        }
    }  // the connection closes before the last event
    if (updated) emit_book(events, "book:ocr-ready", book_id);
    return base::ok();
}

// ---- Outline refresh -------------------------------------------------------------------------------

bool has_real_lessons(const std::vector<store::BookSection>& outline) {
    return std::any_of(outline.begin(), outline.end(), is_real_lesson);
}

bool is_pdf_path(std::string_view source_path) { return lower_extension(fs::path(source_path)) == "pdf"; }

// The PDF's own outline, when its source is a regular file that has one; a read failure is logged.
std::optional<std::vector<store::BookSection>> read_own_outline(AppHandle& handle, const fs::path& source) {
    std::error_code error;
    if (!fs::is_regular_file(source, error)) return std::nullopt;
    auto outline = ingest::read_pdf_outline(source);
    if (!outline) {
        log_line(handle.log, "Could not read the book's contents: " + outline.error().render());
        return std::nullopt;
    }
    return std::move(*outline);
}

// A book is never listed without its copy. When the copy cannot take its name after the book was
// registered, a book this import added is taken back and its copy discarded; a book that was there
// before keeps its row, and its copy stays under the temporary name for settle_private_copies to put
// in place at the next start. The text says which happened.
Error copy_not_placed(store::LibraryDb& db, std::int64_t book_id, bool book_was_there, PlacedCopy& placed,
                      const std::error_code& cause) {
    const std::string why = "Import failed: the book's file could not be put in place (" + cause.message() + ")";
    if (!book_was_there && store::delete_book_rows(db, book_id)) return Error(why + ", so the book was not added.");
    placed.let_go();  // kept for the next start
    return Error(why + ". It will be put in place the next time Brindlemoor starts.");
}

}  // namespace

// ---- Import ----------------------------------------------------------------------------------------

Result<ImportOutcome> import_document_file(const fs::path& source_path, const fs::path& db_path,
                                           const SharedLibrary& library) {
    const std::string extension = lower_extension(source_path);
    auto opened = open_regular_file(source_path);
    if (!opened) return import_failed(opened.error());
    SourceFile& source = *opened;
    auto hashed = hash_from_start(source);
    if (!hashed) return import_failed(hashed.error());
    const std::string hash = std::move(*hashed);

    const std::optional<FoundBook> found = TRY(under_library_lock(library, [&](store::LibraryDb& db) {
        return find_same_book(db, hash);
    }));
    // The same content, still readable at the book's own copy: nothing is written.
    if (found && found->has_text && found->title != deleted_book_title &&
        hash_of_file(found->source_path) == hash) {
        ImportOutcome outcome{found->id, found->outline_pending};
        if (extension == "pdf") outcome.pdf_path = fs::path(found->source_path);
        return outcome;
    }

    const fs::path data_folder = db_path.parent_path();
    const fs::path destination = data_folder / "downloaded_sources" / (hash + "." + extension);
    auto place = [&] { return place_private_copy(source, hash, destination, extension == "pdf"); };
    // The copy needs only the bytes, so for a type the loader reads it is made while the document
    // loads. A load that fails takes back a copy made for it: a refused document leaves nothing.
    std::future<PlacedCopy> placing;
    if (is_loadable_extension(extension) && !data_folder.empty()) {
        try {
            placing = std::async(std::launch::async, place);
        } catch (const std::system_error&) {
            // No thread to spare: the copy is made after the load.
        }
    }
    auto loaded = extension == "pdf" ? ingest::import_pdf_without_ocr(source_path, title_from_file_name(source_path))
                                     : ingest::load_document(source_path);
    if (!loaded) {
        if (placing.valid()) placing.get().discard();
        return base::fail("Import failed", loaded.error());
    }
    ingest::ImportedDocument& document = *loaded;
    if (data_folder.empty()) return base::fail("Import failed: library path unavailable");
    PlacedCopy placed = placing.valid() ? placing.get() : place();
    if (!placed.outcome) return placed.outcome.error();

    std::vector<std::string> texts;
    texts.reserve(document.pages.size());
    for (ingest::ImportedPage& page : document.pages) texts.push_back(std::move(page.text));
    const std::optional<std::string> language =
        placed.legacy_font ? std::optional<std::string>("hin") : ingest::detect_document_language(texts);

    auto registration = under_library_lock(library, [&](store::LibraryDb& db) -> Result<std::int64_t> {
        const std::string_view format = extension == "pdf" ? "pdf" : "txt";
        const fs::path content = placed.temporary.value_or(destination);
        auto known = store::find_book_by_source_hash(db, hash);
        if (!known) return base::fail("Import failed", known.error());
        auto registered = store::import_book_from(db, document.title, destination.string(), content.string(), format,
                                                  texts, document.sections);
        if (!registered) return base::fail("Import failed", registered.error());
        // The book names its copy now; only then does the copy take that name. A kill in between
        // leaves the temporary file, which the next start of the runtime moves into place.
        if (placed.temporary) {
            std::error_code moved;
            fs::rename(*placed.temporary, destination, moved);
            if (moved) return copy_not_placed(db, *registered, known->has_value(), placed, moved);
            placed.let_go();
        }
        if (language)
            if (auto stored = store::put_setting(db, source_language_key(*registered), *language); !stored)
                return base::fail("Import failed", stored.error());
        const std::string_view pending = document.needs_ai_outline ? "1" : "0";
        if (auto stored = store::put_setting(db, outline_pending_key(*registered), pending); !stored)
            return base::fail("Import failed", stored.error());
        return *registered;
    });
    placed.discard();  // a copy still under its temporary name belongs to no book
    const std::int64_t book_id = TRY(std::move(registration));
    ImportOutcome outcome{book_id, document.needs_ai_outline};
    if (extension == "pdf") outcome.pdf_path = destination;
    return outcome;
}

void settle_private_copies(const fs::path& folder, const SharedLibrary& library) noexcept {
    // Without the library's answer nothing is removed: a file may be a book's copy.
    if (!library) return;
    try {
        std::vector<std::pair<fs::path, TemporaryCopyName>> leftovers;
        std::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            auto name = read_temporary_copy_name(it->path().filename().string());
            std::error_code status_error;
            if (name && fs::is_regular_file(fs::symlink_status(it->path(), status_error)))
                leftovers.emplace_back(it->path(), std::move(*name));
        }
        for (const auto& [path, name] : leftovers) {
            // Held until the copy is settled, so no writer takes the name up meanwhile.
            const std::optional<base::WriterLock> abandoned = base::claim_abandoned_file(path, name.writer);
            if (!abandoned) continue;
            auto awaited =
                with_library(library, [&](store::LibraryDb& db) { return awaited_copy(db, folder, name.hash); });
            if (!awaited) continue;
            std::error_code failed;  // a file that stays is tried again at the next start
            if (*awaited && hash_of_file(path) == name.hash)
                fs::rename(path, **awaited, failed);
            else
                fs::remove(path, failed);
        }
    } catch (...) {
        // What stays is tried again at the next start.
    }
}

// ---- Background tasks ------------------------------------------------------------------------------

void recognize_book_in_background(AppHandle& handle, fs::path db_path, fs::path pdf_path,
                                  std::shared_ptr<narration::NarrationContext> narration,
                                  std::int64_t book_id) noexcept {
    constexpr std::string_view prefix = "Background document recognition unavailable: ";
    try {
        auto done = recognize_book(handle, db_path, pdf_path, *narration, book_id);
        if (!done) log_line(handle.log, std::string(prefix) + done.error().render());
    } catch (...) {
        log_line(handle.log, std::string(prefix) + failure_description(std::current_exception()));
    }
}

void infer_outline_in_background(AppHandle& handle, fs::path db_path,
                                 std::shared_ptr<narration::NarrationContext> narration,
                                 std::int64_t book_id) noexcept {
    constexpr std::string_view prefix = "Could not infer document outline: ";
    try {
        auto replaced = [&]() -> Result<bool> {
            store::LibraryDb db = TRY(store::open_library_db(db_path));
            return narration::infer_outline(*narration, db, book_id);
        }();
        if (!replaced)
            log_line(handle.log, std::string(prefix) + replaced.error().render());
        else if (*replaced)
            emit_book(handle.events, "outline:ready", book_id);
    } catch (...) {
        log_line(handle.log, std::string(prefix) + failure_description(std::current_exception()));
    }
}

// ---- Outline refresh and key points -----------------------------------------------------------------

bool is_real_lesson(const store::BookSection& section) {
    return section.kind == "lesson" && (section.title.size() < 5 || !section.title.starts_with("Page "));
}

Result<bool> refresh_outline_task(AppHandle& handle, const fs::path& db_path,
                                  narration::NarrationContext& narration, std::int64_t book_id) {
    store::LibraryDb db = TRY(own_message(store::open_library_db(db_path)));
    const std::string refreshed_key = book_key("source_outline_v6_", book_id);
    if (TRY(own_message(store::get_setting(db, refreshed_key))) == "1") return true;
    const std::optional<store::BookSummary> book = TRY(own_message(store::get_book_summary(db, book_id)));
    if (!book) return base::fail("Book not found");
    const bool is_pdf = is_pdf_path(book->source_path);

    std::vector<store::BookSection> stored = TRY(own_message(store::list_book_sections(db, book_id)));
    for (store::BookSection& section : stored) {
        section.start_page = std::max<std::int64_t>(section.start_page, 1);
        section.end_page = std::max<std::int64_t>(section.end_page, 1);
    }
    const std::optional<std::vector<store::BookSection>> own_outline =
        is_pdf ? read_own_outline(handle, book->source_path) : std::nullopt;
    auto replace = [&](const std::vector<store::BookSection>& outline) {
        return own_message(store::replace_book_sections(db, book_id, outline));
    };

    bool replaced = true;  // whether the last replacement changed anything; "found good" counts
    if (own_outline && has_real_lessons(*own_outline)) {
        replaced = TRY(replace(*own_outline));
    } else if (!has_real_lessons(stored)) {
        std::vector<std::string> texts;
        for (store::BookPage& page : TRY(own_message(store::list_book_pages(db, book_id))))
            texts.push_back(std::move(page.text));
        const std::vector<store::BookSection> rebuilt =
            ingest::finish_outline(texts, own_outline ? *own_outline : stored);
        if (has_real_lessons(rebuilt)) {
            replaced = TRY(replace(rebuilt));
        } else if (own_outline) {
            replaced = TRY(replace(*own_outline));
        } else if (is_pdf && stored.empty()) {
            TRY(own_message(store::put_setting(db, outline_pending_key(book_id), "1")));
            auto inferred = narration::infer_outline(narration, db, book_id);
            if (!inferred) return base::fail("Could not build the book's contents", inferred.error());
            replaced = *inferred;
        }
    }
    if (!replaced) return false;
    TRY(own_message(store::put_setting(db, refreshed_key, "1")));
    emit_book(handle.events, "outline:ready", book_id);
    return true;
}

Result<std::vector<std::string>> lesson_key_points_task(const fs::path& db_path,
                                                        narration::NarrationContext& narration,
                                                        std::int64_t book_id, std::int64_t start_page,
                                                        std::int64_t end_page) {
    store::LibraryDb db = TRY(own_message(store::open_library_db(db_path)));
    return own_message(narration::generate_lesson_key_points(narration, db, book_id, start_page, end_page));
}

// ---- Records ---------------------------------------------------------------------------------------

std::string ocr_words_json(std::span<const ingest::OcrWord> words) {
    std::string out = "[";
    for (const ingest::OcrWord& word : words) {
        if (out.size() > 1) out += ',';
        out += "{\"text\":";
        base::json::write_string(out, word.text);
        const std::pair<const char*, float> numbers[] = {
            {"left", word.left},     {"top", word.top},   {"width", word.width},
            {"height", word.height}, {"conf", word.conf},
        };
        for (const auto& [key, value] : numbers) {
            out += ",\"";
            out += key;
            out += "\":";
            base::json::write_float(out, value);
        }
        out += '}';
    }
    out += ']';
    return out;
}

}  // namespace app::detail
