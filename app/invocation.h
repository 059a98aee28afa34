// invocation.h: one front-end command call as a transport delivers it to the dispatcher. The
// desktop window's bridge and the loopback test transport both build these; the dispatcher answers
// each exactly once through `respond`, from whichever thread finishes the work.
#pragma once

#include <functional>
#include <string>

namespace app {

enum class PayloadKind {
    Json,   // `body` is the JSON text of the argument object
    Bytes,  // `body` is a raw byte payload (the page sent a binary body)
};

struct Answer {
    bool ok = false;
    std::string body;  // ok: the result as JSON text; otherwise the error text
};

struct Invocation {
    std::string name;
    PayloadKind kind = PayloadKind::Json;
    std::string body;
    std::function<void(Answer)> respond;  // called exactly once, on any thread
};

// Routes the invocation to its command; answers "Command {name} not found" for an unknown name.
// Never throws and never blocks on the caller's thread except for the synchronous commands.
void dispatch_command(Invocation invocation);

}  // namespace app
