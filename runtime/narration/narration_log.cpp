#include "runtime/narration/narration_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace narration {

std::filesystem::path narration_log_path(const std::filesystem::path& audio_root) {
    // "/data/audio/" names the same folder as "/data/audio".
    std::filesystem::path root = audio_root;
    if (!root.has_filename() && root.has_relative_path()) root = root.parent_path();
    const std::filesystem::path folder = root.parent_path();
    // "audio" has an empty parent and "/" is its own: neither has a folder to hold the log.
    if (folder.empty() || folder == root) return {};
    return folder / NARRATION_LOG_FILE;
}

void append_debug_log(const std::filesystem::path& audio_root, std::string_view message,
                      const WallClock& clock) noexcept {
    try {
        const std::filesystem::path path = narration_log_path(audio_root);
        if (path.empty()) return;
        const auto now = clock ? clock() : std::chrono::system_clock::now();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
        std::string line = std::to_string(seconds < 0 ? 0 : seconds);
        line += ' ';
        line += message;
        line += '\n';

        // Non-blocking, so a FIFO planted under the log's name cannot hold the caller; only a regular
        // file is written.
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
        if (fd < 0) return;
        struct stat info {};
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
            std::size_t written = 0;
            while (written < line.size()) {
                const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                written += static_cast<std::size_t>(n);
            }
        }
        ::close(fd);
    } catch (...) {
        // Logging never fails its caller, not even for want of memory.
    }
}

}  // namespace narration
