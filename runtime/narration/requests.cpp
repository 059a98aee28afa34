#include "runtime/narration/requests.h"

#include <algorithm>
#include <mutex>

#include "runtime/narration/detail/requests.h"

namespace narration {

namespace detail {

bool register_request(NarrationContext& context, const llm::CancelFlag& flag, std::optional<std::uint64_t> generation) {
    for (;;) {
        wait_while_paused(context);
        if (generation && context.generation.load() != *generation) return false;
        // A pause either comes first and is seen here, or comes later and raises this flag; so does a
        // cancel, which moves the generation on under this same lock.
        std::lock_guard lock(context.in_flight_mutex);
        if (generation && context.generation.load() != *generation) return false;
        if (!context.paused.load()) {
            context.in_flight.push_back(flag);
            return true;
        }
    }
}

void unregister_request(NarrationContext& context, const llm::CancelFlag& flag) {
    std::lock_guard lock(context.in_flight_mutex);
    std::erase(context.in_flight, flag);
}

}  // namespace detail

base::Result<std::optional<std::string>> tracked_complete_chat(NarrationContext& context,
                                                               const std::vector<llm::ChatMessage>& messages,
                                                               float temperature, std::uint32_t max_completion_tokens,
                                                               std::uint64_t generation) {
    if (!context.llm) return base::fail("The language model is not available.");
    const llm::CancelFlag flag = detail::new_cancel_flag();
    base::Result<llm::ChatReply> reply;
    {
        // A cancel that ended the wait for a pause would find this flag not yet registered.
        if (!detail::register_request(context, flag, generation)) return std::nullopt;
        detail::RegisteredRequest registered(context, flag);
        reply = llm::complete_chat(*context.llm, messages, temperature, max_completion_tokens, flag);
    }
    if (flag->load()) return std::nullopt;
    if (!reply) return std::move(reply.error());
    if (reply->cancelled) return std::nullopt;
    return std::move(reply->text);
}

}  // namespace narration
