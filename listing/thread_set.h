// A set of threads that run one body within a budget, its state under their owner's lock: started
// and joined by calls that take that lock themselves and let it go while the system works, each
// thread leaving when the budget is made smaller. It knows nothing of what its threads do, and its
// state changes only through its own functions.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "platform/platform.h"

namespace filecsv {

// Most threads a set may be sized for.
inline constexpr std::size_t MOST_WORKERS = 256;

// What each thread of a set runs: BODY(OWNER, ME), which ends by calling leave(ME).
using ThreadBody = void (*)(void* owner, std::size_t me);

class ThreadSet {
 public:
  // A set whose state is under LOCK, the owner's.
  ThreadSet(ThreadBody body, void* owner, std::mutex& lock)
      : body_(body), owner_(owner), lock_(lock) {}
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;

  // Starts up to WANTED more threads, as the budget and the system allow; without the lock, which
  // it takes to count them. Returns how many started.
  std::size_t start(std::size_t wanted);

  // Lets CAPACITY threads run at once beside the owner's, or none with a CAPACITY of 1, where the
  // owner's thread is the one; those above it leave when they next look at over_budget.
  void resize(std::size_t capacity);

  // No thread starts from now on: the system refused one, or memory, or the set ends.
  void refuse_starts() { cannot_start_ = true; }

  // Counts thread ME, whose body returns, as left and to be joined; with the lock held.
  void leave(std::size_t me);

  // Joins the threads that have left, giving back their stacks; without the lock, which it takes
  // to count them.
  void join_left();

  // Whether a thread should leave: more run than the budget allows.
  bool over_budget() const { return running_ > allowed(); }
  std::size_t capacity() const { return capacity_; }
  std::size_t running() const { return running_; }
  bool has_left() const { return unjoined_ > 0; }

 private:
  struct Member {
    ThreadSet* set = nullptr;
    std::size_t index = 0;
    Thread thread;
    bool started = false;   // its thread runs, or has left and is not yet joined
    bool starting = false;  // its thread is being started, by a thread that let the lock go
    bool left = false;      // its thread has left the set
  };
  static void run(void* member);
  std::size_t allowed() const { return capacity_ > 1 ? capacity_ : 0; }

  const ThreadBody body_;
  void* const owner_;
  std::mutex& lock_;
  std::vector<Member> members_ = std::vector<Member>(MOST_WORKERS);
  std::size_t capacity_ = 1;
  std::size_t running_ = 0;   // threads started and not left
  std::size_t unjoined_ = 0;  // threads left and not yet joined
  bool cannot_start_ = false;
};

}  // namespace filecsv
