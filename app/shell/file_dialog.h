// file_dialog.h: the system's open-file dialog (GtkFileChooserNative, which is the desktop portal's
// dialog where one runs), shown on the GTK main loop and owned by the program's main window.
// Thread contract: choose_file is called from any thread but the main one, whose loop runs the
// dialog; it blocks its caller until the dialog answers.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace app::shell {

struct OpenFileFilter {
    std::string label;
    std::vector<std::string> extensions;  // without the dot, matched in any letter case; "*" is every file
};

struct OpenFileAnswer {
    enum class Kind { Dismissed, Chosen, NoPath, Closed };
    Kind kind = Kind::Dismissed;
    std::string path;   // Chosen: as the file system names it (not necessarily UTF-8)
    std::string error;  // NoPath, Closed: why
};

class OpenFileDialog {
public:
    virtual ~OpenFileDialog() = default;
    // One file; the filters in order, the first selected.
    virtual OpenFileAnswer choose_file(std::string title, std::vector<OpenFileFilter> filters) = 0;
};

std::unique_ptr<OpenFileDialog> make_native_file_dialog();

// The glob a filter uses for one extension: "*.[pP][dD][fF]"; "*" stays "*".
std::string extension_glob(const std::string& extension);

}  // namespace app::shell
