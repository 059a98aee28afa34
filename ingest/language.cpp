// language.cpp: the language of a page or of a whole document, through CLD2.
#include <cstdio>  // the CLD2 header uses FILE without including it

#include <cld2/public/compact_lang_det.h>
#include <cld2/public/encodings.h>

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "ingest/ingest.h"

namespace ingest {
namespace {

namespace text = base::text;

// Counted in alphabetic code points, not bytes, so the limit means the same for every script.
constexpr std::size_t min_letters = 80;
constexpr double min_confidence = 0.9;  // strictly above
// Caps what one page contributes, so a single long page cannot fill the whole sample.
constexpr std::size_t sample_chars_per_page = 4000;
// Reached after six full pages, as each adds 4000 characters and a line break: 6 * 4001 = 24006.
constexpr std::size_t sample_chars_enough = 24000;

// CLD2 answers ISO 639-1 codes (some old ones: "iw", "jw") and, where a language has none, its
// ISO 639-3 code. The library stores ISO 639-3, so every answer passes through this table.
constexpr std::pair<std::string_view, std::string_view> iso639_3_by_cld2_code[] = {
    {"aa", "aar"}, {"ab", "abk"}, {"af", "afr"}, {"ak", "aka"}, {"am", "amh"}, {"ar", "ara"}, {"as", "asm"},
    {"ay", "aym"}, {"az", "aze"}, {"ba", "bak"}, {"be", "bel"}, {"bg", "bul"}, {"bi", "bis"}, {"bn", "ben"},
    {"bo", "bod"}, {"br", "bre"}, {"bs", "bos"}, {"ca", "cat"}, {"co", "cos"}, {"cs", "ces"}, {"cy", "cym"},
    {"da", "dan"}, {"de", "deu"}, {"dv", "div"}, {"dz", "dzo"}, {"ee", "ewe"}, {"el", "ell"}, {"en", "eng"},
    {"eo", "epo"}, {"es", "spa"}, {"et", "est"}, {"eu", "eus"}, {"fa", "fas"}, {"fi", "fin"}, {"fj", "fij"},
    {"fo", "fao"}, {"fr", "fra"}, {"fy", "fry"}, {"ga", "gle"}, {"gd", "gla"}, {"gl", "glg"}, {"gn", "grn"},
    {"gu", "guj"}, {"gv", "glv"}, {"ha", "hau"}, {"he", "heb"}, {"hi", "hin"}, {"hr", "hrv"}, {"ht", "hat"},
    {"hu", "hun"}, {"hy", "hye"}, {"ia", "ina"}, {"id", "ind"}, {"ie", "ile"}, {"ig", "ibo"}, {"ik", "ipk"},
    {"is", "isl"}, {"it", "ita"}, {"iu", "iku"}, {"iw", "heb"}, {"ja", "jpn"}, {"jv", "jav"}, {"jw", "jav"},
    {"ka", "kat"}, {"kk", "kaz"}, {"kl", "kal"}, {"km", "khm"}, {"kn", "kan"}, {"ko", "kor"}, {"ks", "kas"},
    {"ku", "kur"}, {"ky", "kir"}, {"la", "lat"}, {"lb", "ltz"}, {"lg", "lug"}, {"ln", "lin"}, {"lo", "lao"},
    {"lt", "lit"}, {"lv", "lav"}, {"mg", "mlg"}, {"mi", "mri"}, {"mk", "mkd"}, {"ml", "mal"}, {"mn", "mon"},
    {"mr", "mar"}, {"ms", "msa"}, {"mt", "mlt"}, {"my", "mya"}, {"na", "nau"}, {"ne", "nep"}, {"nl", "nld"},
    {"nn", "nno"}, {"no", "nor"}, {"nr", "nbl"}, {"ny", "nya"}, {"oc", "oci"}, {"om", "orm"}, {"or", "ori"},
    {"os", "oss"}, {"pa", "pan"}, {"pl", "pol"}, {"ps", "pus"}, {"pt", "por"}, {"qu", "que"}, {"rm", "roh"},
    {"rn", "run"}, {"ro", "ron"}, {"ru", "rus"}, {"rw", "kin"}, {"sa", "san"}, {"sd", "snd"}, {"sg", "sag"},
    {"si", "sin"}, {"sk", "slk"}, {"sl", "slv"}, {"sm", "smo"}, {"sn", "sna"}, {"so", "som"}, {"sq", "sqi"},
    {"sr", "srp"}, {"sr-ME", "srp"}, {"ss", "ssw"}, {"st", "sot"}, {"su", "sun"}, {"sv", "swe"}, {"sw", "swa"},
    {"ta", "tam"}, {"te", "tel"}, {"tg", "tgk"}, {"th", "tha"}, {"ti", "tir"}, {"tk", "tuk"}, {"tl", "tgl"},
    {"tn", "tsn"}, {"to", "ton"}, {"tr", "tur"}, {"ts", "tso"}, {"tt", "tat"}, {"tw", "twi"}, {"ug", "uig"},
    {"uk", "ukr"}, {"ur", "urd"}, {"uz", "uzb"}, {"ve", "ven"}, {"vi", "vie"}, {"vo", "vol"}, {"wo", "wol"},
    {"xh", "xho"}, {"yi", "yid"}, {"yo", "yor"}, {"za", "zha"}, {"zh", "zho"}, {"zh-Hant", "zho"}, {"zu", "zul"},
    // Languages without a two-letter code, already in ISO 639-3.
    {"ceb", "ceb"}, {"chr", "chr"}, {"crs", "crs"}, {"gaa", "gaa"}, {"haw", "haw"}, {"hmn", "hmn"},
    {"kha", "kha"}, {"kri", "kri"}, {"lif", "lif"}, {"loz", "loz"}, {"lua", "lua"}, {"luo", "luo"},
};
// Further three-letter answers of the detector that are valid ISO 639-3 codes as they stand.
constexpr std::string_view iso639_3_as_is[] = {"mfe", "new", "nso", "pam", "sco",
                                                             "syr", "tlh", "tum", "war"};

// Gives nothing for a code in neither table, which makes detect treat the language as unknown
// instead of passing on a code the library does not use.
std::optional<std::string> to_iso639_3(std::string_view code) {
    for (const auto& [from, to] : iso639_3_by_cld2_code)
        if (from == code) return std::string(to);
    if (std::ranges::find(iso639_3_as_is, code) != std::end(iso639_3_as_is)) return std::string(code);
    return std::nullopt;  // "un", script-only answers such as "xx-Latn", collective codes
}

struct Detection {
    std::string language;  // ISO 639-3
    // From 0 to 1, converted from the detector's whole percentages.
    double confidence = 0;
};

// The most probable language with the share of the text it covers as the confidence.
std::optional<Detection> detect(std::string_view sample) {
    // Empty hints, so that the text alone decides the answer.
    CLD2::CLDHints hints{nullptr, nullptr, CLD2::UNKNOWN_ENCODING, CLD2::UNKNOWN_LANGUAGE};
    CLD2::Language languages[3];
    int percents[3] = {0, 0, 0};
    double scores[3] = {0, 0, 0};
    int text_bytes = 0;
    int valid_prefix = 0;
    bool reliable = false;
    // The detector call below checks its input for valid UTF-8, so a damaged sample is repaired
    // first instead of being cut short or refused.
    std::string clean = text::is_valid_utf8(sample) ? std::string(sample) : text::decode_utf8_lossy(sample);
    // Passing true marks the sample as plain text, not HTML. Up to three languages come back in
    // order, but only the first and its percentage are used here.
    CLD2::ExtDetectLanguageSummaryCheckUTF8(clean.data(), static_cast<int>(clean.size()), true, &hints, 0, languages,
                                            percents, scores, nullptr, &text_bytes, &reliable, &valid_prefix);
    if (languages[0] == CLD2::UNKNOWN_LANGUAGE) return std::nullopt;
    const char* code = CLD2::LanguageCode(languages[0]);
    if (!code) return std::nullopt;
    auto iso = to_iso639_3(code);
    if (!iso) return std::nullopt;
    // A share of 97 percent becomes 0.97.
    return Detection{*iso, percents[0] / 100.0};
}

// next_scalar moves pos forward itself, which is why the loop has no step of its own.
std::size_t count_letters(std::string_view s) {
    std::size_t letters = 0;
    for (std::size_t pos = 0; pos < s.size();)
        if (text::is_alphabetic(text::next_scalar(s, pos))) ++letters;
    return letters;
}

// The comparison is strict: a language covering 90 percent of the sample is refused, one covering
// 91 percent is accepted.
std::optional<std::string> confident_language(std::string_view sample) {
    auto found = detect(sample);
    if (!found || found->confidence <= min_confidence) return std::nullopt;
    return found->language;
}

}  // namespace

// The cheap checks run before the detector, so blank, garbled and short pages never reach it.
std::optional<std::string> guess_text_language(std::string_view page) {
    if (page.empty() || is_garbled_text(page) || count_letters(page) < min_letters) return std::nullopt;
    auto language = confident_language(page);
    if (!language) return std::nullopt;
    // The detector's answer has been normalised to three letters by now, so the four supported
    // languages are mapped back to two. A confident answer in another language gives nothing.
    if (*language == "eng") return "en";
    if (*language == "hin") return "hi";
    if (*language == "spa") return "es";
    if (*language == "fra") return "fr";
    return std::nullopt;
}

// Joins the beginnings of suitable pages into one sample and runs the detector once on the whole,
// so a document in mixed languages may fall below the confidence limit and give nothing.
std::optional<std::string> detect_document_language(std::span<const std::string> pages) {
    std::string sample;
    std::size_t sample_chars = 0;
    for (const std::string& page : pages) {
        // Title pages, blank pages and pages of figures are passed over and do not use up the
        // sample budget.
        if (page.empty() || count_letters(page) < min_letters) continue;
        std::string head = text::take_chars(page, sample_chars_per_page);
        // The extra one accounts for the line break added below.
        sample_chars += text::char_count(head) + 1;
        sample += head;
        // Keeps the last word of one page from running into the first word of the next.
        sample += '\n';
        if (sample_chars >= sample_chars_enough) break;
    }
    // Checked again because a page qualifies by all of its letters while only its beginning is
    // sampled: a page may open with 4000 characters of digits and dots and have its letters after
    // them.
    if (sample.empty() || count_letters(sample) < min_letters) return std::nullopt;
    return confident_language(sample);
}

}  // namespace ingest
