#include "measures/text_measures.h"

#include <cstring>

#include "measures/line_scan.h"
#include "platform/platform.h"

namespace filecsv {

namespace {

// Large reads cost fewer system calls; much larger ones fall out of the processor's cache.
constexpr std::size_t READ_BLOCK = 256 * 1024;

// A short read that brings the total to the size the file had when it was opened is its end; asking
// again would cost a system call per file for nothing. Files that show no size (those of /proc) are
// read until a read gives nothing.
bool reached_end(std::ptrdiff_t got, std::size_t asked, std::uint64_t total, const FileInfo& info) {
  return static_cast<std::size_t>(got) < asked && info.size > 0 && total >= info.size;
}

int low_32_bits(std::uint64_t value) {
  return static_cast<int>(static_cast<std::uint32_t>(value));
}

}  // namespace

std::vector<LineScan> runnable_line_scans() {
  std::vector<LineScan> scans;
  const LineScan fastest = fastest_line_scan();
  for (const LineScan scan : {portable_line_scan(), sse2_line_scan(), avx2_line_scan()}) {
    if (scan == nullptr) continue;
    scans.push_back(scan);
    if (scan == fastest) break;
  }
  return scans;
}

bool count_pieces_using(LineScan scan, PieceCount& count, const unsigned char* data,
                        std::size_t size) {
  if (count.ended) return false;
  scan(count, data, size);
  return !count.ended;
}

bool count_pieces(PieceCount& count, const unsigned char* data, std::size_t size) {
  static const LineScan scan = fastest_line_scan();
  return count_pieces_using(scan, count, data, size);
}

std::uint64_t total_pieces(const PieceCount& count) {
  return count.pieces + (count.run + PIECE_MAX - 1) / PIECE_MAX;
}

int first_piece_width(const unsigned char* data, std::size_t size) {
  unsigned char piece[LINE_BUFFER_SIZE];
  std::size_t length = 0;
  for (std::size_t i = 0; i < size && length < PIECE_MAX; ++i) {
    unsigned char byte = data[i];
    if (byte == CTRL_Z) break;
    if (byte == '\r' && i + 1 < size && data[i + 1] == '\n') {
      ++i;
      byte = '\n';
    }
    piece[length++] = byte;
    if (byte == '\n') break;
  }
  // The piece is a zero-terminated string: a zero byte ends it early.
  const void* zero = std::memchr(piece, 0, length);
  std::size_t width = zero ? static_cast<std::size_t>(static_cast<const unsigned char*>(zero) - piece)
                           : length;
  if (width > 0 && (piece[width - 1] == '\r' || piece[width - 1] == '\n')) --width;
  return static_cast<int>(width);
}

int count_lines(const char* name) {
  File file;
  FileInfo info;
  if (!open_regular_file(name, file, info)) return 0;
  // One block for the whole run: a fresh one per file would cost a page-mapping call each time.
  alignas(64) static unsigned char block[READ_BLOCK];
  PieceCount count;
  std::uint64_t total = 0;
  for (;;) {
    const std::ptrdiff_t got = read_file(file, block, sizeof block);
    if (got <= 0) break;  // a read error ends the text like its end does
    if (!count_pieces(count, block, static_cast<std::size_t>(got))) break;
    total += static_cast<std::uint64_t>(got);
    if (reached_end(got, sizeof block, total, info)) break;
  }
  return low_32_bits(total_pieces(count));
}

int first_line_width(const char* name) {
  File file;
  FileInfo info;
  if (!open_regular_file(name, file, info)) return 0;
  unsigned char head[FIRST_PIECE_BYTES];
  std::size_t size = 0;
  while (size < sizeof head) {
    const std::size_t asked = sizeof head - size;
    const std::ptrdiff_t got = read_file(file, head + size, asked);
    if (got <= 0) break;
    size += static_cast<std::size_t>(got);
    if (reached_end(got, asked, size, info)) break;
  }
  return first_piece_width(head, size);
}

}  // namespace filecsv
