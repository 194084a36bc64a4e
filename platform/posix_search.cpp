// POSIX directory search: readdir and the wildcard matcher; every match is gathered and sorted.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "platform/posix.h"
#include "platform/wildcard.h"

namespace filecsv {

void SearchStateDeleter::operator()(SearchState* state) const { delete state; }

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

bool is_dot_or_dot_dot(std::string_view name) { return name == "." || name == ".."; }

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
  if (kind == EntryKind::regular &&
      (state.careful || std::binary_search(state.mounted.begin(), state.mounted.end(), name)))
    kind = EntryKind::unknown;
  state.matches.push_back(state.names.size() | static_cast<SearchState::Match>(kind) << KIND_SHIFT);
  state.names.append(name);
  state.names.push_back('\0');
}

// False, with errno set, when the directory cannot be opened for reading. READ_ERROR is the
// system's code when its read failed part way, the matches read until then kept; 0 when it was read
// to its end.
bool gather_matches(std::string_view wildcard, SearchState& state, int& read_error) {
  read_error = 0;
  // A descriptor of its own: closedir closes it, and the search keeps `dir` for the opens.
  const int listed = fcntl(state.dir, F_DUPFD_CLOEXEC, 0);
  if (listed < 0) return false;
  const std::unique_ptr<DIR, DirCloser> stream(fdopendir(listed));
  if (!stream) {
    const int why = errno;
    close(listed);
    errno = why;
    return false;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(stream.get());
    if (entry == nullptr) {
      read_error = errno;
      break;
    }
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

}  // namespace

std::size_t directory_end(std::string_view pattern) {
  const std::size_t slash = pattern.rfind('/');
  return slash == std::string_view::npos ? 0 : slash + 1;
}

Search find_first(const char* pattern, Found& found, SearchNote& note) {
  note = {};
  std::string& error = note.said;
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
    // Out of memory is the listing's to say, not the directory's.
    if (errno == ENOMEM) throw std::bad_alloc();
    error = "cannot open directory '" + dir + "': " + std::strerror(errno);
    note.failed = true;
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
  search->careful = types_untrusted(search->dir) || !names_mounted_on(search->dir, search->mounted);
  // A directory that may be read but not searched: its names are listed, none of its entries can
  // be looked at, which is said once.
  struct stat st;
  search->searchable = fstatat(search->dir, ".", &st, 0) == 0 || errno != EACCES;
  if (has_wildcards(last) || !search->searchable) {
    if (!readable) {
      errno = EACCES;
      return cannot_open();
    }
    int read_error = 0;
    if (!gather_matches(last, *search, read_error)) return cannot_open();
    if (read_error != 0) {
      // What was read is listed, and the listing is short.
      if (read_error == ENOMEM) throw std::bad_alloc();
      error = "cannot read directory '" + dir + "': " + std::strerror(read_error);
      note.cut_short = true;
      if (!take_next(*search, found)) return nullptr;
      return search;
    }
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

std::string read_failure(const SearchState&) { return {}; }  // the directory is read up front

std::string entry_path(const SearchState& search, const Found& found) {
  return search.prefix + found.name;
}

}  // namespace filecsv
