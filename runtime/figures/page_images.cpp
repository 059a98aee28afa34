// page_images.cpp: one image XObject's filters and colour space, its samples decoded with bounded
// memory, the palette, the contrast test and the PNG encoder.
#include "runtime/figures/detail/page_images.h"

#include <png.h>
#include <qpdf/Pipeline.hh>

#include <csetjmp>
#include <exception>
#include <stdexcept>

namespace figures::detail {
namespace {

// Keeps the first `keep` bytes, samples every `step`-th byte of everything, and stops the decoder by
// throwing once more than `limit` bytes have come out.
class BoundedSink final : public Pipeline {
public:
    // The null next pipeline makes this the end of the chain. The sink only refers to `out`, which
    // must outlive it.
    BoundedSink(DecodedStream& out, std::size_t keep, std::size_t step, std::size_t limit)
        : Pipeline("figure samples", nullptr), m_out(out), m_keep(keep), m_step(step), m_limit(limit) {}

    void write(unsigned char const* data, std::size_t length) override {
        // The total never exceeds the limit, because it grows only after this test, so the
        // subtraction cannot wrap. Adding the length to the total instead could overflow.
        if (length > m_limit - m_out.total) {
            // Set before the throw, so decode_stream can recognise this stop even when the
            // exception does not reach it.
            m_over_limit = true;
            throw std::length_error("decoded image data runs past its limit");
        }
        if (m_out.kept.size() < m_keep) m_out.kept.append(reinterpret_cast<const char*>(data), std::min(length, m_keep - m_out.kept.size()));
        std::size_t end = m_out.total + length;
        // m_next_sample is an offset into the whole output, not into this chunk, so the sampled
        // bytes do not depend on how the decoder splits its writes. With step 10 and chunks of 25
        // bytes, the first chunk gives offsets 0, 10 and 20, and the second starts at 30, its own
        // byte 5.
        for (; m_next_sample < end; m_next_sample += m_step) {
            int byte = data[m_next_sample - m_out.total];
            m_out.smallest = std::min(m_out.smallest, byte);
            m_out.largest = std::max(m_out.largest, byte);
        }
        m_out.total = end;
    }
    void finish() override {}

    bool over_limit() const { return m_over_limit; }

private:
    DecodedStream& m_out;
    std::size_t m_keep, m_step, m_limit;
    std::size_t m_next_sample = 0;
    bool m_over_limit = false;
};

std::optional<int> indexed_base_components(QPDFObjectHandle base) {
    if (base.isName()) {
        if (base.getName() == "/DeviceRGB") return 3;
        if (base.getName() == "/DeviceGray") return 1;
        return std::nullopt;
    }
    // An array base counts only when its second item is a stream, as in an ICC based space. A
    // missing /N is taken as 3 components, and an /N of 4 ends in none, so CMYK palettes are
    // refused.
    if (base.isArray() && base.getArrayNItems() >= 2) {
        QPDFObjectHandle profile = base.getArrayItem(1);
        if (!profile.isStream()) return std::nullopt;
        QPDFObjectHandle n = profile.getDict().getKey("/N");
        if (!n.isInteger()) return 3;
        if (n.getIntValue() == 1 || n.getIntValue() == 3) return static_cast<int>(n.getIntValue());
    }
    return std::nullopt;
}

std::optional<std::string> palette_lookup(QPDFObjectHandle lookup) {
    if (lookup.isString()) return lookup.getStringValue();
    if (!lookup.isStream()) return std::nullopt;
    // An index byte reaches at most 256 entries of 3 bytes; the rest of a lookup is never read.
    auto decoded = decode_stream(lookup, 256 * 3, 1, decoded_slack);
    if (!decoded) return std::nullopt;
    return std::move(decoded->kept);
}

std::optional<ColorSpaceInfo> array_color_space(QPDFObjectHandle space) {
    if (space.getArrayNItems() < 1) return std::nullopt;
    QPDFObjectHandle family = space.getArrayItem(0);
    if (!family.isName()) return std::nullopt;
    const std::string& name = family.getName();
    // Only the component count matters for the two calibrated families; their white point and
    // gamma are not applied.
    if (name == "/CalGray") return ColorSpaceInfo{"CalGray", 1, std::nullopt};
    if (name == "/CalRGB") return ColorSpaceInfo{"CalRGB", 3, std::nullopt};
    if (name == "/ICCBased") {
        if (space.getArrayNItems() < 2) return std::nullopt;
        QPDFObjectHandle profile = space.getArrayItem(1);
        if (!profile.isStream()) return std::nullopt;
        QPDFObjectHandle n = profile.getDict().getKey("/N");
        long long components = n.isInteger() ? n.getIntValue() : 3;
        // Reported under the CMYK name, so a four-component profile is refused just like plain
        // DeviceCMYK. Counts other than 4 are passed on as declared, and raw_image accepts only 1
        // and 3 of them.
        if (components == 4) return ColorSpaceInfo{"DeviceCMYK", 4, std::nullopt};
        return ColorSpaceInfo{"ICCBased", components, std::nullopt};
    }
    if (name == "/Indexed") {
        if (space.getArrayNItems() < 2) return std::nullopt;
        auto base = indexed_base_components(space.getArrayItem(1));
        // A full indexed array has four items: family, base, highest index and lookup. The highest
        // index is not read, because expand_palette checks each index against the lookup's real
        // length.
        if (!base || space.getArrayNItems() < 4) return std::nullopt;
        auto lookup = palette_lookup(space.getArrayItem(3));
        if (!lookup) return std::nullopt;
        // One component, as each pixel is a single index byte; the colours' own count is in the
        // palette.
        return ColorSpaceInfo{"Indexed", 1, Palette{*base, std::move(*lookup)}};
    }
    return std::nullopt;
}

// libpng reports errors by longjmp; this one stays silent and leaves the message to our caller.
[[noreturn]] void png_silent_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_silent_warning(png_structp, png_const_charp) {}

void png_append(png_structp png, png_bytep data, png_size_t length) {
    // A C++ exception must not travel through libpng's C frames, so a failed append is turned into
    // a flag here and then into a libpng error.
    bool appended = true;
    try {
        static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
    } catch (...) {
        appended = false;
    }
    if (!appended) png_error(png, "out of memory");  // outside the handler: longjmp must not leave one
}

// The output is a string in memory, so there is nothing to flush.
void png_flush(png_structp) {}

// Only trivially destructible locals here: an error longjmps back into this frame.
bool write_png(png_structp png, png_infop info, const unsigned char* samples, std::uint32_t width,
               std::uint32_t height, int color_type, std::size_t row_bytes) {
    // setjmp returns 0 on the first pass and a nonzero value when png_silent_error jumps back.
    // Nothing is released here: encode_png owns both structures and destroys them after either
    // outcome.
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_IHDR(png, info, width, height, 8, color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // The row number is widened before the multiplication, so the offset is computed in size_t and
    // not in 32 bits.
    for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, samples + std::size_t{y} * row_bytes);
    png_write_end(png, nullptr);
    return true;
}

// The parser allocates a predictor's row buffers from the declared Columns, Colors and
// BitsPerComponent before it reads a byte; rows longer than everything we would decode are refused.
bool predictor_rows_fit(QPDFObjectHandle parameters, std::size_t limit) {
    if (!parameters.isDictionary()) return true;
    QPDFObjectHandle predictor = parameters.getKey("/Predictor");
    // A predictor value below 2 means none is applied, so no row buffers depend on the declared
    // numbers.
    if (!predictor.isInteger() || predictor.getIntValue() < 2) return true;
    auto number = [&](const char* key) {
        QPDFObjectHandle value = parameters.getKey(key);
        return value.isInteger() ? value.getIntValue() : 1;
    };
    long long columns = number("/Columns"), colors = number("/Colors");
    QPDFObjectHandle bits = parameters.getKey("/BitsPerComponent");
    // A missing entry counts as 8 bits, while /Columns and /Colors fall back to 1, the defaults of
    // the PDF format.
    long long bits_per_component = bits.isInteger() ? bits.getIntValue() : 8;
    long long row_bits = 0;
    if (__builtin_mul_overflow(columns, colors, &row_bits) || __builtin_mul_overflow(row_bits, bits_per_component, &row_bits))
        return false;
    // 1000 columns of 3 colours at 8 bits are 24000 bits, or 3000 bytes, to be held against the
    // limit. A negative product is refused, as is one that overflowed above.
    return row_bits >= 0 && static_cast<unsigned long long>(row_bits) / 8 <= limit;
}

bool decode_parameters_fit(QPDFObjectHandle dict, std::size_t limit) {
    QPDFObjectHandle parameters = dict.getKey("/DecodeParms");
    // The entry is either one dictionary for a single filter or an array with one item per filter.
    // A missing entry or a null item is no dictionary and passes.
    if (!parameters.isArray()) return predictor_rows_fit(parameters, limit);
    for (int i = 0, n = parameters.getArrayNItems(); i < n; ++i)
        if (!predictor_rows_fit(parameters.getArrayItem(i), limit)) return false;
    return true;
}

}  // namespace

base::Result<std::string> pdf_name_bytes(QPDFObjectHandle object) {
    if (!object.isName()) return base::fail("not a name");
    std::string name = object.getName();
    if (!name.empty() && name.front() == '/') name.erase(0, 1);
    return name;
}

std::vector<std::string> filter_names(QPDFObjectHandle array) {
    std::vector<std::string> names;
    for (int i = 0, n = array.getArrayNItems(); i < n; ++i) {
        QPDFObjectHandle item = array.getArrayItem(i);
        if (item.isIndirect()) continue;
        if (auto name = pdf_name_bytes(item)) names.push_back(std::move(*name));
    }
    return names;
}

bool filters_are_flate_or_lzw(const std::vector<std::string>& names) {
    // An empty list gives true, so a stream without filters is accepted as raw samples.
    for (const std::string& name : names)
        if (name != "FlateDecode" && name != "LZWDecode") return false;
    return true;
}

std::vector<std::string> image_filters(QPDFObjectHandle image_dict) {
    QPDFObjectHandle filter = image_dict.getKey("/Filter");
    if (filter.isName()) return {pdf_name_bytes(filter).value_or("")};
    if (filter.isArray()) return filter_names(filter);
    return {};
}

std::optional<ColorSpaceInfo> image_color_space(QPDFObjectHandle image_dict) {
    QPDFObjectHandle space = image_dict.getKey("/ColorSpace");
    if (space.isName()) {
        const std::string& name = space.getName();
        if (name == "/DeviceGray" || name == "/CalGray") return ColorSpaceInfo{name.substr(1), 1, std::nullopt};
        if (name == "/DeviceRGB" || name == "/CalRGB") return ColorSpaceInfo{name.substr(1), 3, std::nullopt};
        if (name == "/DeviceCMYK") return ColorSpaceInfo{"DeviceCMYK", 4, std::nullopt};
        return std::nullopt;
    }
    if (space.isArray()) return array_color_space(space);
    // No name and no array, which includes a missing entry, gives none, and figure_image then
    // leaves the image out.
    return std::nullopt;
}

base::Result<DecodedStream> decode_stream(QPDFObjectHandle stream, std::size_t keep, std::size_t step,
                                          std::size_t limit) {
    // This has to come before the decoding starts: BoundedSink limits only the bytes that come
    // out, not what the decoder allocates for its rows beforehand.
    if (!decode_parameters_fit(stream.getDict(), limit)) return base::fail("predictor rows larger than the image");
    DecodedStream out;
    // A step of 0 would keep the sampling loop in BoundedSink::write from ever advancing, so it is
    // raised to 1.
    BoundedSink sink(out, keep, std::max<std::size_t>(step, 1), limit);
    bool attempted = false;
    bool succeeded = false;
    try {
        // The generalized level undoes general-purpose filters such as Flate, LZW and the ASCII
        // ones, but not image codecs such as DCTDecode. The last two arguments suppress warnings
        // and say that no retry will follow.
        succeeded = stream.pipeStreamData(&sink, &attempted, 0, qpdf_dl_generalized, true, false);
    } catch (const std::exception& e) {
        return base::fail(e.what());
    }
    if (sink.over_limit()) return base::fail("decoded image data runs past its limit");
    // When the filters cannot be undone, the library may hand over the still encoded bytes, which
    // must not be taken for samples. Without a filter, the raw bytes are the samples and an
    // unattempted decode is fine.
    bool has_filter = !stream.getDict().getKey("/Filter").isNull();
    if (!succeeded || (has_filter && !attempted)) return base::fail("the stream's filters could not be undone");
    return out;
}

std::size_t contrast_step(std::size_t expected_length) {
    // Rounding down gives at least contrast_sample_target samples, and fewer than twice as many,
    // once the data is that long. Shorter data gets step 1, so each byte is looked at.
    return std::max<std::size_t>(expected_length / contrast_sample_target, 1);
}

// The first test fails for the untouched start values 255 and 0, so an image from which nothing
// was sampled has no contrast.
bool has_contrast(int smallest, int largest) { return smallest <= largest && largest - smallest >= min_contrast; }

std::optional<std::string> expand_palette(std::string_view indexes, std::size_t pixels, const Palette& palette) {
    const auto base = static_cast<std::size_t>(palette.base_components);
    std::string out;
    // With fewer indexes than pixels the result is simply shorter; raw_image compares its length
    // with what the image needs.
    std::size_t count = std::min(pixels, indexes.size());
    out.reserve(count * base);
    for (std::size_t i = 0; i < count; ++i) {
        // With an RGB base, index 5 starts at byte 15 and needs bytes 15 to 17, so the lookup must
        // hold at least 18. An index past the table refuses the whole image instead of inventing a
        // colour.
        std::size_t start = static_cast<std::uint8_t>(indexes[i]) * base;
        if (start + base > palette.lookup.size()) return std::nullopt;
        out.append(palette.lookup, start, base);
    }
    return out;
}

std::optional<std::string> encode_png(std::string_view samples, std::uint32_t width, std::uint32_t height,
                                      PngColor color) {
    const std::size_t components = color == PngColor::Rgb ? 3 : 1;
    const std::size_t row_bytes = std::size_t{width} * components;
    // The zero width must be tested first, as row_bytes is the divisor. Dividing avoids an
    // overflow in row_bytes * height: 200 RGB pixels make rows of 600 bytes, so 60000 bytes are
    // enough for 100 rows. Extra bytes are ignored.
    if (width == 0 || height == 0 || samples.size() / row_bytes < height) return std::nullopt;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_silent_error, png_silent_warning);
    if (!png) return std::nullopt;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return std::nullopt;
    }
    // Declared here and not in write_png, so a longjmp into that function does not skip this
    // string's destructor.
    std::string out;
    png_set_write_fn(png, &out, png_append, png_flush);
    bool written = write_png(png, info, reinterpret_cast<const unsigned char*>(samples.data()), width, height,
                             color == PngColor::Rgb ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, row_bytes);
    png_destroy_write_struct(&png, &info);
    // After an error the string may hold the beginning of a PNG, which is dropped.
    if (!written) return std::nullopt;
    return out;
}

}  // namespace figures::detail
