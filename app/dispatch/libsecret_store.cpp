// The desktop keyring through libsecret. Each call talks to the Secret Service on the session bus
// synchronously; the service serialises concurrent callers itself.
#include <libsecret/secret.h>

#include "app/dispatch/dispatch.h"

namespace app {
namespace {

const SecretSchema* key_schema() {
    // Matched on the attributes alone, so entries written by other clients for the same service
    // and user are found too.
    static const SecretSchema schema = {
        "com.quillstead.app.Credential",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
    return &schema;
}

base::Error take_error(GError* error, const char* fallback) {
    base::Error out(error != nullptr && error->message != nullptr ? error->message : fallback);
    if (error != nullptr) g_error_free(error);
    return out;
}

class LibsecretStore final : public CredentialStore {
public:
    base::Result<void> set_secret(std::string_view service, std::string_view user, std::string_view secret) override {
        const std::string s(service), u(user), value(secret);
        // The label is what a keyring manager shows; every entry but the API key's holds sign-in data.
        const char* label = u == "openai" ? "Quillstead API key" : "Quillstead sign-in session";
        GError* error = nullptr;
        const gboolean stored =
            secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, label, value.c_str(),
                                       nullptr, &error, "service", s.c_str(), "username", u.c_str(), nullptr);
        if (!stored || error != nullptr) return take_error(error, "the keyring refused the secret");
        return base::ok();
    }

    base::Result<std::optional<std::string>> get_secret(std::string_view service, std::string_view user) override {
        const std::string s(service), u(user);
        GError* error = nullptr;
        gchar* found = secret_password_lookup_sync(key_schema(), nullptr, &error, "service", s.c_str(), "username",
                                                   u.c_str(), nullptr);
        if (error != nullptr) {
            if (found != nullptr) secret_password_free(found);
            return take_error(error, "the keyring could not be read");
        }
        if (found == nullptr) return std::optional<std::string>();
        std::string value(found);
        secret_password_free(found);  // wipes the copy libsecret made
        return std::optional<std::string>(std::move(value));
    }

    base::Result<void> delete_secret(std::string_view service, std::string_view user) override {
        const std::string s(service), u(user);
        GError* error = nullptr;
        // False without an error means there was nothing to remove.
        secret_password_clear_sync(key_schema(), nullptr, &error, "service", s.c_str(), "username", u.c_str(),
                                   nullptr);
        if (error != nullptr) return take_error(error, "the keyring could not remove the secret");
        return base::ok();
    }
};

}  // namespace

std::unique_ptr<CredentialStore> make_libsecret_store() { return std::make_unique<LibsecretStore>(); }

}  // namespace app
