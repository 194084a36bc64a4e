// POSIX requests together: a batch carried out through a queue of requests (the kernel's, from
// ring_uring.cpp, or a test's), and finished alone where the queue fails.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "platform/posix.h"
#include "platform/together.h"

namespace filecsv {

struct Together {
  const RingCalls* calls = nullptr;
  void* ring = nullptr;  // null once the queue failed and could not be made again
  unsigned most = 0;
  std::uint32_t batch = 0;  // in each completion's tag, so that none is taken for another batch's
  ~Together() {
    if (ring != nullptr) calls->unmake(ring);
  }
};

void TogetherDeleter::operator()(Together* together) const { delete together; }

namespace {

// Results of requests never carried out.
constexpr int UNDONE = INT32_MIN;

// A new queue in place of one that failed: requests it left queued must not be carried out with a
// later batch, whose buffers and descriptors they do not know.
void renew(Together& together) {
  together.calls->unmake(together.ring);
  together.ring = together.calls->make(together.most);
}

// Carries out REQUESTS[0..COUNT) together: RESULTS[i] is request i's result, or UNDONE. Waits only
// for the requests the system took, each of which completes: no wait can be for ever.
void carry_out(Together& together, const RingRequest* requests, std::size_t count, int* results) {
  for (std::size_t i = 0; i < count; ++i) results[i] = UNDONE;
  if (together.ring == nullptr || count == 0) return;
  const RingCalls& calls = *together.calls;
  const std::uint64_t batch = std::uint64_t{++together.batch} << 32;
  for (std::size_t i = 0; i < count; ++i) calls.queue(together.ring, requests[i], batch | i);
  std::size_t taken = 0;
  bool failed = false;
  while (taken < count) {
    const int took = calls.submit(together.ring);
    if (took <= 0) {
      failed = true;  // EAGAIN, EBUSY, EINTR, ENOMEM, a filter: the rest is done alone
      break;
    }
    taken += static_cast<std::size_t>(took);
  }
  for (std::size_t done = 0; done < taken;) {
    std::uint64_t tag = 0;
    int result = 0;
    if (calls.wait(together.ring, static_cast<unsigned>(taken - done), tag, result) != 0 &&
        !calls.peek(together.ring, tag, result)) {
      // The completions still come, whatever kept the wait from seeing them.
      failed = true;
      constexpr timespec PAUSE = {0, 1'000'000};
      nanosleep(&PAUSE, nullptr);
      continue;
    }
    const std::size_t i = static_cast<std::uint32_t>(tag);
    if ((tag & ~std::uint64_t{0xFFFFFFFF}) != batch || i >= count || results[i] != UNDONE) continue;
    results[i] = result;
    ++done;
  }
  if (failed) renew(together);
}

}  // namespace

TogetherHandle start_together(std::size_t most, const RingCalls* ring) {
  if (ring == nullptr) return nullptr;
  // A queue takes a descriptor and a batch holds many: where descriptors are few, each entry is
  // opened on its own, so that a lack of them leaves the listing as one thread gives it.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur < 1024) return nullptr;
  TogetherHandle together(new (std::nothrow) Together);
  if (!together) return nullptr;
  together->calls = ring;
  together->most = static_cast<unsigned>(most);
  together->ring = ring->make(together->most);
  if (together->ring == nullptr) return nullptr;
  return together;
}

void open_together(Together& together, const SearchState& search, const Found* const* entries,
                   std::size_t count, std::intptr_t* results) {
  RingRequest requests[MOST_IN_RING];
  int done[MOST_IN_RING];
  for (std::size_t i = 0; i < count; ++i)
    requests[i] = {RingRequest::Op::open, search.dir, entries[i]->name.c_str(), PLAIN_OPEN};
  carry_out(together, requests, count, done);
  for (std::size_t i = 0; i < count; ++i) results[i] = done[i] == UNDONE ? NOT_MADE : done[i];
}

void read_together(Together& together, const File* const* files, unsigned char* const* buffers,
                   const std::size_t* sizes, std::ptrdiff_t* got, std::uint32_t* errors,
                   std::size_t count) {
  RingRequest requests[MOST_IN_RING];
  int done[MOST_IN_RING];
  for (std::size_t i = 0; i < count; ++i)
    requests[i] = {
        RingRequest::Op::read,          static_cast<int>(files[i]->handle), nullptr, 0, buffers[i],
        static_cast<unsigned>(sizes[i])};
  carry_out(together, requests, count, done);
  for (std::size_t i = 0; i < count; ++i) {
    got[i] = done[i] < 0 ? -1 : done[i];
    errors[i] = done[i] < 0 && done[i] != UNDONE ? static_cast<std::uint32_t>(-done[i]) : 0;
  }
}

void close_together(Together& together, File* const* files, std::size_t count) {
  RingRequest requests[MOST_IN_RING];
  int done[MOST_IN_RING];
  for (std::size_t i = 0; i < count; ++i) {
    descriptor_closing(static_cast<int>(files[i]->handle));
    requests[i] = {RingRequest::Op::close, static_cast<int>(files[i]->handle)};
  }
  carry_out(together, requests, count, done);
  for (std::size_t i = 0; i < count; ++i) {
    // A close not made, or refused before it was begun, leaves the descriptor open; any other
    // result, failures too, leaves it closed.
    if (done[i] == UNDONE || done[i] == -EINVAL) close(static_cast<int>(files[i]->handle));
    files[i]->handle = -1;
  }
}

}  // namespace filecsv
