// page_figures.cpp: the pictures of one page: the per-page cache, the images cut out of the PDF page,
// and the choice of the whole rendered page over the cut-out pieces.
#include <exception>
#include <mutex>
#include <set>

#include "base/text.h"
#include "runtime/figures/detail/files.h"
#include "runtime/figures/detail/page_images.h"
#include "runtime/figures/detail/parsed_pdf.h"
#include "runtime/figures/figures.h"

namespace figures {
namespace {

namespace fs = std::filesystem;
using detail::PngColor;

// The extension has no dot, because page_figure_file_name adds it.
struct ImageFile {
    std::string bytes;
    std::string extension;
};

struct Size {
    std::int64_t width = 0;
    std::int64_t height = 0;
};

// Only the name counts, in either case: "Book.PDF" passes, and the content is not looked at.
bool is_pdf_path(const fs::path& path) {
    return base::text::ascii_lower(path.extension().string()) == ".pdf";
}

bool names_regular_file(const fs::path& path) {
    std::error_code ignored;
    // An error while testing reads as "not a regular file", so extract_page_figures takes the
    // empty list instead of failing.
    return fs::is_regular_file(path, ignored);
}

// Width and Height written as integers in the dictionary itself; a real number or a reference fails.
std::optional<Size> declared_size(QPDFObjectHandle dict) {
    QPDFObjectHandle width = dict.getKey("/Width");
    QPDFObjectHandle height = dict.getKey("/Height");
    if (width.isIndirect() || height.isIndirect() || !width.isInteger() || !height.isInteger()) return std::nullopt;
    return Size{width.getIntValue(), height.getIntValue()};
}

// Figure-sized and not a strip. The products are checked, so hostile sizes fail instead of wrapping.
bool passes_size_test(Size size) {
    // This also turns away zero and negative sizes, so the products below work on positive
    // numbers. Passing both minimums is not enough: 140 by 100 is only 14000 in area, while 200 by
    // 200 just reaches 40000.
    if (size.width < min_figure_width || size.height < min_figure_height) return false;
    std::int64_t area = 0, six_wide = 0, six_high = 0;
    if (__builtin_mul_overflow(size.width, size.height, &area)) return false;
    if (area < min_figure_area || area > detail::max_figure_area) return false;
    if (__builtin_mul_overflow(size.width, detail::max_figure_aspect, &six_wide)) return false;
    if (__builtin_mul_overflow(size.height, detail::max_figure_aspect, &six_high)) return false;
    // Neither side may exceed max_figure_aspect times the other. Multiplying instead of dividing
    // loses no remainder at the boundary.
    return size.height <= six_wide && size.width <= six_high;
}

bool is_image_mask(QPDFObjectHandle dict) {
    QPDFObjectHandle mask = dict.getKey("/ImageMask");
    return mask.isBool() && mask.getBoolValue();
}

// The samples of a raw (Flate, LZW or unfiltered) image as a PNG, or none when any test fails.
std::optional<ImageFile> raw_image(QPDFObjectHandle image, QPDFObjectHandle dict, Size size,
                                   const detail::ColorSpaceInfo& space) {
    QPDFObjectHandle bits = dict.getKey("/BitsPerComponent");
    // A missing or non-integer entry is let through and the samples are then taken as 8-bit; the
    // length checks below still have to hold.
    if (bits.isInteger() && bits.getIntValue() != 8) return std::nullopt;
    if (space.components == 4) return std::nullopt;

    // figure_image has already run passes_size_test, so both sides are positive and the casts to
    // unsigned keep their values.
    const auto pixels = static_cast<std::size_t>(size.width) * static_cast<std::size_t>(size.height);  // <= 40e6
    PngColor color;
    std::size_t components;
    if (space.palette) {
        // An indexed image stores one byte per pixel but is written out as full colours, so the
        // base space's component count applies here, not the 1 in space.components.
        components = static_cast<std::size_t>(space.palette->base_components);
    } else {
        if (space.components != 1 && space.components != 3) return std::nullopt;
        components = static_cast<std::size_t>(space.components);
    }
    color = components == 3 ? PngColor::Rgb : PngColor::Gray;
    std::size_t expected = 0;
    if (__builtin_mul_overflow(pixels, components, &expected)) return std::nullopt;

    std::string samples;
    if (space.palette) {
        // The palette is applied to the first width × height index bytes; only they are kept.
        auto decoded = detail::decode_stream(image, pixels, 1, pixels + detail::decoded_slack);
        if (!decoded) return std::nullopt;
        auto expanded = detail::expand_palette(decoded->kept, pixels, *space.palette);
        // expand_palette returns fewer bytes when the stream held fewer indexes than pixels. A 200
        // by 200 image with an RGB palette needs 40000 indexes and 120000 expanded bytes; anything
        // less is refused, as encode_png needs full rows.
        if (!expanded || expanded->size() < expected) return std::nullopt;
        std::size_t step = detail::contrast_step(expected);
        // Contrast is measured on the expanded colours, since index values far apart can stand for
        // nearly equal colours. The reversed start values let the first sampled byte set both
        // ends.
        int smallest = 255, largest = 0;
        for (std::size_t i = 0; i < expanded->size(); i += step) {
            int byte = static_cast<std::uint8_t>((*expanded)[i]);
            smallest = std::min(smallest, byte);
            largest = std::max(largest, byte);
        }
        if (!detail::has_contrast(smallest, largest)) return std::nullopt;
        samples = std::move(*expanded);
    } else {
        // Contrast is sampled over everything decoded; only the first `expected` bytes are kept.
        auto decoded = detail::decode_stream(image, expected, detail::contrast_step(expected),
                                             expected + detail::decoded_slack);
        // A stream that decodes to fewer bytes than the declared size needs is refused rather than
        // padded.
        if (!decoded || decoded->kept.size() < expected) return std::nullopt;
        if (!detail::has_contrast(decoded->smallest, decoded->largest)) return std::nullopt;
        samples = std::move(decoded->kept);
    }
    auto png = detail::encode_png(samples, static_cast<std::uint32_t>(size.width),
                                  static_cast<std::uint32_t>(size.height), color);
    if (!png) return std::nullopt;
    return ImageFile{std::move(*png), "png"};
}

// The image's file content when it is a figure this page may show. The caller holds the document lock.
std::optional<ImageFile> figure_image(QPDFObjectHandle image, Size& size) {
    // The dictionary tests come before any sample is decoded, so an unsuitable image costs little.
    // `size` is set once the size test has passed, even if a later test fails, so it has meaning
    // to the caller only together with a returned file.
    if (!image.isStream()) return std::nullopt;
    QPDFObjectHandle dict = image.getDict();
    auto declared = declared_size(dict);
    if (!declared || !passes_size_test(*declared)) return std::nullopt;
    size = *declared;
    if (is_image_mask(dict)) return std::nullopt;
    std::vector<std::string> filters = detail::image_filters(dict);
    auto space = detail::image_color_space(dict);
    if (!space) return std::nullopt;
    // The stream of a lone DCTDecode filter is already a JPEG file, so its raw bytes are copied
    // without decoding and without a contrast test. A chain such as FlateDecode then DCTDecode
    // does not match here and is refused by the filter test below.
    if (filters.size() == 1 && filters.front() == "DCTDecode") {
        if (space->name == "DeviceCMYK" || space->components == 4) return std::nullopt;
        auto raw = image.getRawStreamData();
        return ImageFile{std::string(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize()), "jpg"};
    }
    // An empty filter list passes as well, which is how unfiltered samples reach raw_image.
    if (!detail::filters_are_flate_or_lzw(filters)) return std::nullopt;
    return raw_image(image, dict, size, *space);
}

// Images found on the page before or after are left out by cut_out_figures, so one repeated on
// consecutive pages, such as a logo, is not taken for a figure. A neighbour without a page object
// adds nothing. The caller holds the document lock.
std::set<QPDFObjGen> neighbour_images(const ParsedPdf& pdf, std::int64_t page) {
    std::set<QPDFObjGen> ids;
    for (std::int64_t neighbour : {page - 1, page + 1})
        if (auto object = detail::page_object(pdf, neighbour))
            for (QPDFObjectHandle image : detail::page_images(*object)) ids.insert(image.getObjGen());
    return ids;
}

// Cuts the page's figures out of the PDF into the folder and returns their records (src empty).
base::Result<std::vector<Figure>> cut_out_figures(const fs::path& source, const fs::path& folder, std::int64_t page,
                                                  const std::vector<std::string>& captions) {
    // The shared pointer keeps this document alive even if another caller replaces the cache entry
    // while the images are being cut out.
    std::shared_ptr<const ParsedPdf> pdf = TRY(open_pdf_cached(source));
    std::vector<QPDFObjectHandle> images;
    std::set<QPDFObjGen> excluded;
    {
        std::lock_guard lock(pdf->mutex);
        auto object = detail::page_object(*pdf, page);
        // A page that is not in the document is an empty answer, not an error, and
        // extract_page_figures caches it like any other list.
        if (!object) return std::vector<Figure>();
        excluded = neighbour_images(*pdf, page);
        images = detail::page_images(*object);
    }
    TRY(detail::create_figure_folder(folder));

    std::vector<Figure> kept;
    for (const QPDFObjectHandle& image : images) {
        std::optional<ImageFile> file;
        Size size;
        {
            // One image at a time under the document lock; encoding and writing happen outside it.
            std::lock_guard lock(pdf->mutex);
            if (excluded.contains(image.getObjGen())) continue;
            // The limit counts figures kept, not images tried, so images that fail a test do not
            // use up places.
            if (kept.size() >= detail::max_page_figures) break;
            try {
                file = figure_image(image, size);
            } catch (const std::exception&) {
                // A damaged image is left out like any other that fails a test.
            }
        }
        if (!file) continue;
        // The index is the position among the kept figures. If the first and third images of page
        // 12 pass, they become "p12_0" and "p12_1", without a gap.
        std::uint64_t index = kept.size();
        std::string name = page_figure_file_name(page, index, file->extension);
        // A failed write ends the whole extraction with its error before the list is cached, so a
        // later call tries again.
        TRY(detail::write_file_replacing(folder / name, file->bytes));
        Figure figure;
        figure.page = page;
        figure.index = index;
        figure.width = size.width;
        figure.height = size.height;
        figure.file = std::move(name);
        // Captions are matched by order alone: the first kept figure takes the first caption line,
        // and so on. Figures beyond the last caption get none, and spare captions are dropped.
        if (index < captions.size()) figure.caption = captions[index];
        kept.push_back(std::move(figure));
    }
    return kept;
}

}  // namespace

bool is_figure_caption(std::string_view line) {
    std::string lower = base::text::ascii_lower(line);
    // Only the beginning is compared, so "Fig. 3" and "FIGURE 12: Lens" both match; the digit may
    // stand anywhere in the line.
    if (!lower.starts_with("fig") && !lower.starts_with("diagram")) return false;
    if (line.size() > 159) return false;
    return lower.find_first_of("0123456789") != std::string::npos;
}

std::vector<std::string> figure_caption_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (true) {
        std::size_t end = text.find('\n');
        std::string_view line = base::text::trim(text.substr(0, end));
        if (is_figure_caption(line)) lines.emplace_back(line);
        // Without a further newline, substr has already taken the whole rest as the last line. The
        // loop must end before remove_prefix, because npos + 1 wraps to 0 and the same line would
        // be read for ever.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

base::Result<std::vector<Figure>> extract_page_figures(const fs::path& source, const fs::path& figure_folder,
                                                       std::int64_t page, std::string_view page_text) {
    const bool is_pdf = is_pdf_path(source);
    // Needed on a cache hit too: caption lines help decide below whether the whole page is shown.
    std::vector<std::string> captions = figure_caption_lines(page_text);
    const fs::path cache_file = figure_folder / page_figures_cache_name(page);

    std::optional<std::vector<Figure>> figures;
    // An unreadable file and one that does not parse both lead to a rebuild. A cached empty list
    // counts as a hit, so a page without figures is not searched again.
    if (auto text = detail::read_regular_file(cache_file)) {
        if (auto cached = app::figures_from_json(*text)) figures = std::move(*cached);
    }
    if (figures) {
        fill_figure_sources(*figures, figure_folder);
    } else {
        figures.emplace();
        if (is_pdf && names_regular_file(source)) *figures = TRY(cut_out_figures(source, figure_folder, page, captions));
        TRY(detail::create_figure_folder(figure_folder));
        // The list is written before the sources are filled in, so the cache holds file names and
        // not megabytes of data URLs. The image files are already in place by now, so the list
        // does not name files still to be written.
        TRY(detail::write_file_replacing(cache_file, figures_to_json(*figures)));
        fill_figure_sources(*figures, figure_folder);
    }

    // A caption alone is enough to ask for the whole page, since a figure drawn with PDF paths has
    // no image to cut out.
    if (!is_pdf || (figures->empty() && captions.empty())) return std::move(*figures);
    auto whole_page = render_original_page(source, figure_folder, page);
    // A failed render is not reported; the cut-out pieces, possibly none, are the answer instead.
    if (!whole_page) return std::move(*figures);
    return std::vector<Figure>{whole_page_figure(page, std::move(*whole_page))};
}

}  // namespace figures
