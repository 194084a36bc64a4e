// Temporary trees and a way to run the filecsv program on them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "measures/text_measures.h"
#include "platform/platform.h"

namespace filecsv {
struct RingCalls;
}

namespace filecsv::test {

// Opens the file at PATH as the listing opens an entry, so only if it is a regular file: false
// otherwise, or when it cannot be opened.
bool open_path(const char* path, File& file, FileInfo& info);

// The text measures of the file at PATH, as the listing takes them in one pass; zeros when it is
// not a regular file or cannot be opened.
TextMeasures measure_path(const char* path);
inline int count_lines(const char* path) { return measure_path(path).lines; }
inline int first_line_width(const char* path) { return measure_path(path).width; }

// A fresh directory, removed with everything in it when the value goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes BYTES to the file NAME (a path below the directory) and returns its full path.
  std::string file(const std::string& name, const std::string& bytes) const;
  // Sets the last-write time of NAME, in seconds since 1970 UTC.
  void set_time(const std::string& name, std::int64_t seconds) const;

 private:
  std::string path_;
};

// A limit set on the program, as ulimit or prlimit would: RESOURCE is one of setrlimit's.
struct Limit {
  int resource;
  std::uint64_t value;
};

struct RunOptions {
  std::string cwd = ".";
  std::string tz = "UTC0";
  std::string stdout_path;            // stdout goes to this file when set
  bool close_stdout = false;          // start with standard output closed
  std::size_t read_limit = SIZE_MAX;  // stop reading, and close the pipe, after this many bytes
  bool nonblocking_stdout = false;    // hand the program a non-blocking pipe
  int read_pause_ms = 0;              // wait this long before each read of standard output
  bool stderr_terminal = false;       // standard error is a terminal
  std::vector<std::string> env;       // more of the environment, each NAME=VALUE
  bool as_stranger = false;           // run as user and group nobody when the tests run as root,
                                      // from a copy of the program that user can reach
  std::vector<Limit> limits;          // set on the program before it starts
  std::vector<std::string> wrapper;   // a command the program runs under, its path in full first
                                      // (unshare ...), which ends by running its arguments
  // Called once the first bytes of standard output have come, while the program still runs when
  // it has more to write than a pipe holds.
  std::function<void()> on_first_output;
};

struct RunResult {
  std::string out;
  std::string err;
  int exit_status = -1;  // -1 when ended by a signal
  int signal = 0;
  bool timed_out = false;
};

// How RUN ended and what it said on standard error, for a failed test's message.
std::string describe(const RunResult& run);

// Whether the program under test is a Windows build (FILECSV_TARGET=windows).
bool testing_windows();

// Whether the program under test runs inside another (Wine, an emulator: a FILECSV_COMMAND of more
// than one word), on which limits set on the process fall too.
bool testing_through_a_command();

// Whether the program under test is built with sanitizers, which reserve memory and stack of their
// own.
bool testing_sanitized();

// The library that, preloaded, fails allocations of a program of this build: FILECSV_FAIL_ALLOCATION
// in the environment (one built for the program under test), else the one built beside these tests;
// empty where there is none.
std::string fail_allocation_library();

// Why a library preloaded into the program under test would not reach it (a host or sanitizer in
// between, no library, a program linked statically, a library for another processor); empty when
// it would.
std::string why_no_preload();

// Whether the program under test is a 32-bit ELF program; the 32-bit Linux build makes no requests
// together.
bool testing_32bit_program();

// Whether the program under test, run with no argument under an address-space limit of KIB KiB,
// starts and ends with a status of its own: below the least it loads in, the kernel's exec, the
// loader or the C library's start kills it or fails first.
bool starts_within(std::uint64_t kib);

// A limit on descriptors that leaves the program COUNT of them, standard streams included: a
// sanitizer keeps a few of its own.
inline std::uint64_t descriptors(std::uint64_t count) {
  return count + (testing_sanitized() ? 3 : 0);
}

// Why the listing of PATTERN makes no requests together here through RING: its directory's entries
// are looked at first, or no queue can be made (descriptors are few, the system refuses it); empty
// when it makes them.
std::string why_no_requests_together(const std::string& pattern, const RingCalls* ring);

// Says on standard output that the case LABEL of a table was not run, and WHY, where the test goes
// on with its other cases.
void case_not_run(const std::string& label, const std::string& why);

// Where listing GOT first differs from EXPECTED: the line's number and that line from both sides,
// control bytes written as escapes; empty when they are the same.
std::string first_difference(const std::string& expected, const std::string& got);

// The header line of a listing, then its record lines sorted.
std::string sorted_records(const std::string& listing);

// Runs filecsv with ARGS (the command in FILECSV_COMMAND when set, space-separated, else the one
// just built) and kills it if it takes longer than a minute.
RunResult run_filecsv(const std::vector<std::string>& args, const RunOptions& options = {});

}  // namespace filecsv::test
