// Requests made together: the plain opens, reads and closes of many small files, a system call for
// many, through a queue of requests (the kernel's io_uring in ring_uring.cpp, none in
// ring_none.cpp, or a test's stand-in).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/platform.h"

namespace filecsv {

// Whether FOUND is opened by one plain open (the directory shows a regular file), which may be made
// together with others' by open_together; otherwise open_entry looks at it first.
bool opens_plainly(const SearchState& search, const Found& found);

// Whether the regular files of SEARCH's directory are opened plainly: not where every entry is
// looked at first (a FUSE directory) or none can be reached.
bool regular_files_open_plainly(const SearchState& search);

// What open_entry does for FOUND after its plain open gave RESULT (from open_together): the same
// record, FILE open only for a regular file, the same error.
Opened finish_open(const SearchState& search, const Found& found, std::intptr_t result, File& file,
                   FileInfo& info, std::uint32_t& error);

// One request among others that the system carries out together.
struct RingRequest {
  enum class Op : std::uint8_t { open, read, close };
  Op op = Op::open;
  int fd = -1;                 // the directory an open is relative to, or the file read or closed
  const char* name = nullptr;  // open: the name
  int flags = 0;               // open: its flags
  void* buffer = nullptr;      // read: where the bytes go, read from the file's start
  unsigned size = 0;           // read: how many at most
};

// The system's queue of requests carried out together (io_uring), or a test's stand-in. Every
// request the system took completes exactly once, with its result: a descriptor or a byte count, or
// minus the system's error code. A request queued but never taken stays queued.
struct RingCalls {
  void* (*make)(unsigned most);  // a queue for MOST requests at a time; null when refused
  void (*unmake)(void* ring);    // its requests left untaken are dropped
  void (*queue)(void* ring, const RingRequest& request, std::uint64_t tag);
  int (*submit)(void* ring);  // the count of queued requests taken, or minus an error code
  // Waits until AT_LEAST completions are there and takes the first: 0, or minus an error code.
  int (*wait)(void* ring, unsigned at_least, std::uint64_t& tag, int& result);
  // Takes a completion that is there without asking the system: false when none is.
  bool (*peek)(void* ring, std::uint64_t& tag, int& result);
};

// The system's queue: io_uring where the build has liburing and FILECSV_IO_URING is not 0; null
// elsewhere.
const RingCalls* system_ring();

// Requests of one kind made together through a RingCalls queue, one system call for many: the
// plain opens of entries, a read of each of their files, their closes. One per thread. A batch the
// queue cannot carry out whole is finished alone: what is not done together is left for the caller
// to do, or done here, as each function says.
struct Together;
struct TogetherDeleter {
  void operator()(Together* together) const;
};
using TogetherHandle = std::unique_ptr<Together, TogetherDeleter>;

// Requests a queue holds at most.
inline constexpr std::size_t MOST_IN_RING = 64;

// A queue of RING for up to MOST (at most MOST_IN_RING) requests at a time; null where RING is
// null or refuses one, and where descriptors are few.
TogetherHandle start_together(std::size_t most, const RingCalls* ring);

// The result of an open that was not made together: the entry is to be measured alone.
inline constexpr std::intptr_t NOT_MADE = INTPTR_MIN;

// The plain opens of ENTRIES[0..COUNT), each of which opens_plainly, made together; RESULTS[i] is
// what finish_open takes, or NOT_MADE.
void open_together(Together& together, const SearchState& search, const Found* const* entries,
                   std::size_t count, std::intptr_t* results);

// Reads SIZES[i] bytes from the start of FILES[i] into BUFFERS[i], together; GOT[i] is the count
// read, or -1 with the system's code in ERRORS[i] (0 where the read was not made at all).
void read_together(Together& together, const File* const* files, unsigned char* const* buffers,
                   const std::size_t* sizes, std::ptrdiff_t* got, std::uint32_t* errors,
                   std::size_t count);

// Closes FILES[0..COUNT) together; each is left closed.
void close_together(Together& together, File* const* files, std::size_t count);

}  // namespace filecsv
