// The process environment read once at start-up, the data folder, and the device identity.
#include <string.h>

#include <cstdlib>
#include <system_error>

#include "app/dispatch/dispatch.h"
#include "app/version.h"
#include "base/files.h"
#include "base/text.h"

namespace app {
namespace {

// Copies the value, since a later change to the environment may overwrite what getenv points to.
// Unset gives none, while set but empty gives an empty string.
std::optional<std::string> read_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// Set, valid Unicode and not blank.
const std::string* usable(const std::optional<std::string>& value) {
    if (!value || !base::text::is_valid_utf8(*value) || base::text::trim(*value).empty()) return nullptr;
    // Points into the caller's optional, so it is valid only as long as that is neither changed
    // nor destroyed.
    return &*value;
}

// Steps over whole scalars, so the cut never splits a multi-byte character: one scalar of "éa" is
// two bytes. Shorter text comes back whole.
std::string first_scalars(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < count && pos < text.size(); ++n) base::text::next_scalar(text, pos);
    return std::string(text.substr(0, pos));
}

}  // namespace

void EnvironmentKey::keep(std::optional<std::string> key) {
    std::lock_guard lock(m_mutex);
    m_key = std::move(key);
}

// The copy is made under the lock and belongs to the caller; forget does not reach it.
std::optional<std::string> EnvironmentKey::get() const {
    std::lock_guard lock(m_mutex);
    return m_key;
}

void EnvironmentKey::forget() {
    std::lock_guard lock(m_mutex);
    // Done before the reset, while the buffer still exists. An ordinary memset just before the
    // memory is freed could be optimised away.
    if (m_key) ::explicit_bzero(m_key->data(), m_key->size());
    m_key.reset();
}

ProcessEnvironment ProcessEnvironment::capture() {
    return ProcessEnvironment{
        .computer_name = read_variable("COMPUTERNAME"),
        .host_name = read_variable("HOSTNAME"),
        .xdg_data_home = read_variable("XDG_DATA_HOME"),
        .home = read_variable("HOME"),
    };
}

// XDG_DATA_HOME wins when it is usable; otherwise a HOME of /home/u gives /home/u/.local/share and
// the identifier. A relative HOME is passed over too.
base::Result<std::filesystem::path> resolve_data_folder(const ProcessEnvironment& environment) {
    // A relative XDG_DATA_HOME is invalid and ignored, as the base-directory rules say.
    if (environment.xdg_data_home && !environment.xdg_data_home->empty() &&
        std::filesystem::path(*environment.xdg_data_home).is_absolute())
        return std::filesystem::path(*environment.xdg_data_home) / application_identifier;
    if (environment.home && !environment.home->empty() && std::filesystem::path(*environment.home).is_absolute())
        return std::filesystem::path(*environment.home) / ".local" / "share" / application_identifier;
    return base::fail("Could not find the application data folder: neither XDG_DATA_HOME nor HOME is set");
}

// Both bounds are included, so "abc-123" with its 7 characters fails. The spelled-out ranges keep
// the locale out of the test.
bool is_valid_device_id(std::string_view candidate) {
    if (candidate.size() < 8 || candidate.size() > 128) return false;
    for (const char c : candidate) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                             c == '_';
        if (!allowed) return false;
    }
    return true;
}

// The limit of 100 counts scalars, not bytes. Unusable names fall through to the next source, and
// the last one always gives a name.
std::string device_name(const ProcessEnvironment& environment) {
    if (const std::string* name = usable(environment.computer_name)) return first_scalars(*name, 100);
    if (const std::string* name = usable(environment.host_name)) return first_scalars(*name, 100);
    return std::string(platform_name) + " computer";
}

// A valid id already on disk wins over the candidate, which keeps the identity stable between
// starts. The candidate must be valid even then, because it is checked first.
base::Result<DeviceIdentity> load_device_identity(const base::Result<std::filesystem::path>& data_folder,
                                                  std::string_view candidate, const ProcessEnvironment& environment) {
    if (!is_valid_device_id(candidate)) return base::fail("Invalid device identity");
    if (!data_folder) return base::fail(data_folder.error().render());
    const std::filesystem::path& folder = *data_folder;
    std::error_code ec;
    // A folder that already exists is no error.
    std::filesystem::create_directories(folder, ec);
    if (ec) return base::fail(ec.message());

    const std::filesystem::path file = folder / "device-id.txt";
    std::string id;
    // A file that is missing, unreadable or holds no valid id leaves `id` empty, and the candidate
    // is then stored. Trimming lets a trailing line break pass.
    if (auto stored = base::read_file(file); stored && base::text::is_valid_utf8(*stored)) {
        const std::string_view trimmed = base::text::trim(*stored);
        if (is_valid_device_id(trimmed)) id = trimmed;
    }
    if (id.empty()) {
        // Renamed into place, so a crash never leaves a shorter id that still reads as valid.
        const std::filesystem::path temporary = base::atomic_temporary_path(file);
        if (auto written = base::write_file_atomically(temporary, candidate, file); !written) {
            // Whether the removal works is ignored; the caller gets the write's error.
            std::filesystem::remove(temporary, ec);
            return base::fail(written.error().render());
        }
        id = candidate;
    }
    return DeviceIdentity{
        .device_id = std::move(id),
        .name = device_name(environment),
        .os = std::string(platform_name),
        .app_version = version,
    };
}

}  // namespace app
