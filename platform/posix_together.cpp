// POSIX requests together: io_uring where the kernel offers it and the build has liburing.
#include <cstdlib>
#include <new>
#include <cstring>

#include "platform/posix.h"

#if defined(FILECSV_IO_URING)
#include <liburing.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace filecsv {

#if defined(FILECSV_IO_URING)

struct Together {
  io_uring ring{};
  bool made = false;
  ~Together() {
    if (made) io_uring_queue_exit(&ring);
  }
};

namespace {

// Submits what was queued and takes COUNT completions, each result stored by its index.
template <typename Store>
void complete(Together& together, std::size_t count, Store store) {
  io_uring_submit_and_wait(&together.ring, static_cast<unsigned>(count));
  for (std::size_t done = 0; done < count;) {
    io_uring_cqe* completion = nullptr;
    if (io_uring_wait_cqe(&together.ring, &completion) != 0) continue;
    store(static_cast<std::size_t>(completion->user_data), completion->res);
    io_uring_cqe_seen(&together.ring, completion);
    ++done;
  }
}

}  // namespace

TogetherHandle start_together(std::size_t most) {
  if (const char* wanted = std::getenv("FILECSV_IO_URING"); wanted && std::strcmp(wanted, "0") == 0)
    return nullptr;
  // A queue takes a descriptor and a batch holds many: where descriptors are few, each entry is
  // opened on its own, so that a lack of them leaves the listing as one thread gives it.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur < 1024) return nullptr;
  TogetherHandle together(new (std::nothrow) Together);
  if (!together) return nullptr;
  // A kernel without io_uring, a seccomp filter or io_uring_disabled refuse it here.
  together->made = io_uring_queue_init(static_cast<unsigned>(most), &together->ring, 0) == 0;
  if (!together->made) return nullptr;
  return together;
}

void TogetherDeleter::operator()(Together* together) const { delete together; }

void open_together(Together& together, const SearchState& search, const Found* const* entries,
                   std::size_t count, std::intptr_t* results) {
  for (std::size_t i = 0; i < count; ++i) {
    io_uring_sqe* request = io_uring_get_sqe(&together.ring);
    io_uring_prep_openat(request, search.dir, entries[i]->name.c_str(), PLAIN_OPEN, 0);
    io_uring_sqe_set_data64(request, i);
  }
  complete(together, count, [&](std::size_t i, int result) { results[i] = result; });
}

void read_together(Together& together, const File* const* files, unsigned char* const* buffers,
                   const std::size_t* sizes, std::ptrdiff_t* got, std::uint32_t* errors,
                   std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    io_uring_sqe* request = io_uring_get_sqe(&together.ring);
    io_uring_prep_read(request, static_cast<int>(files[i]->handle), buffers[i],
                       static_cast<unsigned>(sizes[i]), 0);
    io_uring_sqe_set_data64(request, i);
  }
  complete(together, count, [&](std::size_t i, int result) {
    got[i] = result < 0 ? -1 : result;
    errors[i] = result < 0 ? static_cast<std::uint32_t>(-result) : 0;
  });
}

void close_together(Together& together, File* const* files, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    io_uring_sqe* request = io_uring_get_sqe(&together.ring);
    io_uring_prep_close(request, static_cast<int>(files[i]->handle));
    io_uring_sqe_set_data64(request, i);
    files[i]->handle = -1;
  }
  complete(together, count, [](std::size_t, int) {});
}

#else

struct Together {};

TogetherHandle start_together(std::size_t) { return nullptr; }

void TogetherDeleter::operator()(Together* together) const { delete together; }

void open_together(Together&, const SearchState&, const Found* const*, std::size_t,
                   std::intptr_t*) {}

void read_together(Together&, const File* const*, unsigned char* const*, const std::size_t*,
                   std::ptrdiff_t*, std::uint32_t*, std::size_t) {}

void close_together(Together&, File* const*, std::size_t) {}

#endif

}  // namespace filecsv
