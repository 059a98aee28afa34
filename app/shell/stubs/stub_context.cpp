/*
 * Builds a complete application context out of built-in values, with non-empty options taking
 * their place. A page request goes through the resolver to an in-memory table of files; a call
 * from the bridge script goes to the router, which answers at once or passes it to one of the
 * shell's facilities. Updater calls run on detached threads, so routing returns before they
 * finish. Check and install share a table of offers behind a mutex, and an install needs the
 * number that an earlier check on the same router gave out.
 */
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/shell/facilities.h"
#include "app/shell/stubs/stubs.h"

namespace app::shell::stubs {
namespace {

// A throwaway minisign key; the real context carries the project's own.
constexpr const char* stub_pubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgN0EyNDJEOEVBQ0ZGREVBQgpSV1NyM3Yrc2ppMGtlZ1g1WFdBYXVa"
    "U2R0SFdUMXkwREdRenBMYURDMWkwblE4bkUyNnd6cXMyawo=";

// Served as "/index.html" when the options bring no files, so a context made with defaults still
// has a page to load.
constexpr const char* stub_page = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Brindlemoor</title></head>
<body><p>Brindlemoor</p></body></html>
)html";

// Goes by the suffix of the table key and is case-sensitive: "/app.js" is JavaScript, "/APP.JS"
// falls through to the byte-stream type.
std::string content_type_of(const std::string& key) {
    auto ends = [&](std::string_view s) { return key.ends_with(s); };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".json")) return "application/json";
    if (ends(".png")) return "image/png";
    if (ends(".svg")) return "image/svg+xml";
    return "application/octet-stream";
}

// Decodes in one pass and returns nullopt for malformed input instead of keeping it. "%41b" gives
// "Ab": the two digits are read as hex 41, the index skips them, and "b" is copied. A plus sign
// stays a plus sign.
std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // The length test comes first, so the digits are read only when both exist. "%41" passes
        // with 2 < 3, while "%4" fails with 2 >= 2. Checking for hex digits here also keeps
        // std::stoi from throwing.
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
            return std::nullopt;
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
    }
    // Tested on the decoded text, so an escaped "%00" is refused as well as a raw null byte.
    if (out.find('\0') != std::string::npos) return std::nullopt;
    return out;
}

class StubRouter final : public PluginRouter {
public:
    StubRouter(AppConfig config, Facilities facilities) : m_config(std::move(config)), m_facilities(facilities) {}

    // Each path through here answers the call once, either directly or by moving the responder
    // into check or install. Answer bodies are JSON text on success and a plain message on
    // failure.
    void route(Call call, Responder reply) override {
        if (call.origin.window_label != "main" || !call.origin.local)
            return reply(Answer{false, "The shell command " + call.name + " is not allowed here."});
        // Parsing with exceptions off turns bad JSON into a discarded value, which is not an
        // object and so becomes {}. The value() lookups below need an object, and then fall back
        // to their defaults for missing keys.
        auto args = nlohmann::json::parse(call.kind == PayloadKind::Json ? call.body : "{}", nullptr, false);
        if (!args.is_object()) args = nlohmann::json::object();
        const std::string& key = call.name;
        // dump() adds the JSON quotes: the version 0.1.77 is sent as "0.1.77" with its quotes.
        if (key == "plugin:app|version") return reply(Answer{true, nlohmann::json(m_config.version).dump()});
        // Only a fresh number is handed out, starting at 1. The handlers themselves live in the
        // bridge script, which is why unlisten has nothing to remove here.
        if (key == "plugin:event|listen") return reply(Answer{true, std::to_string(++m_next_listener)});
        if (key == "plugin:event|unlisten") return reply(Answer{true, "null"});
        // A missing deep-link facility and an empty list both answer null, so the page has one
        // case to test for.
        if (key == "plugin:deep-link|get_current") {
            auto urls = m_facilities.deep_links ? m_facilities.deep_links->current() : std::vector<std::string>{};
            return reply(Answer{true, urls.empty() ? "null" : nlohmann::json(urls).dump()});
        }
        if (key == "plugin:opener|open_url") {
            auto opened = m_facilities.opener->open_url(args.value("url", ""));
            return reply(opened ? Answer{true, "null"} : Answer{false, opened.error().render()});
        }
        if (key == "plugin:process|restart") {
            // Restart is expected to come back only when it failed, so its error is read without a
            // test.
            auto restarted = m_facilities.process->restart();
            return reply(Answer{false, restarted.error().render()});
        }
        if (key == "plugin:updater|check") return check(args.value("timeout", 30000), std::move(reply));
        if (key == "plugin:updater|download_and_install")
            return install(args.value("rid", 0), args.value("onEvent", ""), std::move(reply));
        reply(Answer{false, "The shell command " + key + " is not available on this system."});
    }

private:
    // Asked again for each call rather than stored, and null when no provider was set.
    Updater* updater() const { return m_facilities.updater ? m_facilities.updater() : nullptr; }

    void check(int timeout_ms, Responder reply) {
        Updater* u = updater();
        if (!u) return reply(Answer{false, "The updater is not available."});
        // The check may take up to its timeout, so it runs off the caller's thread. The thread
        // keeps plain pointers to this router and the updater; both must outlive it.
        std::thread([this, u, timeout_ms, reply = std::move(reply)] {
            auto offer = u->check(timeout_ms);
            if (!offer) return reply(Answer{false, offer.error().render()});
            // Two layers are told apart: a failed result is an error, while a successful but empty
            // one means there is no update and answers null.
            if (!*offer) return reply(Answer{true, "null"});
            int rid;
            {
                std::lock_guard lock(m_mutex);
                // Counting up before use makes 1 the first number. The default of 0 that route()
                // passes for a missing rid therefore matches no offer.
                rid = ++m_next_offer;
                m_offers[rid] = **offer;
            }
            nlohmann::json j{{"rid", rid}, {"version", (*offer)->version}, {"date", (*offer)->date},
                             {"body", (*offer)->notes}};
            reply(Answer{true, j.dump()});
        }).detach();
    }

    // Looks the offer up before starting a thread, so an unknown number is refused straight away.
    // Offers stay in the table afterwards, which lets the same number be installed again after a
    // failure.
    void install(int rid, std::string channel, Responder reply) {
        Updater* u = updater();
        UpdateOffer offer;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_offers.find(rid);
            if (!u || it == m_offers.end()) return reply(Answer{false, "The update is not known."});
            // Copied while the lock is held, so the download can run without blocking other checks
            // and installs.
            offer = it->second;
        }
        std::thread([this, u, offer, channel, reply = std::move(reply)] {
            // The callback borrows the channel name from the thread's closure, so it is valid only
            // while the download call runs.
            auto done = u->download_and_install(offer, [&](const UpdateProgress& p) {
                // The data object is built anew for each event. A 512-byte chunk is sent as event
                // "Progress" with data {"chunkLength":512}; "Started" carries a null contentLength
                // when the size is not known, and other events carry {}.
                nlohmann::json data = nlohmann::json::object();
                if (p.event == "Started") data["contentLength"] = p.content_length ? nlohmann::json(*p.content_length) : nullptr;
                if (p.event == "Progress") data["chunkLength"] = p.chunk_length;
                // Without a channel name the install still runs, just with no progress events.
                if (!channel.empty()) m_facilities.events->emit(channel, nlohmann::json{{"event", p.event}, {"data", data}}.dump());
            });
            reply(done ? Answer{true, "null"} : Answer{false, done.error().render()});
        }).detach();
    }

    AppConfig m_config;
    Facilities m_facilities;
    // Atomic because route() raises it without taking the mutex.
    std::atomic<int> m_next_listener{0};
    std::mutex m_mutex;  // guards m_offers and m_next_offer
    int m_next_offer = 0;
    std::map<int, UpdateOffer> m_offers;
};

}  // namespace

AppConfig stub_config() {
    AppConfig c;
    c.product_name = "Brindlemoor";
    c.version = "0.1.77";
    c.identifier = "com.quillstead.app";
    c.deep_link_schemes = {"quillstead"};
    c.window = WindowConfig{"main", "index.html", "Brindlemoor", 1080, 760, 820, 620};
    // The .invalid ending is reserved and does not resolve, so a test that needs a reachable
    // server has to set its own endpoint in the options.
    c.updater.endpoint = "https://updates.brindlemoor.invalid/api/updates";
    c.updater.pubkey = stub_pubkey;
    return c;
}

AppContext make_stub_context(StubContextOptions options) {
    AppContext context;
    context.config = stub_config();
    if (!options.updater.endpoint.empty()) context.config.updater.endpoint = options.updater.endpoint;
    if (!options.updater.pubkey.empty()) context.config.updater.pubkey = options.updater.pubkey;
    if (!options.updater.install_path.empty()) context.config.updater.install_path = options.updater.install_path;
    // Shared ownership keeps the table alive after this function returns, and copies of the
    // resolver's closure use the same table.
    auto files = std::make_shared<std::map<std::string, std::string>>(std::move(options.files));
    if (files->empty()) (*files)["/index.html"] = stub_page;
    // Tries the path itself, then ".html", then its folder index, then the main page. "/docs/"
    // becomes "docs" and looks for "/docs", "/docs.html", "/docs/index.html" and "/index.html". A
    // path that fails to decode counts as empty and gets the main page, so the failure below is
    // reached only when the table has no "/index.html".
    context.resolve = [files](std::string_view request_path) -> base::Result<ServedFile> {
        std::string_view raw = request_path;
        if (raw.ends_with('/')) raw.remove_suffix(1);
        auto decoded = percent_decode(raw);
        std::string path = decoded ? *decoded : "";
        if (path.empty()) path = "index.html";
        else if (path[0] == '/') path.erase(0, 1);
        for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("index.html")}) {
            auto it = files->find("/" + candidate);
            // The type comes from the key that matched, not from the request: "/docs" served out
            // of "/docs.html" is sent as HTML.
            if (it != files->end()) return ServedFile{it->second, content_type_of(it->first), {}};
        }
        return base::fail("asset not found");
    };
    context.bridge_scripts = {stub_bridge_script()};
    // Each call makes a router with its own listener count and offers, so offer numbers from one
    // router mean nothing to another.
    context.make_router = [](const AppConfig& config, Facilities facilities) -> std::unique_ptr<PluginRouter> {
        return std::make_unique<StubRouter>(config, facilities);
    };
    return context;
}

std::string stub_bridge_script() {
    return R"js((() => {
  const ipc = window.__BRINDLEMOOR_IPC__;
  if (!ipc || window.__BRINDLEMOOR__) return;
  const listeners = new Map();
  ipc.onEvent((event, payload) => {
    const handlers = listeners.get(event);
    if (handlers) for (const [id, handler] of [...handlers]) handler({ event, id, payload });
  });
  const invoke = (cmd, args) => ipc.call(cmd, args);
  const listen = async (event, handler) => {
    const id = await invoke('plugin:event|listen', { event, target: { kind: 'Any' } });
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return () => {
      const handlers = listeners.get(event);
      if (handlers) handlers.delete(id);
      return invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {});
    };
  };
  const updater = {
    async check(options) {
      const offer = await invoke('plugin:updater|check', options || {});
      if (!offer) return null;
      return Object.assign({}, offer, {
        async downloadAndInstall(onEvent) {
          const channel = 'updater://progress/' + offer.rid;
          const unlisten = await listen(channel, (e) => { if (onEvent) onEvent(e.payload); });
          try {
            await invoke('plugin:updater|download_and_install', { rid: offer.rid, onEvent: channel });
          } finally {
            unlisten();
          }
        },
      });
    },
  };
  Object.defineProperty(window, '__BRINDLEMOOR__', { value: Object.freeze({
    core: { invoke },
    event: { listen },
    app: { getVersion: () => invoke('plugin:app|version') },
    updater,
    deepLink: { getCurrent: () => invoke('plugin:deep-link|get_current') },
    opener: { openUrl: (url) => invoke('plugin:opener|open_url', { url }) },
    process: { relaunch: () => invoke('plugin:process|restart') },
  }) });
})();
)js";
}

}  // namespace app::shell::stubs
