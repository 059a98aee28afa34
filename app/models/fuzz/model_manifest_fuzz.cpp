// Fuzzes the model-asset manifest loader: any text loads as the assets of this platform or fails
// with an error text. What loads is the reader's assets in order, less those for Intel Macs, with the
// check of every voice runtime but the Intel one pointed at this platform's runtime library.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/models/models.h"
#include "testsupport/fuzz_check.h"

using testsupport::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto loaded = app::models::load_manifest_from_text(text);
    const auto read = app::read_manifest(text);
    check(loaded.has_value() == read.has_value());
    if (!loaded) {
        check(!loaded.error().message.empty());
        return 0;
    }
    const std::string runtime_check =
        "/" + std::string(app::models::runtime_prefix) + std::string(app::models::runtime_library);
    std::size_t next = 0;
    for (const app::Asset& asset : *loaded) {
        while (next < read->assets.size() && read->assets[next].platform == "mac-intel") ++next;
        check(next < read->assets.size());
        const app::Asset& original = read->assets[next++];
        check(asset.id == original.id && asset.url == original.url && asset.sha256 == original.sha256 &&
              asset.dest == original.dest && asset.kind == original.kind && asset.platform == original.platform);
        const bool runtime = asset.id.starts_with("tts-runtime") && asset.id != "tts-runtime-intel";
        check(asset.check == (runtime ? asset.dest + runtime_check : original.check));
    }
    while (next < read->assets.size()) check(read->assets[next++].platform == "mac-intel");
    return 0;
}
