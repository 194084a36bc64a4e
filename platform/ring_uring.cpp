// The kernel's queue of requests: io_uring through liburing, where the build has it.
#include <liburing.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/together.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace filecsv {

namespace {

// The thread sanitizer sees neither the mapping nor the unmapping of a ring's memory (liburing
// makes raw system calls), and takes a new ring at an old one's address, on another thread, for a
// race: told that every unmapping comes before the next mapping, as the kernel orders them, it
// does not.
#if defined(__SANITIZE_THREAD__)
char ring_mappings;
void ring_mapped() { __tsan_acquire(&ring_mappings); }
void ring_unmapping() { __tsan_release(&ring_mappings); }
#else
void ring_mapped() {}
void ring_unmapping() {}
#endif

void* make_kernel_ring(unsigned most) {
  auto* ring = new (std::nothrow) io_uring{};
  if (ring == nullptr) return nullptr;
  // A kernel without io_uring, a seccomp filter or io_uring_disabled refuse it here.
  if (io_uring_queue_init(most, ring, 0) != 0) {
    delete ring;
    return nullptr;
  }
  ring_mapped();
  // A kernel older than the requests made here would refuse each of them.
  io_uring_probe* probe = io_uring_get_probe_ring(ring);
  const bool takes_all = probe != nullptr && io_uring_opcode_supported(probe, IORING_OP_OPENAT) &&
                         io_uring_opcode_supported(probe, IORING_OP_READ) &&
                         io_uring_opcode_supported(probe, IORING_OP_CLOSE);
  if (probe != nullptr) io_uring_free_probe(probe);
  if (!takes_all) {
    ring_unmapping();
    io_uring_queue_exit(ring);
    delete ring;
    return nullptr;
  }
  return ring;
}

void unmake_kernel_ring(void* ring) {
  ring_unmapping();
  io_uring_queue_exit(static_cast<io_uring*>(ring));
  delete static_cast<io_uring*>(ring);
}

void queue_kernel_request(void* ring, const RingRequest& request, std::uint64_t tag) {
  // Needs a free slot: io_uring_get_sqe gives null once the queue is full. Only pointers go into
  // the slot, so a read's buffer must stay valid until its completion is taken.
  io_uring_sqe* sqe = io_uring_get_sqe(static_cast<io_uring*>(ring));
  switch (request.op) {
    case RingRequest::Op::open:
      io_uring_prep_openat(sqe, request.fd, request.name, request.flags, 0);
      break;
    case RingRequest::Op::read:
      io_uring_prep_read(sqe, request.fd, request.buffer, request.size, 0);
      break;
    case RingRequest::Op::close: io_uring_prep_close(sqe, request.fd); break;
  }
  // Set after the prep call, which in some liburing releases resets this field. Completions may
  // arrive in any order, and the tag alone tells which request one belongs to.
  io_uring_sqe_set_data64(sqe, tag);
}

int submit_kernel_ring(void* ring) { return io_uring_submit(static_cast<io_uring*>(ring)); }

int take_kernel_completion(io_uring* ring, io_uring_cqe* completion, std::uint64_t& tag,
                           int& result) {
  // Both fields are copied out first, because io_uring_cqe_seen hands the slot back to the kernel
  // for reuse.
  tag = completion->user_data;
  result = completion->res;
  io_uring_cqe_seen(ring, completion);
  return 0;
}

int wait_kernel_ring(void* ring, unsigned at_least, std::uint64_t& tag, int& result) {
  auto* uring = static_cast<io_uring*>(ring);
  io_uring_cqe* completion = nullptr;
  // Waits for AT_LEAST completions but yields just one: with 8 awaited, the other 7 stay in the
  // ring for peek_kernel_ring or later waits.
  const int waited = io_uring_wait_cqe_nr(uring, &completion, at_least);
  if (waited != 0) return waited;
  return take_kernel_completion(uring, completion, tag, result);
}

bool peek_kernel_ring(void* ring, std::uint64_t& tag, int& result) {
  auto* uring = static_cast<io_uring*>(ring);
  io_uring_cqe* completion = nullptr;
  if (io_uring_peek_cqe(uring, &completion) != 0 || completion == nullptr) return false;
  take_kernel_completion(uring, completion, tag, result);
  return true;
}

constexpr RingCalls KERNEL_RING = {make_kernel_ring,   unmake_kernel_ring, queue_kernel_request,
                                   submit_kernel_ring, wait_kernel_ring,   peek_kernel_ring};

}  // namespace

const RingCalls* system_ring() {
  // FILECSV_IO_URING=0 makes every request alone, as a system that refuses io_uring does.
  const char* wanted = std::getenv("FILECSV_IO_URING");
  if (wanted != nullptr && std::strcmp(wanted, "0") == 0) return nullptr;
  return &KERNEL_RING;
}

}  // namespace filecsv
