// POSIX: the directory search is ours (readdir and the wildcard matcher), files are plain descriptors.
#include <dirent.h>
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/platform.h"
#include "platform/wildcard.h"

namespace filecsv {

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
  ~SearchState() {
    if (dir >= 0) close(dir);
  }
};

void SearchStateDeleter::operator()(SearchState* state) const { delete state; }

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

bool is_dot_or_dot_dot(std::string_view name) { return name == "." || name == ".."; }

// Where PATTERN's directory part ends: just after its last '/', or 0 when it has none.
std::size_t directory_end(std::string_view pattern) {
  const std::size_t slash = pattern.rfind('/');
  return slash == std::string_view::npos ? 0 : slash + 1;
}

EntryKind kind_of(unsigned char type) {
  switch (type) {
    case DT_REG: return EntryKind::regular;
    case DT_LNK:
    case DT_UNKNOWN: return EntryKind::unknown;
    default: return EntryKind::other;
  }
}

constexpr int KIND_SHIFT = 62;
constexpr SearchState::Match START_MASK = (SearchState::Match{1} << KIND_SHIFT) - 1;

void add_name(SearchState& state, std::string_view name, EntryKind kind) {
  state.matches.push_back(state.names.size() | static_cast<SearchState::Match>(kind) << KIND_SHIFT);
  state.names.append(name);
  state.names.push_back('\0');
}

// False when the directory cannot be read.
bool gather_matches(std::string_view wildcard, SearchState& state) {
  // A descriptor of its own: closedir closes it, and the search keeps `dir` for the opens.
  const int listed = fcntl(state.dir, F_DUPFD_CLOEXEC, 0);
  if (listed < 0) return false;
  const std::unique_ptr<DIR, DirCloser> stream(fdopendir(listed));
  if (!stream) {
    close(listed);
    return false;
  }
  // A read error part way keeps what was read: an entry vanishing is no reason to list nothing.
  while (const dirent* entry = readdir(stream.get())) {
    const std::string_view name(entry->d_name);
    if (!is_dot_or_dot_dot(name) && wildcard_match(wildcard, name))
      add_name(state, name, kind_of(entry->d_type));
  }
  const char* names = state.names.data();
  std::sort(state.matches.begin(), state.matches.end(),
            [names](SearchState::Match a, SearchState::Match b) {
              return std::strcmp(names + (a & START_MASK), names + (b & START_MASK)) < 0;
            });
  return true;
}

// The entry counts as taken only once FOUND holds it: memory refused on the way leaves it to be
// taken again.
bool take_next(SearchState& state, Found& found) {
  if (state.next >= state.matches.size()) return false;
  const SearchState::Match match = state.matches[state.next];
  found.name.assign(state.names.data() + (match & START_MASK));
  found.kind = static_cast<EntryKind>(match >> KIND_SHIFT);
  ++state.next;
  return true;
}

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

// Takes the open FD if it is a regular file, otherwise closes it unread.
Opened take_if_regular(int fd, File& file, FileInfo& info) {
  mode_t mode = 0;
  if (!file_status_of(fd, mode, info) || !S_ISREG(mode)) {
    close(fd);
    return Opened::not_file;
  }
  file.handle = fd;
  return Opened::file;
}

Opened failed(int code, std::uint32_t& error) {
  error = static_cast<std::uint32_t>(code);
  return Opened::error;
}

// Opens NAME relative to directory DIR, following links, if and only if it leads to a regular file:
// an O_PATH descriptor opens nothing, so no device's open is called and no FIFO's writer woken,
// whatever the name leads to by now; only a regular file is opened for reading, through that
// descriptor, so it is the file just looked at. Blocking, so that a lease held on it is waited for
// as any reader would wait.
Opened open_carefully(int dir, const char* name, File& file, FileInfo& info, std::uint32_t& error) {
  const int path = openat(dir, name, O_PATH | O_CLOEXEC);
  if (path < 0) {
    if (out_of_descriptors(static_cast<std::uint32_t>(errno))) return failed(errno, error);
    return Opened::not_file;  // gone, a dangling link or a loop of them
  }
  struct stat st;
  if (fstat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(path);
    return Opened::not_file;
  }
  char through[32];
  std::snprintf(through, sizeof through, "/proc/self/fd/%d", path);
  int fd = open(through, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  int why = errno;
  if (fd < 0 && why == ENOENT) {
    // No /proc: by name, as it stands now, without waiting on a FIFO, and checked after.
    fd = openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    why = errno;
  }
  close(path);
  if (fd >= 0) return take_if_regular(fd, file, info);
  if (why == ENOENT) return Opened::not_file;
  return failed(why, error);
}

// Opens NAME relative to directory DIR if, and only if, it is a regular file.
Opened open_regular_at(int dir, const char* name, EntryKind kind, File& file, FileInfo& info,
                       std::uint32_t& error) {
  if (kind == EntryKind::other) return Opened::not_file;
  if (kind == EntryKind::unknown) return open_carefully(dir, name, file, info, error);
  // What the directory showed as a regular file is opened at once, the one call most entries
  // cost. No link is followed; a FIFO put in its place since is opened without waiting for a
  // writer and closed unread (the careful way for every entry costs far more; bench/README.md).
  const int fd = openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return take_if_regular(fd, file, info);
  if (errno == ENOENT) return Opened::not_file;  // gone meanwhile: no entry to speak of
  if (out_of_descriptors(static_cast<std::uint32_t>(errno))) return failed(errno, error);
  // A link put in its place, a lease held on it (EWOULDBLOCK), access denied: the careful way
  // tells what it is now, and why it cannot be read.
  return open_carefully(dir, name, file, info, error);
}

}  // namespace

std::vector<std::string> program_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

Search find_first(const char* pattern, Found& found, std::string& error) {
  error.clear();
  if (pattern == nullptr || *pattern == '\0') return nullptr;
  const std::string_view whole(pattern);
  const std::size_t end = directory_end(whole);
  const std::string last(whole.substr(end));
  if (last.empty() || is_dot_or_dot_dot(last)) return nullptr;
  const std::string dir = end == 0   ? std::string(".")
                          : end == 1 ? std::string("/")
                                     : std::string(whole.substr(0, end - 1));

  Search search(new SearchState);
  search->prefix.assign(whole.substr(0, end));
  const auto cannot_open = [&] {
    error = "cannot open directory '" + dir + "': " + std::strerror(errno);
    return nullptr;
  };
  // Read for the names; a directory that may be searched but not read still gives up a file named
  // in full, through O_PATH.
  search->dir = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool readable = search->dir >= 0;
  if (!readable && errno == EACCES) {
    search->dir = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    errno = EACCES;
  }
  if (search->dir < 0) return cannot_open();
  // A directory that may be read but not searched: its names are listed, none of its entries can
  // be looked at, which is said once.
  struct stat st;
  search->searchable = fstatat(search->dir, ".", &st, 0) == 0 || errno != EACCES;
  if (has_wildcards(last) || !search->searchable) {
    if (!readable) {
      errno = EACCES;
      return cannot_open();
    }
    if (!gather_matches(last, *search)) return cannot_open();
    if (!search->searchable)
      error = "cannot search directory '" + dir + "': " + std::strerror(EACCES);
  } else if (fstatat(search->dir, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    add_name(*search, last,
             S_ISREG(st.st_mode)   ? EntryKind::regular
             : S_ISLNK(st.st_mode) ? EntryKind::unknown
                                   : EntryKind::other);
  }
  if (!take_next(*search, found)) return nullptr;
  return search;
}

bool find_next(SearchState& search, Found& found) { return take_next(search, found); }

File::~File() {
  if (handle >= 0) close(static_cast<int>(handle));
}

std::string entry_path(const SearchState& search, const Found& found) {
  return search.prefix + found.name;
}

Opened open_entry(const SearchState& search, const Found& found, File& file, FileInfo& info,
                  std::uint32_t& error) {
  if (!search.searchable) return Opened::not_file;  // said once, for the directory
  return open_regular_at(search.dir, found.name.c_str(), found.kind, file, info, error);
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

// localtime_r need not look at TZ by itself.
void prepare_local_time() { tzset(); }

bool local_time(std::int64_t seconds, std::tm& parts) {
  const auto clock = static_cast<std::time_t>(seconds);
  if (static_cast<std::int64_t>(clock) != seconds) return false;
  return localtime_r(&clock, &parts) != nullptr;
}

namespace {

void* run_thread(void* thread) {
  const Thread& started = *static_cast<const Thread*>(thread);
  started.run(started.argument);
  return nullptr;
}

}  // namespace

// The stack is the program's own, not the library's: it is unmapped when the thread is joined,
// where a library may keep stacks of threads that ended, and their address space, for later ones.
bool start_thread(Thread& thread, void (*run)(void*), void* argument, std::size_t stack_size) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t usable = (stack_size + page - 1) / page * page;
  void* stack = mmap(nullptr, usable + page, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return false;
  // A guard page below it: a stack overflow stops the program instead of writing over memory.
  mprotect(stack, page, PROT_NONE);
  thread.run = run;
  thread.argument = argument;
  thread.stack = stack;
  thread.stack_size = usable + page;
  pthread_attr_t attributes;
  pthread_t id{};
  bool started = pthread_attr_init(&attributes) == 0;
  if (started) {
    started = pthread_attr_setstack(&attributes, static_cast<char*>(stack) + page, usable) == 0 &&
              pthread_create(&id, &attributes, run_thread, &thread) == 0;
    pthread_attr_destroy(&attributes);
  }
  if (!started) {
    munmap(stack, usable + page);
    thread.stack = nullptr;
    return false;
  }
  thread.id = static_cast<std::uintptr_t>(id);
  return true;
}

void join_thread(Thread& thread) {
  if (thread.stack == nullptr) return;
  pthread_join(static_cast<pthread_t>(thread.id), nullptr);
  munmap(thread.stack, thread.stack_size);
  thread.stack = nullptr;
}

void prepare_memory() {
#if defined(__GLIBC__)
  // A fixed threshold: left to itself, the C library raises it to the size of the first large
  // block freed, and later ones come from the heap and stay there.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

int available_processors() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) return std::max(1, CPU_COUNT(&allowed));
  return static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
}

double process_processor_seconds() {
  timespec used{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used) != 0) return 0;
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

double processor_clock_step() {
  timespec step{};
  if (clock_getres(CLOCK_PROCESS_CPUTIME_ID, &step) != 0) return 0.01;
  return static_cast<double>(step.tv_sec) + static_cast<double>(step.tv_nsec) / 1e9;
}

void prepare_standard_output() {}

std::string write_standard_output(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = write(STDOUT_FILENO, data, size);
    if (put < 0) {
      if (errno == EINTR) continue;
      // Standard output may have been left non-blocking by whoever holds the other end: wait.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd ready = {STDOUT_FILENO, POLLOUT, 0};
        if (poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return std::strerror(errno);
    }
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return {};
}

std::string close_standard_output() {
  if (close(STDOUT_FILENO) != 0 && errno != EINTR) return std::strerror(errno);
  return {};
}

bool standard_error_is_terminal() { return isatty(STDERR_FILENO) == 1; }

void write_standard_error(std::string_view text) {
  while (!text.empty()) {
    const ssize_t put = write(STDERR_FILENO, text.data(), text.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(put));
  }
}

}  // namespace filecsv
