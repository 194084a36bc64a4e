/*
 * Carries out queued file requests with plain system calls, behind a table of calls, and fails on
 * a set schedule. fake_ring sets the faults and zeroes the tallies, and each queue made later
 * takes its own copy of those faults. Requests wait in their queue until submit runs them on the
 * calling thread, and peek or wait then hands the results back in order. The tallies are shared by
 * all queues, while a queue itself has no lock.
 */
#include "fake_ring.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <new>

namespace filecsv::test {

namespace {

RingFaults faults_now;
std::mutex faults_lock;
// Queues asked for, for the faults of make itself.
int made = 0;
std::atomic<int> made_well{0};
std::atomic<long> queued_in_all{0};
std::atomic<long> carried{0};

struct Queued {
  RingRequest request;
  std::uint64_t tag;
};

struct Completion {
  std::uint64_t tag;
  int result;
};

struct FakeRing {
  RingFaults faults;
  int calls = 0;
  std::deque<Queued> queued;  // kept across submits, as the kernel keeps what it did not take
  std::deque<Completion> completed;

  // Submit and wait share this count: with every at 3, the third and sixth calls fail, whichever
  // they are.
  bool fails_now() { return faults.every > 0 && ++calls % faults.every == 0; }
};

// Gives zero or more on success and a negated errno on failure.
int carry(const FakeRing& ring, const RingRequest& request) {
  ++carried;
  if (ring.faults.refuse && request.op == ring.faults.refused) return -EINVAL;
  switch (request.op) {
    case RingRequest::Op::open: {
      if (ring.faults.emfile != nullptr && ring.faults.emfile(request.name)) return -EMFILE;
      const int fd = openat(request.fd, request.name, request.flags);
      return fd >= 0 ? fd : -errno;
    }
    case RingRequest::Op::read: {
      const ssize_t got = pread(request.fd, request.buffer, request.size, 0);
      return got >= 0 ? static_cast<int>(got) : -errno;
    }
    case RingRequest::Op::close: return close(request.fd) == 0 ? 0 : -errno;
  }
  return -EINVAL;
}

void* make(unsigned) {
  const std::lock_guard hold(faults_lock);
  ++made;
  // Failed attempts count too, so with every at 2 the second and fourth fail.
  if (!faults_now.queues_made && faults_now.every > 0 && made % faults_now.every == 0)
    return nullptr;
  auto* ring = new (std::nothrow) FakeRing;
  if (ring != nullptr) {
    ring->faults = faults_now;
    ++made_well;
  }
  return ring;
}

void unmake(void* ring) { delete static_cast<FakeRing*>(ring); }

void queue(void* ring, const RingRequest& request, std::uint64_t tag) {
  ++queued_in_all;
  static_cast<FakeRing*>(ring)->queued.push_back({request, tag});
}

int submit(void* opaque) {
  auto& ring = *static_cast<FakeRing*>(opaque);
  // Nothing is taken on failure, so the requests stay for the next submit.
  if (ring.fails_now()) return -ring.faults.error;
  std::size_t take = ring.queued.size();
  // Of 5 queued, 2 go now and 3 stay; a lone request is still taken, as half of it would be 0 and
  // the queue would never drain.
  if (ring.faults.partial && take > 1) take /= 2;
  for (std::size_t i = 0; i < take; ++i) {
    const Queued next = ring.queued.front();
    ring.queued.pop_front();
    ring.completed.push_back({next.tag, carry(ring, next.request)});
  }
  return static_cast<int>(take);
}

bool peek(void* opaque, std::uint64_t& tag, int& result) {
  auto& ring = *static_cast<FakeRing*>(opaque);
  if (ring.completed.empty()) return false;
  tag = ring.completed.front().tag;
  result = ring.completed.front().result;
  ring.completed.pop_front();
  return true;
}

int wait(void* opaque, unsigned, std::uint64_t& tag, int& result) {
  auto& ring = *static_cast<FakeRing*>(opaque);
  // A completion already there is kept for a later call.
  if (ring.fails_now()) return -ring.faults.error;
  // Everything taken is carried out by now: a wait for more than that would be for ever.
  return peek(opaque, tag, result) ? 0 : -EDEADLK;
}

constexpr RingCalls FAKE = {make, unmake, queue, submit, wait, peek};

}  // namespace

const RingCalls* fake_ring(const RingFaults& faults) {
  const std::lock_guard hold(faults_lock);
  faults_now = faults;
  made = 0;
  made_well = 0;
  queued_in_all = 0;
  carried = 0;
  return &FAKE;
}

RingTally ring_tally() {
  const std::lock_guard hold(faults_lock);
  // The lock holds off make and a reset, but not queue or carry.
  return {made, made_well.load(), queued_in_all.load(), carried.load()};
}

}  // namespace filecsv::test
