// narration_log.h: the append-only diagnosis log of the narration code ("brindlemoor.log" beside the
// audio cache folder): caching decisions, model timings and model errors, one line each. Any thread
// may append at any time; each call opens, appends one whole line in one write, and closes.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

namespace narration {

inline constexpr std::string_view NARRATION_LOG_FILE = "brindlemoor.log";

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// The log file for an audio root: in the folder that holds it; none when it has no parent folder.
std::filesystem::path narration_log_path(const std::filesystem::path& audio_root);

// Appends "{unix seconds} {message}\n" (a clock before the epoch gives 0). Never fails its caller:
// a missing folder, a read-only or unwritable file, or a full disk lose the line silently. The
// folder is never created. An empty clock is the system clock.
void append_debug_log(const std::filesystem::path& audio_root, std::string_view message,
                      const WallClock& clock = {}) noexcept;

}  // namespace narration
