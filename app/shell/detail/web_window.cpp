#include "app/shell/detail/web_window.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <system_error>

#include "app/shell/detail/gl_renderer.h"
#include "app/shell/detail/main_thread.h"
#include "app/shell/ipc_scripts.h"

namespace app::shell::detail {

struct WebWindow::State {
    bool alive = true;  // main thread only; false once the window is gone
    WebWindowParts parts;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* web_context = nullptr;
    WebKitUserContentManager* content = nullptr;
    std::string url;
    bool minimized = false;
    bool mapped = true;        // false from an unmap of the window (by us, the desktop or another client) to its map
    bool window_seen = true;   // the window shown, mapped and not minimised, as last reported
    bool page_running = true;  // false from the end of the page's process to the new page's first poll
    bool page_shown = true;    // what on_page_shown was last told
};

namespace {

// The page's first poll of the runtime after its process ended: the page is back.
constexpr std::string_view page_poll = "runtime_tick";

// A window is off screen however it went: hidden by the close, unmapped, or minimised.
void report_page_shown(WebWindow::State* state) {
    const bool seen = gtk_widget_get_visible(state->window) && state->mapped && !state->minimized;
    const bool left_screen = state->window_seen && !seen;
    state->window_seen = seen;
    const bool shown = state->page_running && seen;
    if (shown != state->page_shown) {
        state->page_shown = shown;
        if (state->parts.on_page_shown) state->parts.on_page_shown(shown);
    }
    if (left_screen && state->parts.on_window_left_screen) state->parts.on_window_left_screen();
}

// On an X11 desktop the study runtime's keyboard hook grabs the hold key on the X server of this
// window, so it sees the key before the page and holds it back while it may be used to ask; the page
// learns that it should leave the key to the hook, as on a Windows or Mac desktop. On Wayland the key
// reaches the page as any key does.
constexpr const char* x11_desktop_script = "Object.defineProperty(window, '__BRINDLEMOOR_X11__', { value: true });";

// The program's icon images as the window takes them; an image that does not decode is left out.
GList* icon_pixbufs(const std::vector<std::string>& pngs) {
    GList* list = nullptr;
    for (const std::string& png : pngs) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        if (!loader) continue;
        const bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
                          gdk_pixbuf_loader_close(loader, nullptr);
        if (!read) gdk_pixbuf_loader_close(loader, nullptr);
        if (GdkPixbuf* image = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr)
            list = g_list_append(list, g_object_ref(image));
        g_object_unref(loader);
    }
    return list;
}

// Whether `uri` is on the program's own origin (and not on a host whose name only begins like it).
bool on_app_origin(std::string_view uri) {
    std::string_view origin = app_origin;
    if (!uri.starts_with(origin)) return false;
    std::string_view rest = uri.substr(origin.size());
    return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

// The request's path, still percent-encoded, without query or fragment.
std::optional<std::string> request_path(std::string_view uri) {
    if (!on_app_origin(uri)) return std::nullopt;
    std::string_view rest = uri.substr(std::string_view(app_origin).size());
    size_t end = rest.find_first_of("?#");
    if (end != std::string_view::npos) rest = rest.substr(0, end);
    return std::string(rest.empty() ? "/" : rest);
}

void finish_with_error(WebKitURISchemeRequest* request, const std::string& message) {
    GError* error = g_error_new_literal(g_quark_from_static_string("brindlemoor-asset"), 404, message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) noexcept {
    try {
        auto* state = static_cast<WebWindow::State*>(data);
        auto path = request_path(webkit_uri_scheme_request_get_uri(request));
        if (!path) return finish_with_error(request, "asset not found");
        auto file = state->parts.context->resolve(*path);
        if (!file) return finish_with_error(request, file.error().render());
        GBytes* bytes = g_bytes_new(file->bytes.data(), file->bytes.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->bytes.size()));
        webkit_uri_scheme_response_set_content_type(response, file->content_type.c_str());
        if (!file->headers.empty()) {
            SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
            for (const auto& [name, value] : file->headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
            webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
        }
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    } catch (...) {
        finish_with_error(request, "asset not found");
    }
}

// Holds the page's reply until the answer arrives; released on the main thread in every case.
struct PendingReply {
    PendingReply(WebKitScriptMessageReply* r, JSCContext* j) : reply(r), js(j) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    ~PendingReply() {
        if (!reply) return;
        auto* r = reply;
        auto* j = js;
        post_to_main([r, j] {
            webkit_script_message_reply_return_error_message(r, "The call was dropped.");
            webkit_script_message_reply_unref(r);
            g_object_unref(j);
        });
    }
};

std::string string_at(JSCValue* array, guint index) {
    JSCValue* item = jsc_value_object_get_property_at_index(array, index);
    std::string out;
    if (jsc_value_is_string(item)) {
        char* text = jsc_value_to_string(item);
        out = text;
        g_free(text);
    }
    g_object_unref(item);
    return out;
}

std::string bytes_at(JSCValue* array, guint index) {
    JSCValue* item = jsc_value_object_get_property_at_index(array, index);
    std::string out;
    if (jsc_value_is_typed_array(item)) {
        gsize length = 0;
        auto* data = static_cast<const char*>(jsc_value_typed_array_get_data(item, &length));
        if (data) out.assign(data, length);
    } else if (jsc_value_is_string(item)) {
        char* text = jsc_value_to_string(item);
        out = text;
        g_free(text);
    }
    g_object_unref(item);
    return out;
}

// A call with a JSON payload comes as one string, the name, a NUL and the JSON text: the cheapest
// value to carry and to read back (the runtime is polled this way 20 times a second). Bytes come
// as an array of name, kind and the bytes. False when the message is neither.
bool read_call(JSCValue* message, Call& call) {
    if (jsc_value_is_string(message)) {
        // As bytes: a JS string may hold a NUL, which the C string form would end at.
        GBytes* bytes = jsc_value_to_string_as_bytes(message);
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        const std::string_view text = data ? std::string_view(data, size) : std::string_view();
        const size_t cut = text.find('\0');
        if (cut != std::string_view::npos) {
            call.name.assign(text.substr(0, cut));
            call.kind = PayloadKind::Json;
            call.body.assign(text.substr(cut + 1));
        }
        g_bytes_unref(bytes);
        return cut != std::string_view::npos;
    }
    if (!jsc_value_is_array(message)) return false;
    call.name = string_at(message, 0);
    call.kind = string_at(message, 1) == "bytes" ? PayloadKind::Bytes : PayloadKind::Json;
    call.body = call.kind == PayloadKind::Bytes ? bytes_at(message, 2) : string_at(message, 2);
    return true;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) noexcept {
    try {
        auto* state = static_cast<WebWindow::State*>(data);
        Call call;
        if (!read_call(message, call)) {
            webkit_script_message_reply_return_error_message(reply, "The call is not understood.");
            return TRUE;
        }
        const char* page = webkit_web_view_get_uri(state->view);
        call.origin = CallOrigin{"main", page && on_app_origin(page)};
        // Before the poll runs, so that it finds the key allowed again.
        if (!state->page_running && call.name == page_poll) {
            state->page_running = true;
            report_page_shown(state);
        }

        auto pending = std::make_shared<PendingReply>(
            webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))));
        state->parts.bridge->deliver(std::move(call), [pending](Answer answer) {
            WireAnswer wire = encode_answer(answer);
            // The mark goes in front here, off the main thread; the main loop only hands it over.
            wire.body.insert(wire.body.begin(), wire.ok ? '1' : '0');
            post_to_main([pending, text = std::move(wire.body)] {
                // The JS string is made from these bytes at once, so they need not be copied first.
                GBytes* bytes = g_bytes_new_static(text.data(), text.size());
                JSCValue* value = jsc_value_new_string_from_bytes(pending->js, bytes);
                webkit_script_message_reply_return_value(pending->reply, value);
                g_object_unref(value);
                g_bytes_unref(bytes);
                webkit_script_message_reply_unref(pending->reply);
                g_object_unref(pending->js);
                pending->reply = nullptr;
            });
        });
    } catch (...) {
        webkit_script_message_reply_return_error_message(reply, "The call failed.");
    }
    return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) noexcept {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    try {
        auto* state = static_cast<WebWindow::State*>(data);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string_view target = uri ? uri : "";
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_allowed_navigation(target, true)) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        // The page's own download links (object URLs it made) save their file; nothing navigates.
        if (is_page_download(target)) {
            webkit_policy_decision_download(decision);
            return TRUE;
        }
        // Leaving the embedded origin is never done inside the window. A primary click on a link
        // without Meta or Alt opens an http, https, mailto or tel link in the system's handler.
        webkit_policy_decision_ignore(decision);
        bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
        guint modifiers = webkit_navigation_action_get_modifiers(action);
        bool primary = webkit_navigation_action_get_mouse_button(action) == 1;
        bool meta_or_alt = modifiers & (GDK_META_MASK | GDK_SUPER_MASK | GDK_MOD1_MASK);
        if (link && primary && !meta_or_alt && is_openable_url(target) && state->parts.opener)
            (void)state->parts.opener->open_url(std::string(target));
        return TRUE;
    } catch (...) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
}

// The user's download folder: the desktop's own, else ~/Downloads.
std::filesystem::path download_folder() {
    if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && *dir) return dir;
    return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

// Saves under the suggested name in the download folder, never over an existing file.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) noexcept {
    try {
        const std::filesystem::path folder = download_folder();
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        auto path = free_download_path(folder, safe_download_name(suggested ? suggested : ""));
        if (!path) {
            webkit_download_cancel(download);
            return TRUE;
        }
        GError* error = nullptr;
        char* uri = g_filename_to_uri(path->c_str(), nullptr, &error);
        if (!uri) {
            if (error) g_error_free(error);
            webkit_download_cancel(download);
            return TRUE;
        }
        webkit_download_set_allow_overwrite(download, FALSE);
        webkit_download_set_destination(download, uri);
        g_free(uri);
    } catch (...) {
        webkit_download_cancel(download);
    }
    return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) noexcept {
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
}

// The page's alert, confirm and prompt dialogs are the window's own, titled with the product's name:
// the web view's default dialog is titled with the page's internal address. Each is answered when
// the learner closes it, without a nested main loop; the page waits for that answer meanwhile.
constexpr const char* script_dialog_key = "brindlemoor-script-dialog";
constexpr const char* script_entry_key = "brindlemoor-script-entry";

void on_script_dialog_response(GtkDialog* dialog, gint response, gpointer) noexcept {
    try {
        auto* script = static_cast<WebKitScriptDialog*>(g_object_get_data(G_OBJECT(dialog), script_dialog_key));
        const bool ok = response == GTK_RESPONSE_OK;
        switch (webkit_script_dialog_get_dialog_type(script)) {
            case WEBKIT_SCRIPT_DIALOG_CONFIRM:
            case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
                webkit_script_dialog_confirm_set_confirmed(script, ok);
                break;
            case WEBKIT_SCRIPT_DIALOG_PROMPT:
                // Without a text the page's prompt answers null, as for Cancel.
                if (ok) {
                    auto* entry = static_cast<GtkEntry*>(g_object_get_data(G_OBJECT(dialog), script_entry_key));
                    webkit_script_dialog_prompt_set_text(script, gtk_entry_get_text(entry));
                }
                break;
            case WEBKIT_SCRIPT_DIALOG_ALERT:
                break;
        }
        webkit_script_dialog_close(script);
    } catch (...) {
        // Destroying the dialog below drops its reference, which answers the page all the same.
    }
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* script, gpointer data) noexcept {
    try {
        auto* state = static_cast<WebWindow::State*>(data);
        const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(script);
        const bool asks = type != WEBKIT_SCRIPT_DIALOG_ALERT;
        GtkWidget* dialog = gtk_message_dialog_new(
            GTK_WINDOW(state->window), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
            asks ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, asks ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
            webkit_script_dialog_get_message(script));
        gtk_window_set_title(GTK_WINDOW(dialog), state->parts.context->config.product_name.c_str());
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        // The dialog holds the page's request until it is destroyed; the last reference answers it.
        g_object_set_data_full(G_OBJECT(dialog), script_dialog_key, webkit_script_dialog_ref(script),
                               reinterpret_cast<GDestroyNotify>(webkit_script_dialog_unref));
        if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
            GtkWidget* entry = gtk_entry_new();
            gtk_entry_set_text(GTK_ENTRY(entry), webkit_script_dialog_prompt_get_default_text(script));
            gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
            gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), entry);
            g_object_set_data(G_OBJECT(dialog), script_entry_key, entry);
        }
        g_signal_connect(dialog, "response", G_CALLBACK(on_script_dialog_response), nullptr);
        gtk_widget_show_all(dialog);
        // Enter answers OK (from a prompt's field too) and Escape cancels, as in a browser's dialogs.
        if (GtkWidget* entry = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(dialog), script_entry_key)))
            gtk_widget_grab_focus(entry);
        else
            gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK));
        return TRUE;
    } catch (...) {
        return FALSE;  // the web view's own dialog then asks
    }
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) noexcept {
    try {
        auto* state = static_cast<WebWindow::State*>(data);
        return state->parts.on_close_requested && state->parts.on_close_requested() ? TRUE : FALSE;
    } catch (...) {
        return TRUE;
    }
}

void on_visibility(GtkWidget*, gpointer data) noexcept {
    try {
        report_page_shown(static_cast<WebWindow::State*>(data));
    } catch (...) {
    }
}

const char* termination_reason(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED: return "it crashed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "it exceeded its memory limit";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "it was ended";
    }
    return "for an unknown reason";
}

// The session lives in the back end: the page is loaded again and picks it up from the runtime.
// Until the new page polls the runtime, nobody sees what the talk key would do, so it is let go.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) noexcept {
    try {
        auto* state = static_cast<WebWindow::State*>(data);
        std::fprintf(stderr, "The window's page stopped (%s); loading it again.\n", termination_reason(reason));
        std::fflush(stderr);
        state->page_running = false;
        report_page_shown(state);
        webkit_web_view_load_uri(state->view, state->url.c_str());
    } catch (...) {
    }
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) noexcept {
    try {
        auto* state = static_cast<WebWindow::State*>(data);
        state->minimized = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
        report_page_shown(state);
    } catch (...) {
    }
    return FALSE;
}

// Mapped again only when the X server says so; unmapped as soon as the toolkit unmaps it (a hide),
// so that a hide and a show in quick succession are not read as a show, an unmap and a map.
gboolean on_map_change(GtkWidget*, GdkEvent* event, gpointer data) noexcept {
    try {
        auto* state = static_cast<WebWindow::State*>(data);
        state->mapped = event->type == GDK_MAP;
        report_page_shown(state);
    } catch (...) {
    }
    return FALSE;
}

void on_unmap(GtkWidget*, gpointer data) noexcept {
    try {
        auto* state = static_cast<WebWindow::State*>(data);
        state->mapped = false;
        report_page_shown(state);
    } catch (...) {
    }
}

}  // namespace

bool is_allowed_navigation(std::string_view uri, bool main_frame) {
    if (on_app_origin(uri)) return true;
    (void)main_frame;
    return uri == "about:blank" || uri == "about:srcdoc";
}

bool is_page_download(std::string_view uri) {
    constexpr std::string_view blob = "blob:";
    if (!uri.starts_with(blob)) return false;
    return on_app_origin(uri.substr(blob.size()));
}

std::string safe_download_name(std::string_view suggested) {
    std::string_view base = suggested;
    if (size_t slash = base.find_last_of("/\\"); slash != std::string_view::npos) base = base.substr(slash + 1);
    std::string name;
    for (char c : base) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) continue;
        name += c;
    }
    size_t first = name.find_first_not_of(". ");
    name = first == std::string::npos ? std::string() : name.substr(first);
    while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
    if (name.size() > 200) {
        size_t cut = 200;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    return name.empty() ? "download" : name;
}

std::optional<std::filesystem::path> free_download_path(const std::filesystem::path& folder, std::string_view name) {
    const std::filesystem::path wanted(std::string{name});
    const std::string stem = wanted.stem().string();
    const std::string ext = wanted.extension().string();
    for (int n = 1; n < 1000; ++n) {
        std::filesystem::path path = folder / (n == 1 ? wanted.string() : stem + " (" + std::to_string(n) + ")" + ext);
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return path;
    }
    return std::nullopt;
}

WebWindow::WebWindow(WebWindowParts parts) : m_state(std::make_shared<State>()) {
    State* s = m_state.get();
    s->parts = std::move(parts);
    const AppConfig& config = s->parts.context->config;

    s->web_context = webkit_web_context_new();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(s->web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app_scheme);
    webkit_web_context_register_uri_scheme(s->web_context, app_scheme, on_scheme_request, s, nullptr);
    g_signal_connect(s->web_context, "download-started", G_CALLBACK(on_download_started), s);

    s->content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(s->content, "brindlemoor", nullptr);
    g_signal_connect(s->content, "script-message-with-reply-received::brindlemoor", G_CALLBACK(on_script_message), s);
    const std::string allow = std::string(app_origin) + "/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    std::vector<std::string> scripts{webkit_ipc_script()};
    scripts.insert(scripts.end(), s->parts.context->bridge_scripts.begin(), s->parts.context->bridge_scripts.end());
    if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) scripts.emplace_back(x11_desktop_script);
    for (const std::string& source : scripts) {
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
        webkit_user_content_manager_add_script(s->content, script);
        webkit_user_script_unref(script);
    }

    s->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s->web_context,
                                           "user-content-manager", s->content, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(s->view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    const AccelerationChoice acceleration = choose_acceleration(probe_gl_renderer());
    if (acceleration.compositing_off)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    std::fprintf(stderr, "web view: %s\n", acceleration.reason.c_str());
    g_signal_connect(s->view, "decide-policy", G_CALLBACK(on_decide_policy), s);
    g_signal_connect(s->view, "script-dialog", G_CALLBACK(on_script_dialog), s);
    g_signal_connect(s->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), s);

    s->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(s->window), config.window.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(s->window), config.window.width, config.window.height);
    if (GList* icons = icon_pixbufs(config.window_icons)) {
        gtk_window_set_icon_list(GTK_WINDOW(s->window), icons);
        g_list_free_full(icons, g_object_unref);
    }
    if (config.window.min_width > 0 || config.window.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = config.window.min_width;
        hints.min_height = config.window.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(s->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_container_add(GTK_CONTAINER(s->window), GTK_WIDGET(s->view));
    g_signal_connect(s->window, "delete-event", G_CALLBACK(on_delete_event), s);
    g_signal_connect(s->window, "window-state-event", G_CALLBACK(on_window_state), s);
    g_signal_connect(s->window, "map-event", G_CALLBACK(on_map_change), s);
    g_signal_connect(s->window, "unmap-event", G_CALLBACK(on_map_change), s);
    g_signal_connect(s->window, "unmap", G_CALLBACK(on_unmap), s);
    g_signal_connect(s->window, "show", G_CALLBACK(on_visibility), s);
    g_signal_connect(s->window, "hide", G_CALLBACK(on_visibility), s);

    // No page named: the window stays blank (test builds drive the back end from another page).
    s->url = config.window.url.empty() ? "about:blank" : std::string(app_origin) + "/" + config.window.url;
    webkit_web_view_load_uri(s->view, s->url.c_str());
    gtk_widget_show_all(s->window);
}

WebWindow::~WebWindow() {
    State* s = m_state.get();
    s->alive = false;
    g_signal_handlers_disconnect_by_data(s->content, s);
    g_signal_handlers_disconnect_by_data(s->view, s);
    g_signal_handlers_disconnect_by_data(s->window, s);
    g_signal_handlers_disconnect_by_data(s->web_context, s);
    gtk_widget_destroy(s->window);
    g_object_unref(s->content);
    g_object_unref(s->web_context);
}

void WebWindow::show() { gtk_widget_show(m_state->window); }
void WebWindow::unminimize() { gtk_window_deiconify(GTK_WINDOW(m_state->window)); }
void WebWindow::set_focus() { gtk_window_present(GTK_WINDOW(m_state->window)); }
void WebWindow::hide() { gtk_widget_hide(m_state->window); }

void WebWindow::evaluate_script(const std::string& script) {
    webkit_web_view_evaluate_javascript(m_state->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

void WebWindow::send_event(const std::string& name, const std::string& payload_json) {
    // The name is quoted as a JSON string; the payload is already JSON, which is a JS expression.
    std::string quoted = "\"";
    for (char c : name) {
        if (c == '"' || c == '\\') quoted += '\\';
        if (static_cast<unsigned char>(c) < 0x20) continue;
        quoted += c;
    }
    quoted += '"';
    std::string script = "window.__BRINDLEMOOR_IPC__&&window.__BRINDLEMOOR_IPC__.deliver(" + quoted + "," +
                         payload_json + ");";
    post_to_main([state = m_state, script = std::move(script)] {
        if (!state->alive) return;
        webkit_web_view_evaluate_javascript(state->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    });
}

bool WebWindow::is_visible() const { return gtk_widget_get_visible(m_state->window); }
bool WebWindow::is_minimized() const { return m_state->minimized; }
GtkWidget* WebWindow::widget() const { return m_state->window; }
WebKitWebView* WebWindow::web_view() const { return m_state->view; }

}  // namespace app::shell::detail
