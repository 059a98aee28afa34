// page_images.h: reading one image XObject for page figures: its filters, its colour space, its
// samples decoded with bounded memory, the contrast test and the PNG encoder. For figures only.
#pragma once

#include <qpdf/QPDFObjectHandle.hh>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace figures::detail {

inline constexpr std::int64_t max_figure_area = 40'000'000;
inline constexpr std::int64_t max_figure_aspect = 6;
inline constexpr std::size_t max_page_figures = 4;
inline constexpr int min_contrast = 40;
inline constexpr std::size_t contrast_sample_target = 4000;
// Decoded data past the expected length is only sampled, never kept; past this much more the image
// is taken for a decompression bomb and skipped, so a hostile stream costs bounded time and memory.
inline constexpr std::size_t decoded_slack = std::size_t{16} << 20;

struct Palette {
    int base_components = 0;  // 1 or 3
    std::string lookup;
};

struct ColorSpaceInfo {
    std::string name;  // without the leading slash
    long long components = 0;
    std::optional<Palette> palette;
};

// The bytes of a Name (without the slash); an error for any other object.
base::Result<std::string> pdf_name_bytes(QPDFObjectHandle object);
// The names of an array's Name elements, in order; other elements (references included) are left out.
std::vector<std::string> filter_names(QPDFObjectHandle array);
// True when every name is "FlateDecode" or "LZWDecode" (also for none).
bool filters_are_flate_or_lzw(const std::vector<std::string>& names);
// The image's "Filter" entry as a list of names.
std::vector<std::string> image_filters(QPDFObjectHandle image_dict);
// The image's "ColorSpace" entry; none when unsupported.
std::optional<ColorSpaceInfo> image_color_space(QPDFObjectHandle image_dict);

// A stream's content with its filters undone, keeping only the first `keep` bytes and sampling every
// `step`-th byte of the whole content. Fails when the parser cannot undo the filters or the content
// runs past `limit` bytes.
struct DecodedStream {
    std::string kept;
    std::size_t total = 0;
    int smallest = 255, largest = 0;  // over the samples; smallest > largest without any
};
base::Result<DecodedStream> decode_stream(QPDFObjectHandle stream, std::size_t keep, std::size_t step,
                                          std::size_t limit);

// The step between contrast samples for an expected length.
std::size_t contrast_step(std::size_t expected_length);
// Whether sampled bytes span at least min_contrast.
bool has_contrast(int smallest, int largest);

// Palette entries for the first `pixels` index bytes; none when an index points past the lookup.
std::optional<std::string> expand_palette(std::string_view indexes, std::size_t pixels, const Palette& palette);

enum class PngColor { Gray, Rgb };
// An 8-bit PNG of the samples (rows of width × components bytes), with no optional chunks.
std::optional<std::string> encode_png(std::string_view samples, std::uint32_t width, std::uint32_t height,
                                      PngColor color);

}  // namespace figures::detail
