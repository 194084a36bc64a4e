// Built for the baseline processor: it decides which scan this one can run.
#include "measures/line_scan.h"

namespace filecsv {

LineScan fastest_line_scan() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") &&
      __builtin_cpu_supports("bmi"))
    return avx2_line_scan();
  if (__builtin_cpu_supports("sse2")) return sse2_line_scan();
  return portable_line_scan();
}

}  // namespace filecsv
