#include <mutex>
#include <string>

#include "runtime/live/preparation.h"
#include "runtime/narration/playback.h"

namespace live {
namespace {

base::Error not_available(std::string_view name) {
    return base::fail("The narration routine " + std::string(name) + " is not available yet.");
}

}  // namespace

SharedNarrationServices narration_services() {
    static const SharedNarrationServices services = [] {
        auto s = std::make_shared<NarrationServices>();
        s->load_or_generate_page_script = [](auto&&...) -> base::Result<bool> {
            return not_available("load_or_generate_page_script");
        };
        s->prepare_narration_at = [](auto&&...) -> base::Result<void> { return not_available("prepare_narration_at"); };
        s->prepare_in_background = [](auto&&...) -> base::Result<void> {
            return not_available("prepare_in_background");
        };
        s->start_page_playback = narration::start_page_playback;
        s->has_pending_page = [](narration::NarrationContext& context) {
            std::lock_guard lock(context.pending_mutex);
            return context.pending_page.has_value();
        };
        s->document_overview = [](auto&&...) -> base::Result<std::optional<std::string>> {
            return not_available("document_overview");
        };
        s->generate_study_recap = [](auto&&...) -> base::Result<std::string> {
            return not_available("generate_study_recap");
        };
        return s;
    }();
    return services;
}

}  // namespace live
