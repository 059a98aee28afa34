/*
 * Drives a real GTK window with its WebKit page and checks what crosses between them: calls and
 * answers, events, dialogs, links, close requests and reports of whether the page is on screen.
 * The fixture wires a stub context, an event channel, a bridge and a recording opener to one
 * window, then waits until the page's bridge is ready. Tests run scripts in the page and read back
 * JSON text, or act on the GTK side and poll until the effect shows. Most effects arrive through
 * the main loop, so a check made straight after an action is used only where the state is already
 * settled.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "app/shell/detail/gl_renderer.h"
#include "app/shell/detail/web_window.h"
#include "app/shell/loopback_transport.h"
#include "app/shell/stubs/stubs.h"
#include "app/shell/tests/fakes.h"
#include "app/shell/tests/page_driver.h"
#include "app/shell/single_instance.h"
#include "app/shell/tests/processes.h"
#include "base/files.h"

namespace app::shell {
namespace {

using testing::run_in_page;

// Records what it is given and opens nothing. It does no filtering of its own, so the tests see
// exactly what the window hands over.
struct RecordingOpener final : Opener {
    base::Result<void> open_url(const std::string& url) override {
        urls.push_back(url);
        return base::ok();
    }
    std::vector<std::string> urls;
};

// The window holds pointers to the context, bridge and opener, and its callbacks write to the
// fixture's other members. It is declared last so that it is destroyed before them.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTK needs a display to connect to, so this comes before its initialisation.
        testing::shared_display();
        // Unlike `gtk_init`, this returns false instead of ending the process when no display can
        // be opened.
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        app.config = context.config;
        app.events = &events;
        app.services.pause_study_runtime = [this] { ++pauses; };
        // Of the facilities only the event channel and the opener are real here; the updater
        // callback gives null.
        Facilities facilities{&events, nullptr, &opener, nullptr, [] { return static_cast<Updater*>(nullptr); }};
        router = context.make_router(context.config, facilities);
        // The bridge starts without a router because the router is made from the context and
        // facilities above. It has to be set before the page makes a `plugin:` call, which would
        // otherwise be answered as not available.
        bridge.set_router(router.get());
        // The callbacks only record, except the one for close requests, which runs the
        // application's own handling and so reaches `pauses`.
        window = std::make_unique<detail::WebWindow>(
            detail::WebWindowParts{&context, &bridge, &opener, [this] { return on_main_window_close_requested(app); },
                                   [this](bool shown) { page_shown.push_back(shown); },
                                   [this] { page_shown_left.push_back(page_shown.size()); }});
        events.attach(window.get());
        app.main_window = window.get();
        // Scripts in the tests call the page's bridge straight away, so set-up ends only once it
        // is there.
        ASSERT_TRUE(testing::wait_for_bridge(window->web_view()));
    }
    void TearDown() override {
        // The channel keeps a plain pointer, so the window is detached before it is destroyed. The
        // check covers a set-up that stopped before the window was made.
        if (window) events.detach(window.get());
        window.reset();
    }

    // Returns the script's result as JSON text: a string `direct` comes back with its quotes, as
    // `"direct"`.
    std::string page(const std::string& body) { return run_in_page(window->web_view(), body); }

    AppContext context = stubs::make_stub_context();
    EventChannel events;
    RecordingOpener opener;
    std::unique_ptr<PluginRouter> router;
    Bridge bridge{stubs::dispatch_stub_command, nullptr};
    App app;
    int pauses = 0;
    std::vector<bool> page_shown;  // what the window told of its page being on screen, in order
    std::vector<size_t> page_shown_left;  // each time it told of leaving the screen: how much of page_shown came first
    std::unique_ptr<detail::WebWindow> window;
};

// A rejected promise carries the error text itself as a string, not an `Error` object, which is
// why `return e` gives a plain JSON string. In the unknown case, `resolved` would show up if the
// call wrongly succeeded.
TEST_F(WindowTest, InvokeResolvesWithTheAnswerOrRejectsWithTheErrorText) {
    struct Case {
        const char* name;
        std::string body;
        std::string result;
    };
    const std::vector<Case> cases = {
        {"sync", "return await __BRINDLEMOOR__.core.invoke('app_channel');", R"("direct")"},
        {"task", "return await __BRINDLEMOOR__.core.invoke('runtime_tick');", "[]"},
        {"pool", "return await __BRINDLEMOOR__.core.invoke('backup_local_library');", "null"},
        {"unknown", "try { await __BRINDLEMOOR__.core.invoke('x'); return 'resolved'; } catch (e) { return e; }",
         R"("Command x not found")"},
        {"invalid args", "try { await __BRINDLEMOOR__.core.invoke('set_speed', {}); } catch (e) { return e; }",
         R"("invalid args `speed` for command `set_speed`: command set_speed missing required key speed")"},
        {"bytes", "try { await __BRINDLEMOOR__.core.invoke('debug_log', new Uint8Array([1, 2, 3])); } catch (e) { return e; }",
         R"("invalid args `msg` for command `debug_log`: command debug_log expected a value for key msg but the IPC call used a bytes payload")"},
        {"shell key", "return await __BRINDLEMOOR__.app.getVersion();", R"("0.1.77")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(page(c.body), c.result);
    }
}

// Both routes share one bridge, so for the same call they must differ only in framing. HTTP puts
// success in its status, while the window puts it in a leading character.
TEST_F(WindowTest, TheWindowAndTheLoopbackTransportAnswerWithTheSameBytes) {
    auto loopback = LoopbackTransport::start(context, bridge, {});
    ASSERT_TRUE(loopback);
    httplib::Client client("127.0.0.1", (*loopback)->port());
    for (const auto& [name, body] : std::vector<std::pair<std::string, std::string>>{
             {"app_channel", "{}"}, {"set_speed", R"({"speed":"fast"})"}, {"nope", "{}"}}) {
        SCOPED_TRACE(name);
        auto res = client.Post(("/invoke/" + name).c_str(), {{loopback_token_header, (*loopback)->token()}}, body,
                               "application/json");
        ASSERT_TRUE(res);
        // Builds the window's form from the HTTP reply: `1` or `0`, then the body. The unknown
        // `nope` thus becomes `0` followed by its error as a JSON string.
        std::string expected = (res->status == 200 ? "1" : "0") + res->body;
        // A call comes as an array of name, kind and body, or as one string: the name, a NUL, the JSON.
        for (const std::string& message : {"['" + name + "', 'json', '" + body + "']", "'" + name + "\\0" + body + "'"}) {
            SCOPED_TRACE(message);
            std::string raw = page("return await window.webkit.messageHandlers.brindlemoor.postMessage(" + message + ");");
            // The page's result is itself encoded as JSON, so the expected text gets one more
            // encoding.
            EXPECT_EQ(raw, nlohmann::json(expected).dump());
        }
    }
}

// Xvfb's GL is Mesa's software rasterizer: the window's web view paints without compositing.
TEST_F(WindowTest, UnderSoftwareGlTheWebViewDoesNotComposite) {
    const std::optional<std::string> renderer = detail::probe_gl_renderer();
    ASSERT_TRUE(renderer.has_value());
    // Confirms the premise first: the policy below is only expected when the renderer found is a
    // software one.
    EXPECT_TRUE(detail::is_software_renderer(*renderer)) << *renderer;
    EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(window->web_view())),
              WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

TEST_F(WindowTest, AMessageOfNoKnownShapeIsRefused) {
    // The string lacks the NUL that would separate a name from its body, and a number or an object
    // is neither accepted form.
    for (const char* message : {"'app_channel'", "42", "{ name: 'app_channel' }"}) {
        SCOPED_TRACE(message);
        // Returning `answered` keeps a wrongly accepted message distinct from a refusal, and the
        // `||` reads the text from either an error object or a plain string.
        EXPECT_EQ(page("try { await window.webkit.messageHandlers.brindlemoor.postMessage(" + std::string(message) +
                       "); return 'answered'; } catch (e) { return String(e.message || e); }"),
                  R"("The call is not understood.")");
    }
}

// Closing hides the window instead of destroying it, so the cycle runs twice to show that a
// reopened window behaves the same.
TEST_F(WindowTest, EachCloseRequestPausesTellsTheListenerAndLeavesTheWindowHidden) {
    // The list hangs on `window` because each `page` call is a separate script, and later ones
    // have to read it.
    ASSERT_EQ(page("window.closings = []; await __BRINDLEMOOR__.event.listen('study:window-closing', (e) => "
                   "closings.push(e.payload)); return true;"),
              "true");
    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE(i);
        window->show();
        ASSERT_TRUE(window->is_visible());
        // Asks for a close as the window's own button would. GTK delivers the request from the
        // main loop, so the hiding has to be waited for.
        gtk_window_close(GTK_WINDOW(window->widget()));
        ASSERT_TRUE(testing::wait_until([&] { return !window->is_visible(); }, std::chrono::seconds(30), true));
        // The event reaches the page on its own schedule, after the window may already be hidden.
        ASSERT_TRUE(testing::wait_until([&] { return page("return closings.length;") == std::to_string(i); },
                                        std::chrono::seconds(30), true));
        EXPECT_EQ(pauses, i);
    }
    EXPECT_EQ(page("return closings;"), "[null,null]");
    EXPECT_FALSE(window->is_visible());
}

TEST_F(WindowTest, ThePageIsOffScreenWhileTheWindowIsHiddenAndFromTheEndOfItsProcessToTheNewPagesFirstPoll) {
    // Compares the whole history, so a repeated or missing report fails as surely as a wrong one.
    const auto told = [&](std::vector<bool> want) {
        return testing::wait_until([&] { return page_shown == want; }, std::chrono::seconds(30), true);
    };
    window->hide();
    EXPECT_TRUE(told({false}));
    window->show();
    EXPECT_TRUE(told({false, true}));

    // The page's process ends: the page is loaded again, and is back once it polls the runtime.
    ASSERT_EQ(page("window.before = true; return true;"), "true");
    webkit_web_view_terminate_web_process(window->web_view());
    EXPECT_TRUE(told({false, true, false}));
    ASSERT_TRUE(testing::wait_for_bridge(window->web_view()));
    EXPECT_EQ(page("return window.before === undefined;"), "true");
    // An ordinary call works in the new page but does not count as the page being back; that takes
    // `runtime_tick`, further down.
    EXPECT_EQ(page("return await __BRINDLEMOOR__.core.invoke('app_channel');"), R"("direct")");
    EXPECT_EQ(page_shown, (std::vector<bool>{false, true, false}));
    // Hidden and shown meanwhile, it is still not back.
    window->hide();
    window->show();
    EXPECT_EQ(page_shown, (std::vector<bool>{false, true, false}));
    EXPECT_EQ(page("return await __BRINDLEMOOR__.core.invoke('runtime_tick');"), "[]");
    EXPECT_TRUE(told({false, true, false, true}));
}

// What another X client does (xdotool windowunmap, or a desktop minimising it): the toolkit still
// counts the window as shown, but nobody sees it.
TEST_F(WindowTest, AWindowUnmappedBehindTheToolkitsBackIsOffScreenUntilItIsMappedAgain) {
    // Waits for the complete list of reports, so an extra one is noticed too.
    const auto told = [&](std::vector<bool> want) {
        return testing::wait_until([&] { return page_shown == want; }, std::chrono::seconds(30), true);
    };
    GdkWindow* x_window = gtk_widget_get_window(window->widget());
    // Withdrawing a window that is not yet mapped would change nothing and report nothing, so the
    // test waits for the real mapping.
    ASSERT_TRUE(testing::wait_until([&] { return gdk_window_is_viewable(x_window); }, std::chrono::seconds(30), true));
    // Unmaps at the GDK level without going through the widget, which is why `is_visible` below
    // still says true.
    gdk_window_withdraw(x_window);
    EXPECT_TRUE(told({false}));
    EXPECT_TRUE(window->is_visible());
    // The 1 is the length of `page_shown` when the window reported leaving: the page's `false` had
    // already been told by then.
    EXPECT_EQ(page_shown_left, (std::vector<size_t>{1}));
    // Maps the window again at the same level, again without the widget taking part.
    gdk_window_show_unraised(x_window);
    EXPECT_TRUE(told({false, true}));

    // Off screen once however many ways it goes: unmapped, then hidden as well.
    gdk_window_withdraw(x_window);
    EXPECT_TRUE(told({false, true, false}));
    // The window is already off screen, so hiding it must add no second `false`; only the `true`
    // from showing it follows.
    window->hide();
    window->show();
    EXPECT_TRUE(told({false, true, false, true}));
    // The second departure comes after three page reports, `false, true, false`, hence the 3.
    EXPECT_EQ(page_shown_left, (std::vector<size_t>{1, 3}));

    // The page's process ending takes the page off screen, not the window.
    webkit_web_view_terminate_web_process(window->web_view());
    EXPECT_TRUE(told({false, true, false, true, false}));
    EXPECT_EQ(page_shown_left, (std::vector<size_t>{1, 3}));
}

// Tries to leave both by script and by a clicked link. Neither script can report the outcome, so
// the test afterwards checks that the page still answers and still has its own address.
TEST_F(WindowTest, ThePageNeverLeavesTheEmbeddedOrigin) {
    page("location.href = 'https://example.org/'; return true;");
    page("const a = document.createElement('a'); a.href = 'file:///etc/passwd'; document.body.append(a); a.click(); "
         "return true;");
    // The page still answers, so it was never replaced.
    EXPECT_EQ(page("return await __BRINDLEMOOR__.core.invoke('app_channel');"), R"("direct")");
    EXPECT_TRUE(std::string(webkit_web_view_get_uri(window->web_view())).starts_with("brindlemoor://localhost/"));
    // Does not require that anything was handed over, only that whatever was passes the filter for
    // links.
    for (const auto& url : opener.urls) EXPECT_TRUE(is_openable_url(url)) << url;
}

// The message dialog the window shows over itself, or null.
GtkMessageDialog* shown_message_dialog() {
    GtkMessageDialog* found = nullptr;
    // The list belongs to the caller but the windows in it do not, so only the list is freed.
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        // Dialogs that exist but are not visible are skipped. If several were visible, the last in
        // the list would be returned.
        if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) found = GTK_MESSAGE_DIALOG(w->data);
    }
    g_list_free(windows);
    return found;
}

// `g_object_get` hands out a copy of a string property, which has to be freed here. An unset
// property reads as an empty string.
std::string property_text(gpointer object, const char* name) {
    gchar* text = nullptr;
    g_object_get(object, name, &text, nullptr);
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

// Each case sets off a dialog from the page, inspects it as a GTK widget, closes it with a
// response and reads what the page's call returned.
TEST_F(WindowTest, ThePagesDialogsAreTheWindowsOwnTitledWithTheProductAndAnswerThePage) {
    struct Case {
        const char* name;
        std::string call;      // the page's dialog call
        std::string message;   // the text the dialog shows
        std::string typed;     // typed into a prompt's field before the answer, if not empty
        int response;          // how the learner closes it
        std::string answered;  // what the page's call returned, as text
    };
    const std::string logout = "Log out “Study Laptop”? It will need to sign in again.";
    // Closing a dialog by its frame counts as Cancel. The page turns results into text, so an
    // alert gives `"undefined"` and a cancelled prompt gives `"null"`.
    const std::vector<Case> cases = {
        {"confirm, OK", "confirm('" + logout + "')", logout, "", GTK_RESPONSE_OK, R"("true")"},
        {"confirm, Cancel", "confirm('" + logout + "')", logout, "", GTK_RESPONSE_CANCEL, R"("false")"},
        {"confirm, closed", "confirm('Delete this interview result?')", "Delete this interview result?", "",
         GTK_RESPONSE_DELETE_EVENT, R"("false")"},
        {"alert", "alert('Saved.')", "Saved.", "", GTK_RESPONSE_OK, R"("undefined")"},
        {"prompt, OK", "prompt('Name this device', 'Study Laptop')", "Name this device", "Desk PC", GTK_RESPONSE_OK,
         R"("Desk PC")"},
        {"prompt, Cancel", "prompt('Name this device', 'Study Laptop')", "Name this device", "", GTK_RESPONSE_CANCEL,
         R"("null")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Resets the mark between cases. Unanswered, it reads back as bare `null`, while a
        // cancelled prompt reads as `"null"` with quotes, so the wait below can tell them apart.
        ASSERT_EQ(page("window.answered = null; return true;"), "true");
        // The dialog holds the page's script until it is answered: nothing waits for this one's end.
        window->evaluate_script("window.answered = String(" + c.call + ");");
        GtkMessageDialog* dialog = nullptr;
        // The condition stores the dialog as it finds it, so the pointer is set once the wait
        // succeeds.
        ASSERT_TRUE(testing::wait_until([&] { return (dialog = shown_message_dialog()) != nullptr; }, std::chrono::seconds(20), true));
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Brindlemoor");
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(window->widget()));
        EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
        EXPECT_EQ(property_text(dialog, "text"), c.message);
        // Enter answers OK: the focus is on OK, or on a prompt's field, which passes Enter to OK.
        GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(dialog));
        if (c.call.starts_with("prompt")) {
            EXPECT_TRUE(GTK_IS_ENTRY(focus));
        } else {
            EXPECT_EQ(focus, gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK));
        }
        if (!c.typed.empty()) {
            // The prompt's field is found by looking through the children of the dialog's message
            // area.
            GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_message_dialog_get_message_area(dialog)));
            for (GList* child = children; child; child = child->next) {
                if (GTK_IS_ENTRY(child->data)) {
                    // The field must start with the page's default before the typed text replaces
                    // it.
                    EXPECT_EQ(property_text(child->data, "text"), "Study Laptop");
                    gtk_entry_set_text(GTK_ENTRY(child->data), c.typed.c_str());
                }
            }
            // Frees the list only; the children still belong to the dialog.
            g_list_free(children);
        }
        // Ends the dialog as its buttons or frame would, which lets the page's script go on.
        gtk_dialog_response(GTK_DIALOG(dialog), c.response);
        EXPECT_TRUE(testing::wait_until([&] { return page("return window.answered;") != "null"; }, std::chrono::seconds(20), true));
        EXPECT_EQ(page("return window.answered;"), c.answered);
        EXPECT_EQ(shown_message_dialog(), nullptr);
    }
}

// A real primary-button click, as GTK delivers it to the web view.
void click_at(GtkWidget* widget, int x, int y, GdkModifierType modifiers) {
    // Events go straight to GTK's dispatcher, so no real pointer has to move.
    GdkWindow* target = gtk_widget_get_window(widget);
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        // `gdk_event_free` releases the event's window, so the event needs a reference of its own.
        event->button.window = GDK_WINDOW(g_object_ref(target));
        event->button.send_event = TRUE;
        event->button.time = GDK_CURRENT_TIME;
        event->button.x = x;
        event->button.y = y;
        event->button.button = 1;
        // An event's state describes the moment just before it: the button is not yet held at the
        // press, but is at the release.
        event->button.state = modifiers | (type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0);
        gdk_event_set_device(event, gdk_seat_get_pointer(seat));
        gtk_main_do_event(event);
        gdk_event_free(event);
    }
}

// The `file:` link is dropped, and so is a web link clicked with Alt held. In no case does the
// page itself move.
TEST_F(WindowTest, AClickedWebLinkOpensInTheSystemHandlerAndOtherLinksNowhere) {
    struct Case {
        const char* name;
        std::string href;
        GdkModifierType modifiers;
        std::vector<std::string> opened;
    };
    const std::vector<Case> cases = {
        {"https", "https://example.org/x", GdkModifierType(0), {"https://example.org/x"}},
        {"mailto", "mailto:learner@example.org", GdkModifierType(0), {"mailto:learner@example.org"}},
        {"file", "file:///etc/passwd", GdkModifierType(0), {}},
        {"with Alt", "https://example.org/alt", GDK_MOD1_MASK, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The opener lasts for the whole test, so the previous case's links are cleared first.
        opener.urls.clear();
        // The link covers the top left 200 by 200 pixels, so a click at 50, 50 hits it. Its
        // `_blank` target asks for a new window.
        ASSERT_EQ(page("document.body.innerHTML = ''; const a = document.createElement('a'); a.href = '" + c.href +
                       "'; a.target = '_blank'; a.textContent = 'link'; a.style = 'position:fixed;left:0;top:0;"
                       "width:200px;height:200px;display:block'; document.body.append(a); return true;"),
                  "true");
        click_at(GTK_WIDGET(window->web_view()), 50, 50, c.modifiers);
        // The page answering afterwards means the click has been handled.
        testing::wait_until([&] { return !opener.urls.empty(); }, std::chrono::seconds(c.opened.empty() ? 1 : 20), true);
        EXPECT_EQ(page("return location.href;"), R"("brindlemoor://localhost/index.html")");
        EXPECT_EQ(opener.urls, c.opened);
    }
}

// The main window shows the program's own icon, every size of it, and the tray's icon file is its
// largest image, written where the indicator host looks for it.
TEST(ProgramIcon, TheWindowAndTheTrayTakeItFromTheConfiguration) {
    testing::shared_display();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    AppContext context = stubs::make_stub_context();
    // An identifier of its own: the tray writes into that instance's folder only.
    context.config.identifier = "com.quillstead.icon-test-" + std::to_string(getpid());
    // Order matters: the sizes are compared in this order, and the last image is the one expected
    // in the tray. The `@2x` file is 256 pixels wide.
    for (const char* file : {"32x32.png", "128x128.png", "128x128@2x.png"})
        context.config.window_icons.push_back(base::read_file(std::string(BRINDLEMOOR_ICONS_DIR) + "/" + file).value());
    context.config.window.url.clear();
    Bridge bridge{stubs::dispatch_stub_command, nullptr};
    RecordingOpener opener;
    detail::WebWindow window({&context, &bridge, &opener, [] { return true; }});

    std::vector<int> sizes;
    // Walks every top-level window in the process, so another one with icons would add to the
    // sizes and break the comparison.
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
        GList* icons = gtk_window_get_icon_list(GTK_WINDOW(item->data));
        for (GList* icon = icons; icon; icon = icon->next) sizes.push_back(gdk_pixbuf_get_width(GDK_PIXBUF(icon->data)));
        // Only the list is freed here, as the images in it belong to the window.
        g_list_free(icons);
    }
    g_list_free(toplevels);
    EXPECT_EQ(sizes, (std::vector<int>{32, 128, 256}));

    const auto folder = instance_folder(context.config.identifier);
    std::filesystem::create_directories(folder);
    auto tray = make_indicator_tray(context.config);
    EXPECT_EQ(base::read_file(folder / "tray-icon.png").value_or(""), context.config.window_icons.back());
    // The folder's name contains the process id, so without this each run would leave another one
    // behind.
    std::filesystem::remove_all(folder);
}

TEST(Navigation, OnlyTheEmbeddedOriginIsAllowed) {
    EXPECT_TRUE(detail::is_allowed_navigation("brindlemoor://localhost/index.html", true));
    EXPECT_TRUE(detail::is_allowed_navigation("brindlemoor://localhost", true));
    EXPECT_FALSE(detail::is_allowed_navigation("brindlemoor://localhost.evil/", true));
    EXPECT_FALSE(detail::is_allowed_navigation("brindlemoor://other/", true));
    EXPECT_FALSE(detail::is_allowed_navigation("https://example.org/", true));
    EXPECT_FALSE(detail::is_allowed_navigation("file:///etc/passwd", true));
}

}  // namespace
}  // namespace app::shell
