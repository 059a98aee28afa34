// models.h: the speech models the program fetches on request: the manifest compiled into the program,
// the models folder and the test for an installed asset, the resumable, verified download of the
// missing assets, and their installation from a plain file, a zip or a tar.bz2 archive.
//
// Thread contract: every function may be called from any thread. A download run and an install write
// the models folder; the caller keeps to one run at a time in the process (the download command's
// `running` flag). The test manifest is process-wide and meant to be set before anything reads it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/records/records.h"
#include "base/result.h"

namespace app::models {

// ---- This platform's voice runtime ---------------------------------------------------------------

// The one ONNX Runtime package carries every platform; this is the folder of ours inside it, and the
// library the runtime start loads from there.
inline constexpr std::string_view runtime_prefix = "runtimes/linux-x64/native/";
inline constexpr std::string_view runtime_library = "libonnxruntime.so";

// ---- Manifest -------------------------------------------------------------------------------------

// "models.manifest.json" as compiled into the program.
std::string_view embedded_manifest_text();

// Reads a manifest text, drops the assets whose platform is exactly "mac-intel", and points the check
// of every other "tts-runtime…" asset (but "tts-runtime-intel") at this platform's runtime library:
// dest + "/" + runtime_prefix + runtime_library.
base::Result<std::vector<Asset>> load_manifest_from_text(std::string_view text);

// The embedded manifest, loaded afresh on each call (or the test manifest while one is set). The
// embedded text always loads; if it did not, the program would stop with "models.manifest.json is
// invalid".
std::vector<Asset> load_model_manifest();

// Test configuration only (the tests and the program's test build): later loads read this text
// instead of the embedded one, and downloads may then use plain http to the loopback address. A text
// that does not load is refused and changes nothing.
base::Result<void> use_test_manifest(std::string text);
// Back to the embedded manifest, https only.
void use_embedded_manifest();
bool test_manifest_active();

// ---- Models folder --------------------------------------------------------------------------------

// data folder / "models", or the data folder's own error text when it could not be determined.
// Creates nothing.
base::Result<std::filesystem::path> models_dir(const base::Result<std::filesystem::path>& data_folder);

// The folders in which a "models" folder is looked for, in order: the data folder, the current
// folder, the running executable itself, then its folder and every folder above it. Any that cannot
// be determined is left out.
std::vector<std::filesystem::path> model_search_roots(const base::Result<std::filesystem::path>& data_folder);

// True when root / "models" / check exists (a file or a folder, links followed) under any search root.
bool asset_installed(const base::Result<std::filesystem::path>& data_folder, const Asset& asset);

// ---- Error texts ----------------------------------------------------------------------------------

// The error's own text, after "DISK: " when the disk or the quota is full (ENOSPC, EDQUOT).
std::string describe_io_error(const std::error_code& error);
// describe_io_error's "DISK: " text as it is, anything else as "Could not unpack {id}: {text}".
std::string unpack_io_error(std::string_view asset_id, const std::error_code& error);

// "404 Not Found": the status and its standard reason phrase, or "<unknown status code>".
std::string http_status_text(long status);

enum class HttpFailureKind : std::uint8_t {
    Connect,  // no connection: refused, unresolved, TLS handshake
    Timeout,
    Send,     // while sending the request
    Body,     // while reading the response
    Decode,   // while decoding the response body
    Other,    // a fault of the request itself (address, protocol, redirects)
};
struct HttpFailure {
    HttpFailureKind kind = HttpFailureKind::Other;
    std::string text;  // the HTTP client's own description
};
// "OFFLINE: {text}" for the network's faults, the bare text for the others.
std::string describe_http_error(const HttpFailure& failure);

// ---- Verification and installation ----------------------------------------------------------------

// Lower-case hexadecimal SHA-256 of a regular file, read in 1 MiB blocks; describe_io_error's text
// when it cannot be read.
base::Result<std::string> file_sha256_hex(const std::filesystem::path& path);

// Installs one verified download under the models folder by the asset's kind ("file", "zip",
// "tar.bz2"), then checks that models folder / check exists. An id that is no plain name, or a dest
// that is empty, absolute or climbs out of the models folder, is refused before the disk is touched.
// A file is copied beside its target and renamed over it, so a target is never half written.
// Archives unpack into ".staging-{id}" and move into place; only regular files and folders are
// written, without setuid or setgid bits, and never outside the staging folder. Sizes the archive's
// headers declare are never believed: only the data it holds is written, and an archive that would
// take more than 16 times its own size and 16 MiB of the disk (every file and folder counted by whole
// 4 KiB blocks) is refused. The part file is only read.
base::Result<void> install_model_asset(const Asset& asset, const std::filesystem::path& models_folder,
                                       const std::filesystem::path& part_file);

// ---- Download -------------------------------------------------------------------------------------

// "Brindlemoor/{program version}".
std::string user_agent();

struct DownloadOptions {
    std::string user_agent = models::user_agent();
    std::chrono::milliseconds connect_timeout{20'000};
    // The longest wait for more data; a slow but steady transfer is never cut off.
    std::chrono::milliseconds idle_timeout{60'000};
    // Plain http, to 127.0.0.1, localhost or [::1] only. Everything else, redirects included, is https.
    bool allow_loopback_http = false;
};

// Called for every progress report ("download" at most every 160 ms, then "verify", "extract" and
// "done" once each), on the downloading thread.
using ProgressReport = std::function<void(const DownloadProgress&)>;

// Downloads, verifies and installs, in manifest order, every asset of `manifest` that is not
// installed. An asset whose address is on the reserved ".invalid" domain or whose digest is 64
// zeros (what a build without the packager's settings carries) fails the run before any request,
// with a text naming the build settings that are missing. Part files live in models folder /
// ".partial", are written only as regular files of their own (never through a link), never grow
// past the asset's bytes, and are resumed with a Range request; the folder is removed once empty. A
// verified file that does not install is dropped, unless the disk was full. `cancel` is read as
// data arrives and while the run waits for it. The first failure ends the run; its error's message
// is the whole answer text ("CANCELLED: …", "OFFLINE: …", "DISK: …", "CHECKSUM: …", "HTTP 404 Not
// Found for …", or the installer's text).
base::Result<void> download_missing_assets(const std::vector<Asset>& manifest,
                                           const base::Result<std::filesystem::path>& data_folder,
                                           const std::atomic<bool>& cancel, const ProgressReport& report,
                                           const DownloadOptions& options = {});

}  // namespace app::models
