#include "app/testing/runtime_test_hooks.h"

#include <cstdlib>

namespace app::testing {

TestRuntimeSettings TestRuntimeSettings::from_environment() {
    TestRuntimeSettings settings;
    const char* enabled = std::getenv("BRINDLEMOOR_TEST_RUNTIME");
    settings.enabled = enabled != nullptr && std::string(enabled) == "1";
    if (const char* url = std::getenv("BRINDLEMOOR_TEST_CHAT_URL")) settings.chat_url = url;
    return settings;
}

// The study runtime has no test configuration yet: its test factory replaces this body.
std::shared_ptr<RuntimeTestHooks> install_test_runtime(ProgramOptions&, const TestRuntimeSettings&) { return nullptr; }

}  // namespace app::testing
