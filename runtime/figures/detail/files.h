// files.h: reading and writing the files of a figure folder, for the files of figures only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace figures::detail {

// The whole content of a regular file; none for anything else (a folder, a FIFO, a device) and for a
// file that cannot be read. A FIFO is never waited on.
std::optional<std::string> read_regular_file(const std::filesystem::path& path);

// Writes the bytes under a temporary name beside `final_path` (unique in this process and across
// processes) and renames it into place; on failure the temporary file is removed.
base::Result<void> write_file_replacing(const std::filesystem::path& final_path, std::string_view bytes);

// Creates the folder with its missing parents.
base::Result<void> create_figure_folder(const std::filesystem::path& folder);

// Appends the bytes in standard base64 with padding.
void append_base64(std::string& out, std::string_view bytes);

}  // namespace figures::detail
