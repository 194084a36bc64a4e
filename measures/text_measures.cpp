#include "measures/text_measures.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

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

// Left unset: a block's pages cost memory only once a read fills them, which for small files is the
// first page or two of each thread's block.
std::unique_ptr<ReadBlock> new_read_block() { return std::make_unique_for_overwrite<ReadBlock>(); }

namespace {

// Counts the pieces of the bytes from BEGIN to END of FILE into COUNT, and keeps the first of them
// in HEAD (up to FIRST_PIECE_BYTES, HEAD_SIZE of them) when HEAD is given. "" or why a read failed.
std::string count_reading(const File& file, std::uint64_t begin, std::uint64_t end,
                          ReadBlock& block, PieceCount& count, unsigned char* head,
                          std::size_t& head_size) {
  for (std::uint64_t at = begin; at < end;) {
    const std::size_t asked =
        static_cast<std::size_t>(std::min<std::uint64_t>(READ_BLOCK, end - at));
    const std::ptrdiff_t got = read_file_at(file, block.bytes, asked, at);
    if (got < 0) return last_error_text();
    if (got == 0) break;
    const auto bytes = static_cast<std::size_t>(got);
    // The width wants the text's first bytes, which the first read brings; they are kept apart
    // only in case that read comes back short.
    if (head != nullptr && head_size < FIRST_PIECE_BYTES) {
      const std::size_t taken = std::min(bytes, FIRST_PIECE_BYTES - head_size);
      std::memcpy(head + head_size, block.bytes, taken);
      head_size += taken;
    }
    if (!count_pieces(count, block.bytes, bytes)) break;
    at += bytes;
  }
  return {};
}

}  // namespace

PartCount count_part(const File& file, std::uint64_t begin, std::uint64_t end, ReadBlock& block) {
  PartCount part;
  unsigned char head[FIRST_PIECE_BYTES];
  std::size_t head_size = 0;
  part.read_error =
      count_reading(file, begin, end, block, part.count, begin == 0 ? head : nullptr, head_size);
  if (begin == 0) part.width = first_piece_width(head, head_size);
  return part;
}

TextMeasures measure_text(const File& file, std::uint64_t size, ReadBlock& block) {
  PartCount whole = count_part(file, 0, size, block);
  return {low_32_bits(total_pieces(whole.count)), whole.width, std::move(whole.read_error)};
}

std::uint64_t part_start(const File& file, std::uint64_t nominal, std::uint64_t limit,
                         ReadBlock& block) {
  for (std::uint64_t at = nominal; at < limit;) {
    const std::size_t asked =
        static_cast<std::size_t>(std::min<std::uint64_t>(PART_SEEK_BLOCK, limit - at));
    const std::ptrdiff_t got = read_file_at(file, block.bytes, asked, at);
    if (got <= 0) break;
    const void* lf = std::memchr(block.bytes, '\n', static_cast<std::size_t>(got));
    if (lf != nullptr)
      return at + static_cast<std::uint64_t>(static_cast<const unsigned char*>(lf) - block.bytes) +
             1;
    at += static_cast<std::uint64_t>(got);
  }
  return limit;
}

TextMeasures join_parts(const std::vector<PartCount>& parts) {
  TextMeasures text;
  if (!parts.empty()) text.width = parts.front().width;
  std::uint64_t pieces = 0;
  for (const PartCount& part : parts) {
    pieces += total_pieces(part.count);
    if (!part.read_error.empty()) text.read_error = part.read_error;
    // A Ctrl-Z or a failed read ends the text: nothing after it counts.
    if (part.count.ended || !part.read_error.empty()) break;
  }
  text.lines = low_32_bits(pieces);
  return text;
}

int count_lines(const char* name) { return measure_named(name).lines; }

int first_line_width(const char* name) { return measure_named(name).width; }

}  // namespace filecsv
