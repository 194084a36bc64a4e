// POSIX file access: only regular files are opened, and read by offset.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/posix.h"

namespace filecsv {

namespace {

// Type, size and last-write time of the open FD. The attributes the open brought along are taken
// as they are (AT_STATX_DONT_SYNC), where fstat would ask a network file system for them again:
// one request less for each file on a share. Reads stop at the size shown, so the record is still
// one state of its file.
bool file_status_of(int fd, mode_t& mode, FileInfo& info) {
  struct statx status;
  constexpr unsigned wanted = STATX_TYPE | STATX_SIZE | STATX_MTIME;
  if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, wanted, &status) == 0 &&
      (status.stx_mask & wanted) == wanted) {
    mode = status.stx_mode;
    info.size = status.stx_size;
    info.last_write_time = status.stx_mtime.tv_sec;
    return true;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  mode = st.st_mode;
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.last_write_time = static_cast<std::int64_t>(st.st_mtime);
  return true;
}

void close_descriptor(int fd) {
  descriptor_closing(fd);
  close(fd);
}

// Takes the open FD if it is a regular file, otherwise closes it unread.
Opened take_if_regular(int fd, File& file, FileInfo& info) {
  descriptor_opened(fd);
  mode_t mode = 0;
  if (!file_status_of(fd, mode, info) || !S_ISREG(mode)) {
    close_descriptor(fd);
    return Opened::not_file;
  }
  file.handle = fd;
  return Opened::file;
}

Opened failed(int code, std::uint32_t& error) {
  error = static_cast<std::uint32_t>(code);
  return Opened::error;
}

// Whether an open's error CODE says the entry is gone, or was a dangling link: nothing to speak of.
bool gone(int code) { return code == ENOENT || code == ENOTDIR; }

// Opens NAME by name without waiting on a FIFO, where /proc is missing. A lease held on it is waited
// for all the same, by trying again while its holder is told to let go: a blocking open could find
// a FIFO put in the file's place meanwhile, and wait for ever.
int open_by_name(int dir, const char* name) {
  constexpr timespec LEASE_RETRY = {0, 10'000'000};
  for (;;) {
    const int fd = openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0 || errno != EWOULDBLOCK) return fd;
    nanosleep(&LEASE_RETRY, nullptr);
  }
}

// Opens NAME relative to directory DIR, following links, if and only if it leads to a regular file:
// an O_PATH descriptor opens nothing, so no device's open is called and no FIFO's writer woken,
// whatever the name leads to by now; only a regular file is opened for reading, through that
// descriptor, so it is the file just looked at. Blocking, so that a lease held on it is waited for
// as any reader would wait. What keeps it from being opened is said, as a plain open's failure is,
// unless the entry is gone.
Opened open_carefully(int dir, const char* name, File& file, FileInfo& info, std::uint32_t& error) {
  const int path = openat(dir, name, O_PATH | O_CLOEXEC);
  if (path < 0) return gone(errno) ? Opened::not_file : failed(errno, error);
  descriptor_opened(path);
  mode_t mode = 0;
  if (!file_status_of(path, mode, info)) {
    const int why = errno;
    close_descriptor(path);
    return failed(why, error);
  }
  if (!S_ISREG(mode)) {
    close_descriptor(path);
    return Opened::not_file;
  }
  // This thread's own table, which a measuring thread does not share with the process.
  char through[40];
  std::snprintf(through, sizeof through, "/proc/thread-self/fd/%d", path);
  int fd = open(through, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  int why = errno;
  descriptor_opened(fd);
  close_descriptor(path);
  // Opened through the descriptor looked at, it is that file: its status is the one just taken.
  if (fd >= 0) {
    file.handle = fd;
    return Opened::file;
  }
  if (why == ENOENT) {
    // No /proc: by name, as it stands now, and checked after.
    fd = open_by_name(dir, name);
    why = errno;
    if (fd >= 0) return take_if_regular(fd, file, info);
  }
  if (gone(why)) return Opened::not_file;
  return failed(why, error);
}

}  // namespace

Opened after_plain_open(int dir, const char* name, int result, File& file, FileInfo& info,
                        std::uint32_t& error) {
  if (result >= 0) return take_if_regular(result, file, info);
  const int why = -result;
  if (why == ENOENT) return Opened::not_file;  // gone meanwhile: no entry to speak of
  if (out_of_descriptors(static_cast<std::uint32_t>(why))) return failed(why, error);
  // A link put in its place, a lease held on it (EWOULDBLOCK), access denied: the careful way
  // tells what it is now, and why it cannot be read.
  return open_carefully(dir, name, file, info, error);
}

Opened open_regular_at(int dir, const char* name, EntryKind kind, File& file, FileInfo& info,
                       std::uint32_t& error) {
  if (kind == EntryKind::other) return Opened::not_file;
  if (kind == EntryKind::unknown) return open_carefully(dir, name, file, info, error);
  // What the directory showed as a regular file is opened at once, the one call most entries
  // cost. No link is followed; a FIFO put in its place since is opened without waiting for a
  // writer and closed unread (the careful way for every entry costs far more; bench/README.md).
  const int fd = openat(dir, name, PLAIN_OPEN);
  return after_plain_open(dir, name, fd >= 0 ? fd : -errno, file, info, error);
}

File::~File() {
  if (handle >= 0) close_descriptor(static_cast<int>(handle));
}

Opened open_entry(const SearchState& search, const Found& found, File& file, FileInfo& info,
                  std::uint32_t& error) {
  if (!search.searchable) return Opened::not_file;  // said once, for the directory
  return open_regular_at(search.dir, found.name.c_str(), found.kind, file, info, error);
}

bool opens_plainly(const SearchState& search, const Found& found) {
  return search.searchable && found.kind == EntryKind::regular;
}

bool regular_files_open_plainly(const SearchState& search) {
  return search.searchable && !search.careful;
}

Opened finish_open(const SearchState& search, const Found& found, std::intptr_t result, File& file,
                   FileInfo& info, std::uint32_t& error) {
  return after_plain_open(search.dir, found.name.c_str(), static_cast<int>(result), file, info,
                          error);
}

std::uint32_t last_error() { return static_cast<std::uint32_t>(errno); }

std::string error_text(std::uint32_t code) { return std::strerror(static_cast<int>(code)); }

bool out_of_descriptors(std::uint32_t code) { return code == EMFILE || code == ENFILE; }

std::ptrdiff_t read_file_at(const File& file, void* buffer, std::size_t size,
                            std::uint64_t offset) {
  for (;;) {
    const ssize_t got =
        pread(static_cast<int>(file.handle), buffer, size, static_cast<off_t>(offset));
    if (got >= 0) return got;
    if (errno != EINTR) return -1;
  }
}
}  // namespace filecsv
