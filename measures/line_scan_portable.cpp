#include "measures/line_scan.h"

namespace filecsv {
namespace {

struct PortableMask {
  static std::uint64_t lf(const unsigned char* p) {
    std::uint64_t mask = 0;
    for (unsigned k = 0; k < 64; ++k) mask |= static_cast<std::uint64_t>(p[k] == '\n') << k;
    return mask;
  }
};

void scan(PieceCount& count, const unsigned char* data, std::size_t size) {
  scan_with<PortableMask>(count, data, size);
}

}  // namespace

LineScan portable_line_scan() { return scan; }

}  // namespace filecsv
