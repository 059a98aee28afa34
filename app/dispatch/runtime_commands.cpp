// The bodies that start and end the study session: the start with its library folder and language
// model choice, stop, forgetting the saved key, removing the local profile, the legacy-library
// question, and the narrated pages of a book.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "app/dispatch/detail/command_bodies.h"
#include "app/dispatch/detail/import.h"
#include "app/dispatch/detail/library_access.h"
#include "app/dispatch/detail/runtime_start.h"
#include "app/models/models.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"

namespace app {
namespace detail {
namespace {

namespace fs = std::filesystem;

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Its metadata can be read: a file, a folder or anything else that is there.
bool is_present(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    return !ec && fs::exists(status);
}

}  // namespace

bool is_valid_account_id(std::string_view id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place ? id[i] != '-' : !is_hex_digit(id[i])) return false;
    }
    return true;
}

RuntimeConfig default_runtime_paths(const fs::path& data_folder, std::string api_key, std::string_view public_api_base) {
    RuntimeConfig config;
    config.db_path = data_folder / "study.sqlite3";
    config.audio_dir = data_folder / "audio";
    config.tts_model_dir = "models/velmora";
    config.stt_model_dir = "models/whisper-multilingual";
    config.vad_model_path = "models/silero_vad.onnx";
    config.api_key = std::move(api_key);
    config.base_url = public_api_base;
    return config;
}

std::vector<fs::path> resource_roots(const fs::path& base, const RuntimeStartSettings& settings) {
    std::vector<fs::path> roots{base};
    if (settings.current_folder) {
        roots.push_back(*settings.current_folder);
    } else {
        std::error_code ec;
        fs::path current = fs::current_path(ec);
        roots.push_back(ec ? fs::path() : std::move(current));
    }
    std::optional<fs::path> program = settings.program_file;
    if (!program) {
        std::error_code ec;
        fs::path own = fs::read_symlink("/proc/self/exe", ec);
        if (!ec) program = std::move(own);
    }
    if (program && !program->empty()) {
        fs::path at = *program;
        roots.push_back(at);
        while (at.has_relative_path() && at.parent_path() != at) {
            at = at.parent_path();
            roots.push_back(at);
        }
    }
    return roots;
}

fs::path resolve_resource_path(const fs::path& relative, const fs::path& base, const RuntimeStartSettings& settings) {
    // Every root is known before any is tried.
    for (const fs::path& root : resource_roots(base, settings)) {
        fs::path candidate = root / relative;
        if (is_present(candidate)) return candidate;
    }
    return relative;
}

}  // namespace detail

namespace commands {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view started_text = "Models warmed. Import a PDF or text file to begin.";
constexpr std::string_view already_running_text = "Quillstead is ready.";
constexpr std::string_view tutor_path = "/functions/v1/tutor";

Reply null_json() { return std::string("null"); }

Reply text_json(std::string_view text) {
    std::string out;
    base::json::write_string(out, text);
    return out;
}

std::string system_text(int error) { return std::system_category().message(error); }

bool present_and_not_blank(const std::optional<std::string>& text) {
    return text && !base::text::trim(*text).empty();
}

// A file descriptor closed on every path.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    int get() const { return m_fd; }
    // Closes now, so a failed close can be reported; 0 or the errno.
    int close() {
        const int fd = std::exchange(m_fd, -1);
        return ::close(fd) == 0 ? 0 : errno;
    }

private:
    int m_fd;
};

// The marker names the account that owns the legacy library. It is written in full under a
// temporary name and only then linked into place, create-only: a crash or a full disk can never leave
// a marker that names no account and so strands the legacy library.
base::Result<void> claim_legacy_library(const fs::path& marker, std::string_view account_id) {
    const fs::path temporary = base::atomic_temporary_path(marker);
    FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (file.get() < 0) return base::fail("Could not save library ownership: " + system_text(errno));
    struct Cleanup {
        const fs::path& path;
        ~Cleanup() { ::unlink(path.c_str()); }
    } cleanup{temporary};

    for (std::size_t written = 0; written < account_id.size();) {
        const ssize_t n = ::write(file.get(), account_id.data() + written, account_id.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::fail(system_text(errno));
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(file.get()) != 0) return base::fail(system_text(errno));
    if (const int error = file.close(); error != 0) return base::fail(system_text(error));

    if (::link(temporary.c_str(), marker.c_str()) != 0) {
        if (errno == EEXIST) return base::ok();  // another start claimed it first
        return base::fail("Could not save library ownership: " + system_text(errno));
    }
    // The new name itself reaches the disk too, so the claim survives a power cut.
    FileDescriptor folder(::open(marker.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) (void)::fsync(folder.get());
    return base::ok();
}

// True only when the marker is a regular file holding exactly the account id: no trimming, case
// counts. Anything else, unreadable included, means another owner.
bool marker_names(const fs::path& marker, std::string_view account_id) {
    // Non-blocking, so a pipe in its place is never waited on; it is refused below.
    FileDescriptor file(::open(marker.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.get() < 0) return false;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    // One byte more than an id, so a longer marker cannot match.
    char buffer[37];
    std::size_t have = 0;
    while (have < sizeof buffer) {
        const ssize_t n = ::read(file.get(), buffer + have, sizeof buffer - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    return std::string_view(buffer, have) == account_id;
}

// The data folder of a signed-in account: the application data folder for the owner of the legacy
// library (claimed here by the first account to start while it exists), else "accounts" / id.
base::Result<fs::path> account_data_folder(const fs::path& app_folder, const std::string& account_id) {
    if (!detail::is_valid_account_id(account_id)) return base::fail("Invalid account identifier.");
    std::error_code ec;
    fs::create_directories(app_folder, ec);
    if (ec) return base::fail(ec.message());
    const fs::path marker = app_folder / "legacy-library-owner";
    std::error_code marker_ec;
    const bool marker_present = fs::exists(fs::symlink_status(marker, marker_ec));
    if (detail::is_present(app_folder / "study.sqlite3") && !marker_present)
        TRY(claim_legacy_library(marker, account_id));
    // Read whether or not the legacy file is still there: its owner keeps the root for good.
    if (marker_names(marker, account_id)) return app_folder;
    return app_folder / "accounts" / account_id;
}

// Runs the factory; a throwing start is a failed start, and the slot stays as it was.
base::Result<std::unique_ptr<StudyRuntimePort>> start_study_runtime(const RuntimeFactory& factory,
                                                                    RuntimeConfig config) {
    if (!factory) return base::fail("This build has no study runtime.");
    try {
        auto runtime = factory(std::move(config));
        if (runtime && !*runtime) return base::fail("The study runtime did not start.");
        return runtime;
    } catch (const std::exception& e) {
        return base::fail(e.what());
    } catch (...) {
        return base::fail("The study runtime stopped on an unexpected failure.");
    }
}

// The start-up backup, skipped while a cloud restore is pending. Failing it fails nothing.
void back_up_at_start(StudyRuntimePort& runtime, const fs::path& data_folder) {
    if (detail::is_present(data_folder / "cloud-restore-required")) return;
    const SharedLibrary library = runtime.library();
    if (!library) return;
    const fs::path library_file = runtime.library_path();
    bool reached = false;
    auto backed_up = with_library(library, [&](store::LibraryDb& db) {
        reached = true;
        return store::backup_library_db(db, library_file);
    });
    // A library lock marked by an earlier failure skips the backup without a word.
    if (backed_up || !reached) return;
    const std::string line = "Could not back up local library: " + backed_up.error().render() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// Stops the runtime and empties the slot, all while the slot is held, so no command reaches a
// stopping runtime; the runtime is destroyed (its threads joined) before the slot is released.
// Answers the folder of the runtime's library, when there was a runtime and its path has a folder.
std::optional<fs::path> stop_and_empty(AppState& state) {
    AppState::Hold hold = state.hold();
    StudyRuntimePort* runtime = hold.runtime();
    if (runtime == nullptr) return std::nullopt;
    const fs::path library_file = runtime->library_path();
    runtime->stop();
    hold.replace(nullptr).reset();
    if (!library_file.has_parent_path()) return std::nullopt;
    return library_file.parent_path();
}

base::Result<void> remove_file(const fs::path& path, std::string_view failure) {
    std::error_code ec;
    fs::remove(path, ec);  // a missing file is no error
    if (ec) return base::fail(std::string(failure) + ec.message());
    return base::ok();
}

base::Result<void> remove_folder(const fs::path& path, std::string_view failure) {
    std::error_code ec;
    fs::remove_all(path, ec);  // links inside are removed, never followed
    if (ec) return base::fail(std::string(failure) + ec.message());
    return base::ok();
}

}  // namespace

Reply start_runtime(Call& call) {
    AppHandle& handle = call.handle;
    const std::optional<std::string> account_id = call.optional_arg<std::string>(0);
    const std::optional<std::string> access_token = call.optional_arg<std::string>(1);
    const std::optional<std::string> gateway_key = call.optional_arg<std::string>(2);
    const RuntimeStartSettings& settings = handle.runtime_start;

    // Held to the answer, the whole start included: a second start waits and finds this one running.
    AppState::Hold hold = handle.app_state.hold();
    if (hold.runtime() != nullptr) return text_json(already_running_text);

    const bool hosted = account_id && present_and_not_blank(access_token) && present_and_not_blank(gateway_key);
    // The token exactly as received; the saved key comes trimmed, "" when there is none.
    std::string key = hosted ? *access_token : load_api_key(handle.credentials, handle.environment_api_key());

    if (!handle.data_folder) return base::fail(handle.data_folder.error().render());
    const fs::path& app_folder = *handle.data_folder;
    const fs::path data_folder = account_id ? TRY(account_data_folder(app_folder, *account_id)) : app_folder;

    RuntimeConfig config = detail::default_runtime_paths(data_folder, std::move(key), settings.public_api_base);
    config.allow_fresh_library = account_id.has_value();
    if (hosted) {
        config.base_url = settings.hosted_backend_origin + std::string(tutor_path);
        config.gateway_key = *gateway_key;
    }
    // The models are shared by every account: looked up from the application data folder only.
    config.tts_model_dir = detail::resolve_resource_path(config.tts_model_dir, app_folder, settings);
    const fs::path ort_library =
        detail::resolve_resource_path(std::string(detail::voice_runtime_package), app_folder, settings) /
        models::runtime_prefix / models::runtime_library;
    std::error_code ec;
    if (!fs::is_regular_file(ort_library, ec))
        return base::fail("The voice runtime is not installed for this computer. Complete voice setup and try again.");
    config.ort_library = ort_library;
    config.stt_model_dir = detail::resolve_resource_path(config.stt_model_dir, app_folder, settings);
    config.vad_model_path = detail::resolve_resource_path(config.vad_model_path, app_folder, settings);

    auto runtime = start_study_runtime(handle.start_study_runtime, std::move(config));
    if (!runtime) return base::fail("Could not start audio/models: " + runtime.error().render());
    // Copies that killed imports left under temporary names are settled before any new import.
    detail::settle_private_copies(data_folder / "downloaded_sources", (**runtime).library());
    back_up_at_start(**runtime, data_folder);
    (void)hold.replace(std::move(*runtime));
    return text_json(started_text);
}

Reply stop_runtime(Call& call) {
    (void)stop_and_empty(call.handle.app_state);
    return null_json();
}

Reply forget_saved_key(Call& call) {
    (void)stop_and_empty(call.handle.app_state);
    auto entry = api_key_entry(call.handle.credentials);
    if (!entry) return base::fail(entry.error().render());
    if (auto removed = entry->store.delete_secret(entry->service, entry->user); !removed)
        return base::fail("Could not remove the saved key from the secure credential store: " +
                          removed.error().render());
    call.handle.environment_key.forget();
    return null_json();
}

Reply delete_local_profile(Call& call) {
    AppHandle& handle = call.handle;
    std::optional<fs::path> data_folder = stop_and_empty(handle.app_state);
    auto entry = api_key_entry(handle.credentials);
    if (!entry) return base::fail(entry.error().render());
    if (auto removed = entry->store.delete_secret(entry->service, entry->user); !removed)
        return base::fail("Could not remove the saved API key: " + removed.error().render());
    handle.environment_key.forget();

    if (!data_folder) {
        if (!handle.data_folder) return base::fail(handle.data_folder.error().render());
        data_folder = *handle.data_folder;
    }
    // The backups in "database-backups", the markers and the shared models stay.
    for (const char* name : {"study.sqlite3", "study.sqlite3-wal", "study.sqlite3-shm"})
        TRY(remove_file(*data_folder / name, "Could not remove local study data: "));
    TRY(remove_folder(*data_folder / "figures", "Could not remove saved figures: "));
    TRY(remove_folder(*data_folder / "audio", "Could not remove generated study audio: "));
    return null_json();
}

Reply legacy_library_active(Call& call) {
    if (!call.handle.data_folder) return base::fail(call.handle.data_folder.error().render());
    const fs::path legacy = *call.handle.data_folder / "study.sqlite3";
    auto active = with_study_runtime(call.handle.app_state, [&](StudyRuntimePort& runtime) -> base::Result<bool> {
        return runtime.library_path() == legacy;  // component by component
    });
    if (!active) return active.error();
    return std::string(*active ? "true" : "false");
}

Reply narrated_pages(Call& call) {
    const std::int64_t book_id = call.arg<std::int64_t>(0);
    auto pages = detail::with_runtime_library(call.handle.app_state, [&](store::LibraryDb& db) {
        return detail::own_message(store::list_narrated_pages(db, book_id));
    });
    if (!pages) return pages.error();
    std::string out = "[";
    for (const std::int64_t page : *pages) {
        if (out.size() > 1) out += ',';
        out += std::to_string(page);
    }
    out += ']';
    return out;
}

}  // namespace commands
}  // namespace app
