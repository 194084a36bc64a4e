// Processors other than x86 get the portable scan.
#include "measures/line_scan.h"

namespace filecsv {

LineScan sse2_line_scan() { return nullptr; }
LineScan avx2_line_scan() { return nullptr; }
LineScan fastest_line_scan() { return portable_line_scan(); }

}  // namespace filecsv
