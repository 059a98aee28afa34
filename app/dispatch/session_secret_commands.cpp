// The hosted backend's sign-in session, kept in the OS credential store. The page's client library
// stores its session (access and refresh tokens) and its pending sign-in verifiers through these
// three commands instead of the page's local storage, so no token lies in the clear on disk. Only
// the client's own key names are accepted, each one entry of service "quillstead" with the key name
// as its user; the API key's entry ("openai") can never be reached from here. Values are never
// written to a log or an error text.
#include <string>
#include <string_view>

#include "app/dispatch/detail/command_bodies.h"
#include "base/json.h"

namespace app::commands {
namespace {

constexpr std::string_view service = "quillstead";
// The client's storage key ("quillstead.auth") and the names it derives from it: the session's user
// kept apart, and its code verifiers (the latest one, the list of pending flows, one per flow id).
constexpr std::string_view session_key = "quillstead.auth";
constexpr std::string_view user_key = "quillstead.auth-user";
constexpr std::string_view verifier_key = "quillstead.auth-code-verifier";
constexpr std::string_view flow_list_key = "quillstead.auth-flows-code-verifier";
constexpr std::string_view flow_prefix = "quillstead.auth-flow-";
constexpr std::string_view flow_suffix = "-code-verifier";
// Flow ids are 8 to 64 letters, digits, "-" or "_".
constexpr std::size_t shortest_flow_id = 8;
constexpr std::size_t longest_flow_id = 64;
// A session carries the user's metadata (a small picture among it); far below this.
constexpr std::size_t longest_value = 1 << 20;

bool is_flow_id(std::string_view id) {
    if (id.size() < shortest_flow_id || id.size() > longest_flow_id) return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool is_session_key(std::string_view key) {
    if (key == session_key || key == user_key || key == verifier_key || key == flow_list_key) return true;
    if (!key.starts_with(flow_prefix) || !key.ends_with(flow_suffix)) return false;
    if (key.size() < flow_prefix.size() + flow_suffix.size()) return false;
    return is_flow_id(key.substr(flow_prefix.size(), key.size() - flow_prefix.size() - flow_suffix.size()));
}

base::Result<std::string_view> session_entry(std::string_view key) {
    if (!is_session_key(key)) return base::fail("Only the sign-in session is kept this way.");
    return key;
}

Reply null_json() { return std::string("null"); }

}  // namespace

Reply read_session_secret(Call& call) {
    const std::string_view user = TRY(session_entry(call.arg<std::string>(0)));
    auto secret = call.handle.credentials.get_secret(service, user);
    if (!secret)
        return base::fail("Could not read the sign-in session from the secure credential store: " +
                          secret.error().render());
    if (!*secret) return null_json();
    std::string out;
    base::json::write_json(out, **secret);
    return out;
}

Reply write_session_secret(Call& call) {
    const std::string_view user = TRY(session_entry(call.arg<std::string>(0)));
    const std::string& value = call.arg<std::string>(1);
    if (value.size() > longest_value) return base::fail("The sign-in session is too large to keep.");
    if (auto saved = call.handle.credentials.set_secret(service, user, value); !saved)
        return base::fail("Could not keep the sign-in session in the secure credential store: " +
                          saved.error().render());
    return null_json();
}

Reply remove_session_secret(Call& call) {
    const std::string_view user = TRY(session_entry(call.arg<std::string>(0)));
    if (auto removed = call.handle.credentials.delete_secret(service, user); !removed)
        return base::fail("Could not remove the sign-in session from the secure credential store: " +
                          removed.error().render());
    return null_json();
}

}  // namespace app::commands
