// web_window.h: window "main": a GtkWindow holding a WebKitWebView that shows the embedded front
// end under the program's own scheme, carries calls to the Bridge through a script message
// handler with reply, and events to the page through evaluate_javascript. Main thread only, except
// send_event, which any thread may call.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/context.h"
#include "app/shell/facilities.h"
#include "app/shell/transport.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace app::shell::detail {

inline constexpr const char* app_scheme = "brindlemoor";
inline constexpr const char* app_origin = "brindlemoor://localhost";

struct WebWindowParts {
    const AppContext* context = nullptr;
    const Bridge* bridge = nullptr;
    Opener* opener = nullptr;
    std::function<bool()> on_close_requested;  // true: the close is prevented
    // Told each change of whether the page is on screen: the window shown, mapped and not
    // minimised, and its page's process running. A page whose process ended is loaded again, and is
    // on screen again from its first poll of the runtime.
    std::function<void(bool shown)> on_page_shown;
    // Told when the window itself goes off screen (hidden, unmapped or minimised), after
    // on_page_shown; not when only the page's process ends.
    std::function<void()> on_window_left_screen;
};

class WebWindow final : public MainWindow, public Transport {
public:
    explicit WebWindow(WebWindowParts parts);
    ~WebWindow() override;
    WebWindow(const WebWindow&) = delete;
    WebWindow& operator=(const WebWindow&) = delete;

    void show() override;
    void unminimize() override;
    void set_focus() override;
    void hide() override;
    void evaluate_script(const std::string& script) override;
    void send_event(const std::string& name, const std::string& payload_json) override;

    bool is_visible() const;
    bool is_minimized() const;
    GtkWidget* widget() const;
    WebKitWebView* web_view() const;

    struct State;

private:
    std::shared_ptr<State> m_state;  // shared with queued main-loop tasks, which check `alive`
};

// Whether the web view may navigate to `uri` in a frame (main frame: only our origin).
bool is_allowed_navigation(std::string_view uri, bool main_frame);

// Whether `uri` is an object URL the page made (blob: of our origin): following one saves a file.
bool is_page_download(std::string_view uri);

// A file name from the name the page suggests: no folder part, no control characters, no leading
// dots, at most 200 bytes cut at a character boundary; "download" when nothing is left.
std::string safe_download_name(std::string_view suggested);

// The first free path in `folder` for `name`: the name itself, else "stem (2).ext", "stem (3).ext"…
// up to 999; nothing when every one is taken.
std::optional<std::filesystem::path> free_download_path(const std::filesystem::path& folder, std::string_view name);

}  // namespace app::shell::detail
