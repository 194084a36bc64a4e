// Inside the POSIX platform: the search's state, shared by the search and the opening of its
// entries.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace filecsv {

// The thread sanitizer sees neither openat nor the ring's opens and closes, and keeps one record
// for each descriptor number: told that a number's close comes before its next open, as the
// kernel orders them, it does not read a number opened again on another thread as a race.
#if defined(__SANITIZE_THREAD__)
inline char descriptor_numbers[1 << 16];
inline void descriptor_opened(int fd) {
  if (fd >= 0) __tsan_acquire(&descriptor_numbers[fd & 0xffff]);
}
inline void descriptor_closing(int fd) {
  if (fd >= 0) __tsan_release(&descriptor_numbers[fd & 0xffff]);
}
#else
inline void descriptor_opened(int) {}
inline void descriptor_closing(int) {}
#endif

// Every match is gathered and sorted up front so the listing's order does not depend on the file
// system; names share one buffer to keep a directory of many entries cheap.
struct SearchState {
  int dir = -1;            // the pattern's directory, which every entry is opened from
  bool searchable = true;  // false: its names may be read, but no entry of it reached
  std::string prefix;      // that directory as the pattern names it, with its '/'
  std::string names;       // each name followed by a zero byte
  // Where a name begins in `names`, with its kind in the two top bits: a million entries cost
  // 8 MB here.
  using Match = std::uint64_t;
  std::vector<Match> matches;  // in listing order
  std::size_t next = 0;
  // Where the directory's types cannot be trusted, regular entries take the careful way.
  bool careful = false;              // the types shown cannot be trusted: every name looked up
  std::vector<std::string> mounted;  // names with something mounted on them, sorted
  ~SearchState() {
    if (dir >= 0) close(dir);
  }
};

// The open of an entry the directory shows as a regular file: no link followed, no wait for a FIFO's
// writer, no controlling terminal.
inline constexpr int PLAIN_OPEN = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;

// What open_regular_at does after the plain open of NAME in DIR gave RESULT (a descriptor, or
// minus the error code).
Opened after_plain_open(int dir, const char* name, int result, File& file, FileInfo& info,
                        std::uint32_t& error);

// Opens NAME relative to directory DIR if, and only if, it is a regular file, as the search saw it
// to be KIND: FILE stays closed unless the result is Opened::file.
Opened open_regular_at(int dir, const char* name, EntryKind kind, File& file, FileInfo& info,
                       std::uint32_t& error);

// The descriptors lending files takes in every table, put into KEEP (room for two): how many.
std::size_t lending_descriptors(unsigned* keep);

// Whether the file system of directory DIR passes on types it does not promise: what its directory
// shows as a regular file may be another thing by name.
bool types_untrusted(int dir);

// The names in directory DIR that something is mounted on, into NAMES, sorted: the directory shows
// them as what lies beneath. False when the mount table cannot tell (no /proc, memory refused, a
// directory out of this process's mount namespace or past its path's length).
bool names_mounted_on(int dir, std::vector<std::string>& names);

}  // namespace filecsv
