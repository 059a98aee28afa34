#include "app/shell/transport.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace app::shell {

void EventChannel::attach(Transport* transport) {
    std::lock_guard lock(m_mutex);
    m_transports.push_back(transport);
}

void EventChannel::detach(Transport* transport) {
    std::lock_guard lock(m_mutex);
    std::erase(m_transports, transport);
}

void EventChannel::emit(const std::string& name, const std::string& payload_json) {
    // Re-encoded so that a payload never carries a line break into an event stream or a script.
    auto payload = nlohmann::json::parse(payload_json, nullptr, false);
    std::string compact =
        payload.is_discarded() ? "null" : payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Sent under the lock so that a detached transport is never called; send_event only queues.
    std::lock_guard lock(m_mutex);
    for (Transport* t : m_transports) t->send_event(name, compact);
}

void Bridge::deliver(Call call, Responder reply) const {
    if (call.name.starts_with("plugin:")) {
        if (!m_router) {
            reply(Answer{false, "The shell command " + call.name + " is not available."});
            return;
        }
        m_router->route(std::move(call), std::move(reply));
        return;
    }
    m_dispatch(Invocation{std::move(call.name), call.kind, std::move(call.body), std::move(reply)});
}

WireAnswer encode_answer(const Answer& answer) {
    if (answer.ok) return {true, answer.body};
    return {false, nlohmann::json(answer.body).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

}  // namespace app::shell
