// figure_record.cpp: the `Figure` JSON, the figure folder's names, and image files as data URLs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "runtime/figures/detail/files.h"
#include "runtime/figures/figures.h"

namespace figures {
namespace {

namespace fs = std::filesystem;

// Shared by all threads. fetch_add hands each write in this process its own number, and the
// process id in the name separates processes, so overlapping writes to one target do not share a
// temporary file.
std::atomic<std::uint64_t> temporary_counter{0};

// A name read back from a cache file is joined to the folder only when it stays inside it.
bool is_bare_file_name(std::string_view name) {
    // An empty name or "." would name the folder itself. The search for ".." matches anywhere in
    // the name, so "a..b.png" is refused along with "../x.png".
    return !name.empty() && name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos && name.find("..") == std::string_view::npos && name != ".";
}

// The comparison is case-sensitive: "p3_0.png" gives a type, "p3_0.PNG" gives none. The returned
// views point at string literals, so they outlive the local extension string.
std::optional<std::string_view> media_type(const fs::path& path) {
    std::string extension = path.extension().string();
    // extension() keeps the dot, so a name without an extension gives "" and one ending in a dot
    // gives "."; both are too short to hold a type.
    if (extension.size() < 2) return std::nullopt;
    std::string_view bare = std::string_view(extension).substr(1);
    if (bare == "jpg" || bare == "jpeg") return "image/jpeg";
    if (bare == "png") return "image/png";
    if (bare == "gif") return "image/gif";
    if (bare == "webp") return "image/webp";
    return std::nullopt;
}

}  // namespace

namespace detail {

std::optional<std::string> read_regular_file(const fs::path& path) {
    // O_NONBLOCK keeps the open from waiting on a named pipe that has no writer, and O_NOCTTY
    // keeps a terminal from becoming the controlling one. The fstat below then tests the opened
    // descriptor, not the path, so the file tested is the file read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> out;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        try {
            std::string bytes;
            // The size is only a hint for the allocation. The loop runs until read returns 0, so a
            // file that grows or shrinks meanwhile is still read to its end.
            bytes.reserve(static_cast<std::size_t>(info.st_size));
            char buffer[65536];
            while (true) {
                ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) break;
                if (n == 0) {
                    // The result is set only at end of file; a read error leaves it empty, so
                    // callers do not receive a partial file.
                    out = std::move(bytes);
                    break;
                }
                bytes.append(buffer, static_cast<std::size_t>(n));
            }
        } catch (const std::exception&) {
            out.reset();  // too large to hold
        }
    }
    ::close(fd);
    return out;
}

base::Result<void> write_file_replacing(const fs::path& final_path, std::string_view bytes) {
    // For "p3.json" in process 812 with the counter at 5 the name is ".p3.json.812-5.tmp". It lies
    // in the target's own folder, so a rename onto the target stays within one file system.
    std::string name(1, '.');
    name += final_path.filename().string();
    name += '.';
    name += std::to_string(::getpid());
    name += '-';
    name += std::to_string(temporary_counter.fetch_add(1));
    name += ".tmp";
    fs::path temporary = final_path.parent_path() / name;
    auto written = base::write_file_atomically(temporary, bytes, final_path);
    if (!written) {
        // The removal's own error is dropped so that the caller sees why the write failed.
        std::error_code ignored;
        fs::remove(temporary, ignored);
    }
    return written;
}

base::Result<void> create_figure_folder(const fs::path& folder) {
    std::error_code error;
    // A folder that already exists is not an error, so callers may run this before writing without
    // testing first.
    fs::create_directories(folder, error);
    if (error) return base::Error("Could not create the figure folder " + folder.string() + ".", {error.message()});
    return base::ok();
}

void append_base64(std::string& out, std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Sized once and filled through a pointer: page images run to megabytes.
    const std::size_t start = out.size();
    // Each started group of 3 bytes takes 4 characters. Filling with '=' puts the padding in place
    // beforehand, so the tail below only overwrites the characters that carry data.
    out.resize(start + (bytes.size() + 2) / 3 * 4, '=');
    char* to = out.data() + start;
    const auto* from = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes form one 24-bit number that is cut into four 6-bit indexes: "Man" is
        // 0x4D616E, giving 19, 22, 5 and 46, which is "TWFu".
        const std::uint32_t v = (std::uint32_t(from[i]) << 16) | (std::uint32_t(from[i + 1]) << 8) | from[i + 2];
        to[0] = alphabet[v >> 18];
        to[1] = alphabet[(v >> 12) & 63];
        to[2] = alphabet[(v >> 6) & 63];
        to[3] = alphabet[v & 63];
        to += 4;
    }
    // One or two bytes are left over. "M" writes two characters and becomes "TQ==", "Ma" writes
    // three and becomes "TWE=".
    if (std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t v = std::uint32_t(from[i]) << 16;
        if (rest == 2) v |= std::uint32_t(from[i + 1]) << 8;
        to[0] = alphabet[v >> 18];
        to[1] = alphabet[(v >> 12) & 63];
        if (rest == 2) to[2] = alphabet[(v >> 6) & 63];
    }
}

}  // namespace detail

void serialize_figure(std::string& out, const Figure& figure) { app::write_json(out, figure); }

std::string figures_to_json(const std::vector<Figure>& figures) {
    std::string out = "[";
    for (std::size_t i = 0; i < figures.size(); ++i) {
        if (i) out += ',';
        serialize_figure(out, figures[i]);
    }
    out += ']';
    return out;
}

Figure whole_page_figure(std::int64_t page, std::string src) {
    Figure figure;
    figure.page = page;
    figure.src = std::move(src);
    figure.file = original_page_file_name(page);
    figure.caption = "Original PDF page " + std::to_string(page);
    return figure;
}

fs::path book_figure_folder(const fs::path& library_db_path, std::int64_t book_id) {
    // With the library at "/data/library.db", book 7 has its figures in "/data/figures/7".
    return library_db_path.parent_path() / "figures" / std::to_string(book_id);
}

// Names are appended piece by piece: g++ 12 warns falsely (-Wrestrict) on a literal + std::string.
std::string page_figures_cache_name(std::int64_t page) {
    std::string name(1, 'p');
    name += std::to_string(page);
    name += ".json";
    return name;
}

std::string page_figure_file_name(std::int64_t page, std::uint64_t index, std::string_view extension) {
    std::string name(1, 'p');
    name += std::to_string(page);
    name += '_';
    name += std::to_string(index);
    name += '.';
    name += extension;
    return name;
}

std::string original_page_file_name(std::int64_t page) {
    std::string name = "page-full-v1-";
    name += std::to_string(page);
    name += ".png";
    return name;
}

std::optional<std::string> image_file_data_url(const fs::path& path) {
    // The type is settled from the name first, so a file with an unsupported extension is not read
    // at all.
    auto type = media_type(path);
    if (!type) return std::nullopt;
    auto bytes = detail::read_regular_file(path);
    if (!bytes) return std::nullopt;
    // Encoded straight into the URL: a second copy of a page image is megabytes more to write.
    std::string url;
    // 5 is the length of "data:" and 8 that of ";base64,". The sum is the exact final length, so
    // append_base64's resize does not reallocate.
    url.reserve(5 + type->size() + 8 + (bytes->size() + 2) / 3 * 4);
    url += "data:";
    url += *type;
    url += ";base64,";
    detail::append_base64(url, *bytes);
    return url;
}

void fill_figure_sources(std::vector<Figure>& figures, const fs::path& folder) {
    std::vector<Figure> kept;
    kept.reserve(figures.size());
    for (Figure& figure : figures) {
        // The names may come from a cache file on disk, so they are tested before the join. A
        // refused or unreadable file costs only its own record; the others keep their order.
        if (!is_bare_file_name(figure.file)) continue;
        auto url = image_file_data_url(folder / figure.file);
        if (!url) continue;
        figure.src = std::move(*url);
        kept.push_back(std::move(figure));
    }
    figures = std::move(kept);
}

}  // namespace figures
