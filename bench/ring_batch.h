// The batch both bench tools that use io_uring carry out.
#pragma once

#include <liburing.h>

#include <cstddef>

// Submits what RING holds and puts each of COUNT completions' results at its tag in RESULTS.
inline void carry_out(io_uring& ring, std::size_t count, int* results) {
  io_uring_submit_and_wait(&ring, static_cast<unsigned>(count));
  for (std::size_t done = 0; done < count; ++done) {
    io_uring_cqe* completion = nullptr;
    if (io_uring_wait_cqe(&ring, &completion) != 0) break;
    results[io_uring_cqe_get_data64(completion)] = completion->res;
    io_uring_cqe_seen(&ring, completion);
  }
}
