// The speech model commands: `download_models` keeps its run state in `ModelsState` (one run per
// process, later callers wait for its outcome), `models_status` reports that state beside the
// installed test of every asset.
#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "app/dispatch/detail/command_bodies.h"
#include "app/dispatch/detail/commands.h"
#include "app/models/models.h"
#include "base/json.h"

namespace app::commands {
namespace {

constexpr auto waiting_poll = std::chrono::milliseconds(300);

// Emits the report to every window, then keeps it. A failure to emit is ignored.
void report_model_progress(AppHandle& handle, ModelsState& state, const DownloadProgress& progress) {
    try {
        handle.events.emit("models:progress", base::json::to_json(progress));
    } catch (...) {
    }
    std::lock_guard lock(state.mutex);
    state.last_progress = progress;
}

// The run's hold on `running`: released on every way out, exceptions included, and only after the
// outcome is in `last_error`, so that a waiting caller reads this run's outcome. A flag left set
// would make every later call wait forever.
class RunningDownload {
public:
    explicit RunningDownload(ModelsState& state) : m_state(state) {}
    RunningDownload(const RunningDownload&) = delete;
    RunningDownload& operator=(const RunningDownload&) = delete;
    ~RunningDownload() {
        if (!m_finished) finish("The model download stopped unexpectedly.");
        m_state.running.store(false);
    }

    void finish(std::optional<std::string> error) noexcept {
        m_finished = true;
        try {
            std::lock_guard lock(m_state.mutex);
            m_state.last_error = std::move(error);
        } catch (...) {
        }
    }

private:
    ModelsState& m_state;
    bool m_finished = false;
};

Reply wait_for_running_download(ModelsState& state) {
    while (state.running.load()) std::this_thread::sleep_for(waiting_poll);
    std::lock_guard lock(state.mutex);
    if (state.last_error) return base::fail(*state.last_error);
    return std::string("null");
}

base::Result<ModelsStatus> collect_models_status(AppHandle& handle, ModelsState& state) {
    ModelsStatus status;
    for (const Asset& asset : models::load_model_manifest()) {
        const bool present = models::asset_installed(handle.data_folder, asset);
        status.items.push_back({asset.id, asset.label, asset.detail, asset.bytes, present});
        status.total_bytes += asset.bytes;
        if (!present) status.missing_bytes += asset.bytes;
    }
    status.ready = std::all_of(status.items.begin(), status.items.end(), [](const auto& item) { return item.present; });
    {
        std::lock_guard lock(state.mutex);
        status.progress = state.last_progress;
    }
    status.running = state.running.load();
    {
        std::lock_guard lock(state.mutex);
        status.error = state.last_error;
    }
    status.dir = TRY(models::models_dir(handle.data_folder)).string();
    return status;
}

}  // namespace

Reply download_models(Call& call) {
    ModelsState& state = call.handle.models;
    if (state.running.exchange(true)) return wait_for_running_download(state);
    RunningDownload run(state);
    state.cancel.store(false);
    {
        std::lock_guard lock(state.mutex);
        state.last_error.reset();
    }
    base::Result<void> outcome = base::ok();
    try {
        models::DownloadOptions options;
        options.allow_loopback_http = models::test_manifest_active();
        outcome = models::download_missing_assets(
            models::load_model_manifest(), call.handle.data_folder, state.cancel,
            [&](const DownloadProgress& progress) { report_model_progress(call.handle, state, progress); }, options);
    } catch (...) {
        outcome = base::fail("Background task failed: " + detail::failure_description(std::current_exception()));
    }
    if (outcome) {
        run.finish(std::nullopt);
        return std::string("null");
    }
    std::string text = outcome.error().render();
    run.finish(text);
    return base::fail(std::move(text));
}

Reply models_status(Call& call) {
    const ModelsStatus status = TRY(collect_models_status(call.handle, call.handle.models));
    return base::json::to_json(status);
}

}  // namespace app::commands
