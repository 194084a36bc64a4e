// Standard output as the listing writes it: LF goes out as CR LF, in large blocks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace filecsv {

inline constexpr std::size_t OUTPUT_BLOCK = 64 * 1024;

struct Output {
  char block[OUTPUT_BLOCK];
  std::size_t used = 0;
  std::string error;  // why the first failed write failed; nothing is written after it
};

// Appends TEXT, each LF in it as CR LF.
void put_text(Output& out, std::string_view text);

// Tells the user WHAT on standard error, as "filecsv: WHAT", its control characters written as
// escapes (\033, \n), so that a name cannot drive the terminal; the listing's own output is
// untouched.
void say(std::string_view what);

// Writes out what is held and closes standard output: false, with out.error set, when any write of
// the run failed.
bool finish_output(Output& out);

}  // namespace filecsv
