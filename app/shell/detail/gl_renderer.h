// gl_renderer.h: whether the web view composites with the GL it would get. Where the desktop's GL is
// a software rasterizer (Mesa's llvmpipe or softpipe: virtual machines, remote desktops, a machine
// without its GPU driver, Xvfb), every composited paint is drawn on the CPU, so the web view paints
// without compositing there; with a GPU it keeps its default. Main thread only (GDK).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace app::shell::detail {

// Whether `renderer`, a GL_RENDERER string, names a software rasterizer.
bool is_software_renderer(std::string_view renderer);

// The GL_RENDERER of a GL context on GDK's display, made on a window of its own that is never
// shown; nothing when no context can be made there.
std::optional<std::string> probe_gl_renderer();

struct AccelerationChoice {
    bool compositing_off = false;
    std::string reason;  // for the log
};

// The choice for the probed renderer: off for a software rasterizer and where no GL context can be
// made at all (compositing would have nothing better to draw with), the default otherwise.
AccelerationChoice choose_acceleration(const std::optional<std::string>& renderer);

}  // namespace app::shell::detail
