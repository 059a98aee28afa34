/*
 * Turns the begin and end labels around each embedded blob into a view whose length is the
 * distance between them. Text blobs become string views and binary ones byte spans, and
 * embedded_tts_resources gathers all five for the engine loader. Nothing is copied or set up
 * first, so the accessors can be called in any order.
 */
#include "tts/embedded_data.h"

// Bounds of the blobs that embedded_data.S pulls in with .incbin.
extern "C" {
// Declared as arrays, not pointers: the label's address is the data itself, while a pointer
// declaration would read the blob's first bytes as an address.
extern const char brindlemoor_voice_model_config_begin[], brindlemoor_voice_model_config_end[];
extern const char brindlemoor_us_lexicon_begin[], brindlemoor_us_lexicon_end[];
extern const char brindlemoor_gb_lexicon_begin[], brindlemoor_gb_lexicon_end[];
extern const char brindlemoor_pronunciation_data_begin[], brindlemoor_pronunciation_data_end[];
extern const char brindlemoor_pronunciation_model_begin[], brindlemoor_pronunciation_model_end[];
}

namespace tts {
namespace {
std::string_view text(const char* begin, const char* end) {
    // The end label is one past the last byte, so no terminator is needed; equal labels give an
    // empty view.
    return {begin, static_cast<std::size_t>(end - begin)};
}
std::span<const std::byte> bytes(const char* begin, const char* end) {
    return {reinterpret_cast<const std::byte*>(begin), static_cast<std::size_t>(end - begin)};
}
}  // namespace

std::string_view voice_model_config() {
    return text(brindlemoor_voice_model_config_begin, brindlemoor_voice_model_config_end);
}
std::string_view us_lexicon_text() { return text(brindlemoor_us_lexicon_begin, brindlemoor_us_lexicon_end); }
std::string_view gb_lexicon_text() { return text(brindlemoor_gb_lexicon_begin, brindlemoor_gb_lexicon_end); }
std::span<const std::byte> pronunciation_data_gzip() {
    return bytes(brindlemoor_pronunciation_data_begin, brindlemoor_pronunciation_data_end);
}
std::span<const std::byte> pronunciation_model_bytes() {
    return bytes(brindlemoor_pronunciation_model_begin, brindlemoor_pronunciation_model_end);
}

TtsResources embedded_tts_resources() {
    auto model = pronunciation_model_bytes();
    auto data = pronunciation_data_gzip();
    // The casts only change the element type to what each field takes; address and length stay the
    // same.
    return TtsResources{
        .voice_model_config = voice_model_config(),
        .lexicon_us = us_lexicon_text(),
        .lexicon_gb = gb_lexicon_text(),
        .g2p_data_gzip = std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
        .g2p_model_onnx = std::span(reinterpret_cast<const std::uint8_t*>(model.data()), model.size()),
    };
}

}  // namespace tts
