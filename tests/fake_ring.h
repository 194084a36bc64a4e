// A stand-in for the system's queue of requests made together, which carries them out itself and
// fails as a kernel under pressure may: a call refused now and then, fewer requests taken than
// queued, a kind of request not known.
#pragma once

#include <cerrno>

#include "platform/together.h"

namespace filecsv::test {

struct RingFaults {
  const char* label = "";
  int every = 0;         // every this many calls to make, submit or wait of a queue fail
  int error = EAGAIN;    // with this code
  bool partial = false;  // a submit takes half of what is queued, the first half
  bool refuse = false;   // requests of kind REFUSED complete with EINVAL, not carried out
  RingRequest::Op refused = RingRequest::Op::open;
  bool queues_made = false;  // making a queue never fails: only its submits and waits do
  bool (*emfile)(const char* name) = nullptr;  // opens of the names it picks end in EMFILE
};

// The stand-in, failing as FAULTS says; each queue made from it counts its own calls.
const RingCalls* fake_ring(const RingFaults& faults);

// What went through the stand-in since fake_ring was last called.
struct RingTally {
  int asked = 0;     // queues asked for
  int made = 0;      // queues made
  long queued = 0;   // requests handed to a queue
  long carried = 0;  // requests it carried out, refused ones among them
};
RingTally ring_tally();

}  // namespace filecsv::test
