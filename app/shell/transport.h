// transport.h: how calls from the page reach the back end and how events reach the page. The
// desktop window's WebKit bridge and the loopback test transport both implement `Transport` and
// hand every call to one `Bridge`, so the two paths answer with the same bytes.
// Thread contract: `Bridge::deliver` and `EventChannel::emit` may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/invocation.h"

namespace app::shell {

// Where a call came from, as the transport knows it; never taken from the call's own arguments.
struct CallOrigin {
    std::string window_label;  // "main" for the desktop window and the loopback page
    bool local = true;         // the page was served from the program's own files
};

// One call from the page: a program command, or a "plugin:<plugin>|<command>" key of the shell.
struct Call {
    std::string name;
    PayloadKind kind = PayloadKind::Json;
    std::string body;
    CallOrigin origin;
};

using Responder = std::function<void(Answer)>;  // called exactly once, on any thread

// The back end to page direction. Each transport delivers every event to its page(s); the page's
// bridge hands it to the listeners registered for that name.
class Transport {
public:
    virtual ~Transport() = default;
    // `payload_json` is compact JSON text without line breaks. Must not block: it only queues.
    virtual void send_event(const std::string& name, const std::string& payload_json) = 0;
};

// Fans one named event out to every attached transport.
class EventChannel {
public:
    void attach(Transport* transport);
    void detach(Transport* transport);
    // `payload_json` must be JSON; it is re-encoded compactly. Invalid JSON is sent as null.
    void emit(const std::string& name, const std::string& payload_json);

private:
    std::mutex m_mutex;  // guards m_transports
    std::vector<Transport*> m_transports;
};

// Handles "plugin:…" keys: the permission check and the shell facilities behind them.
class PluginRouter {
public:
    virtual ~PluginRouter() = default;
    virtual void route(Call call, Responder reply) = 0;
};

// The page to back end direction: program commands go to the dispatcher, "plugin:" keys to the router.
class Bridge {
public:
    using Dispatch = std::function<void(Invocation)>;
    Bridge(Dispatch dispatch, PluginRouter* router) : m_dispatch(std::move(dispatch)), m_router(router) {}
    void set_router(PluginRouter* router) { m_router = router; }
    void deliver(Call call, Responder reply) const;

private:
    Dispatch m_dispatch;
    PluginRouter* m_router;
};

// The wire form of an answer, the same on every transport: the body is JSON text, and an error is
// the JSON string of its text.
struct WireAnswer {
    bool ok = false;
    std::string body;
};
WireAnswer encode_answer(const Answer& answer);

}  // namespace app::shell
