// The wait for a descriptor in the process's shared table. A job that may hold files open there
// passes the gate; one that finds no descriptor left steps aside, and once no other job holds a
// file it tries again alone, so that only a file a single thread cannot open either is said to
// fail. No job passes while one waits. A worker with a table of its own does not pass it: nothing
// another thread closes frees a descriptor of its.
// Its counts are atomics: a job passes in and out without the runner's lock, and one that passes
// out while another waits takes the lock to wake it; stepping aside and retrying happen under the
// lock, where the runner waits as these say.
#pragma once

#include <atomic>
#include <cstddef>

namespace filecsv {

struct DescriptorGate {
  std::atomic<std::size_t> holding{0};   // jobs that may hold a file open, a retry among them
  std::atomic<std::size_t> short_of{0};  // jobs that found no descriptor and have not yet retried
  std::atomic<bool> retrying{false};     // one of them tries again now
};

// Whether a job that may hold files may begin: not while one short of descriptors waits.
inline bool may_pass(const DescriptorGate& gate) { return gate.short_of == 0; }

// A job that may hold files begins, or ends.
inline void pass(DescriptorGate& gate) { ++gate.holding; }
inline void pass_out(DescriptorGate& gate) { --gate.holding; }

// A job that holds no file found no descriptor left: it waits to try again alone.
inline void step_aside(DescriptorGate& gate) {
  --gate.holding;
  ++gate.short_of;
}

// Whether a job that stepped aside may try again: no other job holds a file or tries.
inline bool may_retry(const DescriptorGate& gate) { return gate.holding == 0 && !gate.retrying; }

// The job that stepped aside tries again, and holds what it opens, or is done trying.
inline void begin_retry(DescriptorGate& gate) {
  gate.retrying = true;
  ++gate.holding;
}
inline void end_retry(DescriptorGate& gate) {
  gate.retrying = false;
  --gate.short_of;
}

// Whether anyone waits at the gate, so that a job ending or a retry done should wake them.
inline bool has_waiters(const DescriptorGate& gate) { return gate.short_of > 0; }

}  // namespace filecsv
