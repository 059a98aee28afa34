// study_bodies.h: working bodies shared between the study-content commands.
#pragma once

#include <string>

namespace app::detail {

// "The original page view is available for PDF documents."
std::string original_page_pdf_only_error();

}  // namespace app::detail
