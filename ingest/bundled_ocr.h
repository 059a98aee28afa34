// bundled_ocr.h: the outside tools of document ingest. The page renderer program counts and
// rasterises PDF pages; the OCR tool (tesseract, kept with its language files in the OCR folder)
// recognises rendered pages. Every tool runs through run_tool_process: no shell, an argument vector,
// an environment built for the child, both outputs drained by reader threads, killed at its limit.
// All calls block their thread and may run on several threads at once; the OCR folder and the
// renderer's location are process-wide values set at start-up.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace ingest {

// ---- Locations ----

// Records the OCR folder (it holds "tesseract" and "tessdata/") once; later calls change nothing.
void set_ocr_resource_dir(const std::filesystem::path& folder);
// The recorded OCR folder; empty before the first set_ocr_resource_dir.
std::filesystem::path ocr_resource_dir();
// The page renderer program: as set, else "brindlemoor-page-renderer" beside the running program,
// else the one the build made.
void set_page_renderer_program(const std::filesystem::path& program);
std::filesystem::path page_renderer_program();
// A Windows path without its verbatim prefix (\\?\ or \\?\UNC\); any other path unchanged.
std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path);

// ---- Running a tool ----

inline constexpr std::chrono::milliseconds tool_time_limit{120'000};

struct ToolCommand {
    std::filesystem::path program;  // started directly, never through a shell
    std::vector<std::string> arguments;
    // Set for the child on top of the inherited environment (replacing inherited values).
    std::vector<std::pair<std::string, std::string>> environment;
    // Inherited variables the child must not see.
    std::vector<std::string> removed_environment;
    std::chrono::milliseconds time_limit = tool_time_limit;
};

struct ToolOutput {
    int exit_code = 0;
    std::string standard_output;
    std::string standard_error;
};

// Runs the command to its end and succeeds only on exit code 0. The label names the tool to the
// learner ("The PDF renderer", "The offline OCR engine") when it cannot load its libraries.
base::Result<ToolOutput> run_tool_process(const ToolCommand& command, std::string_view label);

// ---- Pages ----

// The page count (1 to 100000) the page renderer reports.
base::Result<std::uint64_t> get_pdf_page_count(const std::filesystem::path& pdf);
// The renderer's count output read as a count: trimmed, an optional "+", decimal digits.
base::Result<std::uint64_t> parse_page_count(std::string_view output);

// ---- Recognition ----

struct OcrWord {
    std::string text;
    float left = 0, top = 0, width = 0, height = 0;  // fractions of the page, 0 to 1
    float conf = 0;
    bool operator==(const OcrWord&) const = default;
};

struct OcrPage {
    std::string text;  // a line's words joined by spaces, lines by "\n", trimmed
    std::vector<OcrWord> words;
};

// Renders page `page_index` (0-based) at 300 dpi and recognises it. The hint ("hi-IN", "es", ...)
// puts that language first.
base::Result<OcrPage> ocr_pdf_page(const std::filesystem::path& pdf, std::size_t page_index,
                                   std::optional<std::string_view> hint);
base::Result<std::string> ocr_pdf_page_text(const std::filesystem::path& pdf, std::size_t page_index);
base::Result<std::string> ocr_pdf_page_with_hint(const std::filesystem::path& pdf, std::size_t page_index,
                                                 std::string_view hint);

// The language list handed to the OCR tool for a hint.
std::string ocr_language_list(std::optional<std::string_view> hint);
// The OCR tool's TSV output as a page.
OcrPage parse_ocr_tsv(std::string_view tsv);

}  // namespace ingest
