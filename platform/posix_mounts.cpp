// Where the types a directory shows cannot be trusted: file systems that pass on what another says,
// and names something is mounted on.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/posix.h"

namespace filecsv {

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// The line getline grows, freed however the reading ends.
struct Line {
  char* text = nullptr;
  std::size_t room = 0;
  Line() = default;
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;
  ~Line() { std::free(text); }
};

// A FUSE server answers the directory read and the lookup as it likes, the two need not agree; a
// stacked file system (overlay, eCryptfs) passes on what its lower layers say, FUSE among them.
constexpr long FUSE_MAGIC = 0x65735546;
constexpr long OVERLAY_MAGIC = 0x794c7630;
constexpr long ECRYPTFS_MAGIC = 0xf15f;

// DIR's path as this process's root sees it; "" when it has none that short or none at all.
std::string path_of(int dir) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
  std::string where(4096, '\0');
  const ssize_t size = readlink(link, where.data(), where.size());
  if (size <= 0 || static_cast<std::size_t>(size) == where.size() || where[0] != '/') return {};
  where.resize(static_cast<std::size_t>(size));
  return where;
}

// The mount DIR lies on, or 0 where the system does not say.
std::uint64_t mount_of(int dir) {
  struct statx status;
  if (statx(dir, "", AT_EMPTY_PATH, STATX_MNT_ID, &status) != 0 ||
      (status.stx_mask & STATX_MNT_ID) == 0)
    return 0;
  return status.stx_mnt_id;
}

// The mount point in a line of the table, from FIELD on: spaces, tabs, line ends and backslashes
// are written there as octal escapes.
std::string mount_point(const char* field) {
  std::string point;
  for (; *field != ' ' && *field != '\n' && *field != '\0'; ++field) {
    if (field[0] == '\\' && field[1] >= '0' && field[1] <= '3' && field[2] != '\0' &&
        field[3] != '\0') {
      point.push_back(
          static_cast<char>((field[1] - '0') * 64 + (field[2] - '0') * 8 + (field[3] - '0')));
      field += 3;
    } else {
      point.push_back(*field);
    }
  }
  return point;
}

}  // namespace

bool types_untrusted(int dir) {
  struct statfs system;
  if (fstatfs(dir, &system) != 0) return true;
  const auto type = static_cast<long>(system.f_type);
  return type == FUSE_MAGIC || type == OVERLAY_MAGIC || type == ECRYPTFS_MAGIC;
}

bool names_mounted_on(int dir, std::vector<std::string>& names) {
  names.clear();
  std::string where = path_of(dir);
  if (where.empty()) return false;
  if (where.back() != '/') where.push_back('/');
  const std::uint64_t mount = mount_of(dir);
  const std::unique_ptr<std::FILE, FileCloser> table(std::fopen("/proc/self/mountinfo", "re"));
  if (!table) return false;
  // Each line: mount ID, parent ID, major:minor, root, mount point, ...
  bool seen = mount == 0;  // the directory's mount is in this table
  Line line;
  for (;;) {
    errno = 0;
    if (getline(&line.text, &line.room, table.get()) <= 0) {
      // Memory refused, or a read that failed: the rest of the table is unknown.
      if (errno != 0 || std::ferror(table.get())) return false;
      break;
    }
    if (std::strtoull(line.text, nullptr, 10) == mount) seen = true;
    const char* field = line.text;
    for (int skip = 0; skip < 4 && field != nullptr; ++skip) {
      field = std::strchr(field, ' ');
      if (field != nullptr) ++field;
    }
    if (field == nullptr) continue;
    std::string point = mount_point(field);
    if (point.size() > where.size() && point.starts_with(where) &&
        point.find('/', where.size()) == std::string::npos)
      names.push_back(point.substr(where.size()));
  }
  std::sort(names.begin(), names.end());
  return seen;
}

}  // namespace filecsv
