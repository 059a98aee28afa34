// detail/requests.h: registering a model request's cancel flag with the narration context, shared by
// the whole-reply and the streamed page requests.
#pragma once

#include <cstdint>
#include <optional>

#include "llm/llm.h"
#include "runtime/narration/context.h"

namespace narration::detail {

// Waits while requests are held back, then adds the flag to the in-flight list under its lock once
// the paused flag is clear there. With a generation: false, and nothing registered, once the
// context's generation differs from it.
bool register_request(NarrationContext& context, const llm::CancelFlag& flag,
                      std::optional<std::uint64_t> generation = std::nullopt);

// Removes every entry that is this flag.
void unregister_request(NarrationContext& context, const llm::CancelFlag& flag);

// Unregisters its flag when it ends, on every path.
class RegisteredRequest {
public:
    RegisteredRequest(NarrationContext& context, llm::CancelFlag flag) : m_context(context), m_flag(std::move(flag)) {}
    ~RegisteredRequest() { unregister_request(m_context, m_flag); }
    RegisteredRequest(const RegisteredRequest&) = delete;
    RegisteredRequest& operator=(const RegisteredRequest&) = delete;

private:
    NarrationContext& m_context;
    llm::CancelFlag m_flag;
};

// A cancel flag, created false.
inline llm::CancelFlag new_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

}  // namespace narration::detail
