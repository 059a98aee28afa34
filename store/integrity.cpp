#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/files.h"
#include "store/detail/sqlite.h"
#include "store/store.h"

namespace store {
namespace {

namespace fs = std::filesystem;
using base::Error;
using detail::Statement;

constexpr std::string_view integrity_failure_prefix = "local database integrity check failed:";
constexpr const char* damaged_no_backup_message =
    "The local library is damaged and no verified backup is available. The original files have been preserved.";

Error file_error(const std::string& action, const fs::path& path, const std::error_code& ec) {
    return Error(action + " " + path.string(), {ec.message()});
}

Result<fs::path> library_folder(const fs::path& path) {
    if (!path.has_filename()) return Error("library directory unavailable");
    // A bare file name lives in the working folder.
    return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

fs::path backups_folder(const fs::path& folder) { return folder / "database-backups"; }

bool file_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec)) && !ec;
}

fs::path with_suffix(const fs::path& path, const char* suffix) {
    fs::path out = path;
    out += suffix;
    return out;
}

// "{pid}-{nanoseconds since the epoch}", the unique part of temporary and damaged names.
Result<std::string> unique_stamp() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    if (nanos < 0) return Error("The system clock is set before 1970.");
    return std::to_string(::getpid()) + "-" + std::to_string(nanos);
}

// Closes a raw connection that is not a LibraryDb (read-only checks, backup targets).
struct RawConnection {
    sqlite3* db = nullptr;
    ~RawConnection() { sqlite3_close_v2(db); }
};

Result<void> open_raw(RawConnection& connection, const fs::path& path, int flags) {
    int rc = sqlite3_open_v2(path.c_str(), &connection.db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (!connection.db) return Error("out of memory opening " + path.string()).with_code(SQLITE_NOMEM);
    sqlite3_extended_result_codes(connection.db, 1);
    if (rc != SQLITE_OK) return detail::sqlite_error(connection.db, sqlite3_extended_errcode(connection.db));
    sqlite3_busy_timeout(connection.db, 5000);
    return base::ok();
}

// "PRAGMA quick_check" on a read-only connection: the text of its first row ("ok" when healthy).
Result<std::string> quick_check(const fs::path& path) {
    RawConnection connection;
    TRY(open_raw(connection, path, SQLITE_OPEN_READONLY));
    auto stmt = TRY(Statement::prepare(connection.db, "PRAGMA quick_check"));
    return stmt.read_one<std::string>(detail::read_text_column0);
}

bool passes_quick_check(const fs::path& path) {
    auto result = quick_check(path);
    return result && *result == "ok";
}

// SQLite's own damage codes, and the failed quick check, which carries SQLITE_CORRUPT.
bool is_damage(const Error& error) {
    if (!error.code || *error.code <= 0) return false;
    const long primary = *error.code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Steps before any restore: the plain open of a missing file, else the check, then the open.
Result<LibraryDb> open_after_check(const fs::path& path) {
    std::error_code ec;
    (void)fs::status(path, ec);
    if (ec) return open_library_db(path);
    std::string verdict = TRY(quick_check(path));
    if (verdict != "ok") return Error(std::string(integrity_failure_prefix) + " " + verdict).with_code(SQLITE_CORRUPT);
    return open_library_db(path);
}

Result<void> copy_into(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return file_error("copying " + from.string() + " to", to, ec);
    return base::ok();
}

Result<void> remove_if_present(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return file_error("deleting", path, ec);
    return base::ok();
}

Result<void> rename_file(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return file_error("moving " + from.string() + " to", to, ec);
    return base::ok();
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// Copies the chosen backup beside the live file and checks the copy, so the live file is replaced
// by a rename of a verified file and never overwritten in place.
Result<fs::path> stage_restore_copy(const fs::path& backup, const fs::path& path, const std::string& stamp) {
    fs::path staged = with_suffix(path, (".restore-" + stamp + ".tmp").c_str());
    auto copied = copy_into(backup, staged);
    auto verdict = copied ? quick_check(staged) : Result<std::string>(copied.error());
    if (!verdict || *verdict != "ok") {
        remove_quietly(staged);
        if (!verdict) return verdict.error();
        return Error("backup integrity check failed: " + *verdict);
    }
    return staged;
}

Result<LibraryDb> restore_damaged_library(const fs::path& path, const Error& damage, bool allow_fresh_library) {
    const fs::path folder = TRY(library_folder(path));
    const fs::path backups = backups_folder(folder);
    std::optional<fs::path> chosen;
    for (const char* name : {"latest.sqlite3", "previous.sqlite3"}) {
        if (file_exists(backups / name) && passes_quick_check(backups / name)) {
            chosen = backups / name;
            break;
        }
    }
    if (!chosen && !allow_fresh_library) return damage.wrapped(damaged_no_backup_message);

    const std::string stamp = TRY(unique_stamp());
    const fs::path damaged = backups / ("damaged-" + stamp);
    std::error_code ec;
    fs::create_directories(damaged, ec);
    if (ec) return file_error("creating", damaged, ec);

    const fs::path live_wal = with_suffix(path, "-wal");
    const fs::path live_shm = with_suffix(path, "-shm");
    for (const fs::path& live : {path, live_wal, live_shm}) {
        if (file_exists(live)) TRY(copy_into(live, damaged / live.filename()));
    }

    std::optional<fs::path> staged;
    if (chosen) {
        staged = TRY(stage_restore_copy(*chosen, path, stamp));
    } else {
        const fs::path marker = folder / "cloud-restore-required";
        const fs::path temporary = base::atomic_temporary_path(marker);
        auto written = base::write_file_atomically(temporary, "1", marker);
        if (!written) {
            remove_quietly(temporary);
            return written.error();
        }
    }

    auto replace_live_files = [&]() -> Result<void> {
        TRY(remove_if_present(live_wal));
        TRY(remove_if_present(live_shm));
        if (staged) return rename_file(*staged, path);
        return remove_if_present(path);
    };
    if (auto replaced = replace_live_files(); !replaced) {
        if (staged) remove_quietly(*staged);
        return replaced.error();
    }
    return with_context(open_library_db(path), "opening the recovered local library");
}

// Copies the open database into `target` with the online backup interface, then leaves the copy in
// rollback-journal mode: a WAL-mode backup would grow "-wal" and "-shm" companions when opened, and
// a companion left behind could later be applied to the wrong file.
Result<void> write_snapshot(LibraryDb& db, const fs::path& target) {
    RawConnection destination;
    TRY(open_raw(destination, target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
    sqlite3_backup* backup = sqlite3_backup_init(destination.db, "main", db.handle(), "main");
    if (!backup) return detail::sqlite_error(destination.db, sqlite3_extended_errcode(destination.db));
    int rc = SQLITE_OK;
    while (rc == SQLITE_OK) rc = sqlite3_backup_step(backup, 100);
    // A busy or locked step fails the backup at once; the next backup starts afresh.
    int finished = sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) return detail::sqlite_error(destination.db, finished != SQLITE_OK ? finished : rc);
    return detail::exec_script(destination.db, "PRAGMA journal_mode=DELETE");
}

// A backup's companions travel with it, so a stale "-wal" never meets another file.
Result<void> move_with_companions(const fs::path& from, const fs::path& to) {
    for (const char* suffix : {"-wal", "-shm"}) {
        const fs::path companion = with_suffix(from, suffix);
        if (file_exists(companion)) {
            TRY(rename_file(companion, with_suffix(to, suffix)));
        } else {
            TRY(remove_if_present(with_suffix(to, suffix)));
        }
    }
    return rename_file(from, to);
}

Result<void> remove_with_companions(const fs::path& path) {
    TRY(remove_if_present(path));
    TRY(remove_if_present(with_suffix(path, "-wal")));
    return remove_if_present(with_suffix(path, "-shm"));
}

// The process that wrote "snapshot-{pid}-{nanoseconds}.tmp" (or its "-journal", "-wal" or "-shm"),
// when the name has that form.
std::optional<pid_t> snapshot_writer(std::string_view name) {
    constexpr std::string_view prefix = "snapshot-";
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    const auto digits = [](std::string_view s) {
        return !s.empty() && s.size() <= 19 && s.find_first_not_of("0123456789") == std::string_view::npos;
    };
    const std::size_t dash = name.find('-');
    const std::size_t dot = name.find(".tmp");
    if (dash == std::string_view::npos || dot == std::string_view::npos || dot < dash) return std::nullopt;
    const std::string_view pid = name.substr(0, dash);
    const std::string_view suffix = name.substr(dot + 4);
    if (!digits(pid) || !digits(name.substr(dash + 1, dot - dash - 1))) return std::nullopt;
    if (!suffix.empty() && suffix != "-journal" && suffix != "-wal" && suffix != "-shm") return std::nullopt;
    long long value = 0;
    const auto parsed = std::from_chars(pid.data(), pid.data() + pid.size(), value);
    if (parsed.ec != std::errc{} || value <= 0 || value > std::numeric_limits<pid_t>::max()) return std::nullopt;
    return static_cast<pid_t>(value);
}

// A backup killed mid-way leaves its temporary copy and journal for good; they go at the next backup
// once their writer has ended. This process's own may belong to a backup running now, and a
// process that cannot be asked (another user's) counts as running.
void remove_stale_temporaries(const fs::path& backups) {
    std::error_code ec;
    for (fs::directory_iterator it(backups, ec), end; !ec && it != end; it.increment(ec)) {
        const auto writer = snapshot_writer(it->path().filename().native());
        if (writer && !base::writer_may_be_running(*writer)) remove_quietly(it->path());
    }
}

Result<void> write_verified_backup(LibraryDb& db, const fs::path& temporary, const fs::path& backups) {
    TRY(write_snapshot(db, temporary));
    std::string verdict = TRY(quick_check(temporary));
    if (verdict != "ok") return Error("backup integrity check failed: " + verdict);
    const fs::path latest = backups / "latest.sqlite3";
    const fs::path previous = backups / "previous.sqlite3";
    TRY(remove_with_companions(previous));
    if (file_exists(latest)) TRY(move_with_companions(latest, previous));
    return move_with_companions(temporary, latest);
}

// Deletes the book from one backup and compacts it, so no trace stays in the file or its WAL.
Result<void> purge_book_from(const fs::path& backup, std::string_view source_sha256) {
    LibraryDb db = TRY(open_library_db(backup));
    if (auto book_id = TRY(find_book_by_source_hash(db, source_sha256))) TRY(delete_book_rows(db, *book_id));
    TRY(detail::exec_script(db.handle(),
                            "PRAGMA wal_checkpoint(TRUNCATE); VACUUM; PRAGMA wal_checkpoint(TRUNCATE);"));
    // Back to a single file, as the backup was written.
    return detail::exec_script(db.handle(), "PRAGMA journal_mode=DELETE");
}

}  // namespace

Result<LibraryDb> open_library_db_checked(const fs::path& path, bool allow_fresh_library) {
    auto opened = open_after_check(path);
    if (opened) return opened;
    if (!is_damage(opened.error())) return opened.error();
    return restore_damaged_library(path, opened.error(), allow_fresh_library);
}

Result<void> backup_library_db(LibraryDb& db, const fs::path& path) {
    const fs::path backups = backups_folder(TRY(library_folder(path)));
    std::error_code ec;
    fs::create_directories(backups, ec);
    if (ec) return file_error("creating", backups, ec);
    remove_stale_temporaries(backups);
    const fs::path temporary = backups / ("snapshot-" + TRY(unique_stamp()) + ".tmp");
    auto written = write_verified_backup(db, temporary, backups);
    if (!written) remove_quietly(temporary);
    remove_quietly(with_suffix(temporary, "-shm"));
    remove_quietly(with_suffix(temporary, "-wal"));
    return written;
}

Result<void> purge_book_from_backups(const fs::path& path, std::string_view source_sha256) {
    if (!path.has_filename()) return base::ok();
    const fs::path backups = backups_folder(TRY(library_folder(path)));
    for (const char* name : {"latest.sqlite3", "previous.sqlite3"}) {
        if (file_exists(backups / name)) TRY(purge_book_from(backups / name, source_sha256));
    }
    return base::ok();
}

}  // namespace store
