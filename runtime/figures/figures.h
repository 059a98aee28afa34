// figures.h: pictures shown beside the page being studied. The `Figure` record's JSON, the book's
// figure folder and its files, image files as data URLs; the process-wide cache of the last parsed
// PDF and the page figure test; figures cut out of PDF pages; whole pages rendered by the page
// renderer program.
// Thread contract: every function may be called from any thread, several at once. The one parsed
// PDF is shared between callers and each use of it is serialised by its own lock; the cache lock is
// held only for the lookup and, on a miss, the parse. Files are written under temporary names and
// renamed, so overlapping calls for one page leave whole files (the last writer wins).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/records/records.h"
#include "base/result.h"

namespace figures {

using app::Figure;

// ---- The record and its cache files ----

// One record as compact JSON with its ten keys in field order; a missing text is null.
void serialize_figure(std::string& out, const Figure& figure);
// "[" records "," ... "]"; an empty list is "[]".
std::string figures_to_json(const std::vector<Figure>& figures);
// The rendered whole page: index, width and height 0, file "page-full-v1-{page}.png", caption
// "Original PDF page {page}".
Figure whole_page_figure(std::int64_t page, std::string src);

// "figures/{book id}" beside the library database file.
std::filesystem::path book_figure_folder(const std::filesystem::path& library_db_path, std::int64_t book_id);
// The names of the files in a figure folder.
std::string page_figures_cache_name(std::int64_t page);                                     // "p{page}.json"
std::string page_figure_file_name(std::int64_t page, std::uint64_t index, std::string_view extension);  // "p{page}_{index}.{ext}"
std::string original_page_file_name(std::int64_t page);                                     // "page-full-v1-{page}.png"

// "data:{mime};base64,{data}" of a regular file whose extension is exactly "jpg", "jpeg", "png",
// "gif" or "webp"; none for any other file or one that cannot be read.
std::optional<std::string> image_file_data_url(const std::filesystem::path& path);
// Sets each record's `src` to the data URL of its `file` in `folder`, in list order, and removes the
// records that get none. A `file` that is not a bare name (a separator, "..") is never joined to the
// folder: its record is removed too.
void fill_figure_sources(std::vector<Figure>& figures, const std::filesystem::path& folder);

// ---- The parsed PDF and the figure test ----

inline constexpr std::int64_t min_figure_width = 140;
inline constexpr std::int64_t min_figure_height = 100;
inline constexpr std::int64_t min_figure_area = 40000;

// An image XObject: object number and generation.
struct ImageId {
    std::uint32_t number = 0;
    std::uint16_t generation = 0;
    bool operator==(const ImageId&) const = default;
};

// A parsed PDF, shared read-only by whoever holds it. Its uses are serialised internally.
class ParsedPdf;

// The parsed document of `path`: from the one-entry cache when it holds the same path, else read and
// parsed (under the cache lock) and cached in place of the previous one. A failure, "opening {path}"
// with the reason as its cause, leaves the cache as it was.
base::Result<std::shared_ptr<const ParsedPdf>> open_pdf_cached(const std::filesystem::path& path);

// The number of pages in the document's page table.
std::uint32_t pdf_page_count(const ParsedPdf& pdf);
// The image XObjects of a page (1-based), own resources first, then the inherited ones, including
// those inside form XObjects nested up to 3 deep; each id once, in the order first found. Empty for
// a page that is not in the document or whose resources cannot be read.
std::vector<ImageId> page_image_xobjects(const ParsedPdf& pdf, std::uint32_t page);

// Whether a page (1-based) holds an image of figure size (at least 140 by 100 pixels and 40000 in
// area). A page below 1 or past the 32-bit range fails with "Invalid PDF page"; a page past the
// document's end is false. Opens the document through open_pdf_cached.
base::Result<bool> pdf_page_has_figure(const std::filesystem::path& path, std::int64_t page);

// ---- Page figures ----

// Whether a trimmed line is a figure caption: it begins "fig" or "diagram" (ASCII case ignored), has
// at most 159 bytes and holds an ASCII digit.
bool is_figure_caption(std::string_view line);
// The page text's caption lines, trimmed, in order.
std::vector<std::string> figure_caption_lines(std::string_view text);

// The pictures to show for one page of a book: the cached list of "p{page}.json" or, without a
// readable cache, up to 4 figure images cut out of the PDF page (JPEG kept as is, other samples as
// PNG) and the list written to the cache. When the page has figures or caption lines, the answer is
// the whole rendered page instead, when that render works. A source that is not a PDF answers its
// (empty) cached list.
base::Result<std::vector<Figure>> extract_page_figures(const std::filesystem::path& source,
                                                       const std::filesystem::path& figure_folder,
                                                       std::int64_t page, std::string_view page_text);

// ---- The original page ----

// The data URL of the whole page rendered 1800 pixels wide: "page-full-v1-{page}.png" in the figure
// folder when readable, else rendered by the page renderer program (killed after 120 s) and moved
// there. "Invalid PDF page" for a page below 1; "Could not render the original PDF page" when the
// renderer fails; "Could not read the original PDF page" when the result cannot be moved or read.
base::Result<std::string> render_original_page(const std::filesystem::path& pdf,
                                               const std::filesystem::path& figure_folder, std::int64_t page);

// ---- Web figures ----

// "libcurl/{version}", the token that names our HTTP client.
std::string web_figure_client_token();

// Where the two image services live and how our requests introduce themselves. The program keeps
// the defaults; tests point the bases at a loopback server.
struct WebFigureConfig {
    std::string commons_base = "https://commons.wikimedia.org";  // "/w/api.php" is appended
    std::string openverse_base = "https://api.openverse.org";    // "/v1/images/" is appended
    std::string contact_url = "https://brindlemoor.app";
    std::string contact_email = "support@brindlemoor.app";
    std::string client_token = web_figure_client_token();
    // Each request, from connecting until its body has been read.
    std::chrono::milliseconds request_limit{20'000};
};

// The "User-Agent" of every request: "Brindlemoor/1.0 ({contact url}; {contact e-mail}) {token}".
std::string figure_user_agent(const WebFigureConfig& config);

// "{slug}-{hash}": the name, without extension, of a query's cache entry and image in the web folder.
// Queries that differ only in case or white space share it.
std::string web_figure_stem(std::string_view query);

// One freely licensed image for a short query (trimmed; 1 to 80 bytes, else none and nothing is
// touched). Answers from "{stem}.json" in `folder` when that file is readable; an entry never
// expires, and one that holds null, or whose image has gone, answers none without searching.
// Otherwise searches Wikimedia Commons, then Openverse, downloads the image (at most 8 MiB; PNG,
// JPEG, WebP or GIF by its first bytes), keeps it as "{stem}.{ext}" and records the figure, or null
// when nothing usable was found. Fails with "figure search is offline" when both services fail,
// and with the download's error (nothing written) when the chosen image cannot be fetched. Blocks
// for the whole search; takes no lock, so concurrent calls for one query both search and the last
// writer's files stay.
base::Result<std::optional<Figure>> search_web_figure(std::string_view query, const std::filesystem::path& folder,
                                                      const WebFigureConfig& config);

}  // namespace figures
