// One entry of the listing: what measuring it gives, and its record line.
#pragma once

#include <atomic>
#include <cstdint>

#include "listing/output.h"
#include "measures/file_status.h"
#include "measures/text_measures.h"
#include "platform/platform.h"
#include "platform/together.h"

namespace filecsv {

// The measures of one entry: plain values, with what went wrong kept as the system's codes.
struct EntryMeasures {
  Opened opened = Opened::not_file;
  std::uint32_t open_error = 0;  // with Opened::error, why the file could not be opened
  FileStatus status;             // size 0 and no time unless the file was opened
  char time_text[TIME_TEXT_SIZE] = "";
  TextMeasures text;
};

// Opens FOUND, an entry of SEARCH's directory, and takes what the open gives into MEASURES: its
// status and time text. FILE is left open for the text, and INFO holds its size, when the result is
// Opened::file.
Opened open_measured(const SearchState& search, const Found& found, File& file, FileInfo& info,
                     EntryMeasures& measures);

// Keeps in MEASURES what the open of a regular file gave, its INFO: the status and time text.
void keep_opened(EntryMeasures& measures, const FileInfo& info);

// Whether workers take tables of their own unless told otherwise. Not under the thread sanitizer,
// which keeps one record of each descriptor number for the whole process and reads the same
// number open in two tables as a race.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool OWN_TABLES = false;
#else
inline constexpr bool OWN_TABLES = true;
#endif

// What measuring an entry calls: the listing's own functions, or a test's.
struct MeasureCalls {
  Opened (*open)(const SearchState&, const Found&, File&, FileInfo&,
                 EntryMeasures&) = open_measured;
  PartCount (*count)(const File&, std::uint64_t begin, std::uint64_t end, ReadBlock&,
                     const std::atomic<bool>* stop) = count_part;
  // The queue through which requests are made together, where the calls are the listing's own.
  const RingCalls* ring = system_ring();
  // Workers each take a descriptor table of their own, where the system allows it, and borrow a
  // big file's descriptor from its opener so.
  bool own_tables = OWN_TABLES;
  bool (*borrow)(const Loan& loan, File& mine) = borrow_file;
};

// Writes the record line of FOUND to OUT, "name,size,time,lines,width" and LF, and says on standard
// error what the user should know of it (a file that could not be opened or read).
void write_entry(Output& out, const SearchState& search, const Found& found,
                 const EntryMeasures& measures);

}  // namespace filecsv
