// The upload plan: how a book's source file is stored as parts, and their object names.
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "app/cloud/cloud.h"
#include "base/text.h"

namespace app::cloud {

using base::Result;

Result<UploadSource> read_upload_source(store::LibraryDb& db, std::int64_t book_id) {
    const auto summary = TRY(store::get_book_summary(db, book_id));
    if (!summary) return base::fail("Book not found.");
    auto fingerprint = TRY(store::get_book_source_hash(db, book_id));
    if (!fingerprint) return base::fail("Book has no source fingerprint.");
    UploadSource source;
    source.fingerprint = std::move(*fingerprint);
    // Only a missing extension becomes "pdf"; one that is present keeps its letter case.
    source.extension = source_extension(summary->source_path).value_or("pdf");
    source.path = summary->source_path;
    return source;
}

std::optional<std::string> source_extension(std::string_view path) {
    // The final component as a path reads it: trailing separators and "." components do not count.
    for (;;) {
        // One character goes per round, so mixed endings unwind: "a/book.epub/./" loses "/", then
        // ".", then "/", and leaves "a/book.epub".
        if (path.ends_with('/')) {
            path.remove_suffix(1);
        } else if (path == "." || path.ends_with("/.")) {
            path.remove_suffix(1);
        } else {
            break;
        }
    }
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "..") return std::nullopt;
    const std::size_t dot = name.rfind('.');
    // A leading dot marks a hidden file, not an extension: ".epub" has none, while "a.tar.gz"
    // gives "gz".
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const std::string_view extension = name.substr(dot + 1);
    if (!base::text::is_valid_utf8(extension)) return std::nullopt;
    return std::string(extension);
}

std::vector<std::string> upload_part_names(std::string_view fingerprint, std::string_view extension,
                                           std::uint64_t first, std::uint64_t end) {
    std::vector<std::string> names;
    // The range is half-open. Without the test, a first above end would wrap the unsigned
    // difference and ask for an enormous reservation.
    if (first < end) names.reserve(end - first);
    for (std::uint64_t i = first; i < end; ++i) {
        // For the fingerprint "ab12", the extension "epub" and the range 0 to 2, the names are
        // "ab12.epub.part0" and "ab12.epub.part1".
        std::string name(fingerprint);
        name += '.';
        name += extension;
        name += ".part";
        name += std::to_string(i);
        names.push_back(std::move(name));
    }
    return names;
}

Result<UploadPlan> plan_upload(const UploadSource& source) {
    struct stat info {};
    if (::stat(source.path.c_str(), &info) != 0)
        return base::fail("Could not inspect book file: " + std::error_code(errno, std::generic_category()).message());
    UploadPlan plan;
    plan.total_size = static_cast<std::uint64_t>(info.st_size);
    // An empty file also takes this branch. The single object's name has no ".part" suffix, so it
    // differs from the first name of a split book.
    if (plan.total_size <= upload_single_part_max_bytes) {
        plan.num_parts = 1;
        plan.part_names.push_back(source.fingerprint + "." + source.extension);
    } else {
        // Rounds up so that a remainder gets its own part: with parts of 38 MiB, a file of 100 MiB
        // takes 3. The names count from 0 to num_parts - 1, in slice order.
        plan.num_parts = (plan.total_size + upload_part_bytes - 1) / upload_part_bytes;
        plan.part_names = upload_part_names(source.fingerprint, source.extension, 0, plan.num_parts);
    }
    return plan;
}

}  // namespace app::cloud
