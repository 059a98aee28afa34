/*
 * Checks how a GL renderer name is sorted into software or hardware, and how that decides whether
 * compositing is turned off. The functions take plain text, so no display or GPU is needed.
 */
#include <gtest/gtest.h>

#include "app/shell/detail/gl_renderer.h"

namespace app::shell {
namespace {

TEST(GlRenderer, SoftwareRasterizersAreToldFromGpus) {
    struct Case {
        const char* renderer;
        bool software;
    };
    // The Radeon row mentions LLVM as llvmpipe does, so that word alone must not decide. An empty
    // name counts as hardware and leaves compositing on.
    const Case cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
        {"softpipe", true},
        {"Software Rasterizer", true},
        {"Mesa X11 swrast", true},
        {"Google SwiftShader", true},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
        {"AMD Radeon RX 6600 (radeonsi, navy_flounder, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false},
        {"NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
        {"virgl (Intel(R) Iris(R) Xe Graphics)", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.renderer);
        EXPECT_EQ(detail::is_software_renderer(c.renderer), c.software);
        EXPECT_EQ(detail::choose_acceleration(std::string(c.renderer)).compositing_off, c.software);
    }
}

// No context at all is a different case from an empty name: nullopt turns compositing off. The
// reason must carry the renderer's name or the cause.
TEST(GlRenderer, WithoutAnyGlContextCompositingIsOffAndTheLogSaysWhy) {
    const detail::AccelerationChoice none = detail::choose_acceleration(std::nullopt);
    EXPECT_TRUE(none.compositing_off);
    EXPECT_NE(none.reason.find("no GL context"), std::string::npos);
    const detail::AccelerationChoice gpu = detail::choose_acceleration("NVIDIA GeForce RTX 3060/PCIe/SSE2");
    EXPECT_NE(gpu.reason.find("NVIDIA GeForce RTX 3060/PCIe/SSE2"), std::string::npos);
    EXPECT_NE(detail::choose_acceleration("llvmpipe (LLVM 15.0.6, 256 bits)").reason.find("software"), std::string::npos);
}

}  // namespace
}  // namespace app::shell
