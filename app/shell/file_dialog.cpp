/*
 * Shows GTK's native open-file dialog and turns its outcome into an OpenFileAnswer. The calling
 * thread posts a task to the main thread and then blocks on a future. That task builds and shows
 * the dialog, and its response handler later fills the matching promise, which wakes the caller.
 * The promise changes owner on the way: a shared holder keeps it until the task runs, then the
 * response handler must delete it.
 */
#include "app/shell/file_dialog.h"

#include <gtk/gtk.h>

#include <cctype>
#include <future>
#include <utility>

#include "app/shell/detail/main_thread.h"

namespace app::shell {
namespace {

using Promise = std::promise<OpenFileAnswer>;

// The dialog's parent: the application's ordinary top-level window (window "main"), hidden or not.
GtkWindow* main_window() {
    GtkWindow* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item != nullptr && found == nullptr; item = item->next) {
        GtkWindow* window = GTK_WINDOW(item->data);
        if (gtk_window_get_window_type(window) == GTK_WINDOW_TOPLEVEL &&
            gtk_window_get_type_hint(window) == GDK_WINDOW_TYPE_HINT_NORMAL && !GTK_IS_DIALOG(window))
            found = window;
    }
    // Frees only the list cells; GTK still owns the windows, so the found pointer stays usable.
    g_list_free(windows);
    return found;
}

OpenFileAnswer answer_of(GtkFileChooser* chooser, gint response) {
    // Cancel, closing the window and any other response give the default answer: Dismissed with
    // both strings empty.
    if (response != GTK_RESPONSE_ACCEPT) return {};
    GFile* file = gtk_file_chooser_get_file(chooser);
    if (file == nullptr) return {OpenFileAnswer::Kind::NoPath, {}, "the dialog named no file"};
    OpenFileAnswer answer;
    // The path is null for an entry with no local path, which the dialog can return because
    // local-only is switched off; its URI then goes into the error text.
    if (char* path = g_file_get_path(file)) {
        answer = {OpenFileAnswer::Kind::Chosen, path, {}};
        g_free(path);
    } else {
        char* uri = g_file_get_uri(file);
        answer = {OpenFileAnswer::Kind::NoPath, {}, std::string(uri ? uri : "the entry") + " is no local file"};
        g_free(uri);
    }
    g_object_unref(file);
    return answer;
}

// Runs once per dialog and releases both the promise and the dialog. No exception may unwind into
// GTK's C frames, so one thrown while building the answer is swallowed; deleting the unset promise
// then makes the waiting caller return Closed.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) noexcept {
    auto* promise = static_cast<Promise*>(data);
    try {
        promise->set_value(answer_of(GTK_FILE_CHOOSER(dialog), response));
    } catch (...) {
    }
    delete promise;
    g_object_unref(dialog);
}

// On the main thread: builds the dialog and shows it; the response answers the promise.
void show_dialog(const std::string& title, const std::vector<OpenFileFilter>& filters, Promise* promise) {
    GtkFileChooserNative* native = gtk_file_chooser_native_new(title.c_str(), main_window(),
                                                                GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    gtk_file_chooser_set_local_only(chooser, FALSE);
    for (const OpenFileFilter& filter : filters) {
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter.label.c_str());
        for (const std::string& extension : filter.extensions)
            gtk_file_filter_add_pattern(gtk_filter, extension_glob(extension).c_str());
        gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    g_signal_connect(native, "response", G_CALLBACK(on_response), promise);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

class NativeFileDialog final : public OpenFileDialog {
public:
    OpenFileAnswer choose_file(std::string title, std::vector<OpenFileFilter> filters) override {
        auto promise = std::make_unique<Promise>();
        std::future<OpenFileAnswer> answered = promise->get_future();
        // The promise goes to the dialog once it is shown; a task dropped unrun breaks it, which
        // reads as a dialog closed without an answer.
        struct Pending {
            std::unique_ptr<Promise> promise;
        };
        auto pending = std::make_shared<Pending>(Pending{std::move(promise)});
        detail::post_to_main([pending, title = std::move(title), filters = std::move(filters)] {
            show_dialog(title, filters, pending->promise.release());
        });
        // The caller must drop its own reference before waiting. Otherwise a discarded task would
        // leave the promise alive here, and get() would block forever.
        pending.reset();
        try {
            return answered.get();
        } catch (const std::exception& e) {
            return {OpenFileAnswer::Kind::Closed, {}, e.what()};
        }
    }
};

}  // namespace

std::unique_ptr<OpenFileDialog> make_native_file_dialog() { return std::make_unique<NativeFileDialog>(); }

// Letters become two-case sets and other characters are copied, so "mp4" gives "*.[mM][pP]4". The
// loop uses unsigned char because isalpha is undefined for negative values.
std::string extension_glob(const std::string& extension) {
    if (extension == "*") return "*";
    std::string glob = "*.";
    for (unsigned char c : extension) {
        if (std::isalpha(c)) {
            glob += '[';
            glob += static_cast<char>(std::tolower(c));
            glob += static_cast<char>(std::toupper(c));
            glob += ']';
        } else {
            glob += static_cast<char>(c);
        }
    }
    return glob;
}

}  // namespace app::shell
