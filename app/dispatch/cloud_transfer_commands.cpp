// The cloud commands that move a book's source file through signed storage URLs: the upload of
// the local file in slices, and the download that restores the book on this device. Both run on
// the blocking pool, where the client drives every part of the command at once.
#include "app/cloud/cloud.h"
#include "app/cloud/transfer/transfer.h"
#include "app/dispatch/detail/cloud_frame.h"
#include "app/dispatch/detail/command_bodies.h"

namespace app::commands {
namespace {

namespace fs = std::filesystem;
using namespace cloud_frame;

constexpr std::string_view progress_event = "cloud:progress";

// "signedUrls" when it has entries, else "signedUrl" when it is not empty, else nothing.
std::vector<std::string> url_list(Call& call, std::size_t list_index, std::size_t single_index) {
    if (auto list = call.optional_arg<std::vector<std::string>>(list_index); list && !list->empty())
        return std::move(*list);
    if (auto single = call.optional_arg<std::string>(single_index); single && !single->empty()) return {*single};
    return {};
}

cloud::ProgressEmitter emitter(EventSink& events) {
    return [&events](const cloud::CloudProgress& progress) {
        events.emit(progress_event, cloud::write_cloud_progress(progress));
    };
}

// Every URL is checked before any request is sent; the first that fails answers.
base::Result<std::vector<cloud::StorageUrl>> checked_urls(const std::vector<std::string>& urls,
                                                          const cloud::TransferSettings& settings,
                                                          cloud::TransferDirection direction) {
    std::vector<cloud::StorageUrl> checked;
    checked.reserve(urls.size());
    for (const std::string& url : urls)
        checked.push_back(TRY(cloud::check_storage_url(url, settings.storage_host, direction)));
    return checked;
}

}  // namespace

Reply cloud_upload_signed(Call& call) {
    const std::int64_t book_id = call.arg<std::int64_t>(0);
    const std::vector<std::string> urls = url_list(call, 1, 2);
    if (urls.empty()) return base::fail("No upload URL provided.");

    const cloud::UploadSource source = TRY(with_runtime_library(
        call.handle.app_state, [&](store::LibraryDb& db) { return cloud::read_upload_source(db, book_id); }));

    // Both locks are free again: the file and the network are worked on without the runtime.
    cloud::ByteBuffer file;
    TRY(run_blocking(
        "Could not read the book.",
        [&]() -> Reply {
            file = TRY(cloud::load_upload_source(source.path, source.fingerprint));
            return null_answer();
        },
        Describe::No));

    const cloud::TransferSettings& settings = call.handle.cloud_transfer;
    auto client = cloud::TransferClient::create(settings);
    if (!client) return base::fail("Could not start upload.");

    const auto checked = TRY(checked_urls(urls, settings, cloud::TransferDirection::Upload));
    std::vector<cloud::UploadPart> parts;
    parts.reserve(checked.size());
    for (std::size_t i = 0; i < checked.size(); ++i)
        parts.push_back({checked[i], cloud::upload_slice(file.bytes(), checked.size(), i)});

    cloud::TransferProgress progress{source.fingerprint, emitter(call.handle.events), {}};
    TRY(client->upload(parts, file.size(), progress));
    progress.report({cloud::TransferDirection::Upload, source.fingerprint, file.size(), file.size()});
    return null_answer();
}

Reply cloud_download_signed(Call& call) {
    store::SyncBook& snapshot = call.arg<store::SyncBook>(0);
    const std::vector<std::string> urls = url_list(call, 1, 2);
    const std::uint64_t expected_total = call.optional_arg<std::uint64_t>(3).value_or(0);
    const auto expected_page_count = call.optional_arg<std::uint64_t>(4);
    if (urls.empty()) return base::fail("No download URL provided.");

    const cloud::TransferSettings& settings = call.handle.cloud_transfer;
    auto client = cloud::TransferClient::create(settings);
    if (!client) return base::fail("Could not start download.");
    const auto checked = TRY(checked_urls(urls, settings, cloud::TransferDirection::Download));

    cloud::TransferProgress progress{snapshot.source_sha256, emitter(call.handle.events), {}};
    std::vector<cloud::ByteBuffer> parts = TRY(client->download(checked, expected_total, progress));
    // The joined size is not held against expectedTotal: the file's hash decides.
    const cloud::ByteBuffer joined = cloud::join_parts(parts);
    progress.report({cloud::TransferDirection::Download, snapshot.source_sha256,
                     std::max<std::uint64_t>(joined.size(), expected_total), joined.size()});

    const fs::path db_path = TRY(copy_library_path(call.handle.app_state));
    return run_blocking("Could not restore cloud book: ", [&]() -> Reply {
        auto book_id = cloud::save_downloaded_book(std::move(snapshot), joined.view(), db_path, expected_page_count);
        if (!book_id) return top_level(book_id.error());
        return integer_answer(*book_id);
    });
}

}  // namespace app::commands
