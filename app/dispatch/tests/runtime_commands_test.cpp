// Starting and ending the study session on real folders and real library files: the account-id rule,
// the legacy-library claim, the language-model modes, the resource search, failed starts and the
// start-up backup; stop, the key and profile removal, the legacy-library question and the narrated
// pages. The runtime is the recording one, opened on the real library its start record names.
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/dispatch/detail/runtime_start.h"
#include "app/dispatch/dispatch.h"
#include "app/dispatch/testing.h"
#include "app/dispatch/fake/recording_runtime.h"
#include "base/files.h"
#include "store/store.h"
#include "testsupport/testsupport.h"

namespace app::testing {
namespace {

namespace fs = std::filesystem;

// These three ids have the accepted shape of 8-4-4-4-12 hex digits, 36 bytes. Their letter case
// matters, because the tests compare folder names and marker bytes with them exactly. Two tables
// below spell out lower_id and the lower-case form of upper_id by hand, so a change here has to be
// made there too.
constexpr const char* lower_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* upper_id = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
constexpr const char* other_id = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
// The quotes belong to the expected text: reply() hands back the answer's raw JSON, in which a
// string result is still quoted.
constexpr const char* started = "\"Models warmed. Import a PDF or text file to begin.\"";
constexpr const char* ready = "\"Quillstead is ready.\"";
// Starts with "error: " because reply() puts that in front of a failed answer's text.
constexpr const char* no_voice_runtime =
    "error: The voice runtime is not installed for this computer. Complete voice setup and try again.";

// The memory store with a deletion that can be made to fail.
class TestCredentials final : public CredentialStore {
public:
    base::Result<void> set_secret(std::string_view service, std::string_view user, std::string_view secret) override {
        return m_memory.set_secret(service, user, secret);
    }
    base::Result<std::optional<std::string>> get_secret(std::string_view service, std::string_view user) override {
        return m_memory.get_secret(service, user);
    }
    base::Result<void> delete_secret(std::string_view service, std::string_view user) override {
        // Fails before the memory store is reached, so the secret is still there after a failed
        // deletion.
        if (fail_delete) return base::fail(*fail_delete);
        return m_memory.delete_secret(service, user);
    }
    // While set, every deletion fails with this text; reset() makes deletions work again. The
    // commands put their own wording in front of it.
    std::optional<std::string> fail_delete;

private:
    MemoryCredentialStore m_memory;
};

// An unreadable file gives a text that no expected content equals, so a comparison fails with a
// visible value instead of stopping the test run.
std::string read(const fs::path& path) { return base::read_file(path).value_or("<unreadable>"); }

class RuntimeCommandsTest : public ::testing::Test {
protected:
    // Gives every test a start that succeeds: loopback addresses, a working folder and a program
    // path inside the temporary folder, the factory below, and a voice runtime library in the data
    // folder. Neither the working folder nor the program path exists until a test creates it.
    RuntimeCommandsTest() {
        handle.runtime_start = RuntimeStartSettings{
            .hosted_backend_origin = "http://127.0.0.1:48611",
            .public_api_base = "http://127.0.0.1:48612/v1",
            .current_folder = temp / "work",
            .program_file = temp / "opt" / "bin" / "quillstead_app",
        };
        // Captures the fixture, so each start made by a command ends up in start() below and can
        // be steered through start_failure and start_throws.
        handle.start_study_runtime = [this](RuntimeConfig config) { return start(std::move(config)); };
        // Without this file the start command answers no_voice_runtime and never reaches the
        // factory. A test that wipes the data folder has to install it again.
        install_voice_runtime(app_folder() / "models");
    }

    fs::path app_folder() const { return temp / "data"; }
    fs::path account_folder(const std::string& id) const { return app_folder() / "accounts" / id; }
    fs::path marker() const { return app_folder() / "legacy-library-owner"; }

    static void install_voice_runtime(const fs::path& models) {
        // The content is a mere placeholder: the start is satisfied with a regular file at this
        // path under a models folder.
        testsupport::write_text_file(models / "onnxruntime-1.24.4/runtimes/linux-x64/native/libonnxruntime.so", "ELF");
    }

    void make_legacy_library() {
        fs::create_directories(app_folder());
        // ASSERT_TRUE leaves only this helper, not the calling test, and it needs a function that
        // returns void. The opened library is a temporary that is gone at the end of the
        // statement, so the file is left behind without a user.
        ASSERT_TRUE(store::open_library_db(app_folder() / "study.sqlite3"));
    }

    // The factory: records the start record, then opens its library as the real start does.
    base::Result<std::unique_ptr<StudyRuntimePort>> start(RuntimeConfig config) {
        // Recorded before anything can go wrong, so failed and throwing starts count in starts as
        // well.
        starts.push_back(config);
        // Checked ahead of start_failure, so the throw wins when both are set.
        if (start_throws) throw std::runtime_error("the microphone vanished");
        if (start_failure) return *start_failure;
        // An error from opening the library leaves the function here and becomes the start's own
        // failure.
        auto db = TRY(store::open_library_db_checked(config.db_path, config.allow_fresh_library));
        auto runtime = std::make_unique<RecordingRuntime>(std::make_shared<LibraryLock>(std::move(db)));
        // Makes the recording runtime report the path from its start record, which is what
        // running_library() and the legacy-library question read.
        runtime->library_path_instead = config.db_path;
        // The lifecycle is shared, so a test can still read the stop count and the destroyed flag
        // after the runtime itself is gone.
        lifecycles.push_back(runtime->lifecycle);
        return runtime;
    }

    Answer call(std::string name, std::string args = "{}") {
        // Shared with the callback, because call() may give up waiting and return first; a late
        // answer then still has a live promise to fill.
        auto promise = std::make_shared<std::promise<Answer>>();
        auto answered = promise->get_future();
        dispatcher.dispatch(Invocation{std::move(name), PayloadKind::Json, std::move(args),
                                       [promise](Answer answer) { promise->set_value(std::move(answer)); }});
        // Bounds the wait, so a command that never answers becomes a test failure instead of a
        // hanging test run.
        if (answered.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return {};
        }
        return answered.get();
    }

    // The result's JSON text, or "error: " and the error text.
    std::string reply(std::string name, std::string args = "{}") {
        Answer answer = call(std::move(name), std::move(args));
        return answer.ok ? answer.body : "error: " + answer.body;
    }

    // The id is pasted into the JSON unescaped, so it must not contain a quote or a backslash.
    std::string start_as(const std::string& account_id) {
        return reply("start_runtime", R"({"accountId":")" + account_id + "\"}");
    }

    // The library file of the running runtime, "" when none runs.
    fs::path running_library() {
        // The hold ends when the function returns, before the test sends its next command. The
        // path is returned by value for the same reason.
        AppState::Hold hold = state.hold();
        return hold.runtime() ? hold.runtime()->library_path() : fs::path();
    }

    // The number of books in the running runtime's library.
    std::size_t running_book_count() {
        // Call this only while a runtime is running; unlike running_library(), it does not check
        // for an empty slot.
        AppState::Hold hold = state.hold();
        auto books = with_library(hold.runtime()->library(), [](store::LibraryDb& db) { return store::list_books(db); });
        EXPECT_TRUE(books) << books.error().render();
        return books ? books->size() : 0;
    }

    // Declared first, so it exists when the handle's data folder is built from it and is destroyed
    // last, after the state that may still own a runtime with an open library in this folder.
    testsupport::TempDir temp;
    AppState state;
    ModelsState models;
    RecordingEventSink events;
    TestCredentials credentials;
    // Tests change the credentials, the data folder and the factory after this line, and the
    // commands see those changes. The handle must therefore be declared after the objects it is
    // built from and before the dispatcher.
    AppHandle handle{state, models, events, credentials, {}, temp.path() / "data"};
    Dispatcher dispatcher{handle};

    std::vector<RuntimeConfig> starts;  // written by the factory before its command answers
    std::vector<std::shared_ptr<RecordingRuntime::Lifecycle>> lifecycles;
    // While set, the factory records the start and then returns this error instead of a runtime.
    std::optional<base::Error> start_failure;
    bool start_throws = false;
};

// ---- Account ids and the legacy library ------------------------------------------------------------

TEST_F(RuntimeCommandsTest, AccountIdsBreakingTheRuleAreRefusedWithoutTouchingTheMarker) {
    std::string non_ascii = lower_id;
    non_ascii.replace(0, 2, "\xc3\xa9");  // "é": still 36 bytes
    // Several rows keep the full 36 bytes, so a length check alone would let them through.
    // "braces", for example, has two digits fewer in the last group: 34 bytes plus the two braces.
    // The hyphen row moves one digit across the first hyphen and leaves the total unchanged.
    const struct {
        const char* name;
        std::string id;
    } rows[] = {
        {"empty", ""},
        {"35 bytes", std::string(lower_id).substr(1)},
        {"37 bytes", std::string(lower_id) + "0"},
        {"a g", "0f8fad5b-d9cb-469f-a165-70867728950g"},
        {"hyphen one place off", "0f8fad5bd-9cb-469f-a165-70867728950e"},
        {"braces", "{0f8fad5b-d9cb-469f-a165-7086772895}"},
        {"surrounding blanks", " 0f8fad5b-d9cb-469f-a165-708677289 "},
        {"non-ASCII", non_ascii},
    };
    // With a legacy library present, an accepted id would claim it, so the missing marker below
    // really shows that the refusal came first.
    make_legacy_library();
    // The unmarked pass has to come first, because the marker written in the second pass stays in
    // place.
    for (const bool marked : {false, true}) {
        if (marked) testsupport::write_text_file(marker(), other_id);
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (marked ? ", marked" : ""));
            EXPECT_EQ(start_as(row.id), "error: Invalid account identifier.");
            // In the unmarked pass the path is looked at without following links, so even a
            // dangling link left there would count as a marker.
            if (marked)
                EXPECT_EQ(read(marker()), other_id);
            else
                EXPECT_FALSE(fs::exists(fs::symlink_status(marker())));
        }
    }
    // The refusal comes before the factory is called and before the id is used as a folder name.
    EXPECT_TRUE(starts.empty());
    EXPECT_FALSE(fs::exists(app_folder() / "accounts"));
}

TEST_F(RuntimeCommandsTest, AccountIdsOfEitherCaseAreUsedAsGiven) {
    // The third id mixes both cases. Each id must come back as the folder name letter for letter,
    // with no folding to one case.
    for (const char* id : {lower_id, upper_id, "aBcDeF01-2345-6789-AbCd-eF0123456789"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(start_as(id), started);
        EXPECT_EQ(running_library(), account_folder(id) / "study.sqlite3");
        EXPECT_TRUE(fs::is_regular_file(account_folder(id) / "study.sqlite3"));
        // The stop is needed in each round: a start while a runtime is running would only answer
        // ready and keep the previous id's library.
        EXPECT_EQ(reply("stop_runtime"), "null");
    }
    // No legacy library, so nobody claimed it.
    EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(RuntimeCommandsTest, TheFirstAccountClaimsTheLegacyLibraryForGood) {
    make_legacy_library();
    // Without an account the legacy library is used and nothing is claimed.
    EXPECT_EQ(reply("start_runtime"), started);
    EXPECT_EQ(running_library(), app_folder() / "study.sqlite3");
    EXPECT_EQ(reply("stop_runtime"), "null");
    EXPECT_FALSE(fs::exists(marker()));

    // The first start with an account finds an unclaimed legacy library, writes the id into the
    // marker and opens the library in the root.
    EXPECT_EQ(start_as(upper_id), started);
    EXPECT_EQ(read(marker()), upper_id);  // 36 bytes, no line end
    EXPECT_EQ(running_library(), app_folder() / "study.sqlite3");
    EXPECT_EQ(reply("stop_runtime"), "null");

    // The root now belongs to upper_id, so a second account is not refused but gets a library in
    // its own folder.
    EXPECT_EQ(start_as(other_id), started);
    EXPECT_EQ(running_library(), account_folder(other_id) / "study.sqlite3");
    EXPECT_EQ(reply("stop_runtime"), "null");

    // With the library file gone, the marker alone still sends its owner to the root. Ownership
    // does not depend on the file's presence once it has been claimed.
    fs::remove(app_folder() / "study.sqlite3");
    EXPECT_EQ(start_as(upper_id), started);
    EXPECT_EQ(running_library(), app_folder() / "study.sqlite3");
    EXPECT_EQ(reply("stop_runtime"), "null");
    EXPECT_EQ(read(marker()), upper_id);
    // No temporary file of the claim is left beside the marker.
    for (const auto& entry : fs::directory_iterator(app_folder()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
}

TEST_F(RuntimeCommandsTest, OnlyAMarkerOfExactlyTheIdsBytesGivesTheRoot) {
    // Each row puts something different at the marker's path. Anything but the exact 36 bytes
    // counts as another owner, and the account then falls back to its own folder instead of
    // failing. The lower-case row holds the same digits as upper_id, which shows that the
    // comparison respects case.
    const struct {
        const char* name;
        std::function<void(const fs::path&)> make;
        bool root;
    } rows[] = {
        {"exact", [](const fs::path& m) { testsupport::write_text_file(m, upper_id); }, true},
        {"trailing line break", [](const fs::path& m) { testsupport::write_text_file(m, std::string(upper_id) + "\n"); },
         false},
        {"lower case", [](const fs::path& m) { testsupport::write_text_file(m, "7c9e6679-7425-40de-944b-e07fc1f90ae7"); },
         false},
        {"empty", [](const fs::path& m) { testsupport::write_text_file(m, ""); }, false},
        {"a folder", [](const fs::path& m) { fs::create_directories(m); }, false},
        {"a pipe, never waited on", [](const fs::path& m) { ASSERT_EQ(::mkfifo(m.c_str(), 0600), 0); }, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The previous row may have left a file, a folder or a pipe here; remove_all clears each
        // of them, a folder with its content too.
        fs::remove_all(app_folder() / "legacy-library-owner");
        make_legacy_library();
        row.make(marker());
        // For the pipe this is also a check on time: nobody writes to it, so a plain blocking read
        // would keep the command from answering and call() would report it after 60 seconds.
        EXPECT_EQ(start_as(upper_id), started);
        EXPECT_EQ(running_library(), row.root ? app_folder() / "study.sqlite3" : account_folder(upper_id) / "study.sqlite3");
        EXPECT_EQ(reply("stop_runtime"), "null");
    }
}

// ---- Language-model modes ------------------------------------------------------------------------

TEST_F(RuntimeCommandsTest, TheModeDecidesTheKeyTheAddressAndTheGatewayKey) {
    // Stored with blanks and a line break around it; the rows expect "saved-key", so the saved key
    // is trimmed before use.
    ASSERT_TRUE(credentials.set_secret("quillstead", "openai", "  saved-key \n"));
    // Present in every row but expected in none, which shows that the saved key goes before the
    // environment key.
    handle.environment_key.keep("environment-key");
    const std::string tutor = "http://127.0.0.1:48611/functions/v1/tutor";
    const std::string public_api = "http://127.0.0.1:48612/v1";
    const std::string account = std::string(R"("accountId":")") + lower_id + "\"";
    // The hosted mode needs an account, a token that is not blank and a gateway key that is not
    // blank. If one is missing, the start falls back to the saved key, the public address and no
    // gateway key. The hosted values are passed on untrimmed, as " token " and " gate " show. The
    // fresh column follows the account alone, whatever the mode.
    const struct {
        const char* name;
        std::string args;
        std::string key;
        std::string base_url;
        std::optional<std::string> gateway_key;
        bool fresh;
    } rows[] = {
        {"hosted", "{" + account + R"(,"accessToken":" token ","gatewayKey":" gate "})", " token ", tutor, " gate ", true},
        {"blank gateway key", "{" + account + R"(,"accessToken":"token","gatewayKey":"   "})", "saved-key", public_api,
         std::nullopt, true},
        {"blank token", "{" + account + R"(,"accessToken":"\t\u3000","gatewayKey":"gate"})", "saved-key", public_api,
         std::nullopt, true},
        {"no gateway key", "{" + account + R"(,"accessToken":"token"})", "saved-key", public_api, std::nullopt, true},
        {"no account", R"({"accessToken":"token","gatewayKey":"gate"})", "saved-key", public_api, std::nullopt, false},
        {"null account", R"({"accountId":null,"accessToken":"token","gatewayKey":"gate"})", "saved-key", public_api,
         std::nullopt, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Leaves just this row's record in the list. After the loop, front() is therefore the
        // record of the last row, the one with a null account.
        starts.clear();
        EXPECT_EQ(reply("start_runtime", row.args), started);
        ASSERT_EQ(starts.size(), 1u);
        const RuntimeConfig& config = starts.front();
        EXPECT_EQ(config.api_key, row.key);
        EXPECT_EQ(config.base_url, row.base_url);
        EXPECT_EQ(config.gateway_key, row.gateway_key);
        EXPECT_EQ(config.allow_fresh_library, row.fresh);
        EXPECT_EQ(reply("stop_runtime"), "null");
    }
    // The fixed starting values, whatever the mode.
    const RuntimeConfig& config = starts.front();
    // The last row has no account, so the library and the audio folder lie directly in the data
    // folder.
    EXPECT_EQ(config.db_path, app_folder() / "study.sqlite3");
    EXPECT_EQ(config.audio_dir, app_folder() / "audio");
    EXPECT_EQ(config.model, "gpt-4o-mini");
    EXPECT_EQ(config.voice, "af_heart");
    EXPECT_EQ(config.hotkey_vk, 18u);
    EXPECT_EQ(config.hotkey_vk2, 0u);
}

TEST_F(RuntimeCommandsTest, WithoutASavedKeyTheEnvironmentKeyThenNoKeyIsUsed) {
    // The environment key is trimmed like the saved one: two leading blanks and a tab disappear.
    handle.environment_key.keep("  from-environment\t");
    EXPECT_EQ(reply("start_runtime"), started);
    EXPECT_EQ(reply("stop_runtime"), "null");
    // A key of blanks alone is trimmed to nothing and reaches the start record as an empty string.
    handle.environment_key.keep("   ");
    EXPECT_EQ(reply("start_runtime"), started);  // an empty key does not stop the start
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].api_key, "from-environment");
    EXPECT_EQ(starts[1].api_key, "");
}

// ---- Resources -----------------------------------------------------------------------------------

TEST_F(RuntimeCommandsTest, ResourcesAreLookedForInTheDataFolderTheWorkingFolderThenUpFromTheProgram) {
    const RuntimeStartSettings& settings = handle.runtime_start;
    // A data folder just for this test, passed straight to the two functions, so the fixture's own
    // models folder plays no part.
    const fs::path base = temp / "base";
    const fs::path work = temp / "work";
    const fs::path bin = temp / "opt" / "bin";
    // Each folder holds the names of the one before it plus one more, so every name from a to d
    // has exactly one folder where it appears first. models/b, for example, exists in three
    // places, and the working folder's copy must win because it is searched before the program's
    // folders.
    const std::vector<std::pair<fs::path, std::vector<const char*>>> layout = {
        {base, {"a"}}, {work, {"a", "b"}}, {bin, {"a", "b", "c"}}, {bin.parent_path(), {"a", "b", "c", "d"}}};
    for (const auto& [root, names] : layout)
        for (const char* name : names) fs::create_directories(root / "models" / name);
    const struct {
        const char* relative;
        fs::path expected;
    } rows[] = {
        {"models/a", base / "models/a"},
        {"models/b", work / "models/b"},
        {"models/c", bin / "models/c"},
        {"models/d", bin.parent_path() / "models/d"},
        {"models/e", "models/e"},
    };
    // models/e exists in none of the folders made here, so the relative path itself comes back
    // instead of an error.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.relative);
        EXPECT_EQ(detail::resolve_resource_path(row.relative, base, settings), row.expected);
    }

    const auto roots = detail::resource_roots(base, settings);
    // Only a lower bound, because the number of parent folders depends on how deep the temporary
    // folder lies.
    ASSERT_GE(roots.size(), 5u);
    EXPECT_EQ(roots[0], base);
    EXPECT_EQ(roots[1], work);
    // The upward walk begins with the program file's own path, not with its folder, so this entry
    // comes before bin.
    EXPECT_EQ(roots[2], bin / "quillstead_app");
    EXPECT_EQ(roots[3], bin);
    EXPECT_EQ(roots[4], bin.parent_path());
    EXPECT_EQ(roots.back(), fs::path("/"));
}

TEST_F(RuntimeCommandsTest, TheStartFindsModelsBesideTheProgramAndTheVoiceRuntimeInTheWorkingFolder) {
    const fs::path bin = temp / "opt" / "bin";
    fs::create_directories(bin / "models" / "velmora");
    // Removes the copy installed by the fixture. The data folder is searched first and would
    // otherwise hide the one in the working folder.
    fs::remove_all(app_folder() / "models");
    install_voice_runtime(temp / "work" / "models");
    EXPECT_EQ(reply("start_runtime"), started);
    ASSERT_EQ(starts.size(), 1u);
    // Each resource is searched for by itself: in this one start the voice model comes from beside
    // the program and the library from the working folder.
    EXPECT_EQ(starts[0].tts_model_dir, bin / "models" / "velmora");
    EXPECT_EQ(starts[0].ort_library,
              temp / "work" / "models" / "onnxruntime-1.24.4/runtimes/linux-x64/native/libonnxruntime.so");
    // Missing everywhere: the relative path goes on unchanged, for the runtime's load to report.
    EXPECT_EQ(starts[0].stt_model_dir, fs::path("models/whisper-multilingual"));
    EXPECT_EQ(starts[0].vad_model_path, fs::path("models/silero_vad.onnx"));
}

TEST_F(RuntimeCommandsTest, WithoutAVoiceRuntimeLibraryTheFactoryIsNeverCalled) {
    const fs::path library = app_folder() / "models/onnxruntime-1.24.4/runtimes/linux-x64/native/libonnxruntime.so";
    // What counts is a regular file, not merely an existing name: a folder, a pipe and a link to
    // nothing are treated like a missing library.
    const struct {
        const char* name;
        std::function<void()> make;
    } rows[] = {
        {"missing", [] {}},
        {"a folder", [&] { fs::create_directories(library); }},
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(library.c_str(), 0600), 0); }},
        {"a dangling link", [&] { fs::create_symlink(temp / "nowhere.so", library); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Removes only the last path component, so its parent folder is still there for the pipe
        // and the link. In the first row this takes away the library that the fixture installed.
        fs::remove_all(library);
        row.make();
        EXPECT_EQ(start_as(lower_id), no_voice_runtime);
        // The refused start has left no runtime behind, so commands that need one still ask for a
        // start.
        EXPECT_EQ(reply("legacy_library_active"), "error: Start the runtime first.");
    }
    EXPECT_TRUE(starts.empty());
}

// ---- Failed starts and the start-up backup -------------------------------------------------------

TEST_F(RuntimeCommandsTest, AFailedOrThrowingStartLeavesTheSlotEmpty) {
    // The error carries its text and one cause; the answer joins them with ": " behind the
    // command's own "Could not start audio/models".
    start_failure = base::Error("Could not load the voice model", {"models/velmora: No such file or directory"});
    EXPECT_EQ(reply("start_runtime"),
              "error: Could not start audio/models: Could not load the voice model: models/velmora: No such file or "
              "directory");
    // Without a runtime the tick answers an empty list instead of an error, which makes it a cheap
    // check that the slot is empty.
    EXPECT_EQ(reply("runtime_tick"), "[]");

    start_failure.reset();
    start_throws = true;
    ::testing::internal::CaptureStderr();
    // The exception's text takes the place of a returned error, so a throwing factory and a
    // failing one read the same to the caller.
    EXPECT_EQ(reply("start_runtime"), "error: Could not start audio/models: the microphone vanished");
    // Caught inside the start: the slot carries no failed-holder mark.
    EXPECT_EQ(reply("legacy_library_active"), "error: Start the runtime first.");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    start_throws = false;
    // An empty factory is answered with an error of its own and is not called.
    handle.start_study_runtime = nullptr;
    EXPECT_EQ(reply("start_runtime"), "error: Could not start audio/models: This build has no study runtime.");
    // The failed start and the throwing one were recorded; the start without a factory was not.
    EXPECT_EQ(starts.size(), 2u);
}

TEST_F(RuntimeCommandsTest, TheStartBacksUpTheLibraryUnlessItsDataFolderAwaitsACloudRestore) {
    // A restore marker holds back the backup only when it lies in the folder whose library is
    // being opened. "cloud-restore-required" in the root therefore leaves an account with its own
    // folder unaffected in the third row, but stops the backup in the last row, where the account
    // owns the root.
    const struct {
        const char* name;
        const char* restore_marker;  // relative to the application data folder; "" for none
        bool claimed;                // the account owns the root through the claim marker
        bool backed_up;
    } rows[] = {
        {"no restore marker", "", false, true},
        {"restore pending in the account folder", "accounts/0f8fad5b-d9cb-469f-a165-70867728950e/cloud-restore-required",
         false, false},
        {"restore pending in another folder", "cloud-restore-required", false, true},
        {"the claim marker is no restore marker", "", true, true},
        {"restore pending in the claimed root", "cloud-restore-required", true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears libraries, markers and backups of the previous row. The voice runtime goes with
        // them and has to be put back before the start.
        fs::remove_all(app_folder());
        install_voice_runtime(app_folder() / "models");
        if (row.claimed) {
            make_legacy_library();
            testsupport::write_text_file(marker(), lower_id);
        }
        // Looks at the first character, so "" means that no marker is written.
        if (*row.restore_marker) testsupport::write_text_file(app_folder() / row.restore_marker, "1");
        EXPECT_EQ(start_as(lower_id), started);
        const fs::path folder = row.claimed ? app_folder() : account_folder(lower_id);
        EXPECT_EQ(running_library(), folder / "study.sqlite3");
        EXPECT_EQ(fs::is_regular_file(folder / "database-backups" / "latest.sqlite3"), row.backed_up);
        EXPECT_EQ(reply("stop_runtime"), "null");
    }
}

TEST_F(RuntimeCommandsTest, AFailingBackupIsReportedOnStandardErrorAndTheStartGoesOn) {
    make_legacy_library();
    // A plain file at the path of the backup folder makes creating that folder fail, while the
    // library beside it can still be opened.
    testsupport::write_text_file(app_folder() / "database-backups", "a file where the backups go");
    ::testing::internal::CaptureStderr();
    // A hosted start, so both secrets are in play while the error line is printed.
    EXPECT_EQ(reply("start_runtime", std::string(R"({"accountId":")") + lower_id +
                                         R"(","accessToken":"secret-token","gatewayKey":"secret-gate"})"),
              started);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    // rfind with position 0 only tests whether the text begins this way. The rest of the line is
    // the system's reason, which is left out of the comparison.
    EXPECT_EQ(printed.rfind("Could not back up local library: creating " + (app_folder() / "database-backups").string() +
                                ": ",
                            0),
              0u)
        << printed;
    // The first line break is also the last byte, so exactly one line was printed.
    EXPECT_EQ(printed.find('\n'), printed.size() - 1);
    // Neither secret is ever printed.
    EXPECT_EQ(printed.find("secret"), std::string::npos);
    EXPECT_EQ(running_library(), app_folder() / "study.sqlite3");
    // Shows that the token did reach the start, so its absence from the printed line means
    // something.
    EXPECT_EQ(starts.at(0).api_key, "secret-token");
}

TEST_F(RuntimeCommandsTest, AStartWhileRunningAnswersReadyAndChangesNothing) {
    make_legacy_library();
    EXPECT_EQ(start_as(lower_id), started);
    ASSERT_TRUE(credentials.set_secret("quillstead", "openai", "saved-key"));
    // No account, another account in hosted mode, and an id that breaks the rule. The last one
    // would be refused on an empty slot, so the ready answer shows that a running runtime is
    // noticed before the id is checked.
    const std::vector<std::string> other_starts = {
        "{}", std::string(R"({"accountId":")") + other_id + R"(","accessToken":"t","gatewayKey":"g"})",
        R"({"accountId":"not an id"})"};
    for (const std::string& args : other_starts) {
        SCOPED_TRACE(args);
        EXPECT_EQ(reply("start_runtime", args), ready);
    }
    EXPECT_EQ(starts.size(), 1u);
    EXPECT_EQ(running_library(), app_folder() / "study.sqlite3");
    // The other account's attempt changes neither the claim nor, as the next line shows, the
    // folders on disk.
    EXPECT_EQ(read(marker()), lower_id);
    EXPECT_FALSE(fs::exists(app_folder() / "accounts"));
}

// ---- Stop, key and profile removal ---------------------------------------------------------------

TEST_F(RuntimeCommandsTest, StopRuntimeStopsAndDropsTheRuntimeBeforeItAnswers) {
    EXPECT_EQ(reply("start_runtime"), started);
    ASSERT_EQ(lifecycles.size(), 1u);
    EXPECT_EQ(reply("stop_runtime"), "null");
    // Read directly after the answer without waiting, so this holds only if the runtime is
    // destroyed before the command answers.
    EXPECT_TRUE(lifecycles[0]->destroyed.load());
    EXPECT_EQ(lifecycles[0]->stops.load(), 1);
    // Stopping with nothing running is a success as well.
    EXPECT_EQ(reply("stop_runtime"), "null");
    EXPECT_EQ(reply("runtime_tick"), "[]");
    EXPECT_EQ(reply("say_text", R"({"text":"hello"})"), "error: Start the runtime first.");
    // And it starts again.
    EXPECT_EQ(reply("start_runtime"), started);
}

TEST_F(RuntimeCommandsTest, ABlankTutorTokenAsksForSignInBeforeTheGuard) {
    // The last two rows are raw strings holding JSON escapes, so the command receives a tab with a
    // line break, and a no-break space with an em space. Blanks outside ASCII count as blank too.
    for (const char* token : {"", "   ", R"(\t\n)", R"(\u00a0\u2003)"}) {
        SCOPED_TRACE(token);
        EXPECT_EQ(reply("refresh_tutor_token", std::string(R"({"accessToken":")") + token + "\"}"),
                  "error: Please sign in again to connect the tutor.");
    }
    // The token is checked first and the runtime second, so only a usable token gets as far as
    // this error.
    EXPECT_EQ(reply("refresh_tutor_token", R"({"accessToken":" fresh "})"), "error: Start the runtime first.");
    // Put into the state directly, without a start command, which leaves the test in control of
    // this one runtime.
    auto runtime = std::make_unique<RecordingRuntime>();
    // Taken before the pointer is moved away. The object itself stays where it is, so the
    // reference is good for as long as the state keeps this runtime.
    RecordingRuntime& running = *runtime;
    (void)state.replace(std::move(runtime));
    EXPECT_EQ(reply("refresh_tutor_token", R"({"accessToken":"  "})"), "error: Please sign in again to connect the tutor.");
    EXPECT_EQ(reply("refresh_tutor_token", R"({"accessToken":" fresh "})"), "null");
    running.fail["refresh_tutor_token"] = base::Error("Tutor connection lock failed");
    EXPECT_EQ(reply("refresh_tutor_token", R"({"accessToken":"fresh"})"), "error: Tutor connection lock failed");
    // Two calls, for " fresh " and for the one that failed; the blank token never reached the
    // runtime.
    EXPECT_EQ(running.calls(), (std::vector<std::string>{"refresh_tutor_token", "refresh_tutor_token"}));
}

TEST_F(RuntimeCommandsTest, ForgetSavedKeyStopsTheRuntimeAndForgetsBothKeys) {
    // Nothing saved: still a success, and the runtime is stopped.
    EXPECT_EQ(reply("start_runtime"), started);
    EXPECT_EQ(reply("forget_saved_key"), "null");
    EXPECT_EQ(lifecycles[0]->stops.load(), 1);
    EXPECT_EQ(reply("runtime_tick"), "[]");

    ASSERT_TRUE(credentials.set_secret("quillstead", "openai", "saved-key"));
    handle.environment_key.keep("environment-key");
    // The saved key cannot be removed now, so the command must report that and leave the
    // environment key alone.
    credentials.fail_delete = "The keyring is locked";
    EXPECT_EQ(reply("forget_saved_key"),
              "error: Could not remove the saved key from the secure credential store: The keyring is locked");
    credentials.fail_delete.reset();
    // Takes the saved key away directly. Otherwise the next start would use it and would not show
    // whether the environment key was kept.
    ASSERT_TRUE(credentials.delete_secret("quillstead", "openai"));
    EXPECT_EQ(reply("start_runtime"), started);
    EXPECT_EQ(starts.back().api_key, "environment-key");  // a failed removal keeps the variable

    // Saved while a runtime is running on the environment key, so the next command has a runtime
    // to stop and both keys to forget.
    ASSERT_TRUE(credentials.set_secret("quillstead", "openai", "saved-key"));
    EXPECT_EQ(reply("forget_saved_key"), "null");
    EXPECT_EQ(credentials.get_secret("quillstead", "openai").value(), std::nullopt);
    EXPECT_EQ(reply("start_runtime"), started);
    // With the saved key and the environment key both forgotten, the next start goes ahead with an
    // empty key.
    EXPECT_EQ(starts.back().api_key, "");
}

TEST_F(RuntimeCommandsTest, DeleteLocalProfileRemovesOnlyTheRunningAccountsLibraryAndItsBackupsCannotBringItBack) {
    make_legacy_library();
    // The root is claimed by another account, so lower_id works in its own folder and the root's
    // library has to survive the deletion.
    testsupport::write_text_file(marker(), other_id);
    const fs::path mine = account_folder(lower_id);
    EXPECT_EQ(start_as(lower_id), started);
    {
        AppState::Hold hold = state.hold();
        const fs::path source = temp / "book.txt";
        testsupport::write_text_file(source, "A book.");
        auto added = with_library(hold.runtime()->library(), [&](store::LibraryDb& db) {
            // One book makes the library distinguishable from a fresh one: the count is 1 before
            // the deletion and must be 0 after it.
            return store::import_book(db, "A book", source.string(), "txt", {"Page one."}, {});
        });
        ASSERT_TRUE(added) << added.error().render();
    }
    // A second start backs the library up with its book.
    EXPECT_EQ(reply("stop_runtime"), "null");
    EXPECT_EQ(start_as(lower_id), started);
    EXPECT_EQ(running_book_count(), 1u);
    // The same files go into both folders, so a deletion in the wrong one would show up in the
    // checks on the root below.
    for (const fs::path& folder : {mine, app_folder()}) {
        testsupport::write_text_file(folder / "figures" / "7" / "figure-1.png", "png");
        testsupport::write_text_file(folder / "audio" / "7" / "sentence.wav", "wav");
    }
    ASSERT_TRUE(credentials.set_secret("quillstead", "openai", "saved-key"));

    EXPECT_EQ(reply("delete_local_profile"), "null");
    EXPECT_EQ(lifecycles.back()->stops.load(), 1);
    EXPECT_TRUE(lifecycles.back()->destroyed.load());
    // The library's write-ahead log and shared-memory files must go with it, as do the figures and
    // the audio.
    for (const char* gone : {"study.sqlite3", "study.sqlite3-wal", "study.sqlite3-shm", "figures", "audio"}) {
        SCOPED_TRACE(gone);
        EXPECT_FALSE(fs::exists(mine / gone));
    }
    // The backups are kept on purpose by this check, which is what gives the restart at the end
    // its meaning.
    EXPECT_TRUE(fs::is_regular_file(mine / "database-backups" / "latest.sqlite3"));
    EXPECT_TRUE(fs::is_regular_file(mine / "database-backups" / "previous.sqlite3"));
    for (const char* kept : {"study.sqlite3", "figures/7/figure-1.png", "audio/7/sentence.wav", "legacy-library-owner"}) {
        SCOPED_TRACE(kept);
        EXPECT_TRUE(fs::exists(app_folder() / kept));
    }
    EXPECT_EQ(credentials.get_secret("quillstead", "openai").value(), std::nullopt);
    EXPECT_EQ(handle.environment_api_key(), std::nullopt);

    EXPECT_EQ(start_as(lower_id), started);
    // The backup holding the book is still on disk, yet the new start opens an empty library and
    // does not restore from it.
    EXPECT_EQ(running_book_count(), 0u);
}

TEST_F(RuntimeCommandsTest, DeleteLocalProfileWithoutARuntimeClearsTheApplicationDataFolder) {
    // Placeholders with the content "x" are enough, since no library is opened here. With no
    // runtime to name a library, the command works on the data folder itself.
    for (const char* name : {"study.sqlite3", "study.sqlite3-wal", "study.sqlite3-shm", "figures/1/a.png",
                             "audio/1/b.wav", "database-backups/latest.sqlite3", "legacy-library-owner",
                             "cloud-restore-required", "device-id.txt"})
        testsupport::write_text_file(app_folder() / name, "x");
    EXPECT_EQ(reply("delete_local_profile"), "null");
    for (const char* gone : {"study.sqlite3", "study.sqlite3-wal", "study.sqlite3-shm", "figures", "audio"}) {
        SCOPED_TRACE(gone);
        EXPECT_FALSE(fs::exists(app_folder() / gone));
    }
    // The backups, both markers, the device file and the models folder installed by the fixture
    // are not part of what is removed.
    for (const char* kept : {"database-backups/latest.sqlite3", "legacy-library-owner", "cloud-restore-required",
                             "device-id.txt", "models"}) {
        SCOPED_TRACE(kept);
        EXPECT_TRUE(fs::exists(app_folder() / kept));
    }
    // Everything already gone: still a success.
    EXPECT_EQ(reply("delete_local_profile"), "null");
}

TEST_F(RuntimeCommandsTest, DeleteLocalProfileStopsAtTheFirstFailureWithItsOwnText) {
    // "study.sqlite3-wal/entry" turns the log's name into a folder with something in it, which
    // sets up the second failure below.
    for (const char* name : {"study.sqlite3", "study.sqlite3-wal/entry", "figures/a.png", "audio/b.wav"})
        testsupport::write_text_file(app_folder() / name, "x");
    ASSERT_TRUE(credentials.set_secret("quillstead", "openai", "saved-key"));
    handle.environment_key.keep("environment-key");
    credentials.fail_delete = "The keyring is locked";
    auto runtime = std::make_unique<RecordingRuntime>();
    // Tells the command which library is running, and so which folder it would have to clear.
    runtime->library_path_instead = app_folder() / "study.sqlite3";
    const auto lifecycle = runtime->lifecycle;
    (void)state.replace(std::move(runtime));
    // The key is removed after the runtime is stopped and before any file is deleted, so this
    // failure leaves the study data whole.
    EXPECT_EQ(reply("delete_local_profile"), "error: Could not remove the saved API key: The keyring is locked");
    EXPECT_EQ(lifecycle->stops.load(), 1);  // stopped, but nothing deleted
    EXPECT_TRUE(fs::exists(app_folder() / "study.sqlite3"));
    // A failed removal of the saved key also leaves the environment key in place.
    EXPECT_EQ(handle.environment_api_key(), "environment-key");

    credentials.fail_delete.reset();
    // A folder in place of the write-ahead log cannot be removed as a file.
    EXPECT_EQ(reply("delete_local_profile"), "error: Could not remove local study data: Directory not empty");
    // The removal goes step by step and is not undone: the library file was already gone when the
    // log failed, and the figures and the audio, which come later, were not touched.
    EXPECT_FALSE(fs::exists(app_folder() / "study.sqlite3"));
    EXPECT_TRUE(fs::exists(app_folder() / "figures" / "a.png"));
    EXPECT_TRUE(fs::exists(app_folder() / "audio" / "b.wav"));
}

TEST_F(RuntimeCommandsTest, WithoutAnApplicationDataFolderTheShellsTextIsAnswered) {
    // The data folder is a result that may hold an error; from here on every command that needs
    // the folder finds this one.
    handle.data_folder = base::fail("Could not find the application data folder: neither XDG_DATA_HOME nor HOME is set");
    const std::string text = "error: Could not find the application data folder: neither XDG_DATA_HOME nor HOME is set";
    EXPECT_EQ(reply("start_runtime"), text);
    // No runtime is running either, so this answer shows that the folder is looked up before the
    // runtime is asked for.
    EXPECT_EQ(reply("legacy_library_active"), text);
    EXPECT_EQ(reply("delete_local_profile"), text);
    EXPECT_TRUE(starts.empty());
}

// ---- The legacy-library question and the narrated pages -------------------------------------------

TEST_F(RuntimeCommandsTest, LegacyLibraryActiveComparesTheLibraryPathByComponents) {
    EXPECT_EQ(reply("legacy_library_active"), "error: Start the runtime first.");
    // No legacy library yet, so the account gets a folder of its own.
    EXPECT_EQ(start_as(lower_id), started);
    EXPECT_EQ(reply("legacy_library_active"), "false");
    EXPECT_EQ(reply("stop_runtime"), "null");
    // A start without an account opens the library in the root, so the answer turns to true.
    EXPECT_EQ(reply("start_runtime"), started);
    EXPECT_EQ(reply("legacy_library_active"), "true");
    EXPECT_EQ(reply("stop_runtime"), "null");

    // Paths are compared component by component, with no clean-up and no look at the disk. A
    // doubled slash adds no component and still matches, while "/./" adds a "." and does not,
    // although it names the same file. A bare file name fails because the whole path counts.
    const struct {
        std::string library_file;
        const char* answer;
    } rows[] = {
        {app_folder().string() + "//study.sqlite3", "true"},
        {app_folder().string() + "/./study.sqlite3", "false"},
        {app_folder().string() + "/study.sqlite3.bak", "false"},
        {"study.sqlite3", "false"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.library_file);
        // Each round replaces the runtime of the round before, so no stop is needed in between.
        auto runtime = std::make_unique<RecordingRuntime>();
        runtime->library_path_instead = row.library_file;
        (void)state.replace(std::move(runtime));
        EXPECT_EQ(reply("legacy_library_active"), row.answer);
    }
}

TEST_F(RuntimeCommandsTest, NarratedPagesListsTheBooksPagesInOrder) {
    EXPECT_EQ(reply("narrated_pages", R"({"bookId":1})"), "error: Start the runtime first.");
    EXPECT_EQ(reply("start_runtime"), started);
    std::int64_t book = 0;
    {
        AppState::Hold hold = state.hold();
        const fs::path source = temp / "book.txt";
        testsupport::write_text_file(source, "A book.");
        auto added = with_library(hold.runtime()->library(), [&](store::LibraryDb& db) -> base::Result<std::int64_t> {
            const std::int64_t id =
                TRY(store::import_book(db, "A book", source.string(), "txt", {"1.", "2.", "3.", "4.", "5."}, {}));
            // The two numbers are the first and the last page, both included: 5 to 5 marks one
            // page, 1 to 2 marks two. The later page is marked first, so the sorted answer [1,2,5]
            // cannot come from the order of marking.
            TRY(store::mark_page_narrated(db, id, 5, 5));
            TRY(store::mark_page_narrated(db, id, 1, 2));
            return id;
        });
        ASSERT_TRUE(added) << added.error().render();
        book = *added;
    }
    EXPECT_EQ(reply("narrated_pages", R"({"bookId":)" + std::to_string(book) + "}"), "[1,2,5]");
    // A book number that does not exist gives an empty list, not an error.
    EXPECT_EQ(reply("narrated_pages", R"({"bookId":)" + std::to_string(book + 1) + "}"), "[]");

    {
        AppState::Hold hold = state.hold();
        auto dropped = with_library(hold.runtime()->library(), [](store::LibraryDb& db) -> base::Result<void> {
            // Dropping the table in the open library is a sure way to make the next query fail.
            if (sqlite3_exec(db.handle(), "DROP TABLE narrated_page", nullptr, nullptr, nullptr) != SQLITE_OK)
                return base::fail("drop failed");
            return base::ok();
        });
        ASSERT_TRUE(dropped);
    }
    // SQLite's own message is passed on as the whole error text, with nothing put in front of it
    // by the command.
    EXPECT_EQ(reply("narrated_pages", R"({"bookId":1})"), "error: no such table: narrated_page");
}

}  // namespace
}  // namespace app::testing
