// library_access.h: store work of a command body on the runtime's own library connection.
#pragma once

#include <type_traits>

#include "app/dispatch/dispatch.h"

namespace app::detail {

// Runs `body(store::LibraryDb&)` with the runtime slot held and, inside it, the runtime's library
// lock; both are released, library first, before this returns. The body's error is rendered by the
// guard, so a body that must answer a store error without its causes strips them itself.
template <class Body>
auto with_runtime_library(AppState& state, Body&& body) -> std::invoke_result_t<Body, store::LibraryDb&> {
    using Answer = std::invoke_result_t<Body, store::LibraryDb&>;
    return with_study_runtime(state, [&](StudyRuntimePort& runtime) -> Answer {
        const SharedLibrary library = runtime.library();
        if (!library) return base::fail("Library lock failed");
        return with_library(library, body);
    });
}

// The result with its error cut down to its own sentence, for answers that leave the causes out.
template <class T>
base::Result<T> own_message(base::Result<T> result) {
    if (!result) return base::Error(std::move(result.error().message));
    return result;
}

}  // namespace app::detail
