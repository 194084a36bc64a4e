// Line count and first-line width of a file's text, read in pieces of at most 255 characters.
//
// Text reading: CR LF reads as LF, any other CR stays, the first Ctrl-Z (1A) ends the text. A piece
// runs to and including an LF, or to 255 characters, or to the end of the text.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace filecsv {

struct File;

// Room for one piece and the zero after it.
inline constexpr int LINE_BUFFER_SIZE = 256;
inline constexpr std::size_t PIECE_MAX = LINE_BUFFER_SIZE - 1;

// Both measures of one file's text.
struct TextMeasures {
  int lines = 0;  // number of pieces, as its low 32 bits
  int width = 0;  // the first piece's characters up to its first zero byte, less one CR or LF at
                  // their end
  std::uint32_t read_error = 0;  // the system's code of a read that failed and ended the text
                                 // there; 0 when none did
};

// Where the text is read, one block at a time; one per thread that measures.
inline constexpr std::size_t READ_BLOCK = 256 * 1024;
struct ReadBlock {
  alignas(64) unsigned char bytes[READ_BLOCK];
};
// Throws std::bad_alloc when there is no memory for it.
std::unique_ptr<ReadBlock> new_read_block();

// Measures the text of the first SIZE bytes of FILE (the size it showed when opened), reading it
// through BLOCK: never past SIZE, so a file that grows meanwhile is measured as it was, and one that
// shrinks as far as it goes. A read error ends the text like its end does.
TextMeasures measure_text(const File& file, std::uint64_t size, ReadBlock& block);

// The measures of a whole text already read: DATA, all SIZE bytes of the file. The same as
// measure_text's over a file that holds them.
TextMeasures measure_bytes(const unsigned char* data, std::size_t size);

// A piece count over a file's bytes fed in blocks of any size.
struct PieceCount {
  std::uint64_t pieces = 0;     // pieces completed by an LF
  std::uint64_t run = 0;        // bytes read since the last LF
  unsigned char last_byte = 0;  // the last byte fed, to see a CR LF split between blocks
  bool ended = false;           // a Ctrl-Z has ended the text
};

// Counts the pieces in the next SIZE raw bytes of the file. False once the text has ended, after
// which further bytes are ignored.
bool count_pieces(PieceCount& count, const unsigned char* data, std::size_t size);

// All the pieces counted, the last line without an LF included.
std::uint64_t total_pieces(const PieceCount& count);

// Raw bytes the first piece can take, with one more to tell a CR from a CR LF.
inline constexpr std::size_t FIRST_PIECE_BYTES = 2 * LINE_BUFFER_SIZE;

// Width, as the listing gives it, of the first piece of DATA, the file's first SIZE bytes: all of
// them, or at least FIRST_PIECE_BYTES.
int first_piece_width(const unsigned char* data, std::size_t size);

// A big file's text can be measured in parts cut anywhere, each read on its own: a part is counted
// as if a line began where it begins, and remembers how far its first LF lies, so that the join can
// count the line that crosses each cut (a CR LF split by it, a long line's pieces) exactly.

// The count of one part.
struct PartCount {
  PieceCount count;              // from the part's start; count.ended: a Ctrl-Z ended the text here
  std::uint64_t head = NO_LF;    // bytes before the part's first LF; NO_LF while it has none
  bool head_cr = false;          // the byte before that LF, within the part, is a CR
  bool cut_short = false;        // the file ended before the part did
  std::uint32_t read_error = 0;  // the system's code of a read that failed and ended the text
  int width = 0;                 // in the part that begins the text, the width of its first piece
  static constexpr std::uint64_t NO_LF = ~std::uint64_t{0};
};

// Counts the next SIZE raw bytes of a part into PART. False once the text has ended.
bool count_part_bytes(PartCount& part, const unsigned char* data, std::size_t size);

// Counts the bytes from BEGIN to END of FILE, reading within the READ_BLOCK blocks counted from the
// file's start, so that a read that fails ends the text at the start of the same read however the
// file is cut into parts; the part that begins the text measures the first piece's width too, from
// the same reads. Once STOP, if given, is set, no further block is read and the count is of no use:
// the listing it was for has stopped.
PartCount count_part(const File& file, std::uint64_t begin, std::uint64_t end, ReadBlock& block,
                     const std::atomic<bool>* stop = nullptr);

// The measures of a text from the counts of its COUNT parts, in order, the first beginning the text
// and each beginning where the last one ended. The line count is exact wherever the parts are cut;
// the width is the first part's, so it is right only when the first part holds the whole first
// piece (FIRST_PIECE_BYTES, or the whole text): parts are cut far past it.
TextMeasures join_parts(const PartCount* parts, std::size_t count);

}  // namespace filecsv
