// cloud_frame.h: what every cloud command shares. Arguments are decoded by the dispatcher before
// any of this runs. A body then either copies the runtime's library database path under the guard
// and works on a connection of its own, or holds the runtime slot and then the runtime's library
// for its store work. Failures answer the error's message alone, without its causes; a blocking
// task that fails answers the command's own text followed by a description of the failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app/dispatch/detail/call.h"
#include "app/dispatch/detail/commands.h"

namespace app::cloud_frame {

// The message alone: what a cloud command shows of an error.
inline base::Error top_level(const base::Error& error) { return base::Error(error.message); }

// Under the guard ("Start the runtime first." without a runtime): the runtime's library database
// path, copied. The slot is free again when this returns.
base::Result<std::filesystem::path> copy_library_path(AppState& state);

// `body(store::LibraryDb&)` on the runtime's own connection: the slot, then the library ("Library
// lock failed" when that lock is marked), released in reverse order. Errors keep their message only.
template <class Body>
auto with_runtime_library(AppState& state, Body&& body) -> std::invoke_result_t<Body, store::LibraryDb&> {
    return with_study_runtime(state, [&](StudyRuntimePort& runtime) -> std::invoke_result_t<Body, store::LibraryDb&> {
        const SharedLibrary library = runtime.library();
        if (!library) return base::fail("Library lock failed");
        auto result = with_library(library, body);
        if (!result) return top_level(result.error());
        return result;
    });
}

enum class Describe : std::uint8_t { Yes, No };

// Runs a cloud command's blocking work. A failure that escapes it answers `failure_text`, followed
// by the failure's description unless `describe` is No.
template <class Work>
Reply run_blocking(std::string_view failure_text, Work&& work, Describe describe = Describe::Yes) {
    try {
        return std::forward<Work>(work)();
    } catch (...) {
        std::string text(failure_text);
        if (describe == Describe::Yes) text += detail::failure_description(std::current_exception());
        return base::fail(std::move(text));
    }
}

// JSON answers.
inline std::string null_answer() { return "null"; }
inline std::string integer_answer(std::int64_t value) { return std::to_string(value); }
inline std::string boolean_answer(bool value) { return value ? "true" : "false"; }

}  // namespace app::cloud_frame
