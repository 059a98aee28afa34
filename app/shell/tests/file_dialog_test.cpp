// The native open-file dialog on a private X display: it opens on the main loop as a child of the
// main window with the filters in order, and answers what the learner did with it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/file_dialog.h"
#include "app/shell/tests/processes.h"
#include "testsupport/testsupport.h"

namespace app::shell {
namespace {

using testing::wait_until;

GtkWidget* open_file_chooser() {
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item != nullptr; item = item->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
            found = GTK_WIDGET(item->data);
    g_list_free(windows);
    return found;
}

class FileDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Without a session bus GIO would start one for the chooser, bound to this display, and its
        // end takes the test process with it.
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/brindlemoor-no-bus", 1);
        testing::shared_display();
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_widget_show(window);
    }
    void TearDown() override { gtk_widget_destroy(window); }

    // Asks on another thread, as a command does, and acts on the dialog once it shows.
    OpenFileAnswer choose(const std::function<void(GtkWidget* dialog)>& act) {
        auto dialog = make_native_file_dialog();
        std::future<OpenFileAnswer> answer = std::async(std::launch::async, [&] {
            return dialog->choose_file("Open", {{"Study documents (*.pdf, *.txt, *.md)", {"pdf", "txt", "md"}},
                                                {"All files (*.*)", {"*"}}});
        });
        GtkWidget* shown = nullptr;
        EXPECT_TRUE(
            wait_until([&] { return (shown = open_file_chooser()) != nullptr; }, std::chrono::seconds(60), true));
        if (shown) act(shown);
        EXPECT_TRUE(wait_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                               std::chrono::seconds(60), true));
        return answer.get();
    }

    GtkWidget* window = nullptr;
};

TEST_F(FileDialogTest, OpensOverTheMainWindowWithTheFiltersInOrder) {
    std::vector<std::string> names;
    GtkWindow* parent = nullptr;
    const OpenFileAnswer answer = choose([&](GtkWidget* dialog) {
        parent = gtk_window_get_transient_for(GTK_WINDOW(dialog));
        GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(dialog));
        for (GSList* item = filters; item != nullptr; item = item->next)
            names.push_back(gtk_file_filter_get_name(GTK_FILE_FILTER(item->data)));
        g_slist_free(filters);
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    });
    EXPECT_EQ(parent, GTK_WINDOW(window));
    EXPECT_EQ(names, (std::vector<std::string>{"Study documents (*.pdf, *.txt, *.md)", "All files (*.*)"}));
    EXPECT_EQ(answer.kind, OpenFileAnswer::Kind::Dismissed);
}

TEST_F(FileDialogTest, AChosenFileAnswersItsPath) {
    testsupport::TempDir folder;
    const std::string file = (folder / "Rivers of the world.PDF").string();
    testsupport::write_text_file(file, "%PDF-1.4");
    const OpenFileAnswer answer = choose([&](GtkWidget* dialog) {
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        GFile* chosen = g_file_new_for_path(file.c_str());
        gtk_file_chooser_set_file(chooser, chosen, nullptr);
        g_object_unref(chosen);
        // The selection lands once the folder has loaded.
        const bool selected = wait_until(
            [&] {
                char* name = gtk_file_chooser_get_filename(chooser);
                const bool same = name != nullptr && file == name;
                g_free(name);
                return same;
            },
            std::chrono::seconds(60), true);
        EXPECT_TRUE(selected);
        gtk_dialog_response(GTK_DIALOG(dialog), selected ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
    });
    EXPECT_EQ(answer.kind, OpenFileAnswer::Kind::Chosen);
    EXPECT_EQ(answer.path, file);
}

TEST(ExtensionGlob, MatchesAnyLetterCase) {
    EXPECT_EQ(extension_glob("pdf"), "*.[pP][dD][fF]");
    EXPECT_EQ(extension_glob("md"), "*.[mM][dD]");
    EXPECT_EQ(extension_glob("*"), "*");
}

}  // namespace
}  // namespace app::shell
