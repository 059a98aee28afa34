// document_loader.cpp: the front door of ingest. Chooses the import by the file's extension and
// decodes text files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "ingest/ingest.h"

namespace ingest {
namespace {

namespace fs = std::filesystem;
namespace text = base::text;

// Text books run to a few megabytes; anything far larger is not a book and would only exhaust memory.
constexpr std::size_t max_text_file_bytes = 64u << 20;

constexpr std::string_view unsupported_type = "Unsupported file type. Choose a PDF, TXT, or Markdown (MD) file.";

struct NameParts {
    std::string extension;  // ASCII lower-cased; empty when there is none
    std::string title;
};

// The extension is what follows the final component's last "." unless that "." opens the name.
NameParts split_name(const fs::path& path) {
    const std::string name = path.filename().native();
    std::size_t dot = name.rfind('.');
    bool has_extension = dot != std::string::npos && dot != 0;
    std::string stem = has_extension ? name.substr(0, dot) : name;
    NameParts parts;
    if (has_extension) {
        std::string_view extension = std::string_view(name).substr(dot + 1);
        if (text::is_valid_utf8(extension)) parts.extension = text::ascii_lower(extension);
    }
    // A name that is not valid text never becomes a title with replacement characters.
    parts.title = text::is_valid_utf8(stem) ? stem : "Document";
    return parts;
}

std::string shown_path(const fs::path& path) { return text::decode_utf8_lossy(path.native()); }

base::Error read_error(const fs::path& path, std::string cause) {
    return base::Error("reading file " + shown_path(path), {std::move(cause)});
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Reads a regular file of at most the size cap. Opening does not block (a FIFO would), and the
// type and size are checked on the opened file, so a swapped path cannot slip past the checks.
base::Result<std::string> read_text_file(const fs::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return read_error(path, std::strerror(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return read_error(path, std::strerror(errno));
    if (!S_ISREG(info.st_mode)) return read_error(path, "Not a regular file");
    if (static_cast<std::uint64_t>(info.st_size) > max_text_file_bytes)
        return base::fail("This text file is too large to import. Choose a file smaller than 64 MB.");

    std::string bytes;
    // One byte of room beyond the measured size, so that the read which finds the end needs no
    // larger buffer (and no copy of the whole text) when the file did not grow.
    bytes.resize(static_cast<std::size_t>(info.st_size) + 1);
    std::size_t filled = 0;
    while (true) {
        if (filled == bytes.size()) {
            // The file may have grown since it was measured; keep reading, but never past the cap.
            if (bytes.size() > max_text_file_bytes)
                return base::fail("This text file is too large to import. Choose a file smaller than 64 MB.");
            bytes.resize(bytes.size() + 65536);
        }
        ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            return read_error(path, std::strerror(errno));
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    return bytes;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view units) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
            c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return std::nullopt;
        }
        text::append_utf8(out, c);
    }
    return out;
}

std::u16string decode_utf16(std::string_view bytes, bool little_endian) {
    std::u16string units;
    units.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        auto first = static_cast<unsigned char>(bytes[i]);
        auto second = static_cast<unsigned char>(bytes[i + 1]);
        units.push_back(static_cast<char16_t>(little_endian ? (second << 8) | first : (first << 8) | second));
    }
    return units;
}

// Windows-1252, the superset of Latin-1 that Windows editors save: 0x80-0x9F hold punctuation and a
// few letters, and the five bytes it leaves undefined keep their Latin-1 control characters, so every
// byte has a character and nothing of the file is lost.
std::string decode_windows_1252(std::string_view bytes) {
    static constexpr char16_t high_controls[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    for (char byte : bytes) {
        const auto b = static_cast<unsigned char>(byte);
        text::append_utf8(out, b >= 0x80 && b <= 0x9F ? high_controls[b - 0x80] : char32_t{b});
    }
    return out;
}

}  // namespace

std::u16string decode_utf16le(std::string_view bytes) { return decode_utf16(bytes, true); }
std::u16string decode_utf16be(std::string_view bytes) { return decode_utf16(bytes, false); }

std::string decode_text_file(std::string_view bytes) {
    if (text::is_valid_utf8(bytes)) return std::string(bytes);
    if (bytes.size() >= 2) {
        bool le = bytes[0] == '\xFF' && bytes[1] == '\xFE';
        bool be = bytes[0] == '\xFE' && bytes[1] == '\xFF';
        if (le || be) {
            std::u16string units = le ? decode_utf16le(bytes.substr(2)) : decode_utf16be(bytes.substr(2));
            if (auto decoded = utf16_to_utf8(units)) return *decoded;
            // The mark says UTF-16: damaged UTF-16 is not read as single bytes.
            return text::decode_utf8_lossy(bytes);
        }
    }
    // Not UTF-8 anywhere in the file: one encoding for the whole of it, so a stray byte in mostly
    // UTF-8 text is not guessed at piece by piece.
    return decode_windows_1252(bytes);
}

base::Result<ImportedDocument> load_document(const fs::path& path) {
    NameParts name = split_name(path);
    if (name.extension == "pdf") return import_pdf_with_ocr(path, std::move(name.title));
    if (name.extension != "txt" && name.extension != "text" && name.extension != "md" && name.extension != "markdown")
        return base::fail(std::string(unsupported_type));
    std::string bytes = TRY(read_text_file(path));
    // Well-formed UTF-8, the usual case, is used as read instead of copied.
    if (text::is_valid_utf8(bytes)) return import_text_document(bytes, std::move(name.title));
    return import_text_document(decode_text_file(bytes), std::move(name.title));
}

}  // namespace ingest
