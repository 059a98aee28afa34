// archives.h: zip and tar.bz2 files written with libarchive for the installer's tests, with entry
// names exactly as given (climbing, absolute, backslashed) and any entry type.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <stdexcept>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace app::models::testing {

// Builds an archive on disk from a plain list of entries, so that a test controls each header
// field it cares about. The caller fills in a vector of entries and picks a format, and
// write_archive turns each one in order into a libarchive header, followed by its bytes if it has
// any. Nothing cleans or reorders names, and a repeated name is written again. A libarchive error
// on opening the file or writing a header becomes a std::runtime_error.
struct ArchiveEntry {
    enum class Type { File, Folder, Symlink, Hardlink, Device };
    std::string name;
    std::string data;  // a file's bytes
    Type type = Type::File;
    std::string link;  // a link's target
    int mode = 0644;
    // A sparse file (tar only): the size it declares and its data regions (offset, length); `data`
    // holds the regions' bytes one after another.
    std::int64_t sparse_size = -1;
    std::vector<std::pair<std::int64_t, std::int64_t>> regions;
};

enum class ArchiveFormat { Zip, TarBz2 };

inline void write_archive(const std::filesystem::path& path, ArchiveFormat format,
                          const std::vector<ArchiveEntry>& entries) {
    archive* out = archive_write_new();
    if (format == ArchiveFormat::Zip) {
        archive_write_set_format_zip(out);
    } else {
        // The pax format can describe sparse regions, which the tar.bz2 entries may carry. The
        // bzip2 filter then compresses the whole tar stream.
        archive_write_set_format_pax_restricted(out);
        archive_write_add_filter_bzip2(out);
    }
    if (archive_write_open_filename(out, path.c_str()) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(out));
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
        // Folders, links and devices keep this zero size. Only the File case replaces it.
        archive_entry_set_size(entry, 0);
        switch (e.type) {
            case ArchiveEntry::Type::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                // A sparse_size of zero or more wins over the length of data: with 1000 and 8
                // bytes of data, the header declares 1000.
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.sparse_size >= 0 ? e.sparse_size
                                                                                          : e.data.size()));
                for (const auto& [offset, length] : e.regions) archive_entry_sparse_add_entry(entry, offset, length);
                break;
            case ArchiveEntry::Type::Folder:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case ArchiveEntry::Type::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.link.c_str());
                break;
            case ArchiveEntry::Type::Hardlink:
                // A hard link is a regular-file header that names its target and carries no size
                // of its own.
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.link.c_str());
                break;
            case ArchiveEntry::Type::Device:
                archive_entry_set_filetype(entry, AE_IFCHR);
                archive_entry_set_rdev(entry, makedev(1, 7));
                break;
        }
        // Anything but ARCHIVE_OK throws, so even a libarchive warning about a header fails the
        // test that asked for it.
        if (archive_write_header(out, entry) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(out));
        if (!e.data.empty()) archive_write_data(out, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    archive_write_close(out);
    archive_write_free(out);
}

}  // namespace app::models::testing
