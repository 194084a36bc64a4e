#include "listing/thread_set.h"

#include <algorithm>

namespace filecsv {

namespace {

// A worker needs little stack: its reads go to a read block on the heap, and nothing it calls
// recurses.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t WORKER_STACK = 1 << 20;  // the sanitizers' frames and their own needs
#else
constexpr std::size_t WORKER_STACK = 128 * 1024;
#endif

}  // namespace

void ThreadSet::run(void* member) {
  const Member& me = *static_cast<Member*>(member);
  me.set->body_(me.set->owner_, me.index);
}

std::size_t ThreadSet::start(std::size_t wanted) {
  std::unique_lock locked(lock_);
  if (wanted == 0 || cannot_start_ || running_ >= allowed()) return 0;
  wanted = std::min(wanted, allowed() - running_);
  Member* chosen[MOST_WORKERS];
  std::size_t count = 0;
  for (std::size_t n = 0; n < members_.size() && count < wanted; ++n) {
    Member& member = members_[n];
    if (member.started) continue;
    member.set = this;
    member.index = n;
    member.started = true;
    member.starting = true;
    member.left = false;
    chosen[count++] = &member;
  }
  // Counted as running from now: the owner's end and a smaller budget wait for them too.
  running_ += count;
  // A thread takes a while to start, longer while others read: they go on working meanwhile.
  locked.unlock();
  std::size_t started = 0;
  while (started < count &&
         start_thread(chosen[started]->thread, run, chosen[started], WORKER_STACK))
    ++started;
  locked.lock();
  for (std::size_t n = 0; n < count; ++n) chosen[n]->starting = false;
  if (started == count) return started;
  // A thread the system will not give leaves the work to the threads there are.
  for (std::size_t n = started; n < count; ++n) chosen[n]->started = false;
  running_ -= count - started;
  cannot_start_ = true;
  return started;
}

void ThreadSet::resize(std::size_t capacity) { capacity_ = std::max<std::size_t>(capacity, 1); }

void ThreadSet::leave(std::size_t me) {
  --running_;
  members_[me].left = true;
  ++unjoined_;
}

void ThreadSet::join_left() {
  std::unique_lock locked(lock_);
  if (unjoined_ == 0) return;
  for (Member& member : members_) {
    // One still starting is joined at the next look: its starter has yet to see it started.
    if (!member.started || !member.left || member.starting) continue;
    locked.unlock();
    join_thread(member.thread);
    locked.lock();
    member.started = false;
    --unjoined_;
  }
}

}  // namespace filecsv
