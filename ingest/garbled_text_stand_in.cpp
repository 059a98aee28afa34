// garbled_text_stand_in.cpp: the garbled-text test without its legacy-font step, so the language
// checks link and run before the PDF page checks land; those replace this file.
#include <cstddef>

#include "base/text.h"
#include "ingest/ingest.h"

namespace ingest {

bool is_garbled_text(std::string_view text) {
    std::size_t bad = 0, cid = 0, boxes = 0, box_run = 0, longest_box_run = 0, visible = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c = base::text::next_scalar(text, pos);
        bool control = (c < 0x20 && (c < 0x09 || c > 0x0D)) || (c >= 0x7F && c <= 0x9F && c != 0x85);
        if (c == 0xFFFD || c == 0x25A1 || (c >= 0xE000 && c <= 0xF8FF) || control) ++bad;
        bool box = c >= 0x2500 && c <= 0x27BF;
        boxes += box;
        box_run = box ? box_run + 1 : 0;
        if (box_run > longest_box_run) longest_box_run = box_run;
        if (!base::text::is_white_space(c)) ++visible;
    }
    for (std::string_view marker : {std::string_view("(cid:"), std::string_view("/CID+")})
        for (std::size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + 1)) ++cid;
    return bad >= 2 || cid >= 2 || (boxes > 23 && boxes * 5 >= visible && longest_box_run > 5);
}

}  // namespace ingest
