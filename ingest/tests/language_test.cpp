/*
 * Checks language guessing for a single page and for a whole document. guess_text_language returns
 * a two-letter code or nothing, and detect_document_language returns a three-letter code from a
 * sample of the pages. Long passages in five languages serve as input, and helpers cut or repeat
 * them to an exact size. That places the tests on known sides of the limits for short text, mixed
 * text and sample size.
 */
#include <gtest/gtest.h>

#include "base/text.h"
#include "ingest/ingest.h"

using namespace ingest;

namespace {

const std::string english =
    "Plants make their own food through a process called photosynthesis. Inside the green leaves, tiny structures "
    "capture the energy of sunlight and use it to turn water and carbon dioxide into sugar. The sugar feeds every "
    "part of the plant, from the roots deep in the soil to the flowers that open in the spring. Oxygen is released "
    "into the air as a result, which is why forests are so important for the animals that live on our planet. "
    "When you walk through a park on a sunny afternoon, remember that every tree around you is quietly working.";
const std::string french =
    "Les plantes fabriquent leur propre nourriture grâce à un processus appelé photosynthèse. À l'intérieur des "
    "feuilles vertes, de minuscules structures captent l'énergie de la lumière du soleil et l'utilisent pour "
    "transformer l'eau et le dioxyde de carbone en sucre. Ce sucre nourrit chaque partie de la plante, des racines "
    "enfouies dans le sol jusqu'aux fleurs qui s'ouvrent au printemps. L'oxygène est libéré dans l'air, et c'est "
    "pourquoi les forêts sont si importantes pour les animaux qui vivent sur notre planète.";
const std::string spanish =
    "Las plantas fabrican su propio alimento mediante un proceso llamado fotosíntesis. Dentro de las hojas verdes, "
    "unas estructuras diminutas capturan la energía de la luz del sol y la utilizan para convertir el agua y el "
    "dióxido de carbono en azúcar. Ese azúcar alimenta cada parte de la planta, desde las raíces enterradas en el "
    "suelo hasta las flores que se abren en primavera. El oxígeno se libera al aire, y por eso los bosques son tan "
    "importantes para los animales que viven en nuestro planeta.";
const std::string hindi =
    "पौधे प्रकाश संश्लेषण नामक प्रक्रिया के द्वारा अपना भोजन स्वयं बनाते हैं। हरी पत्तियों के अंदर छोटी छोटी रचनाएँ "
    "सूर्य के प्रकाश की ऊर्जा को पकड़ती हैं और उसका उपयोग पानी तथा कार्बन डाइऑक्साइड को शर्करा में बदलने के लिए "
    "करती हैं। यह शर्करा पौधे के हर भाग को पोषण देती है, मिट्टी में गहरी जड़ों से लेकर वसंत में खिलने वाले फूलों तक। "
    "इस प्रक्रिया में ऑक्सीजन हवा में छोड़ी जाती है, इसलिए जंगल हमारे ग्रह पर रहने वाले सभी जीवों के लिए बहुत "
    "महत्वपूर्ण हैं।";
// German is the counterexample: a document can be reported as German, but a page gives no result.
const std::string german =
    "Pflanzen stellen ihre Nahrung durch einen Vorgang her, den man Photosynthese nennt. In den grünen Blättern "
    "fangen winzige Strukturen die Energie des Sonnenlichts ein und verwandeln damit Wasser und Kohlendioxid in "
    "Zucker. Dieser Zucker ernährt jeden Teil der Pflanze, von den Wurzeln tief in der Erde bis zu den Blüten, die "
    "sich im Frühling öffnen. Dabei wird Sauerstoff an die Luft abgegeben, und deshalb sind Wälder für die Tiere "
    "auf unserem Planeten so wichtig.";

std::size_t letters(std::string_view s) {
    std::size_t n = 0;
    // next_scalar moves pos past the character it reads, so the loop needs no step of its own. The
    // true or false answer is added as 1 or 0.
    for (std::size_t pos = 0; pos < s.size();) n += base::text::is_alphabetic(base::text::next_scalar(s, pos));
    return n;
}

// The first `n` letters of `text`, with whatever lies between them.
std::string first_letters(const std::string& text, std::size_t n) {
    std::size_t pos = 0, count = 0, end = 0;
    while (pos < text.size() && count < n) {
        count += base::text::is_alphabetic(base::text::next_scalar(text, pos));
        // Recorded after each whole character, so the cut never splits a UTF-8 sequence and falls
        // right behind the n-th letter. A text with fewer letters comes back whole.
        end = pos;
    }
    return text.substr(0, end);
}

}  // namespace

TEST(Language, PagesInTheFourNarrationLanguages) {
    struct Row {
        const char* name;
        // A reference, which is fine because the passages live as long as the program.
        const std::string& text;
        std::optional<std::string> page;
        std::optional<std::string> document;
    };
    const Row rows[] = {
        {"english", english, "en", "eng"}, {"french", french, "fr", "fra"},   {"spanish", spanish, "es", "spa"},
        {"hindi", hindi, "hi", "hin"},     {"german", german, std::nullopt, "deu"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(guess_text_language(row.text), row.page);
        EXPECT_EQ(detect_document_language(std::vector<std::string>{row.text}), row.document);
    }
}

TEST(Language, ShortGarbledOrMixedTextGivesNothing) {
    std::string short_page = first_letters(english, 79);
    // Confirms that the helper counted right; otherwise the results below would say nothing about
    // a text of 79 letters.
    ASSERT_EQ(letters(short_page), 79u);
    EXPECT_EQ(guess_text_language(short_page), std::nullopt);
    EXPECT_EQ(detect_document_language(std::vector<std::string>{short_page}), std::nullopt);
    EXPECT_EQ(guess_text_language(first_letters(english, 200)), "en");

    EXPECT_EQ(guess_text_language(""), std::nullopt);
    // Two replacement characters are enough to make a page count as garbled, although the English
    // around them is long and clear.
    EXPECT_EQ(guess_text_language(english + " \uFFFD and \uFFFD"), std::nullopt);
    // Detection of a whole document does not look for garbled text.
    EXPECT_EQ(detect_document_language(std::vector<std::string>{english + " \uFFFD and \uFFFD"}), "eng");

    // The English passage is plain ASCII, so cutting it at half its bytes cannot split a
    // character.
    std::string mixed = english.substr(0, english.size() / 2) + " " + hindi;
    EXPECT_EQ(guess_text_language(mixed), std::nullopt);
    EXPECT_EQ(detect_document_language(std::vector<std::string>{mixed}), std::nullopt);

    EXPECT_EQ(detect_document_language({}), std::nullopt);
    // Pages are judged together, but the blank page and the one with digits add no letters, so the
    // sample is still too short.
    EXPECT_EQ(detect_document_language(std::vector<std::string>{"", "12 34", short_page}), std::nullopt);
}

TEST(Language, DocumentSampleSkipsPagesWithoutText) {
    // Scanned front pages without text are skipped; the first pages with letters decide.
    std::vector<std::string> pages = {"", "  ", "iv", french, french};
    EXPECT_EQ(detect_document_language(pages), "fra");
    pages.push_back(english);
    pages.push_back(english);
    EXPECT_EQ(detect_document_language(pages), std::nullopt);  // mixed sample
}

TEST(Language, DocumentSampleTakes4000CharactersAPageUpTo24000) {
    // Adds whole copies until there is enough and then cuts to the exact count. It counts
    // characters, not bytes, which matters for the German umlauts.
    auto repeat = [](const std::string& text, std::size_t chars) {
        std::string out;
        while (base::text::char_count(out) < chars) out += text + " ";
        return base::text::take_chars(out, chars);
    };
    // Only the first 4000 characters of a page count: the German tails are never sampled.
    std::vector<std::string> tails(3, repeat(english, 4000) + repeat(german, 6000));
    EXPECT_EQ(detect_document_language(tails), "eng");

    // Eight pages of 3000 characters fill the sample (24008 with line breaks); a German ninth page
    // would bring English below the confidence bar.
    std::vector<std::string> book(8, repeat(english, 3000));
    book.push_back(repeat(german, 3000));
    book.push_back(repeat(german, 3000));
    EXPECT_EQ(detect_document_language(book), "eng");
    // Seven English pages with their line breaks come to 21007 characters, which is below 24000.
    // The first German page now enters the sample, and the mixture gives no result.
    book.erase(book.begin());
    EXPECT_EQ(detect_document_language(book), std::nullopt);
}
