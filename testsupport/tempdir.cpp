/*
 * Gives tests a private folder that is deleted with its object, and a helper that writes a file
 * along with its parent folders.
 */
#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <system_error>

#include "testsupport/testsupport.h"

namespace testsupport {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brindlemoor-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own buffer.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have taken away its own access to the folder, which would block the removal.
    // Errors go to ec because a destructor must not throw.
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(m_path, ec);
}

void write_text_file(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

}  // namespace testsupport
