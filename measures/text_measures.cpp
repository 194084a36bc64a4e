#include "measures/text_measures.h"

#include <algorithm>
#include <cstring>

#include "measures/line_scan.h"
#include "platform/platform.h"

namespace filecsv {

namespace {

int low_32_bits(std::uint64_t value) { return static_cast<int>(static_cast<std::uint32_t>(value)); }

TextMeasures measure_named(const char* name) {
  File file;
  FileInfo info;
  if (!open_regular_file(name, file, info)) return {};
  return measure_text(file, info.size, *new_read_block());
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
  std::size_t width =
      zero ? static_cast<std::size_t>(static_cast<const unsigned char*>(zero) - piece) : length;
  if (width > 0 && (piece[width - 1] == '\r' || piece[width - 1] == '\n')) --width;
  return static_cast<int>(width);
}

std::unique_ptr<ReadBlock> new_read_block() { return std::make_unique<ReadBlock>(); }

TextMeasures measure_text(const File& file, std::uint64_t size, ReadBlock& block) {
  // The width wants the text's first bytes, which the first read brings; they are kept apart only
  // in case that read comes back short.
  unsigned char head[FIRST_PIECE_BYTES] = {};
  std::size_t head_size = 0;
  PieceCount count;
  std::string read_error;
  for (std::uint64_t at = 0; at < size;) {
    const std::size_t asked =
        static_cast<std::size_t>(std::min<std::uint64_t>(READ_BLOCK, size - at));
    const std::ptrdiff_t got = read_file_at(file, block.bytes, asked, at);
    if (got < 0) read_error = last_error_text();
    if (got <= 0) break;
    const auto bytes = static_cast<std::size_t>(got);
    if (head_size < sizeof head) {
      const std::size_t taken = std::min(bytes, sizeof head - head_size);
      std::memcpy(head + head_size, block.bytes, taken);
      head_size += taken;
    }
    if (!count_pieces(count, block.bytes, bytes)) break;
    at += bytes;
  }
  return {low_32_bits(total_pieces(count)), first_piece_width(head, head_size), read_error};
}

int count_lines(const char* name) { return measure_named(name).lines; }

int first_line_width(const char* name) { return measure_named(name).width; }

}  // namespace filecsv
