// POSIX: the directory search is ours (readdir and the wildcard matcher), files are plain descriptors.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/platform.h"
#include "platform/wildcard.h"

namespace filecsv {

// Every match is gathered and sorted up front so the listing's order does not depend on the file
// system; names share one buffer to keep a directory of many entries cheap.
struct SearchState {
  std::string names;                // each name followed by a zero byte
  std::vector<std::size_t> starts;  // where each name begins in `names`, in listing order
  std::size_t next = 0;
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

void add_name(SearchState& state, std::string_view name) {
  state.starts.push_back(state.names.size());
  state.names.append(name);
  state.names.push_back('\0');
}

void gather_matches(const std::string& dir, std::string_view wildcard, SearchState& state) {
  const std::unique_ptr<DIR, DirCloser> stream(opendir(dir.c_str()));
  if (!stream) return;
  // A read error part way keeps what was read: an entry vanishing is no reason to list nothing.
  while (const dirent* entry = readdir(stream.get())) {
    const std::string_view name(entry->d_name);
    if (!is_dot_or_dot_dot(name) && wildcard_match(wildcard, name)) add_name(state, name);
  }
  const char* names = state.names.data();
  std::sort(state.starts.begin(), state.starts.end(), [names](std::size_t a, std::size_t b) {
    return std::strcmp(names + a, names + b) < 0;
  });
}

bool take_next(SearchState& state, std::string& name) {
  if (state.next >= state.starts.size()) return false;
  name.assign(state.names.data() + state.starts[state.next++]);
  return true;
}

}  // namespace

Search find_first(const char* pattern, std::string& name) {
  if (pattern == nullptr || *pattern == '\0') return nullptr;
  const std::string_view whole(pattern);
  const std::size_t end = directory_end(whole);
  const std::string_view last = whole.substr(end);
  if (last.empty() || is_dot_or_dot_dot(last)) return nullptr;
  const std::string dir = end == 0   ? std::string(".")
                          : end == 1 ? std::string("/")
                                     : std::string(whole.substr(0, end - 1));

  Search search(new SearchState);
  if (has_wildcards(last)) {
    gather_matches(dir, last, *search);
  } else {
    struct stat st;
    if (fstatat(AT_FDCWD, pattern, &st, AT_SYMLINK_NOFOLLOW) == 0) add_name(*search, last);
  }
  if (!take_next(*search, name)) return nullptr;
  return search;
}

bool find_next(SearchState& search, std::string& name) { return take_next(search, name); }

std::string directory_prefix(const char* pattern) {
  if (pattern == nullptr) return {};
  const std::string_view whole(pattern);
  return std::string(whole.substr(0, directory_end(whole)));
}

File::~File() {
  if (handle >= 0) close(static_cast<int>(handle));
}

bool open_regular_file(const char* path, File& file, FileInfo& info) {
  // Non-blocking so that opening a FIFO never waits for a writer; checked before anything is read.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  file.handle = fd;
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.last_write_time = static_cast<std::int64_t>(st.st_mtime);
  return true;
}

std::ptrdiff_t read_file(const File& file, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = read(static_cast<int>(file.handle), buffer, size);
    if (got >= 0) return got;
    if (errno != EINTR) return -1;
  }
}

bool local_time(std::int64_t seconds, std::tm& parts) {
  // localtime_r need not look at TZ by itself.
  static const bool zone_read = (tzset(), true);
  (void)zone_read;
  const auto clock = static_cast<std::time_t>(seconds);
  if (static_cast<std::int64_t>(clock) != seconds) return false;
  return localtime_r(&clock, &parts) != nullptr;
}

void prepare_standard_output() {}

std::string write_standard_output(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = write(STDOUT_FILENO, data, size);
    if (put < 0) {
      if (errno == EINTR) continue;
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

void write_standard_error(std::string_view text) {
  while (!text.empty()) {
    const ssize_t put = write(STDERR_FILENO, text.data(), text.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(put));
  }
}

}  // namespace filecsv
