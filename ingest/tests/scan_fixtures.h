// scan_fixtures.h: the scanned-page fixtures now live in testsupport (testsupport/scan_fixtures.h,
// library testsupport_scan); this header keeps their old names in namespace fixtures.
#pragma once

#include "testsupport/scan_fixtures.h"

namespace fixtures {

using testsupport::installed_ocr_tools;
using testsupport::make_pdf_from_png;
using testsupport::make_scanned_pdf;
using testsupport::ScannedPage;

}  // namespace fixtures
