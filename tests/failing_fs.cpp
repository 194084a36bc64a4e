// A file system that passes reads through to a directory beneath it, and fails with EIO every read
// request that takes in one byte offset of a file, as a share whose disk has a bad sector does.
// Reads go straight to it (direct I/O), so each of the reader's requests reaches it as it was made.
// Given ENTRIES, the read of the directory fails with EIO once it has given that many entries.
// Usage: failing_fs SOURCE OFFSET MOUNTPOINT [ENTRIES]   (unmount: fusermount3 -u MOUNTPOINT)
#define FUSE_USE_VERSION 314
#include <dirent.h>
#include <fcntl.h>
#include <fuse3/fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string source;  // the directory beneath
off_t failing = 0;   // the byte offset whose reads fail
off_t entries = -1;  // entries the directory's read gives before it fails; -1: all

std::string beneath(const char* path) { return source + path; }

int get_attributes(const char* path, struct stat* status, fuse_file_info*) {
  return lstat(beneath(path).c_str(), status) == 0 ? 0 : -errno;
}

// Entries go out with their place as offset, so the reader asks again from where it stopped: the
// failure comes on the request that begins at the first entry not given.
int read_directory(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset,
                   fuse_file_info*, fuse_readdir_flags) {
  DIR* dir = opendir(beneath(path).c_str());
  if (dir == nullptr) return -errno;
  off_t place = 0;
  int result = 0;
  while (const dirent* entry = readdir(dir)) {
    if (place >= offset) {
      if (place == entries) {
        if (place == offset) result = -EIO;
        break;
      }
      if (fill(buffer, entry->d_name, nullptr, place + 1, static_cast<fuse_fill_dir_flags>(0)))
        break;
    }
    ++place;
  }
  closedir(dir);
  return result;
}

int open_file(const char* path, fuse_file_info* info) {
  const int fd = open(beneath(path).c_str(), O_RDONLY);
  if (fd < 0) return -errno;
  info->fh = static_cast<std::uint64_t>(fd);
  info->direct_io = 1;
  return 0;
}

int read_file(const char*, char* buffer, std::size_t size, off_t offset, fuse_file_info* info) {
  if (offset <= failing && failing < offset + static_cast<off_t>(size)) return -EIO;
  const ssize_t got = pread(static_cast<int>(info->fh), buffer, size, offset);
  return got < 0 ? -errno : static_cast<int>(got);
}

int release_file(const char*, fuse_file_info* info) {
  close(static_cast<int>(info->fh));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: failing_fs SOURCE OFFSET MOUNTPOINT [ENTRIES]\n");
    return 2;
  }
  char* real = realpath(argv[1], nullptr);
  if (real == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  source = real;
  std::free(real);
  failing = static_cast<off_t>(std::strtoll(argv[2], nullptr, 10));
  if (argc == 5) entries = static_cast<off_t>(std::strtoll(argv[4], nullptr, 10));
  fuse_operations operations{};
  operations.getattr = get_attributes;
  operations.readdir = read_directory;
  operations.open = open_file;
  operations.read = read_file;
  operations.release = release_file;
  char program[] = "failing_fs";
  char read_only[] = "-oro";
  char* fuse_argv[] = {program, read_only, argv[3], nullptr};
  return fuse_main(3, fuse_argv, &operations, nullptr);
}
