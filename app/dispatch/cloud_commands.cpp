// The cloud commands that stay on this device: snapshot and digest, merge and resume, the upload
// plan, the restore marker, the library backup, the pages-only restore and the cached clips. The
// work itself is in app/cloud; here each command takes its place in the frame of cloud_frame.h.
#include <system_error>

#include "app/cloud/cloud.h"
#include "app/dispatch/detail/cloud_frame.h"
#include "app/dispatch/detail/command_bodies.h"

namespace app {

namespace cloud_frame {

// Returns the path as a value of its own, so a caller can go on using it once the call into the
// runtime is over. The book, backup and clip commands below hand it to app/cloud and need nothing
// more from the runtime.
base::Result<std::filesystem::path> copy_library_path(AppState& state) {
    return with_study_runtime(state, [](StudyRuntimePort& runtime) -> base::Result<std::filesystem::path> {
        return runtime.library_path();
    });
}

}  // namespace cloud_frame

namespace commands {
namespace {

namespace fs = std::filesystem;
using namespace cloud_frame;

// A record's JSON, or the error's message alone.
template <class T>
Reply written(const base::Result<T>& result) {
    if (!result) return top_level(result.error());
    using app::write_json;
    using base::json::write_json;
    std::string out;
    // Called unqualified on purpose: the two using declarations make both sets of writers
    // candidates, and T picks the overload. Qualifying the call would shut out the record types
    // served by the other namespace.
    write_json(out, *result);
    return out;
}

// The runtime's library folder for the marker commands, which hold the slot throughout and say
// "Library unavailable" where the others ask for the runtime.
base::Result<fs::path> marker_folder(const AppState::Hold& hold) {
    // The null check has to come first, because the next step reads the path through the same
    // pointer.
    if (hold.runtime() == nullptr) return base::fail("Library unavailable");
    auto folder = cloud::library_folder(hold.runtime()->library_path());
    if (!folder) return base::fail("Library unavailable");
    return std::move(*folder);
}

}  // namespace

// ---- Snapshot and digest --------------------------------------------------------------------------

Reply cloud_book_snapshot(Call& call) {
    const std::int64_t book_id = call.arg<std::int64_t>(0);
    // The lambda captures by reference, here and in the commands below, so it relies on
    // run_blocking returning only after the lambda has finished.
    return run_blocking("Could not prepare cloud snapshot: ", [&]() -> Reply {
        // TRY leaves the lambda, not the command: a failure to get the path becomes the lambda's
        // reply and still passes through run_blocking.
        const fs::path db_path = TRY(copy_library_path(call.handle.app_state));
        auto snapshot = cloud::build_cloud_snapshot(db_path, book_id);
        if (!snapshot) return top_level(snapshot.error());
        // The snapshot is already the text of the answer, so it is moved out as it stands instead
        // of going through written().
        return std::move(*snapshot);
    });
}

Reply cloud_book_digest(Call& call) {
    const std::int64_t book_id = call.arg<std::int64_t>(0);
    return run_blocking("Could not fingerprint book: ", [&]() -> Reply {
        const fs::path db_path = TRY(copy_library_path(call.handle.app_state));
        // written() covers both outcomes, so the digest's error needs no branch of its own here.
        return written(cloud::compute_book_digest(db_path, book_id));
    });
}

// ---- Merge and resume ---------------------------------------------------------------------------

Reply cloud_merge_book(Call& call) {
    const std::int64_t book_id = call.arg<std::int64_t>(0);
    // A reference into the call's arguments, not a copy; it stays good for the merge because the
    // call outlives the blocking work.
    const store::SyncBook& snapshot = call.arg<store::SyncBook>(1);
    return run_blocking("Could not merge cloud book: ", [&]() -> Reply {
        const fs::path db_path = TRY(copy_library_path(call.handle.app_state));
        auto merged = cloud::merge_cloud_book(db_path, book_id, snapshot);
        if (!merged) return top_level(merged.error());
        return integer_answer(*merged);
    });
}

Reply cloud_resume_script(Call& call) {
    const std::int64_t book_id = call.arg<std::int64_t>(0);
    return run_blocking("Could not read the resume script: ", [&]() -> Reply {
        const fs::path db_path = TRY(copy_library_path(call.handle.app_state));
        auto script = cloud::read_resume_script(db_path, book_id);
        if (!script) return top_level(script.error());
        // There are three outcomes: an error has already answered above, a book without a script
        // answers null, and otherwise the script's text is the answer. Having no script is
        // therefore a success, not a failure.
        return script->value_or(null_answer());
    });
}

Reply cloud_apply_resume_script(Call& call) {
    const std::int64_t book_id = call.arg<std::int64_t>(0);
    const store::SyncScript& script = call.arg<store::SyncScript>(1);
    // Works on the runtime's own open library, where cloud_merge_book goes by the file's path. TRY
    // is here only for the failure: it ends the command before the null answer, which thus stands
    // for a script that was applied.
    TRY(with_runtime_library(call.handle.app_state,
                             [&](store::LibraryDb& db) { return store::apply_resume_script(db, book_id, script); }));
    return null_answer();
}

Reply cloud_apply_last_active(Call& call) {
    const std::int64_t book_id = call.arg<std::int64_t>(0);
    const std::int64_t page = call.arg<std::int64_t>(1);
    // Book, page and sentence index are all plain 64-bit integers, so the compiler would not
    // notice two of them swapped. Their order must match both the argument indexes and the
    // parameters of apply_last_active.
    const std::int64_t sentence_index = call.arg<std::int64_t>(2);
    TRY(with_runtime_library(call.handle.app_state, [&](store::LibraryDb& db) {
        return cloud::apply_last_active(db, book_id, page, sentence_index);
    }));
    return null_answer();
}

// ---- Upload plan ----------------------------------------------------------------------------------

Reply cloud_prepare_upload(Call& call) {
    const std::int64_t book_id = call.arg<std::int64_t>(0);
    // Only the database read happens inside the lambda. The plan is then made from source alone,
    // so whatever plan_upload needs from the library has to be in it.
    const cloud::UploadSource source = TRY(with_runtime_library(
        call.handle.app_state, [&](store::LibraryDb& db) { return cloud::read_upload_source(db, book_id); }));
    // Both locks are free again: the file system is asked without holding the runtime.
    return written(cloud::plan_upload(source));
}

// ---- Restore marker, backup and pages-only restore ----------------------------------------------

Reply cloud_restore_required(Call& call) {
    // The hold is a named local so that it lasts until the return: the folder and the marker
    // looked up in it then belong to the same runtime.
    const AppState::Hold hold = call.handle.app_state.hold();
    const fs::path folder = TRY(marker_folder(hold));
    return boolean_answer(cloud::restore_marker_present(folder));
}

Reply cloud_restore_completed(Call& call) {
    const AppState::Hold hold = call.handle.app_state.hold();
    const fs::path folder = TRY(marker_folder(hold));
    // A failed removal returns its error here, so a null answer means the removal succeeded.
    TRY(cloud::remove_restore_marker(folder));
    return null_answer();
}

Reply backup_local_library(Call& call) {
    return run_blocking("Could not start library backup: ", [&]() -> Reply {
        const fs::path db_path = TRY(copy_library_path(call.handle.app_state));
        if (auto backed_up = cloud::run_library_backup(db_path); !backed_up) return top_level(backed_up.error());
        return null_answer();
    });
}

Reply cloud_restore_pages_only(Call& call) {
    // Not const, unlike the snapshot in cloud_merge_book: the pages are rebuilt in place, so the
    // call's own argument is changed.
    store::SyncBook& snapshot = call.arg<store::SyncBook>(0);
    const auto expected_page_count = call.optional_arg<std::uint64_t>(1);
    return run_blocking("Could not restore cloud pages: ", [&]() -> Reply {
        // Checked before the runtime is asked and before anything is touched.
        const std::uint64_t page_count = TRY(cloud::check_pages_only_snapshot(snapshot, expected_page_count));
        // Uses the count returned by the check, not the optional one sent by the caller, which may
        // be absent. This changes only the snapshot in memory; the library is first touched
        // further down.
        cloud::rebuild_snapshot_pages(snapshot, page_count);
        const fs::path db_path = TRY(copy_library_path(call.handle.app_state));
        const auto folder = cloud::library_folder(db_path);
        if (!folder) return base::fail("Library path is unavailable.");
        std::error_code ec;
        // The overload with an error code reports failure through ec instead of throwing. A folder
        // that already exists is no error: the first restore creates it, and a second finds it
        // there with ec still clear.
        fs::create_directories(*folder / cloud::downloaded_sources_folder, ec);
        if (ec) return base::fail(ec.message());
        const fs::path source = cloud::downloaded_source_path(*folder, snapshot.source_sha256, snapshot.format);
        auto book_id = cloud::restore_pages_only(db_path, snapshot, source);
        if (!book_id) return top_level(book_id.error());
        return integer_answer(*book_id);
    });
}

// ---- Cached clips -------------------------------------------------------------------------------

Reply cloud_audio_list(Call& call) {
    const std::int64_t book_id = call.arg<std::int64_t>(0);
    return run_blocking("", [&]() -> Reply {
        const fs::path db_path = TRY(copy_library_path(call.handle.app_state));
        return written(cloud::list_cloud_audio(db_path, book_id));
    });
}

Reply cloud_audio_read(Call& call) {
    const std::int64_t book_id = call.arg<std::int64_t>(0);
    const CloudAudioEntry& entry = call.arg<CloudAudioEntry>(1);
    return run_blocking("", [&]() -> Reply {
        const fs::path db_path = TRY(copy_library_path(call.handle.app_state));
        // The entry comes before the book here, while restore_cloud_audio takes the book first.
        auto clip = cloud::read_cloud_audio(db_path, entry, book_id);
        if (!clip) return top_level(clip.error());
        std::string out;
        cloud::write_byte_array(out, *clip);
        return out;
    });
}

Reply cloud_audio_restore(Call& call) {
    const std::int64_t book_id = call.arg<std::int64_t>(0);
    const CloudAudioEntry& entry = call.arg<CloudAudioEntry>(1);
    // Bound by reference so that the clip's bytes are not copied before they are restored.
    const auto& clip = call.arg<std::vector<std::uint8_t>>(2);
    return run_blocking("", [&]() -> Reply {
        const fs::path db_path = TRY(copy_library_path(call.handle.app_state));
        auto restored = cloud::restore_cloud_audio(db_path, book_id, entry, clip);
        if (!restored) return top_level(restored.error());
        // False is an ordinary answer, distinct from the error returned above, so the caller has
        // to look at the value as well as at success.
        return boolean_answer(*restored);
    });
}

}  // namespace commands
}  // namespace app
