// The few operating-system services filecsv needs: POSIX in posix*.cpp, Windows in windows*.cpp,
// the one set or the other chosen by the build. Requests made together are in together.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace filecsv {

// Directory search ---------------------------------------------------------

// What the search knows of an entry's type before anything is opened.
enum class EntryKind {
  regular,  // a regular file
  other,    // a directory, pipe, socket or device: never opened
  unknown,  // a link, or a file system that does not say: looked up, following links
};

// One entry that a search yields: its bare name and what it is.
struct Found {
  std::string name;  // as the listing writes it
  EntryKind kind = EntryKind::unknown;
  std::string native;  // the system's own form of the name, where opening it takes more than NAME
};

// The program's arguments after its name, in the form find_first takes: as given, or where the
// system's narrow arguments can lose characters (Windows), taken from its wide ones in UTF-8.
std::vector<std::string> program_arguments(int argc, char** argv);

struct SearchState;
struct SearchStateDeleter {
  void operator()(SearchState* state) const;
};
// A search in progress, with its directory held open; released when it goes out of scope.
using Search = std::unique_ptr<SearchState, SearchStateDeleter>;

// What a search has to tell: why the directory could not be opened or read to its end, or why none
// of its entries can be opened (a directory that may be read but not searched); "" when nothing.
struct SearchNote {
  std::string said;
  bool cut_short = false;  // the directory's read failed part way: entries after that are missing
  bool failed = false;     // the directory could not be opened, or is none: nothing was listed
};

// Starts a search for the entries matching PATTERN (wildcards in its last component only) and stores
// the first one in FOUND. Null when nothing matches, PATTERN is null or empty, or the directory
// cannot be read; NOTE says why. Throws std::bad_alloc when memory runs out.
Search find_first(const char* pattern, Found& found, SearchNote& note);

// Stores the next matching entry in FOUND; false when there is none left.
bool find_next(SearchState& search, Found& found);

// Why the directory's read failed part way after find_first, once find_next has returned false: ""
// when it did not.
std::string read_failure(const SearchState& search);

// File access ----------------------------------------------------------------

// Size in bytes and last-write time, in seconds since 1970-01-01 00:00:00 UTC, of an open file.
struct FileInfo {
  std::uint64_t size = 0;
  std::int64_t last_write_time = 0;
};

// A file open for reading; closed when it goes out of scope.
struct File {
  std::intptr_t handle = -1;  // descriptor or system handle; -1 while nothing is open
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();
};

// FOUND's path as the user named it: the pattern's directory part, then the bare name.
std::string entry_path(const SearchState& search, const Found& found);

// What opening an entry came to.
enum class Opened {
  file,      // a regular file, open for reading
  not_file,  // not a regular file (or gone): nothing was opened and nothing is to be said
  error,     // a regular file that could not be opened, for the reason in the error code
};

// Opens the entry FOUND of SEARCH's directory, whatever that directory's depth, read-only, letting
// other processes read and write it meanwhile, and fills INFO from the open file. Only regular files
// are ever opened, nothing else is read; FILE stays closed unless the result is Opened::file, and
// ERROR holds the system's code when it is Opened::error.
Opened open_entry(const SearchState& search, const Found& found, File& file, FileInfo& info,
                  std::uint32_t& error);

// The system's code for why the last system call of this thread failed.
std::uint32_t last_error();

// The system's words for error CODE.
std::string error_text(std::uint32_t code);

// Whether error CODE says the process, or the system, has no descriptor or handle left to open a
// file with: one may come free when another thread closes its file.
bool out_of_descriptors(std::uint32_t code);

// Reads up to SIZE bytes at byte OFFSET into BUFFER: the count read, 0 at the end of the file, -1 on
// a read error. Uses no file position, so several threads may read one file.
std::ptrdiff_t read_file_at(const File& file, void* buffer, std::size_t size, std::uint64_t offset);

// Local time -----------------------------------------------------------------

// Reads the zone settings (TZ, the zone files) that local_time converts with. Called once before
// any file of the listing is opened, so that a lack of descriptors later cannot lose the zone.
void prepare_local_time();

// Local calendar time of SECONDS since 1970 UTC by the system's zone settings (TZ where the system
// reads it), as the C library gives it; false when the system cannot convert it.
bool local_time(std::int64_t seconds, std::tm& parts);

// Threads ----------------------------------------------------------------------

// The name the program's own threads carry, so that a look at its threads (top -H, a debugger)
// tells them from those of the system or a library.
inline constexpr char THREAD_NAME[] = "filecsv worker";

// A thread of the program's own, started by start_thread and ended by join_thread.
struct Thread {
  void (*run)(void*) = nullptr;
  void* argument = nullptr;
  std::uintptr_t id = 0;       // the system's thread, or its handle
  void* stack = nullptr;       // the stack's memory, where the program gives it
  std::size_t stack_size = 0;  // and its size, with the guard page below it
};

// Starts THREAD running RUN(ARGUMENT) on a stack of STACK_SIZE bytes, named THREAD_NAME where the
// system names threads; THREAD stays where it is until joined. False, with nothing started, when
// the system gives no thread or no memory for its stack.
bool start_thread(Thread& thread, void (*run)(void*), void* argument, std::size_t stack_size);

// Waits for THREAD to end and gives its stack back to the system.
void join_thread(Thread& thread);

// Descriptor tables -------------------------------------------------------------

// Whether threads may each have a descriptor table of their own and still read one open file
// together, its opener lending the descriptor to threads of other tables. False where the system
// cannot (Windows): every thread shares one table.
bool tables_of_their_own();

// Gives the calling thread a descriptor table of its own that holds only standard output and error,
// SEARCH's directory and what lending files takes: its opens and closes then take no lock that
// other threads wait on, and no file another thread has open. False, the shared table kept, where
// the system refuses.
bool own_descriptor_table(const SearchState& search);

// Readies the calling thread's table, the shared one, to lend files to the tables that threads
// copy from it from now on; false where it cannot (no descriptor left): threads then share it.
bool ready_to_lend();

// Who holds the calling thread's descriptors.
std::uintptr_t descriptor_holder();

// A file lent by the thread that opened it to threads of other tables, for as long as they read it.
struct Loan {
  std::uintptr_t holder = 0;  // the thread whose table the file is in
  std::intptr_t handle = -1;  // its descriptor there
  std::uint64_t mark = 0;     // its copy waiting to be borrowed, where the system keeps one
};

// Lends FILE, open in the calling thread's table, until end_loan. A loan that could not be made
// lends nothing: borrow_file then fails.
Loan lend_file(const File& file);

// Makes MINE, in the calling thread's table, the file of LOAN (one open file, its reads shared);
// false, MINE closed, where the system cannot, or no descriptor is left.
bool borrow_file(const Loan& loan, File& mine);

// Ends LOAN, from the thread that lent it, once no one borrows it any more.
void end_loan(const Loan& loan);

// Keeps large blocks (the threads' read blocks) out of the heap, so that the address space of one
// given back goes back to the system at once, whatever the heap holds around it.
void prepare_memory();

// Processors -------------------------------------------------------------------

// How many processors this process may run on; at least 1.
int available_processors();

// Processor time this process's threads have used so far, user and system, in seconds; 0 when the
// system does not say.
double process_processor_seconds();

// The step in which process_processor_seconds advances, in seconds: a few milliseconds on some
// systems, so that shorter spans cannot be told apart.
double processor_clock_step();

// Standard streams -----------------------------------------------------------

// Makes standard output pass bytes unchanged; the listing writes its own line ends.
void prepare_standard_output();

// Writes all SIZE bytes to standard output: "" on success, otherwise why it failed.
std::string write_standard_output(const char* data, std::size_t size);

// The same, asking for no memory, for a thread that has none left: false when it failed.
bool put_standard_output(const char* data, std::size_t size);

// Closes standard output so that late write errors show: "" on success, otherwise why it failed.
std::string close_standard_output();

// Whether whoever read standard output has gone (a pipe or socket whose other end is closed), so
// that the next write fails; asks without writing. False where the system cannot tell.
bool standard_output_gone();

// Ends the process as a write to a reader that has gone ends it, where such a write would (SIGPIPE
// not ignored); returns where it would only fail.
void end_as_broken_pipe();

// Writes TEXT to standard error, ignoring failures: there is nowhere left to report them.
void write_standard_error(std::string_view text);

// Whether PATH names an entry, whatever it is (a link is not followed).
bool entry_exists(const std::string& path);

// Whether PATH names a directory, or a link to one.
bool directory_exists(const std::string& path);

// Where PATTERN's directory part ends: just after its last separator ('/'; on Windows '\\' and a
// drive's ':' too), or 0 when it has none.
std::size_t directory_end(std::string_view pattern);

// Whether the usual shell passes single quotes on to the program as part of an argument, as
// Windows' cmd.exe does; the usual shells of other systems take them away.
bool single_quotes_reach_the_program();

// Whether standard error is a terminal, where a person reads it.
bool standard_error_is_terminal();

// Whether standard output is a terminal: the listing is then before the person's eyes.
bool standard_output_is_terminal();

}  // namespace filecsv
