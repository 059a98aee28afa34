/*
 * Builds two page scripts that define the same frozen object for calling commands and receiving
 * events, one over a WebKit message handler and one over HTTP with an event stream. A shared
 * fragment is spliced inside each script's function, so its receiver list and helpers stay private
 * to the page object. Both turn arguments into a JSON or bytes payload and parse the answer,
 * throwing the parsed value on an error.
 */
#include "app/shell/ipc_scripts.h"

namespace app::shell {
namespace {

// Shared by both transports: event fan-out and how arguments become a payload.
constexpr const char* ipc_common_js = R"js(
  const receivers = [];
  const deliver = (name, payload) => {
    for (const fn of receivers) {
      try { fn(name, payload); } catch (e) { console.error(e); }
    }
  };
  const payloadOf = (args) => {
    if (args instanceof ArrayBuffer) return { kind: 'bytes', body: new Uint8Array(args) };
    if (ArrayBuffer.isView(args)) {
      return { kind: 'bytes', body: new Uint8Array(args.buffer, args.byteOffset, args.byteLength) };
    }
    const text = JSON.stringify(args === undefined || args === null ? {} : args);
    return { kind: 'json', body: text === undefined ? '{}' : text };
  };
  const answerOf = (ok, text) => {
    const value = JSON.parse(text);
    if (ok) return value;
    throw value;
  };
)js";

}  // namespace

// Does nothing if the object already exists or the handler is absent. Calling "ping" with {a:1}
// posts "ping", a NUL and {"a":1}; a reply of 1{"b":2} resolves to {b:2}, while 0"no" rejects with
// "no". No connection has to open, so ready is already resolved.
std::string webkit_ipc_script() {
    return std::string(R"js((() => {
  if (window.__BRINDLEMOOR_IPC__ || !window.webkit || !window.webkit.messageHandlers.brindlemoor) return;
  const handler = window.webkit.messageHandlers.brindlemoor;)js") +
           ipc_common_js + R"js(
  // The reply is the answer's JSON after a mark: '1' (code 49) for an answer, '0' for an error.
  const settle = (r) => answerOf(r.charCodeAt(0) === 49, r.slice(1));
  const ipc = {
    call(name, args) {
      const p = payloadOf(args);
      const command = String(name);
      // JSON goes as one string, the name, a NUL and the text; bytes (and a name holding a NUL) as an array.
      const message = p.kind === 'json' && !command.includes('\0') ? command + '\0' + p.body : [command, p.kind, p.body];
      return handler.postMessage(message).then(settle);
    },
    onEvent(fn) { receivers.push(fn); },
    deliver,
    ready: Promise.resolve(),
  };
  Object.defineProperty(window, '__BRINDLEMOOR_IPC__', { value: Object.freeze(ipc) });
})();
)js";
}

// The name is percent-encoded to stay one path segment: "a/b" is posted to /invoke/a%2Fb. The HTTP
// status decides whether the parsed body resolves or rejects.
std::string loopback_ipc_script() {
    return std::string(R"js((() => {
  if (window.__BRINDLEMOOR_IPC__) return;)js") +
           ipc_common_js + R"js(
  const source = new EventSource('/events');
  const ready = new Promise((resolve) => source.addEventListener('open', () => resolve(), { once: true }));
  source.onmessage = (m) => {
    const e = JSON.parse(m.data);
    deliver(e.event, e.payload);
  };
  const ipc = {
    async call(name, args) {
      const p = payloadOf(args);
      const type = p.kind === 'bytes' ? 'application/octet-stream' : 'application/json';
      const res = await fetch('/invoke/' + encodeURIComponent(String(name)),
                              { method: 'POST', headers: { 'Content-Type': type }, body: p.body });
      return answerOf(res.ok, await res.text());
    },
    onEvent(fn) { receivers.push(fn); },
    deliver,
    ready,
  };
  Object.defineProperty(window, '__BRINDLEMOOR_IPC__', { value: Object.freeze(ipc) });
})();
)js";
}

}  // namespace app::shell
