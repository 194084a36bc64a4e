// The listing: a header line, then one record line per entry matching the pattern.
#pragma once

namespace filecsv {

// "ファイル名,ファイルサイズ,最終更新日時,行数,桁数" in Shift_JIS (file name, file size, last update
// date and time, line count, width).
inline constexpr char HEADER[] =
    "\x83\x74\x83\x40\x83\x43\x83\x8B\x96\xBC,"
    "\x83\x74\x83\x40\x83\x43\x83\x8B\x83\x54\x83\x43\x83\x59,"
    "\x8D\xC5\x8F\x49\x8D\x58\x90\x56\x93\xFA\x8E\x9E,"
    "\x8D\x73\x90\x94,"
    "\x8C\x85\x90\x94";

// Writes the listing of the entries matching PATTERN (null: no pattern) to standard output and
// returns the exit status: 0, or 1 when standard output could not be written, memory ran out, the
// directory could not be read to its end or anything else stopped the listing, its reason said on
// standard error. Entries that cannot be read are said on standard error too, with the exit status
// still 0.
int run_listing(const char* pattern);

// The program: the pattern is its one argument, any after it are said to be ignored; returns the
// exit status as run_listing does. Memory running out anywhere, even for the exception that says
// so, ends it with the records listed so far, "filecsv: out of memory" and exit status 1.
int run_program(int argc, char** argv);

}  // namespace filecsv
