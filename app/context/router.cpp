/*
 * Answers the shell commands a page sends. route first has the permission check pass the call,
 * then parses arguments for the commands that take them, and replies at once or hands the
 * responder to a worker thread for update checks and installs. An update check stores the offer
 * under a new id, and an install must name that id, so the check has to come first. One mutex
 * guards the listeners, the offers and the worker count, and the destructor waits for that count
 * to reach zero because workers use the router.
 */
#include "app/context/context.h"

#include <nlohmann/json.hpp>

#include <thread>

#include "base/json.h"

namespace app::context {
namespace {

using nlohmann::json;

// Each command whose branch in route reads args must be listed here; for the others args stays a
// JSON null and the body is not parsed by the router.
bool takes_arguments(std::string_view key) {
    return key == "plugin:event|listen" || key == "plugin:event|unlisten" || key == "plugin:opener|open_url" ||
           key == "plugin:updater|check" || key == "plugin:updater|download_and_install";
}

// A JSON object (anything else reads as an empty one), nested no deeper than the command dispatcher
// allows. Parsing and destroying a value do not recurse, but copying one does, so it is only moved.
base::Result<json> parse_args(const std::string& key, const std::string& body) {
    json args = json::parse(body, nullptr, false);
    if (!args.is_object()) return json::object();
    if (auto nested = base::json::from_value(args); !nested)
        return base::fail("The shell command " + key + " could not read its arguments: " + nested.error().render());
    return args;
}

// Event names as the page may use them: letters, digits, "-", "/", ":" and "_".
bool valid_event_name(const std::string& name) {
    // Refusing the empty name matters to listen; install_update skips this test for an empty
    // channel, which there means that no progress is wanted.
    if (name.empty() || name.size() > 256) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
                  c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
// throw; file names and release notes need not be valid.
Answer ok_json(const json& value) { return Answer{true, value.dump(-1, ' ', false, json::error_handler_t::replace)}; }
Answer error_text(std::string text) { return Answer{false, std::move(text)}; }

std::optional<std::uint64_t> id_of(const json& args, const char* name) {
    auto it = args.find(name);
    // The JSON parser stores non-negative integers as unsigned, so an id sent back as the plain
    // number it was given passes, while -1, 1.0 and "1" count as no id.
    if (it == args.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

}  // namespace

Router::Router(const Config& config, shell::Facilities facilities) : m_config(config), m_facilities(std::move(facilities)) {}

Router::~Router() {
    // Members are destroyed after this body, so waiting here keeps the mutex, the offers and the
    // facilities alive while a worker still uses them.
    std::unique_lock lock(m_mutex);
    m_workers_done.wait(lock, [this] { return m_active_workers == 0; });
}

void Router::route(shell::Call call, shell::Responder reply) {
    try {
        // Must stay ahead of the branches below: they do not check grants themselves, and the
        // opener branch relies on the URL having been validated.
        if (auto allowed = check_shell_command(call.name, call.origin, call.body); !allowed)
            return reply(error_text(allowed.error().render()));
        const std::string& key = call.name;
        json args;
        if (takes_arguments(key)) {
            auto parsed = parse_args(key, call.body);
            if (!parsed) return reply(error_text(parsed.error().render()));
            args = std::move(*parsed);
        }
        if (key == "plugin:app|version") return reply(ok_json(m_config.version.text()));
        if (key == "plugin:app|name") return reply(ok_json(m_config.product_name));
        if (key == "plugin:event|listen") return listen(args, reply);
        if (key == "plugin:event|unlisten") return unlisten(args, reply);
        if (key == "plugin:deep-link|get_current") {
            // No links, or no deep-link facility, is answered with null rather than an empty
            // array.
            std::vector<std::string> urls = m_facilities.deep_links ? m_facilities.deep_links->current() : std::vector<std::string>{};
            return reply(urls.empty() ? ok_json(nullptr) : ok_json(urls));
        }
        // Without an opener the condition fails and the call falls through to the "not available"
        // reply at the end; restart works the same way.
        if (key == "plugin:opener|open_url" && m_facilities.opener) {
            if (args.contains("with") && !args["with"].is_null())
                return reply(error_text("Opening a link with a chosen program is not available on this system."));
            // Read without a type test, since check_shell_command has already required a string
            // "url" in this same body.
            auto opened = m_facilities.opener->open_url(args["url"].get<std::string>());
            return reply(opened ? ok_json(nullptr) : error_text(opened.error().render()));
        }
        if (key == "plugin:process|restart" && m_facilities.process) {
            auto restarted = m_facilities.process->restart();
            return reply(restarted ? ok_json(nullptr) : error_text(restarted.error().render()));
        }
        if (key == "plugin:updater|check") return check_update(args, std::move(reply));
        if (key == "plugin:updater|download_and_install") return install_update(args, std::move(reply));
        reply(error_text("The shell command " + key + " is not available on this system."));
    } catch (const std::exception&) {
        reply(error_text("The shell command " + call.name + " could not be carried out."));
    }
}

void Router::listen(const json& args, shell::Responder& reply) {
    auto event = args.find("event");
    if (event == args.end() || !event->is_string() || !valid_event_name(event->get<std::string>()))
        return reply(error_text("An event name may hold only letters, digits, \"-\", \"/\", \":\" and \"_\"."));
    std::uint64_t id;
    {
        std::lock_guard lock(m_mutex);
        // Incremented under the lock, so two simultaneous calls cannot receive the same id.
        id = ++m_next_listener;
        m_listeners[id] = event->get<std::string>();
    }
    reply(ok_json(id));
}

void Router::unlisten(const json& args, shell::Responder& reply) {
    if (auto id = id_of(args, "eventId")) {
        std::lock_guard lock(m_mutex);
        m_listeners.erase(*id);
    }
    // Ending a listener twice is harmless.
    reply(ok_json(nullptr));
}

// Detached, so finished workers leave nothing behind; the destructor waits for running ones.
void Router::run_detached(std::function<void()> work) {
    {
        // Counted before the thread starts; if the worker counted itself, the destructor could see
        // zero and finish before it had begun.
        std::lock_guard lock(m_mutex);
        ++m_active_workers;
    }
    std::thread([this, work = std::move(work)]() noexcept {
        // An exception leaving this noexcept function would end the program. Catching it also lets
        // the count below fall, which the destructor depends on.
        try {
            work();
        } catch (...) {
        }
        // The notification is sent with the lock held, so the destructor cannot wake, finish and
        // destroy the condition variable before notify_all has returned.
        std::lock_guard lock(m_mutex);
        --m_active_workers;
        m_workers_done.notify_all();
    }).detach();
}

void Router::check_update(const json& args, shell::Responder reply) {
    shell::Updater* updater = m_facilities.updater ? m_facilities.updater() : nullptr;
    if (!updater) return reply(error_text("Updates are not available on this system."));
    // The default holds unless the page sends a positive integer, which is capped: 900000 becomes
    // 600000, while 0 and 1500.5 leave 30000.
    int timeout_ms = 30000;
    if (auto t = args.find("timeout"); t != args.end() && t->is_number_integer() && t->get<long long>() > 0)
        timeout_ms = static_cast<int>(std::min<long long>(t->get<long long>(), 600000));
    // std::function needs a copyable callable, so the lambda holds the responder through a
    // shared_ptr instead of by value. The values it needs from args are read beforehand, because
    // args belongs to route and is gone once route returns.
    auto shared_reply = std::make_shared<shell::Responder>(std::move(reply));
    run_detached([this, updater, timeout_ms, shared_reply] {
        shell::Responder& reply = *shared_reply;
        auto offer = updater->check(timeout_ms);
        if (!offer) return reply(error_text(offer.error().render()));
        // The outer test was for a failed check; an empty offer means that there is no update, and
        // the page gets null.
        if (!*offer) return reply(ok_json(nullptr));
        std::uint64_t rid;
        {
            std::lock_guard lock(m_mutex);
            // The lock covers only the id and the map, not the check before it or the reply after
            // it.
            rid = ++m_next_offer;
            m_offers[rid] = **offer;
        }
        reply(ok_json(json{{"rid", rid},
                           {"currentVersion", m_config.version.text()},
                           {"version", (*offer)->version},
                           {"date", (*offer)->date},
                           {"body", (*offer)->notes}}));
    });
}

void Router::install_update(const json& args, shell::Responder reply) {
    shell::Updater* updater = m_facilities.updater ? m_facilities.updater() : nullptr;
    auto rid = id_of(args, "rid");
    // The const operator[] requires the key to exist, so contains comes first. A missing or
    // non-string channel becomes empty and the progress callback then sends nothing.
    std::string channel = args.contains("onEvent") && args["onEvent"].is_string() ? args["onEvent"].get<std::string>() : "";
    if (!channel.empty() && !valid_event_name(channel))
        return reply(error_text("An event name may hold only letters, digits, \"-\", \"/\", \":\" and \"_\"."));
    shell::UpdateOffer offer;
    {
        std::lock_guard lock(m_mutex);
        // A missing or malformed rid is treated like an unknown one, so both end in the same
        // answer.
        auto it = rid ? m_offers.find(*rid) : m_offers.end();
        if (!updater || it == m_offers.end()) return reply(error_text("This update is no longer offered; check again."));
        // Copied so that the download can run without the lock and without pointing into the map.
        offer = it->second;
    }
    auto shared_reply = std::make_shared<shell::Responder>(std::move(reply));
    run_detached([this, updater, offer, channel, shared_reply] {
        // The callback captures by reference, so it may be used only while download_and_install is
        // running.
        auto done = updater->download_and_install(offer, [&](const shell::UpdateProgress& p) {
            if (channel.empty() || !m_facilities.events) return;
            json data = json::object();
            // An unknown total is sent as null, so the page can tell it from a length of zero.
            if (p.event == "Started") data["contentLength"] = p.content_length ? json(*p.content_length) : json(nullptr);
            if (p.event == "Progress") data["chunkLength"] = p.chunk_length;
            m_facilities.events->emit(channel, json{{"event", p.event}, {"data", data}}.dump());
        });
        (*shared_reply)(done ? ok_json(nullptr) : error_text(done.error().render()));
    });
}

}  // namespace app::context
