// The API key entry: saving with a read-back check, and loading with the environment fallback.
// Neither ever logs the key.
#include "app/dispatch/dispatch.h"
#include "base/text.h"

namespace app {
namespace {

// These two names form the address of the stored key. Saving and loading both reach it through
// api_key_entry, so changing either one leaves keys saved earlier unfound.
constexpr std::string_view key_service = "quillstead";
constexpr std::string_view key_user = "openai";

}  // namespace

base::Result<CredentialEntry> api_key_entry(CredentialStore& store) {
    return CredentialEntry{store, key_service, key_user};
}

base::Result<void> save_api_key_to_store(CredentialStore& store, std::string_view key) {
    // The trimmed form is what gets stored and later compared, so a key pasted as " abc " is saved
    // as "abc" and the read-back still matches.
    const std::string_view trimmed = base::text::trim(key);
    if (trimmed.empty()) return base::fail("Enter an API key first.");
    const CredentialEntry entry = TRY(api_key_entry(store));
    if (auto saved = entry.store.set_secret(entry.service, entry.user, trimmed); !saved)
        return base::fail("Could not save the API key to the secure credential store: " + saved.error().render());
    auto read_back = entry.store.get_secret(entry.service, entry.user);
    if (!read_back)
        return base::fail("The secure credential store accepted the save but could not read the key back: " +
                          read_back.error().render());
    // The value read back is optional, and an empty one also compares unequal, so an entry that
    // vanished after the save ends here too.
    if (*read_back != trimmed)
        return base::fail("The secure credential store returned a different saved key. Enter it again and retry.");
    return base::ok();
}

std::string load_api_key(CredentialStore& store, const std::optional<std::string>& environment_key) {
    if (auto entry = api_key_entry(store)) {
        // Three cases fall through to the environment key: a failed read, no entry, and a blank
        // secret below. A usable stored key wins.
        if (auto secret = entry->store.get_secret(entry->service, entry->user); secret && *secret) {
            const std::string_view trimmed = base::text::trim(**secret);
            if (!trimmed.empty()) return std::string(trimmed);
        }
    }
    if (environment_key && base::text::is_valid_utf8(*environment_key)) {
        const std::string_view trimmed = base::text::trim(*environment_key);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    // An empty string tells the caller that neither source had a key.
    return {};
}

}  // namespace app
