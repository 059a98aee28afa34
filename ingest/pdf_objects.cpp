// pdf_objects.cpp: opening a PDF with the object-level parser, its page tree and a page's resources.
#include "ingest/pdf_objects.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>

#include <cerrno>
#include <cstring>
#include <exception>
#include <set>
#include <utility>

#include "base/files.h"

namespace ingest {
namespace {

// Closes the descriptor on every return path of load_pdf_from_file, exceptions included. Copying
// is deleted because two owners would close the same number twice.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

}  // namespace

base::Result<std::unique_ptr<QPDF>> open_qpdf(const std::filesystem::path& path) {
    // A FIFO or a device would hold the parser forever.
    if (auto regular = base::require_regular_file(path); !regular) return regular.error().wrapped("Could not open the PDF file");
    try {
        auto qpdf = std::make_unique<QPDF>();
        qpdf->setSuppressWarnings(true);
        qpdf->processFile(path.c_str());
        return qpdf;
    } catch (const std::exception& e) {
        return base::Error("Could not open the PDF file", {e.what()});
    } catch (...) {
        return base::Error("Could not open the PDF file", {"unknown failure in the PDF parser"});
    }
}

// Walks the page tree with an explicit stack instead of recursion and returns the pages in reading
// order. An indirect node is visited once, which ends cycles; a page object listed twice is
// therefore counted once.
std::vector<QPDFObjectHandle> collect_pages(QPDF& qpdf) {
    std::vector<QPDFObjectHandle> pages;
    std::set<QPDFObjGen> seen;
    std::vector<std::pair<QPDFObjectHandle, int>> stack;
    QPDFObjectHandle root = qpdf.getRoot();
    if (!root.isDictionary()) return pages;
    stack.emplace_back(root.getKey("/Pages"), 0);
    while (!stack.empty()) {
        // The pair is copied, not referenced, because pop_back destroys the stack entry.
        auto [node, depth] = stack.back();
        stack.pop_back();
        try {
            if (!node.isDictionary()) continue;
            if (node.isIndirect() && !seen.insert(node.getObjGen()).second) continue;
            QPDFObjectHandle type = node.getKey("/Type");
            QPDFObjectHandle kids = node.getKey("/Kids");
            // The /Type name decides when there is one; without it, a node that has no /Kids array
            // is taken as a page.
            bool is_page = type.isName() ? type.getName() == "/Page" : !kids.isArray();
            if (is_page) {
                pages.push_back(node);
                continue;
            }
            if (!kids.isArray() || depth >= max_link_depth) continue;
            // Children are pushed last to first so that the first is popped next. With kids A and
            // B, where A holds p1 and p2, the pages come out as p1, p2, B.
            for (int i = kids.getArrayNItems(); i-- > 0;) stack.emplace_back(kids.getArrayItem(i), depth + 1);
        } catch (const std::exception&) {
            // A broken branch loses its pages; the rest of the tree still counts.
        }
    }
    return pages;
}

// Lists the resources from nearest to farthest: a direct dictionary of the page goes in own, an
// indirect one becomes the first linked entry, and those of the ancestors follow. An indirect
// entry is added without a check of what it points to, so callers must test for a dictionary.
PageResources page_resources(QPDFObjectHandle page) {
    PageResources out;
    QPDFObjectHandle own = page.getKey("/Resources");
    if (own.isIndirect())
        out.linked.push_back(own);
    else if (own.isDictionary())
        out.own = own;
    // Inherited resources: walk up the page tree, each ancestor once.
    std::set<QPDFObjGen> seen;
    // The page itself counts as seen, so a /Parent chain that leads back to it stops there.
    if (page.isIndirect()) seen.insert(page.getObjGen());
    QPDFObjectHandle node = page.getKey("/Parent");
    for (int depth = 0; depth < max_link_depth && node.isDictionary(); ++depth) {
        if (node.isIndirect() && !seen.insert(node.getObjGen()).second) break;
        QPDFObjectHandle resources = node.getKey("/Resources");
        if (resources.isIndirect() || resources.isDictionary()) out.linked.push_back(resources);
        node = node.getKey("/Parent");
    }
    return out;
}

std::optional<QPDFObjectHandle> dictionary_of(QPDFObjectHandle object) {
    if (object.isDictionary()) return object;
    if (object.isStream()) return object.getDict();
    return std::nullopt;
}

// Reads the whole file into memory before parsing, so the parser no longer depends on the file on
// disk. Type and size are taken from the open descriptor, not the path, so they describe the very
// file that is read.
base::Result<std::unique_ptr<QPDF>> load_pdf_from_file(const std::filesystem::path& path) {
    // Non-blocking, so a FIFO put in the file's place cannot hold the open; it is refused below.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.get() < 0) return base::fail(std::strerror(errno));
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return base::fail(std::strerror(errno));
    if (!S_ISREG(info.st_mode)) return base::fail("not a regular file");
    try {
        auto length = static_cast<std::size_t>(info.st_size);
        auto buffer = std::make_unique<Buffer>(length);
        std::size_t done = 0;
        // A read may return fewer bytes than asked, so the loop continues from done until the size
        // seen by fstat is reached. A signal only causes a retry. An early end of file is an
        // error, since the rest of the buffer would hold no file data.
        while (done < length) {
            ssize_t n = ::read(file.get(), buffer->getBuffer() + done, length - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return base::fail(std::strerror(errno));
            if (n == 0) return base::fail("the file became shorter while it was read");
            done += static_cast<std::size_t>(n);
        }
        // The true argument makes the source delete the buffer. The unique_ptr lets go only after
        // the source exists, so the memory is still freed if creating the source throws.
        auto source = std::make_shared<BufferInputSource>(path.string(), buffer.get(), true);
        buffer.release();  // the source owns it now
        auto qpdf = std::make_unique<QPDF>();
        qpdf->setSuppressWarnings(true);
        qpdf->processInputSource(source);
        return qpdf;
    } catch (const std::exception& e) {
        return base::fail(e.what());
    } catch (...) {
        return base::fail("unknown failure in the PDF parser");
    }
}

}  // namespace ingest
