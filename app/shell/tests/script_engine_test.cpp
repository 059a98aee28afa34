// The window's script engine, JavaScriptCore, is a C++ library built without RTTI. Our copies of
// inline library code carry sanitizer checks that need RTTI, so the engine must keep running its own
// copies: ending a context ends its virtual machine, which releases shared pointers that weak
// pointers still watch, the path on which our checked copy once stopped the program.
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <memory>
#include <string>

namespace app::shell {
namespace {

TEST(ScriptEngine, ContextsEndCleanlyInsideOurBinaries) {
    // Our own shared and weak pointers give this binary its copy of the release path.
    auto ours = std::make_shared<std::string>("ours");
    std::weak_ptr<std::string> watcher = ours;
    ours.reset();
    EXPECT_TRUE(watcher.expired());

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        JSCContext* context = jsc_context_new();
        JSCValue* value = jsc_context_evaluate(context, "[1, 2, 3].map((n) => n * 2).join(',')", -1);
        char* text = jsc_value_to_string(value);
        EXPECT_STREQ(text, "2,4,6");
        g_free(text);
        g_object_unref(value);
        g_object_unref(context);  // the only context: its virtual machine ends here
    }
}

}  // namespace
}  // namespace app::shell
