// dispatch.h: routing of the front end's 102 named commands to their bodies.
//
// A `Dispatcher` looks the invocation's name up in the command table, decodes the keyed arguments by
// the table's type words and answers exactly once through the invocation's responder. The 16
// synchronous commands run on the calling thread; the others run as tasks on a fixed task pool, and
// the long ones move on to a growable blocking pool. Every command that touches the live study
// session goes through `with_study_runtime`, which serialises them on the one runtime slot of
// `AppState` (always taken before the runtime's library lock).
//
// Thread contract: `Dispatcher::dispatch` may be called from any thread; `AppState`, `ModelsState`
// and the credential stores are safe to share. Test doubles are in app/dispatch/testing.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/cloud/transfer/transfer.h"
#include "app/invocation.h"
#include "app/records/records.h"
#include "app/runtime_port.h"
#include "base/result.h"
#include "runtime/figures/figures.h"

namespace app {

// ---- Runtime slot and guard --------------------------------------------------------------------

enum class EmptySlot : std::uint8_t {
    StartRuntimeFirst,  // "Start the runtime first."
    NotReady,           // "Study runtime is not ready" (platform_hotkey_event only)
};

// The shell's managed state: one lock around the optional live study session. The lock carries a
// failed-holder mark, set when an exception unwinds a holder and cleared by the next holder.
class AppState {
public:
    // The slot, held. Destroyed by an unwinding exception, it leaves the failed-holder mark.
    class Hold {
    public:
        Hold(Hold&&) = delete;
        ~Hold();
        StudyRuntimePort* runtime() const { return m_state.m_runtime.get(); }
        // Fills or empties the held slot; the old runtime, if any, is handed back. A new runtime is
        // told when the page is not on screen.
        std::unique_ptr<StudyRuntimePort> replace(std::unique_ptr<StudyRuntimePort> runtime);
        // Whether the page is on screen, kept for the runtimes put in the slot later and told to the
        // one in it now.
        void set_page_shown(bool shown);

    private:
        friend class AppState;
        explicit Hold(AppState& state);
        AppState& m_state;
        std::unique_lock<std::mutex> m_lock;
        int m_exceptions_at_entry;
    };

    // Blocks until the slot is free; recovers a marked slot with one line on standard error.
    [[nodiscard]] Hold hold() { return Hold(*this); }
    // Fills or empties the slot; the old runtime, if any, is handed back to be stopped by the caller.
    std::unique_ptr<StudyRuntimePort> replace(std::unique_ptr<StudyRuntimePort> runtime);

private:
    std::mutex m_mutex;
    bool m_failed = false;                          // guarded by m_mutex
    bool m_page_shown = true;                       // guarded by m_mutex
    std::unique_ptr<StudyRuntimePort> m_runtime;   // guarded by m_mutex
};

// The guard result's error carries the rendered text ("msg: cause: cause") as its message.
base::Error rendered(const base::Error& error);

// Runs `body(StudyRuntimePort&)` (returning base::Result<T>) with the slot held.
template <class Body>
auto with_study_runtime(AppState& state, Body&& body, EmptySlot empty = EmptySlot::StartRuntimeFirst)
    -> std::invoke_result_t<Body, StudyRuntimePort&> {
    AppState::Hold hold = state.hold();
    if (hold.runtime() == nullptr)
        return base::fail(empty == EmptySlot::NotReady ? "Study runtime is not ready" : "Start the runtime first.");
    auto result = body(*hold.runtime());
    if (!result) return rendered(result.error());
    return result;
}

namespace detail {
// How many library locks this thread holds; the slot is never requested while one is held.
inline thread_local int library_locks_held = 0;
}  // namespace detail

// Runs `body(store::LibraryDb&)` with the library lock held. Taken under the slot, never before it.
template <class Body>
auto with_library(const SharedLibrary& library, Body&& body) -> std::invoke_result_t<Body, store::LibraryDb&> {
    std::unique_lock lock(library->mutex);
    if (library->failed) return base::fail("Library lock failed");
    const int exceptions = std::uncaught_exceptions();
    struct Held {
        LibraryLock& library;
        int exceptions;
        explicit Held(LibraryLock& l, int e) : library(l), exceptions(e) { ++detail::library_locks_held; }
        ~Held() {
            --detail::library_locks_held;
            if (std::uncaught_exceptions() > exceptions) library.failed = true;
        }
    } held(*library, exceptions);
    return body(library->db);
}

// ---- Model downloads ------------------------------------------------------------------------------

struct ModelsState {
    std::atomic<bool> running{false};
    std::atomic<bool> cancel{false};
    std::mutex mutex;
    std::optional<DownloadProgress> last_progress;  // guarded by mutex
    std::optional<std::string> last_error;          // guarded by mutex
};

// ---- Events to the front end ----------------------------------------------------------------------

class EventSink {
public:
    virtual ~EventSink() = default;
    // `payload` is JSON text. Any thread.
    virtual void emit(std::string_view event, std::string payload) = 0;
};

// ---- Credential store and API key ----------------------------------------------------------------

// The OS credential store, reduced to one secret per (service, user).
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    virtual base::Result<void> set_secret(std::string_view service, std::string_view user, std::string_view secret) = 0;
    // None when no secret is stored.
    virtual base::Result<std::optional<std::string>> get_secret(std::string_view service, std::string_view user) = 0;
    // A missing secret counts as removed.
    virtual base::Result<void> delete_secret(std::string_view service, std::string_view user) = 0;
};

// The desktop keyring through libsecret (the Secret Service on the session bus).
std::unique_ptr<CredentialStore> make_libsecret_store();

// The one entry that holds the API key: service "quillstead", user "openai".
struct CredentialEntry {
    CredentialStore& store;
    std::string_view service;
    std::string_view user;
};
base::Result<CredentialEntry> api_key_entry(CredentialStore& store);

// Trims, refuses a blank key, stores it and reads it back to verify.
base::Result<void> save_api_key_to_store(CredentialStore& store, std::string_view key);
// The stored key, else the trimmed environment key, else "". Never fails.
std::string load_api_key(CredentialStore& store, const std::optional<std::string>& environment_key);

// ---- Process environment and device identity --------------------------------------------------

// What the program reads from its environment, read once at start-up. Nothing sets or unsets
// variables later (a setenv racing a getenv inside a library is undefined); values the program
// changes are kept here. The API key is not among them: main takes it out of the environment.
struct ProcessEnvironment {
    std::optional<std::string> computer_name;  // COMPUTERNAME
    std::optional<std::string> host_name;      // HOSTNAME
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> home;

    static ProcessEnvironment capture();
};

// OPENAI_API_KEY as main took it out of the environment (take_environment_api_key, app/program.h),
// kept in memory only for load_api_key's fallback. Thread-safe.
class EnvironmentKey {
public:
    void keep(std::optional<std::string> key);
    std::optional<std::string> get() const;
    // Clears the copy for good, its bytes wiped.
    void forget();

private:
    mutable std::mutex m_mutex;
    std::optional<std::string> m_key;  // guarded by m_mutex
};

inline constexpr std::string_view application_identifier = "com.quillstead.app";
inline constexpr std::string_view platform_name = "Linux";

// $XDG_DATA_HOME (absolute only), else $HOME/.local/share, joined with the application identifier.
base::Result<std::filesystem::path> resolve_data_folder(const ProcessEnvironment& environment);

bool is_valid_device_id(std::string_view candidate);
// The device name: COMPUTERNAME, then HOSTNAME (each when valid UTF-8 and not blank), at most 100
// scalar values; else "Linux computer".
std::string device_name(const ProcessEnvironment& environment);
// Keeps the first valid candidate in "device-id.txt" of the data folder and answers it ever after.
base::Result<DeviceIdentity> load_device_identity(const base::Result<std::filesystem::path>& data_folder,
                                                  std::string_view candidate, const ProcessEnvironment& environment);

// ---- The open-file dialog -------------------------------------------------------------------------

struct FileFilter {
    std::string label;
    std::vector<std::string> extensions;  // without the dot, any letter case; "*" accepts every file
};

struct FileDialogAnswer {
    enum class Kind : std::uint8_t {
        Dismissed,
        Chosen,
        NoPath,  // the chosen entry is no file-system path
        Closed,  // the dialog ended without an answer
    };
    Kind kind = Kind::Dismissed;
    std::string path;   // Chosen: with characters that cannot be shown replaced
    std::string error;  // NoPath and Closed: why
};

// The system's dialog that picks one file to open.
class FileDialog {
public:
    virtual ~FileDialog() = default;
    // Shows the dialog with the filters in order and waits for its answer. Any thread but the
    // main (GTK) one, which runs the dialog.
    virtual FileDialogAnswer choose_file(const std::vector<FileFilter>& filters) = 0;
};

// ---- The application handle --------------------------------------------------------------------

// Where `start_runtime` reaches the language model and looks for its resources. The program fills it
// from its build settings; tests point it at loopback addresses and folders of their own.
struct RuntimeStartSettings {
    std::string hosted_backend_origin;  // "https://host[:port]"; the tutor function lives under it
    std::string public_api_base;        // the public chat-completions API: "https://host/v1"
    // Resource search roots after the application data folder; none means the process's own working
    // folder and program file.
    std::optional<std::filesystem::path> current_folder;
    std::optional<std::filesystem::path> program_file;
};

// What command bodies may reach besides their arguments. Owned by the shell; outlives the dispatcher.
struct AppHandle {
    AppState& app_state;
    ModelsState& models;
    EventSink& events;
    CredentialStore& credentials;
    ProcessEnvironment environment;
    base::Result<std::filesystem::path> data_folder;
    // Where the front end's log lines go; standard error unless a test replaces it.
    std::FILE* log = stderr;
    // OPENAI_API_KEY as main took it at start-up; forgetting the saved key forgets it too.
    EnvironmentKey environment_key;
    std::optional<std::string> environment_api_key() const { return environment_key.get(); }

    // Figures: the image services of the web figure search and how it introduces itself to them.
    figures::WebFigureConfig web_figures;

    // Starting the study runtime. An empty factory means this build has no study runtime.
    RuntimeFactory start_study_runtime = {};
    RuntimeStartSettings runtime_start = {};

    // Cloud sync: how the book transfers reach the hosted backend's storage.
    cloud::TransferSettings cloud_transfer;

    // The open-file dialog of `choose_document`; none answers that the dialog closed.
    FileDialog* file_dialog = nullptr;
};

// ---- The command table ----------------------------------------------------------------------------

enum class ArgType : std::uint8_t {
    Integer,            // signed 64-bit
    Unsigned,           // unsigned 64-bit
    KeyCode,            // unsigned 32-bit
    Number,             // any number, narrowed to a 32-bit float
    Boolean,
    Text,
    Bytes,              // an array of 0..255
    IntegerList,
    TextList,
    QuizPageRangeList,
    QuizQuestion,
    InterviewQuestion,
    SyncBook,
    SyncScript,
    CloudAudioEntry,
};

enum class RunMode : std::uint8_t {
    Inline,  // on the caller's thread, before dispatch returns
    Task,    // on the task pool
    Pool,    // on the task pool, its work on the blocking pool
};

struct ArgSpec {
    std::string_view key;
    ArgType type;
    bool optional = false;
};

struct Call;
using Reply = base::Result<std::string>;  // the result as JSON text, or the error text
using CommandBody = Reply (*)(Call&);

struct CommandSpec {
    std::string_view name;
    RunMode mode;
    std::span<const ArgSpec> args;
    CommandBody body;
};

std::span<const CommandSpec> command_table();
// Exact, case-sensitive; names outside 5..26 bytes are never found. Allocates nothing.
const CommandSpec* find_command(std::string_view name) noexcept;
std::string_view type_word(ArgType type);

// ---- The dispatcher ------------------------------------------------------------------------------

class Dispatcher {
public:
    explicit Dispatcher(AppHandle& handle);
    // Lets queued and running commands finish, then stops the pools.
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // False for an unknown name, which is answered "Command {name} not found".
    bool dispatch(Invocation invocation);

private:
    struct Pools;
    void post_task(const CommandSpec& command, Invocation invocation,
                   std::shared_ptr<std::function<void(Answer)>> respond);
    AppHandle& m_handle;
    std::unique_ptr<Pools> m_pools;
};

// The dispatcher behind `dispatch_command` (app/invocation.h); installed by the shell at start-up,
// before the window loads the front end. Null uninstalls it.
void install_dispatcher(Dispatcher* dispatcher);

}  // namespace app
