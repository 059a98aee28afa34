// bundled_ocr.cpp: where the tools live, the page count, and page recognition: render the page to a
// private temporary PNG with the page renderer, recognise it with tesseract, read its TSV.
#include "ingest/bundled_ocr.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "base/files.h"
#include "base/text.h"
#include "ingest/detail/bundled_ocr.h"

namespace ingest {
namespace {

namespace fs = std::filesystem;
namespace text = base::text;

// Given to the tool runner for both uses of the renderer, counting and rendering.
constexpr std::string_view renderer_label = "The PDF renderer";
constexpr std::string_view ocr_label = "The offline OCR engine";
constexpr std::string_view resources_missing =
    "The app's offline OCR resources are missing. Reinstall the complete Brindlemoor package.";
// This number itself is still accepted; parse_page_count refuses anything above it in the same way
// as zero pages.
constexpr std::uint64_t max_page_count = 100000;

// The renderer reads only these; inherited values of them must never reach it.
const std::vector<std::string> renderer_variables = {
    "BRINDLEMOOR_FIGURE_PDF", "BRINDLEMOOR_FIGURE_COUNT", "BRINDLEMOOR_FIGURE_PAGE",
    "BRINDLEMOOR_FIGURE_OUTPUT", "BRINDLEMOOR_FIGURE_DPI"};

// One mutex guards both paths, since any thread may set or read them. The two follow different
// rules: the first OCR folder stays for good, while the renderer may be replaced at any time.
struct Locations {
    std::mutex mutex;
    std::optional<fs::path> ocr_folder;  // written once
    std::optional<fs::path> renderer;
};

// A local static is built on first use, and the language makes that safe when several threads
// arrive together.
Locations& locations() {
    static Locations instance;
    return instance;
}

// One private folder per process (mode 0700, unguessable name) holds the page images, so no other
// user can read a page or plant a file where the renderer writes. Removed when the process ends.
class PrivateFolder {
public:
    // An empty path means no page was ever recognised and there is nothing to delete. Errors are
    // dropped because a destructor has nobody to report them to.
    ~PrivateFolder() {
        std::lock_guard lock(m_mutex);
        if (m_path.empty()) return;
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }

    // The folder is made on the first request and reused afterwards. The lock keeps two threads
    // from each creating one. m_path is set only on success, so a failed attempt is tried again on
    // the next call.
    base::Result<fs::path> path() {
        std::lock_guard lock(m_mutex);
        if (!m_path.empty()) return m_path;
        std::error_code error;
        fs::path base = fs::temp_directory_path(error);
        if (error) return base::Error("Could not find the temporary folder", {error.message()});
        // Resolving links is only an improvement here; if it fails, the temporary folder is used
        // under its plain name.
        fs::path resolved = fs::canonical(base, error);
        if (!error) base = resolved;
        std::string pattern = (strip_verbatim_prefix(base) / "brindlemoor-ocr-XXXXXX").native();
        // mkdtemp overwrites the six X characters in place, so the pattern must be a writable
        // string and afterwards holds the real path.
        if (!::mkdtemp(pattern.data())) return base::Error("Could not create a private temporary folder", {std::strerror(errno)});
        m_path = pattern;
        return m_path;
    }

private:
    std::mutex m_mutex;
    fs::path m_path;
};

PrivateFolder& private_folder() {
    static PrivateFolder folder;
    return folder;
}

// Gives each image its own number, so pages recognised at the same time in this process never
// share a file.
std::atomic<std::uint64_t> image_counter{0};

// Removes the page image however recognition ends.
struct RemoveOnExit {
    fs::path path;
    // Removing a file that was never created is not an error, so this also suits a render that
    // failed early.
    ~RemoveOnExit() {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
};

// The part that counting and rendering have in common; each caller adds the variables for its own
// mode.
std::vector<std::pair<std::string, std::string>> renderer_environment(const fs::path& pdf) {
    return {{"BRINDLEMOOR_FIGURE_PDF", pdf.native()}};
}

// Links are followed, so a link to a regular file counts. A missing or unreadable path gives
// false.
bool is_file(const fs::path& path) {
    std::error_code ignored;
    return fs::is_regular_file(path, ignored);
}

// from_chars takes no "+", which the tool's numbers may carry.
std::string_view strip_plus(std::string_view field) {
    // A plus before a minus stays, so "+-5" is still rejected by from_chars. A lone "+" stays as
    // well and fails the same way.
    if (field.size() > 1 && field.front() == '+' && field[1] != '-') field.remove_prefix(1);
    return field;
}

// The number has to fill the whole field: "12" gives 12, while "12x", an empty field or a value
// beyond 32 bits gives the fallback.
std::int32_t int_field(std::string_view field, std::int32_t fallback) {
    field = strip_plus(field);
    std::int32_t value = 0;
    auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    return error == std::errc() && end == field.data() + field.size() && !field.empty() ? value : fallback;
}

// Same rule as int_field. from_chars also reads "nan" and "inf", so callers must write their
// checks in a form that NaN fails.
float float_field(std::string_view field, float fallback) {
    field = strip_plus(field);
    float value = 0;
    auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    return error == std::errc() && end == field.data() + field.size() && !field.empty() ? value : fallback;
}

// Turns pixels into a share of the page, held between 0 and 1: 255 of 2550 gives 0.1, and a box
// reaching past the edge gives 1. The callers' page sizes are always above zero.
float fraction(float value, float whole) {
    float f = value / whole;
    if (!(f >= 0)) f = 0;  // NaN as well
    return f <= 1 ? f : 1;
}

// Empty fields are kept so that the column numbers stay right: two tabs in a row give an empty
// field between them, and an empty line gives one empty field. The views point into the caller's
// text, which must outlive them.
std::vector<std::string_view> split_tabs(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
        std::size_t tab = line.find('\t', start);
        if (tab == std::string_view::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
}

}  // namespace

// ---- Locations ----

void set_ocr_resource_dir(const fs::path& folder) {
    auto& l = locations();
    std::lock_guard lock(l.mutex);
    // Only the first call has an effect; later folders are ignored without a message.
    if (!l.ocr_folder) l.ocr_folder = strip_verbatim_prefix(folder);
}

fs::path ocr_resource_dir() {
    auto& l = locations();
    std::lock_guard lock(l.mutex);
    // An empty path stands for "never set", and ocr_pdf_page_with reports that as missing
    // resources.
    return l.ocr_folder.value_or(fs::path());
}

void set_page_renderer_program(const fs::path& program) {
    auto& l = locations();
    std::lock_guard lock(l.mutex);
    l.renderer = program;
}

// Three places are tried in order: the program set by the caller, the one beside the running
// executable, then the path fixed at build time. A path set by the caller is returned without
// checking that it exists.
fs::path page_renderer_program() {
    {
        // The lock covers only the read of the setting; the file checks below run without it.
        auto& l = locations();
        std::lock_guard lock(l.mutex);
        if (l.renderer) return *l.renderer;
    }
    // Installed beside the program; a program run from the build tree finds the one it was built with.
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    fs::path beside = (error ? fs::path() : self.parent_path()) / "brindlemoor-page-renderer";
    if (is_file(beside)) return beside;
    return BRINDLEMOOR_PAGE_RENDERER_BUILT;
}

fs::path strip_verbatim_prefix(const fs::path& path) {
    // The decoded copy serves only to look for the prefix. A path without one is returned as it
    // came, so a name that is not valid UTF-8 keeps its bytes.
    std::string shown = text::decode_utf8_lossy(path.native());
    // The network form has to be tested first, because it also begins with the shorter prefix. Its
    // 8 characters are replaced by the two backslashes that open a network path.
    if (shown.starts_with("\\\\?\\UNC\\")) return fs::path("\\\\" + shown.substr(8));
    if (shown.starts_with("\\\\?\\")) return fs::path(shown.substr(4));
    return path;
}

// ---- Pages ----

base::Result<std::uint64_t> parse_page_count(std::string_view output) {
    std::string decoded = text::decode_utf8_lossy(output);
    std::string_view digits = text::trim(decoded);
    // Just one plus is dropped; a second one fails the digit check below.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    auto invalid = [](std::string cause) { return base::Error("Invalid PDF page count", {std::move(cause)}); };
    // An empty text has no character to object to, so the loop below would let it through.
    if (digits.empty()) return invalid("cannot parse integer from empty string");
    for (char c : digits)
        if (c < '0' || c > '9') return invalid("invalid digit found in string");
    std::uint64_t count = 0;
    // Only digits are left at this point, so a failure here means the number does not fit in 64
    // bits.
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    if (error != std::errc() || end != digits.data() + digits.size())
        return invalid("number too large to fit in target type");
    if (count == 0 || count > max_page_count) return base::fail("This PDF has no readable pages");
    return count;
}

// The path is resolved first, so the file check and the renderer both work on the real file and
// not on a link to it. Each later step adds its own context to an error, which tells a bad path
// from a failed renderer.
base::Result<std::uint64_t> get_pdf_page_count(const fs::path& pdf) {
    std::error_code error;
    fs::path resolved = fs::canonical(pdf, error);
    if (error) return base::Error("Opening PDF", {error.message()});
    // The renderer would wait on a FIFO or read a device until its time limit.
    TRY(with_context(base::require_regular_file(resolved), "Opening PDF"));
    auto environment = renderer_environment(strip_verbatim_prefix(resolved));
    // Asks for the number of pages in place of an image, so no page or output is given.
    environment.emplace_back("BRINDLEMOOR_FIGURE_COUNT", "1");
    ToolCommand command{.program = page_renderer_program(),
                        .environment = std::move(environment),
                        .removed_environment = renderer_variables};
    ToolOutput output = TRY(with_context(run_tool_process(command, renderer_label), "Reading PDF page count"));
    return parse_page_count(output.standard_output);
}

// ---- Recognition ----

std::string ocr_language_list(std::optional<std::string_view> hint) {
    std::string_view prefix = hint.value_or("");
    // A region is cut off, so "hi_IN" becomes "hi" and "es-MX" becomes "es". The comparison is
    // case-sensitive, and an unknown or missing hint falls through to English first.
    prefix = prefix.substr(0, prefix.find_first_of("_-"));
    // All four languages are named in every list and only their order changes. That is why
    // ocr_pdf_page_with wants all four data files whatever the hint.
    if (prefix == "hi" || prefix == "hin") return "hin+eng+spa+fra";
    if (prefix == "es" || prefix == "spa") return "spa+eng+fra+hin";
    if (prefix == "fr" || prefix == "fra") return "fra+eng+spa+hin";
    return "eng+hin+spa+fra";
}

// Reads the rows once and builds two results from them: the words with their boxes as shares of
// the page, and the plain text with one line per recognised line. Rows that are short or not
// usable words are skipped, so damaged output gives less text and not an error.
OcrPage parse_ocr_tsv(std::string_view tsv) {
    OcrPage page;
    std::vector<std::string> lines;
    std::string current_line;
    bool has_current = false;
    std::tuple<std::int32_t, std::int32_t, std::int32_t> current_key{};
    // The string has been moved from, so clear() puts it back into a known empty state before it
    // is reused.
    auto close_line = [&] {
        if (has_current && !current_line.empty()) lines.push_back(std::move(current_line));
        current_line.clear();
    };

    // Starting at 1 keeps the divisions valid until the page row has given the real size.
    float page_width = 1, page_height = 1;
    std::size_t start = 0;
    bool first = true;
    while (start < tsv.size()) {
        std::size_t end = tsv.find('\n', start);
        std::string_view line = tsv.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // A last line without a newline is still read, and the loop then ends.
        start = end == std::string_view::npos ? tsv.size() : end + 1;
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        bool header = first && line.starts_with("level\t");
        first = false;
        if (header) continue;

        std::vector<std::string_view> f = split_tabs(line);
        // The highest column used below is number 11, so a shorter row must not get past this
        // point.
        if (f.size() < 12) continue;
        std::int32_t level = int_field(f[0], 0);
        float width = float_field(f[8], 0), height = float_field(f[9], 0);
        // Level 1 is the row for the whole page and comes before its words, so the size is known
        // when their boxes are scaled.
        if (level == 1 && width > 0 && height > 0) {
            page_width = width;
            page_height = height;
        }
        std::string_view word = text::trim(f[11]);
        float conf = float_field(f[10], -1);
        // Level 5 rows are words. The other levels carry a confidence of -1, and an unreadable one
        // falls back to -1 too. Written this way, the test also drops NaN.
        if (level != 5 || word.empty() || !(conf >= 0)) continue;

        // Block, paragraph and line number together name a line, since the line number starts
        // again in each paragraph. Two words under (1,1,1) and one under (1,1,2) become two lines
        // of text.
        std::tuple key{int_field(f[2], 0), int_field(f[3], 0), int_field(f[4], 0)};
        if (!has_current || key != current_key) {
            close_line();
            has_current = true;
            current_key = key;
        }
        if (!current_line.empty()) current_line += ' ';
        current_line += word;
        page.words.push_back(OcrWord{
            .text = std::string(word),
            .left = fraction(float_field(f[6], 0), page_width),
            .top = fraction(float_field(f[7], 0), page_height),
            .width = fraction(width, page_width),
            .height = fraction(height, page_height),
            .conf = conf,
        });
    }
    // The loop closes a line only when the next one begins, so the last line has to be closed
    // here.
    close_line();
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) joined += '\n';
        joined += lines[i];
    }
    page.text = std::string(text::trim(joined));
    return page;
}

namespace detail {

// Takes the settings once per page, so the checks and the two tool runs all use the same paths
// even if a setter is called meanwhile.
OcrTools current_ocr_tools() { return {ocr_resource_dir(), page_renderer_program()}; }

// Checks the input and the engine's files before starting anything, then renders the page to a
// private image and feeds that image to tesseract. The tools come in as an argument, so this
// function does not depend on the process-wide settings.
base::Result<OcrPage> ocr_pdf_page_with(const OcrTools& tools, const fs::path& pdf, std::size_t page_index,
                                        std::optional<std::string_view> hint) {
    std::error_code error;
    fs::path resolved = fs::canonical(pdf, error);
    if (error) return base::Error("Opening scanned PDF", {error.message()});
    resolved = strip_verbatim_prefix(resolved);

    fs::path tesseract = tools.folder / "tesseract";
    fs::path tessdata = tools.folder / "tessdata";
    // The empty folder is tested first, because joining it with a name would give a path relative
    // to the current directory.
    if (tools.folder.empty() || !is_file(tesseract)) return base::fail(std::string(resources_missing));
    for (const char* language : {"eng", "hin", "spa", "fra"})
        if (!is_file(tessdata / (std::string(language) + ".traineddata"))) return base::fail(std::string(resources_missing));

    fs::path folder = TRY(with_context(private_folder().path(), "Rendering scanned page"));
    std::uint64_t n = image_counter.fetch_add(1);
    // Declared before the renderer starts, so the image is deleted on every way out, including the
    // early returns inside TRY.
    RemoveOnExit image{folder / ("brindlemoor-ocr-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".png")};

    auto environment = renderer_environment(resolved);
    // Callers count pages from 0 and the renderer from 1, so index 0 is sent as "1".
    environment.emplace_back("BRINDLEMOOR_FIGURE_PAGE", std::to_string(page_index + 1));
    environment.emplace_back("BRINDLEMOOR_FIGURE_OUTPUT", image.path.native());
    // A page 612 points wide becomes 2550 pixels at this resolution.
    environment.emplace_back("BRINDLEMOOR_FIGURE_DPI", "300");
    ToolCommand render{.program = tools.renderer,
                       .environment = std::move(environment),
                       .removed_environment = renderer_variables};
    TRY(with_context(run_tool_process(render, renderer_label), "Rendering scanned page"));

    // The result comes back on standard output, so no second temporary file is needed. Plain text
    // is switched off because it would mix with the TSV that parse_ocr_tsv expects. The
    // environment entry holds each tesseract process to two threads.
    ToolCommand recognise{
        .program = tesseract,
        .arguments = {image.path.native(), "stdout", "--tessdata-dir", tessdata.native(), "--oem", "1", "-l",
                      ocr_language_list(hint), "-c", "tessedit_create_tsv=1", "-c", "tessedit_create_txt=0"},
        .environment = {{"OMP_THREAD_LIMIT", "2"}},
    };
    ToolOutput output = TRY(run_tool_process(recognise, ocr_label));
    // Checked before parsing, because the words and lines are copied unchanged into the result.
    if (!text::is_valid_utf8(output.standard_output))
        return base::Error("Decoding recognized TSV", {"the recognised text is not valid UTF-8"});
    return parse_ocr_tsv(output.standard_output);
}

}  // namespace detail

base::Result<OcrPage> ocr_pdf_page(const fs::path& pdf, std::size_t page_index, std::optional<std::string_view> hint) {
    return detail::ocr_pdf_page_with(detail::current_ocr_tools(), pdf, page_index, hint);
}

base::Result<std::string> ocr_pdf_page_text(const fs::path& pdf, std::size_t page_index) {
    // Without a hint the engine gets the default order, with English first.
    OcrPage page = TRY(ocr_pdf_page(pdf, page_index, std::nullopt));
    // A member of a local object is not moved automatically on return, so the move is written out
    // to avoid a copy.
    return std::move(page.text);
}

base::Result<std::string> ocr_pdf_page_with_hint(const fs::path& pdf, std::size_t page_index, std::string_view hint) {
    OcrPage page = TRY(ocr_pdf_page(pdf, page_index, hint));
    return std::move(page.text);
}

}  // namespace ingest
