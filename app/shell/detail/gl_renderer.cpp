/*
 * Decides whether the web view should composite, from the name of the GL renderer it would get.
 * `probe_gl_renderer` reads that name from a throwaway context, and `choose_acceleration` turns
 * it, or its absence, into a choice with a reason for the log.
 */
#include "app/shell/detail/gl_renderer.h"

#include <epoxy/gl.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace app::shell::detail {

bool is_software_renderer(std::string_view renderer) {
    std::string lower(renderer);
    // Takes unsigned char because `std::tolower` is undefined for negative values, which a plain
    // char may hold.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // Mesa's llvmpipe and softpipe (and its older swrast, "Software Rasterizer"), Google's SwiftShader.
    constexpr std::array<std::string_view, 5> software = {"llvmpipe", "softpipe", "swrast", "software rasterizer",
                                                          "swiftshader"};
    // Searches inside the string since drivers add details: "llvmpipe (LLVM, 256 bits)" still
    // matches.
    return std::any_of(software.begin(), software.end(), [&](std::string_view name) { return lower.find(name) != std::string::npos; });
}

std::optional<std::string> probe_gl_renderer() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    // A window of its own: a GL context on the program's window would turn GDK to drawing that
    // window through GL.
    GdkWindowAttr attributes{};
    attributes.window_type = GDK_WINDOW_TOPLEVEL;
    attributes.wclass = GDK_INPUT_OUTPUT;
    attributes.width = 1;
    attributes.height = 1;
    GdkWindow* window = gdk_window_new(gdk_screen_get_root_window(gdk_display_get_default_screen(display)), &attributes, 0);
    if (!window) return std::nullopt;
    std::optional<std::string> renderer;
    GError* error = nullptr;
    GdkGLContext* context = gdk_window_create_gl_context(window, &error);
    // Realizing is tried only after creation succeeded, so `error` is still null when it is passed
    // again.
    if (context && gdk_gl_context_realize(context, &error)) {
        gdk_gl_context_make_current(context);
        // `glGetString` needs a current context; the name is copied before that context is cleared
        // and released.
        if (const GLubyte* name = glGetString(GL_RENDERER)) renderer = reinterpret_cast<const char*>(name);
        gdk_gl_context_clear_current();
    }
    // Success and failure both pass through this cleanup.
    if (error) g_error_free(error);
    if (context) g_object_unref(context);
    gdk_window_destroy(window);
    return renderer;
}

// A missing name counts like a software renderer, but with its own reason.
AccelerationChoice choose_acceleration(const std::optional<std::string>& renderer) {
    if (!renderer) return {true, "no GL context could be made on this display; the web view paints without compositing"};
    if (is_software_renderer(*renderer))
        return {true, "GL renderer \"" + *renderer + "\" is a software rasterizer; the web view paints without compositing"};
    return {false, "GL renderer \"" + *renderer + "\"; the web view keeps its default compositing"};
}

}  // namespace app::shell::detail
