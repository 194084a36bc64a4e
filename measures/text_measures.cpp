#include "measures/text_measures.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "measures/line_scan.h"
#include "platform/platform.h"

namespace filecsv {

namespace {

int low_32_bits(std::uint64_t value) { return static_cast<int>(static_cast<std::uint32_t>(value)); }

}  // namespace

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

bool count_part_bytes(PartCount& part, const unsigned char* data, std::size_t size) {
  const bool before_first_lf = part.count.pieces == 0;
  const std::uint64_t run = part.count.run;
  const unsigned char last_byte = part.count.last_byte;
  const bool going = count_pieces(part.count, data, size);
  // Only an LF adds pieces: the first one lies in these bytes, and where it lies decides how the
  // line it ends joins the one the part's start cut.
  if (before_first_lf && part.count.pieces > 0) {
    const auto* lf = static_cast<const unsigned char*>(std::memchr(data, '\n', size));
    const auto at = static_cast<std::size_t>(lf - data);
    part.head = run + at;
    part.head_cr = (at > 0 ? data[at - 1] : last_byte) == '\r' && part.head > 0;
  }
  return going;
}

PartCount count_part(const File& file, std::uint64_t begin, std::uint64_t end, ReadBlock& block,
                     const std::atomic<bool>* stop) {
  PartCount part;
  // The width wants the text's first bytes, which the first read brings; they are kept apart only
  // in case that read comes back short.
  unsigned char head[FIRST_PIECE_BYTES];
  std::size_t head_size = 0;
  for (std::uint64_t at = begin; at < end;) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) break;
    // Reads stay within blocks at fixed offsets: a read that fails ends the text at the same place
    // wherever the parts are cut.
    const std::uint64_t block_end = (at / READ_BLOCK + 1) * READ_BLOCK;
    const std::size_t asked = static_cast<std::size_t>(std::min(block_end, end) - at);
    const std::ptrdiff_t got = read_file_at(file, block.bytes, asked, at);
    if (got < 0) {
      part.read_error = last_error();
      break;
    }
    if (got == 0) {
      part.cut_short = true;
      break;
    }
    const auto bytes = static_cast<std::size_t>(got);
    if (begin == 0 && head_size < FIRST_PIECE_BYTES) {
      const std::size_t taken = std::min(bytes, FIRST_PIECE_BYTES - head_size);
      std::memcpy(head + head_size, block.bytes, taken);
      head_size += taken;
    }
    if (!count_part_bytes(part, block.bytes, bytes)) break;
    at += bytes;
  }
  if (begin == 0) part.width = first_piece_width(head, head_size);
  return part;
}

TextMeasures measure_text(const File& file, std::uint64_t size, ReadBlock& block) {
  const PartCount whole = count_part(file, 0, size, block);
  return {low_32_bits(total_pieces(whole.count)), whole.width, whole.read_error};
}

TextMeasures measure_bytes(const unsigned char* data, std::size_t size) {
  PartCount whole;
  count_part_bytes(whole, data, size);
  return {low_32_bits(total_pieces(whole.count)), first_piece_width(data, size), 0};
}

TextMeasures join_parts(const PartCount* parts, std::size_t count) {
  TextMeasures text;
  if (count > 0) text.width = parts[0].width;
  std::uint64_t pieces = 0;
  std::uint64_t run = 0;  // bytes since the last LF, over the parts joined so far
  bool last_cr = false;   // the last byte joined so far is a CR
  for (std::size_t i = 0; i < count; ++i) {
    const PartCount& part = parts[i];
    const PieceCount& own = part.count;
    if (part.head == PartCount::NO_LF) {
      run += own.run;
    } else {
      // The part counted its first line as if it began at the cut; it began RUN bytes earlier, and
      // a CR just before the cut may pair with an LF just after it.
      const bool cr = part.head > 0 ? part.head_cr : last_cr;
      pieces += own.pieces - extra_pieces(part.head + 1, part.head_cr) +
                extra_pieces(run + part.head + 1, cr);
      run = own.run;
    }
    if (own.pieces > 0 || own.run > 0) last_cr = own.last_byte == '\r';
    if (part.read_error != 0) text.read_error = part.read_error;
    // A Ctrl-Z, a failed read or the file's early end ends the text: nothing after it counts.
    if (own.ended || part.read_error != 0 || part.cut_short) break;
  }
  text.lines = low_32_bits(pieces + (run + PIECE_MAX - 1) / PIECE_MAX);
  return text;
}

}  // namespace filecsv
