// A file system that passes every request through to a directory beneath it and answers it a fixed
// delay later, as a share across a network does: no entry or attribute is cached, and requests are
// served in parallel, lookups in one directory too. Each request is done at once and its answer held
// in a queue, so that holding hundreds of them costs no thread each: the processor time goes to the
// program under test, not to the stand-in for the network.
// Usage: latency_fs SOURCE DELAY_US MOUNTPOINT [FUSE OPTIONS]   (unmount: fusermount3 -u MOUNTPOINT)
#define FUSE_USE_VERSION 314
#include <dirent.h>
#include <fcntl.h>
#include <fuse3/fuse_lowlevel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int source = -1;  // the directory beneath
std::chrono::microseconds delay{0};

// Answers waiting for their time, in the order they are due: every request waits as long.
struct Held {
  Clock::time_point due;
  std::function<void()> answer;
};
std::mutex held_lock;
std::condition_variable held_more;
std::deque<Held> held;

void later(std::function<void()> answer) {
  {
    const std::lock_guard hold(held_lock);
    held.push_back({Clock::now() + delay, std::move(answer)});
  }
  held_more.notify_one();
}

void answer_when_due() {
  std::unique_lock hold(held_lock);
  for (;;) {
    held_more.wait(hold, [] { return !held.empty(); });
    const Clock::time_point due = held.front().due;
    if (Clock::now() < due) {
      held_more.wait_until(hold, due);
      continue;
    }
    std::function<void()> answer = std::move(held.front().answer);
    held.pop_front();
    hold.unlock();
    answer();
    hold.lock();
  }
}

// Paths beneath SOURCE of the inodes handed to the kernel, the root's ".".
std::mutex paths_lock;
std::unordered_map<fuse_ino_t, std::string> paths = {{FUSE_ROOT_ID, "."}};

std::string path_of(fuse_ino_t inode) {
  const std::lock_guard hold(paths_lock);
  const auto found = paths.find(inode);
  return found == paths.end() ? std::string() : found->second;
}

void fail_later(fuse_req_t request, int error) {
  later([request, error] { fuse_reply_err(request, error); });
}

void start(void*, fuse_conn_info* connection) {
  // libfuse leaves it out of its reply unless asked: lookups in one directory are then one at a time.
  if (connection->capable & FUSE_CAP_PARALLEL_DIROPS) connection->want |= FUSE_CAP_PARALLEL_DIROPS;
  // Reads go through the page cache as requests in the background, of which the kernel lets only
  // twelve be in flight by default; a share serves as many as are asked.
  // A share checks a file when it is opened, not before each read of it (NFS's close-to-open): no
  // attribute request before the reads.
  connection->want &= ~static_cast<unsigned>(FUSE_CAP_AUTO_INVAL_DATA);
  connection->max_background = 1024;
  connection->congestion_threshold = 768;
}

void look_up(fuse_req_t request, fuse_ino_t parent, const char* name) {
  const std::string under = path_of(parent);
  const std::string path = under == "." ? std::string(name) : under + "/" + name;
  fuse_entry_param entry = {};
  if (fstatat(source, path.c_str(), &entry.attr, AT_SYMLINK_NOFOLLOW) != 0)
    return fail_later(request, errno);
  entry.ino = entry.attr.st_ino;
  {
    const std::lock_guard hold(paths_lock);
    paths[entry.ino] = path;
  }
  later([request, entry] { fuse_reply_entry(request, &entry); });
}

void forget(fuse_req_t request, fuse_ino_t, std::uint64_t) { fuse_reply_none(request); }

void get_attributes(fuse_req_t request, fuse_ino_t inode, fuse_file_info* file) {
  struct stat status;
  const int done = file != nullptr
                       ? fstat(static_cast<int>(file->fh), &status)
                       : fstatat(source, path_of(inode).c_str(), &status, AT_SYMLINK_NOFOLLOW);
  if (done != 0) return fail_later(request, errno);
  later([request, status] { fuse_reply_attr(request, &status, 0); });
}

void open_file(fuse_req_t request, fuse_ino_t inode, fuse_file_info* file) {
  const int fd = openat(source, path_of(inode).c_str(), file->flags & ~(O_CREAT | O_TRUNC));
  if (fd < 0) return fail_later(request, errno);
  fuse_file_info opened = *file;
  opened.fh = static_cast<std::uint64_t>(fd);
  later([request, opened] { fuse_reply_open(request, &opened); });
}

void read_file(fuse_req_t request, fuse_ino_t, std::size_t size, off_t offset,
               fuse_file_info* file) {
  auto bytes = std::make_shared<std::vector<char>>(size);
  const ssize_t got = pread(static_cast<int>(file->fh), bytes->data(), size, offset);
  if (got < 0) return fail_later(request, errno);
  later([request, bytes, got] {
    fuse_reply_buf(request, bytes->data(), static_cast<std::size_t>(got));
  });
}

void release_file(fuse_req_t request, fuse_ino_t, fuse_file_info* file) {
  close(static_cast<int>(file->fh));
  fail_later(request, 0);
}

void open_directory(fuse_req_t request, fuse_ino_t inode, fuse_file_info* file) {
  const int fd = openat(source, path_of(inode).c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return fail_later(request, errno);
  DIR* stream = fdopendir(fd);
  if (stream == nullptr) {
    const int why = errno;
    close(fd);
    return fail_later(request, why);
  }
  fuse_file_info opened = *file;
  opened.fh = reinterpret_cast<std::uintptr_t>(stream);
  later([request, opened] { fuse_reply_open(request, &opened); });
}

// One request of the kernel's, one page of entries: each is held, as each crosses the network.
void read_directory(fuse_req_t request, fuse_ino_t, std::size_t size, off_t offset,
                    fuse_file_info* file) {
  DIR* stream = reinterpret_cast<DIR*>(file->fh);
  // The entry that did not fit last time is where the kernel asks to go on.
  if (telldir(stream) != offset) seekdir(stream, offset);
  auto page = std::make_shared<std::vector<char>>(size);
  std::size_t used = 0;
  for (;;) {
    const long before = telldir(stream);
    const dirent* entry = readdir(stream);
    if (entry == nullptr) break;
    struct stat status = {};
    status.st_ino = entry->d_ino;
    status.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
    const std::size_t needed = fuse_add_direntry(request, page->data() + used, size - used,
                                                 entry->d_name, &status, telldir(stream));
    if (needed > size - used) {
      seekdir(stream, before);
      break;
    }
    used += needed;
  }
  later([request, page, used] { fuse_reply_buf(request, page->data(), used); });
}

void release_directory(fuse_req_t request, fuse_ino_t, fuse_file_info* file) {
  closedir(reinterpret_cast<DIR*>(file->fh));
  fail_later(request, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: latency_fs SOURCE DELAY_US MOUNTPOINT [FUSE OPTIONS]\n");
    return 2;
  }
  source = open(argv[1], O_RDONLY | O_DIRECTORY);
  if (source < 0) {
    std::perror(argv[1]);
    return 1;
  }
  delay = std::chrono::microseconds(std::strtol(argv[2], nullptr, 10));
  std::vector<char*> fuse_argv = {argv[0], argv[3]};
  for (int i = 4; i < argc; ++i) fuse_argv.push_back(argv[i]);
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(fuse_argv.size()), fuse_argv.data());
  fuse_cmdline_opts options = {};
  if (fuse_parse_cmdline(&args, &options) != 0 || options.mountpoint == nullptr) return 2;

  fuse_lowlevel_ops operations = {};
  operations.init = start;
  operations.lookup = look_up;
  operations.forget = forget;
  operations.getattr = get_attributes;
  operations.open = open_file;
  operations.read = read_file;
  operations.release = release_file;
  operations.opendir = open_directory;
  operations.readdir = read_directory;
  operations.releasedir = release_directory;
  fuse_session* session = fuse_session_new(&args, &operations, sizeof operations, nullptr);
  if (session == nullptr || fuse_set_signal_handlers(session) != 0 ||
      fuse_session_mount(session, options.mountpoint) != 0)
    return 1;
  fuse_daemonize(options.foreground);
  std::thread(answer_when_due).detach();
  // The requests are done at once: a few threads take them as fast as the kernel hands them out.
  fuse_loop_config* loop = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(loop, 8);
  const int status = fuse_session_loop_mt(session, loop);
  fuse_loop_cfg_destroy(loop);
  fuse_session_unmount(session);
  fuse_remove_signal_handlers(session);
  fuse_session_destroy(session);
  free(options.mountpoint);
  fuse_opt_free_args(&args);
  // The answering thread still waits on its queue, whose destruction at exit would wait for it.
  std::_Exit(status == 0 ? 0 : 1);
}
